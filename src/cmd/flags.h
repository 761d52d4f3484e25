#pragma once

// The flags of the command tree, bound from the settings' key table. Every command takes the
// root's flags; a component command takes its component's flags too, which its sub-commands do
// not. Each flag is taken as text and checked here, so that every source reads one set of forms
// (booleans "1", "t", "true" ..., decimal integers, lists comma-separated or by repeating the
// flag); only the flags that were given reach the store.

#include <CLI/CLI.hpp>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "config/keys.h"
#include "config/store.h"
#include "utils/errors/result.h"

namespace crv::cmd {

class Flags {
 public:
  // The root's flags on cmd.
  void AddPersistent(CLI::App& cmd);
  // The flags of component's keys ("router" binds router.server-port as --server-port).
  void AddComponent(CLI::App& cmd, std::string_view component);

  // Writes the flags given on the commands of chain (the root first, the command that runs last;
  // a later command's value wins) into the store. A component flag given on its component's
  // command when a sub-command of it runs is unknown there; a value of the wrong form fails.
  Status Apply(const std::vector<CLI::App*>& chain, config::Store& store) const;

 private:
  struct Binding {
    CLI::App* cmd;
    const config::KeyInfo* key;
    CLI::Option* option;
    std::vector<std::string> values;
  };
  void Add(CLI::App& cmd, const config::KeyInfo& key);

  std::deque<Binding> bindings_;  // stable: the options write into them
};

// The list of a list flag's values: each split at every comma.
std::vector<std::string> SplitLists(const std::vector<std::string>& values);

}  // namespace crv::cmd

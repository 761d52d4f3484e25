#pragma once

// The `crv` command tree on CLI11: the root with its flags, one command per component from the
// table ComponentCommands(), each with gen-keypair and gen-cert beneath it, and version,
// selfupdate and help. A command that runs goes through the configuration read, the root's
// pre-run (logging), its own pre-run and run, and the root's post-run, in that order.
//
//   config::Store store;
//   store.SetBuild("version", "v2.1.0");  ...
//   return cmd::Execute(argc, argv, store);

#include <CLI/CLI.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/flags.h"
#include "config/store.h"
#include "log/log.h"

namespace crv::cmd {

// What a hook of the command that runs gets.
struct Run {
  config::Store& settings;
  log::InterfacePtr ctx;          // the command-line logger, from the root's pre-run on
  std::string command;            // its name: "discovery", "gen-cert" ...
  std::string component;          // the component command it sits under, or empty
  std::vector<std::string> args;  // its positional arguments
  std::string usage;              // its usage text
  std::string executable;         // the running executable's path, as the process started
  int exit_status = 0;            // the process's, once the root's post-run has run
};
using Hook = std::function<void(Run&)>;

struct Hooks {
  Hook pre_run, run;
};

class Tree;

// One row per component command; a component's command is this row, its start-up and any
// operator commands beyond gen-keypair and gen-cert.
struct ComponentCommand {
  std::string_view name;        // "discovery": the command and the settings' component part
  std::string_view short_text;  // "Corvane discovery"
  Hook pre_run, run;
  // Adds the component's further sub-commands (authorize) under its command.
  std::function<void(Tree&, CLI::App&)> add_commands = {};
};
const std::vector<ComponentCommand>& ComponentCommands();

// The rows of the existing components.
ComponentCommand DiscoveryCommand();
ComponentCommand NetworkServerCommand();
ComponentCommand BrokerCommand();
ComponentCommand RouterCommand();
ComponentCommand HandlerCommand();

// The operator commands' hooks (keys.cc) and version's (version.cc).
Hook GenKeypairRun();
Hook GenCertRun();
void AddDiscoveryAuthorize(Tree& tree, CLI::App& discovery);
void AddNetworkServerAuthorize(Tree& tree, CLI::App& networkserver);
Hook VersionRun();
Hook SelfupdateRun();

class Tree {
 public:
  Tree();

  // A sub-command of parent with its hooks and the root's flags; args takes positional
  // arguments.
  CLI::App& Add(CLI::App& parent, std::string name, std::string short_text, std::string long_text,
                Hooks hooks, bool args = false);
  CLI::App& root() { return root_; }
  Flags& flags() { return flags_; }

  // The parse of argv: the commands from the root to the one that runs, or the exit status when
  // nothing is to run (help, a parse error; both already reported).
  struct Parsed {
    std::vector<CLI::App*> chain;
    int status = 0;
  };
  Parsed Parse(int argc, const char* const* argv, config::Store& store);

  // The configuration read, then the hooks; the process's exit status.
  int RunHooks(const std::vector<CLI::App*>& chain, config::Store& store);

  void set_executable(std::string path) { executable_ = std::move(path); }

 private:
  CLI::App root_;
  Flags flags_;
  std::map<const CLI::App*, Hooks> hooks_;
  std::map<const CLI::App*, std::string> components_;
  std::map<const CLI::App*, std::vector<std::string>> args_;
  std::string executable_;
};

// Reads the configuration file into the store ("config", else "$HOME/.crv.yml") and says which
// on standard output; an error is printed there too and gives false.
bool InitConfig(config::Store& store);

// Runs the tree on the arguments; the exit status.
int Execute(int argc, const char* const* argv, config::Store& store);

}  // namespace crv::cmd

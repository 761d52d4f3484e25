/*
 * Turns rows of the settings' key table into CLI11 options and later carries the parsed texts into
 * the settings store. Registration comes first and leaves one binding per command and key; parsing
 * then fills each binding's values, and Apply reads them, so it must run after the parse. Values
 * stay text until Apply converts them by the key's type.
 */
#include "cmd/flags.h"

#include <algorithm>

#include "config/value.h"
#include "utils/errors/errors.h"

namespace crv::cmd {

namespace errors = utils::errors;
using config::FlagKind;
using config::KeyInfo;
using config::Type;

std::vector<std::string> SplitLists(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& v : values) {
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = v.find(',', start);
      // At the last piece comma is npos, so the length is huge and substr stops at the end of the
      // text. Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty value gives one
      // empty item.
      out.push_back(v.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

void Flags::Add(CLI::App& cmd, const KeyInfo& key) {
  Binding& b = bindings_.emplace_back(Binding{&cmd, &key, nullptr, {}});
  const std::string name = "--" + std::string(key.FlagName());
  std::string usage(key.usage);
  if (!key.default_value.empty() && key.type != Type::kStringMap) {
    usage += " (default " + std::string(key.default_value) + ")";
  }
  if (key.type == Type::kBool) {
    // "--tls" alone is true; "--tls=false" gives the value.
    b.option = cmd.add_flag(name, b.values, usage);
  } else {
    // One value per use, as often as the flag is given; what follows is an argument.
    b.option = cmd.add_option(name, b.values, usage)->type_name("TEXT")->allow_extra_args(false);
  }
}

void Flags::AddPersistent(CLI::App& cmd) {
  for (const KeyInfo& k : config::kKeys) {
    if (k.flag == FlagKind::kPersistent) Add(cmd, k);
  }
}

void Flags::AddComponent(CLI::App& cmd, std::string_view component) {
  for (const KeyInfo& k : config::kKeys) {
    if (k.flag != FlagKind::kComponent) continue;
    // The component is the part before the first dot: "router.server-port" matches "router".
    if (k.key.substr(0, k.key.find('.')) == component) Add(cmd, k);
  }
}

// Stops at the first error; flags handled before it are already in the store.
Status Flags::Apply(const std::vector<CLI::App*>& chain, config::Store& store) const {
  for (CLI::App* cmd : chain) {
    const bool runs = cmd == chain.back();
    for (const Binding& b : bindings_) {
      // Skipping options that were not given also means values has an entry when back() is read
      // below.
      if (b.cmd != cmd || b.option->count() == 0) continue;
      const std::string name = "--" + std::string(b.key->FlagName());
      if (b.key->flag == FlagKind::kComponent && !runs) {
        return errors::New("unknown flag: " + name);
      }
      // A repeated flag that holds one value: the last one given.
      const std::string& last = b.values.back();
      switch (b.key->type) {
        case Type::kBool: {
          auto v = config::ParseBool(last);
          if (!v) return errors::New("invalid argument \"" + last + "\" for \"" + name +
                                     "\" flag: not a boolean");
          store.SetFlag(b.key->key, *v);
          break;
        }
        case Type::kInt: {
          auto v = config::ParseDecimal(last);
          if (!v) return errors::New("invalid argument \"" + last + "\" for \"" + name +
                                     "\" flag: not a decimal integer in range");
          store.SetFlag(b.key->key, *v);
          break;
        }
        // Every use counts here, in order: "a,b" then "c" stores a, b, c.
        case Type::kStringSlice:
          store.SetFlag(b.key->key, SplitLists(b.values));
          break;
        default:
          store.SetFlag(b.key->key, last);
      }
    }
  }
  return {};
}

}  // namespace crv::cmd

#pragma once

// The process's settings, read through the typed getters of Reader. Each key's value comes from
// the first of these sources that has it:
//   1. build data (SetBuild), which nothing else can change;
//   2. a flag given on the command line (SetFlag);
//   3. the environment: CRV_ and the key in capitals with "." and "-" as "_"
//      (router.server-port from CRV_ROUTER_SERVER_PORT), read at every lookup; set but empty is
//      unset;
//   4. the configuration file (LoadFile), YAML: shared settings at the top, a component's under a
//      mapping of its name, names in any case; a map setting given there replaces its default
//      whole, its names taken in lower case;
//   5. a registered default (the table's registered ones, RegisterDefault);
//   6. the flag's default (the table's, SetFlagDefault).
// The source decides; the type comes after: a value that does not convert reads as zero, it does
// not fall through to a lower source.
//
// The store is filled while the process starts, on one thread; from then on it is only read, from
// any thread.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/reader.h"
#include "config/value.h"
#include "utils/errors/result.h"

namespace crv::config {

// The value of an environment variable; nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process's environment.
std::optional<std::string> ProcessEnv(const std::string& name);

// The variable a key is read from: "CRV_ROUTER_SERVER_PORT" for router.server-port.
std::string EnvName(std::string_view key);

// key-dir's default: the home directory ($HOME, else the user's entry) with "/.crv", cleaned; the
// working directory in its place when there is no home; an error when neither can be found.
Result<std::string> DefaultKeyDir(const EnvLookup& env = ProcessEnv);

// The configuration file read when no "config" flag names one: "$HOME/.crv.yml".
std::string DefaultConfigPath(const EnvLookup& env = ProcessEnv);

class Store final : public Reader {
 public:
  // With every default of the key table.
  explicit Store(EnvLookup env = ProcessEnv);

  void SetBuild(std::string_view key, std::string value);
  void SetFlag(std::string_view key, Value value);
  // Reads the file as YAML whatever its name; the error reads as the reader's ("open <path>: No
  // such file or directory", the YAML parser's text). The file's settings replace earlier ones.
  Status LoadFile(const std::string& path);
  Status LoadYAML(std::string_view text);
  void RegisterDefault(std::string_view key, Value value);
  void SetFlagDefault(std::string_view key, Value value);

  std::string GetString(std::string_view key) const override;
  std::int64_t GetInt(std::string_view key) const override;
  bool GetBool(std::string_view key) const override;
  std::vector<std::string> GetStringSlice(std::string_view key) const override;
  StringMap GetStringMap(std::string_view key) const override;

  // One variable by its exact name as a boolean; false when unset, empty or not a boolean form.
  bool EnvBool(const std::string& name) const;

  // The value of the first source that has the key.
  std::optional<Value> Lookup(std::string_view key) const;

 private:
  using Layer = std::map<std::string, Value, std::less<>>;
  static const Value* Find(const Layer& layer, const std::string& key);

  EnvLookup env_;
  Layer build_, flags_, file_, registered_, flag_defaults_;
};

}  // namespace crv::config

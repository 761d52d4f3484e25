/*
 * Keeps settings in layers and answers a lookup from the first source that has the key, asking the
 * environment between the flags and the file. The setters, the file loader and Lookup all
 * lower-case names, so plain map lookups match in any case. LoadYAML flattens the file into dotted
 * keys, and the constructor puts in the key table's defaults. The typed getters share Lookup and
 * convert only the one value it picks.
 */
#include "config/store.h"

#include <pwd.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/keys.h"
#include "utils/errors/errors.h"

namespace crv::config {

namespace errors = utils::errors;

namespace {

std::string Clean(const std::string& path) {
  // Normalizing is purely textual and needs no existing path, but it keeps a trailing slash, so
  // the loop strips it. The size check leaves the root "/" whole.
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::optional<std::string> HomeDir(const EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty()) return home;
  if (const passwd* pw = getpwuid(getuid());
      pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] != '\0') {
    // The entry lives in storage that a later getpwuid call may overwrite, so the directory is
    // copied out.
    return std::string(pw->pw_dir);
  }
  return std::nullopt;
}

// A sequence of scalars; other entries take no part.
std::vector<std::string> Scalars(const YAML::Node& seq) {
  std::vector<std::string> out;
  for (const auto& e : seq) {
    if (e.IsScalar()) out.push_back(e.Scalar());
  }
  return out;
}

// Lists and maps below a name are dropped, while a null value stays as empty text. Of two names
// that differ only in case, the later one wins.
StringMap LowerNames(const YAML::Node& map) {
  StringMap out;
  for (const auto& e : map) {
    if (!e.first.IsScalar()) continue;
    if (e.second.IsScalar()) {
      out[Lower(e.first.Scalar())] = e.second.Scalar();
    } else if (e.second.IsNull()) {
      out[Lower(e.first.Scalar())] = "";
    }
  }
  return out;
}

bool IsMapSetting(std::string_view key) {
  const KeyInfo* k = FindKey(key);
  return k != nullptr && k->type == Type::kStringMap;
}

// A file entry: nothing for null.
std::optional<Value> FileValue(const YAML::Node& n) {
  std::optional<Value> v;
  // Scalars stay text whatever they look like: 3000 is held as "3000" and becomes a number only in
  // GetInt.
  if (n.IsScalar()) v.emplace(std::in_place_type<std::string>, n.Scalar());
  if (n.IsSequence()) v.emplace(std::in_place_type<std::vector<std::string>>, Scalars(n));
  if (n.IsMap()) v.emplace(std::in_place_type<StringMap>, LowerNames(n));
  return v;
}

}  // namespace

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string EnvName(std::string_view key) {
  std::string out = "CRV_";
  for (char c : key) {
    if (c == '.' || c == '-') {
      out += '_';
    } else {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

Result<std::string> DefaultKeyDir(const EnvLookup& env) {
  if (auto home = HomeDir(env)) return Clean(*home + "/.crv");
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return errors::New("getwd: " + ec.message());
  return Clean(cwd.string() + "/.crv");
}

std::string DefaultConfigPath(const EnvLookup& env) {
  // Without a home directory this gives "/.crv.yml"; unlike DefaultKeyDir, it does not turn to the
  // working directory.
  return Clean(HomeDir(env).value_or("") + "/.crv.yml");
}

Store::Store(EnvLookup env) : env_(std::move(env)) {
  for (const KeyInfo& k : kKeys) {
    // An empty default is left out, so Lookup finds nothing and the getters give their zero. The
    // others are stored under the table's own spelling, which has to be lower case because Lookup
    // asks only for lower-case names.
    if (k.default_value.empty()) continue;
    (k.registered ? registered_ : flag_defaults_)[std::string(k.key)] =
        std::string(k.default_value);
  }
  // Worked out once, here: a later change of HOME does not move this default. A failure is not
  // reported; it only leaves this default unset.
  if (auto dir = DefaultKeyDir(env_); dir.ok()) flag_defaults_["key-dir"] = *dir;
}

void Store::SetBuild(std::string_view key, std::string value) {
  build_[Lower(key)] = std::move(value);
}
void Store::SetFlag(std::string_view key, Value value) { flags_[Lower(key)] = std::move(value); }
void Store::RegisterDefault(std::string_view key, Value value) {
  registered_[Lower(key)] = std::move(value);
}
void Store::SetFlagDefault(std::string_view key, Value value) {
  flag_defaults_[Lower(key)] = std::move(value);
}

Status Store::LoadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::New("open " + path + ": " + std::strerror(errno));
  std::stringstream text;
  // An empty file inserts nothing and marks only the string stream as failed, so it goes on as
  // empty text, which LoadYAML accepts as no settings.
  text << in.rdbuf();
  if (in.bad()) return errors::New("read " + path + ": " + std::strerror(errno));
  return LoadYAML(text.str());
}

Status Store::LoadYAML(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return errors::New(std::string("yaml: ") + e.what());
  }
  if (root.IsNull()) return {};
  if (!root.IsMap()) return errors::New("yaml: the file is not a mapping of settings");
  // Entries gather here first and reach file_ only after the whole walk, so text that fails to
  // parse, or is no mapping, leaves the earlier settings as they were.
  Layer layer;
  for (const auto& top : root) {
    if (!top.first.IsScalar()) continue;
    const std::string name = Lower(top.first.Scalar());
    // A mapping is either a component or the value of a map setting, and the key table tells
    // which: "router" with server-port below it becomes router.server-port, while "auth-servers"
    // is kept whole as one value.
    if (top.second.IsMap() && !IsMapSetting(name)) {
      // A component's settings, one level down.
      for (const auto& e : top.second) {
        if (!e.first.IsScalar()) continue;
        const std::string key = name + "." + Lower(e.first.Scalar());
        if (auto v = FileValue(e.second)) layer[key] = std::move(*v);
      }
      continue;
    }
    if (auto v = FileValue(top.second)) layer[name] = std::move(*v);
  }
  // Merges key by key: a second file replaces the keys it names and leaves the rest of the first.
  for (auto& [k, v] : layer) file_[k] = std::move(v);
  return {};
}

const Value* Store::Find(const Layer& layer, const std::string& key) {
  auto it = layer.find(key);
  return it == layer.end() ? nullptr : &it->second;
}

std::optional<Value> Store::Lookup(std::string_view raw) const {
  const std::string key = Lower(raw);
  if (const Value* v = Find(build_, key)) return *v;
  if (const Value* v = Find(flags_, key)) return *v;
  // The name is built from the lower-cased key, so any spelling of a key reaches the same
  // variable. The value is held as text for the getter to convert.
  if (auto e = env_(EnvName(key)); e && !e->empty()) return Value(std::move(*e));
  for (const Layer* l : {&file_, &registered_, &flag_defaults_}) {
    if (const Value* v = Find(*l, key)) return *v;
  }
  return std::nullopt;
}

std::string Store::GetString(std::string_view key) const {
  auto v = Lookup(key);
  return v ? ToString(*v) : std::string();
}
std::int64_t Store::GetInt(std::string_view key) const {
  auto v = Lookup(key);
  return v ? ToInt(*v) : 0;
}
bool Store::GetBool(std::string_view key) const {
  auto v = Lookup(key);
  return v ? ToBool(*v) : false;
}
std::vector<std::string> Store::GetStringSlice(std::string_view key) const {
  auto v = Lookup(key);
  return v ? ToStringSlice(*v) : std::vector<std::string>{};
}
StringMap Store::GetStringMap(std::string_view key) const {
  auto v = Lookup(key);
  return v ? ToStringMap(*v) : StringMap{};
}

bool EnvBool(const std::string& name, const EnvLookup& env) {
  auto v = env(name);
  return v && ParseBool(*v).value_or(false);
}

bool Store::EnvBool(const std::string& name) const { return config::EnvBool(name, env_); }

}  // namespace crv::config

#pragma once

// The settings interface that every component's New takes: five typed getters over string keys
// ("router.server-port", "key-dir"). A getter never fails: a key nothing sets, or a value that does
// not convert to the asked type, reads as that type's zero (empty text, 0, false, empty list,
// empty map). Keys match without regard to case. Implementations are safe to read from any
// thread once filled.
//
//   Status Router::New(const config::Reader& settings) {
//     const std::int64_t port = settings.GetInt("router.server-port");
//     ...
//   }
//
// The command line passes its Store (store.h); tests pass a MemoryReader (memory_reader.h). Both
// are also the frequency plans' Config.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/band/config.h"

namespace crv::config {

using StringMap = std::map<std::string, std::string, std::less<>>;

class Reader : public core::band::Config {
 public:
  virtual std::string GetString(std::string_view key) const = 0;
  std::int64_t GetInt(std::string_view key) const override = 0;
  virtual bool GetBool(std::string_view key) const = 0;
  virtual std::vector<std::string> GetStringSlice(std::string_view key) const = 0;
  // Names from the configuration file are lower case.
  virtual StringMap GetStringMap(std::string_view key) const = 0;
};

}  // namespace crv::config

#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

namespace crv::core::band {

// The settings the frequency plans read, passed in by the caller (the command line backs this
// with its configuration store).
class Config {
 public:
  virtual ~Config() = default;
  // The integer value of the key, or its default when it is not set.
  virtual std::int64_t GetInt(std::string_view key) const = 0;
};

inline constexpr std::string_view kEURX2DRKey = "eu-rx2-dr";
inline constexpr std::string_view kUSFSBKey = "us-fsb";
inline constexpr std::string_view kAUFSBKey = "au-fsb";

struct Setting {
  std::string_view key;
  std::int64_t default_value;
};

// The keys with their defaults, for the command line to declare.
inline constexpr Setting kSettings[] = {{kEURX2DRKey, 3}, {kUSFSBKey, 1}, {kAUFSBKey, 1}};

// The defaults, with optional overrides.
class FixedConfig : public Config {
 public:
  FixedConfig() = default;
  FixedConfig(std::initializer_list<std::pair<const std::string, std::int64_t>> overrides)
      : overrides_(overrides) {}

  std::int64_t GetInt(std::string_view key) const override {
    if (auto it = overrides_.find(key); it != overrides_.end()) return it->second;
    for (const Setting& s : kSettings) {
      if (s.key == key) return s.default_value;
    }
    return 0;
  }

 private:
  std::map<std::string, std::int64_t, std::less<>> overrides_;
};

}  // namespace crv::core::band

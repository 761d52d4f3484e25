#pragma once

// Settings held in memory, for tests: each key set to a value that converts as the store's do.
//
//   config::MemoryReader settings{{"router.server-port", std::int64_t{2000}}, {"debug", "t"}};

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "config/reader.h"
#include "config/value.h"

namespace crv::config {

class MemoryReader final : public Reader {
 public:
  MemoryReader() = default;
  MemoryReader(std::initializer_list<std::pair<std::string_view, Value>> values) {
    for (const auto& [k, v] : values) Set(k, v);
  }

  void Set(std::string_view key, Value value) { values_[Lower(key)] = std::move(value); }

  std::string GetString(std::string_view key) const override;
  std::int64_t GetInt(std::string_view key) const override;
  bool GetBool(std::string_view key) const override;
  std::vector<std::string> GetStringSlice(std::string_view key) const override;
  StringMap GetStringMap(std::string_view key) const override;

 private:
  const Value* Find(std::string_view key) const;

  std::map<std::string, Value, std::less<>> values_;
};

}  // namespace crv::config

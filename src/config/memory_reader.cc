/*
 * Each getter looks its key up in one map and hands the value to the converter of its type, the
 * same converters the Store uses, so a test sees the same readings. Find lower-cases the key
 * because Set stores the names in lower case.
 */
#include "config/memory_reader.h"

namespace crv::config {

const Value* MemoryReader::Find(std::string_view key) const {
  auto it = values_.find(Lower(key));
  return it == values_.end() ? nullptr : &it->second;
}

std::string MemoryReader::GetString(std::string_view key) const {
  const Value* v = Find(key);
  return v ? ToString(*v) : std::string();
}
std::int64_t MemoryReader::GetInt(std::string_view key) const {
  const Value* v = Find(key);
  return v ? ToInt(*v) : 0;
}
bool MemoryReader::GetBool(std::string_view key) const {
  const Value* v = Find(key);
  return v ? ToBool(*v) : false;
}
std::vector<std::string> MemoryReader::GetStringSlice(std::string_view key) const {
  const Value* v = Find(key);
  return v ? ToStringSlice(*v) : std::vector<std::string>{};
}
StringMap MemoryReader::GetStringMap(std::string_view key) const {
  const Value* v = Find(key);
  return v ? ToStringMap(*v) : StringMap{};
}

}  // namespace crv::config

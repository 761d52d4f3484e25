/*
 * Helpers with which the record templates match dotted field names, find nested entries and refuse
 * duplicate keys.
 */
#include "encoding/string_map.h"

namespace crv::encoding::detail {

Status Put(StringMap& out, std::string key, std::string value) {
  // try_emplace leaves an earlier entry untouched, so a clash never overwrites it.
  auto [it, inserted] = out.try_emplace(std::move(key), std::move(value));
  if (!inserted) return utils::errors::Errorf("field names not unique ({})", it->first);
  return {};
}

namespace {
bool Nested(std::string_view name, std::string_view field) {
  // The dot keeps "ADRX.Band" from counting as nested in "ADR".
  return name.size() > field.size() && name.starts_with(field) && name[field.size()] == '.';
}
}  // namespace

bool Selected(std::string_view field, FieldNames names) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return n == field || Nested(n, field); });
}

std::vector<std::string> Below(std::string_view field, FieldNames names) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    // A lone "ADR" adds nothing, and the empty list then selects the whole nested record.
    if (Nested(n, field)) out.push_back(n.substr(field.size() + 1));
  }
  return out;
}

bool HasPrefix(const StringMap& m, std::string_view prefix) {
  // Keys are sorted, so the first one not below prefix decides.
  const auto it = m.lower_bound(prefix);
  return it != m.end() && std::string_view(it->first).starts_with(prefix);
}

}  // namespace crv::encoding::detail

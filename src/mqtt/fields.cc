/*
 * Walks nested payload objects depth first into a flat list of paths and value pointers, and tests
 * whether such a path may be published.
 */
#include "mqtt/fields.h"

#include <algorithm>

namespace crv::mqtt {

namespace {

void Flatten(const core::types::JSONValue::Object& obj, const std::string& prefix,
             std::vector<std::pair<std::string, const core::types::JSONValue*>>& out) {
  // Bound by reference: the stored pointers must refer to the caller's values, not to copies.
  for (const auto& [key, value] : obj) {
    std::string name = prefix.empty() ? key : prefix + "/" + key;
    out.emplace_back(name, &value);
    if (const auto* nested = std::get_if<core::types::JSONValue::Object>(&value.value)) {
      Flatten(*nested, name, out);
    }
  }
}

}  // namespace

std::vector<std::pair<std::string, const core::types::JSONValue*>> FlattenFields(
    const core::types::PayloadFields& fields) {
  std::vector<std::pair<std::string, const core::types::JSONValue*>> out;
  Flatten(fields, "", out);
  // The walk alone does not give name order: it keeps "a/b" next to "a", while "a-b" sorts between
  // them.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

bool PublishableFieldName(std::string_view name) {
  // The length is explicit because the set contains a NUL, which would otherwise end the literal.
  return name.find_first_of(std::string_view("+#*\0", 4)) == std::string_view::npos;
}

}  // namespace crv::mqtt

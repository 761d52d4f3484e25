#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace crv::core::types {

// Any JSON value, as payload functions produce them. Numbers read from JSON are doubles; code
// may also put integers in, and single-precision floats, which are written as the shortest text
// of the float itself (27.2, not 27.200000762939453).
struct JSONValue {
  using Array = std::vector<JSONValue>;
  using Object = std::map<std::string, JSONValue, std::less<>>;

  std::variant<std::nullptr_t, bool, double, std::int64_t, std::string, Array, Object, float> value;

  JSONValue() : value(nullptr) {}
  JSONValue(std::nullptr_t) : value(nullptr) {}        // NOLINT: implicit by design
  JSONValue(bool v) : value(v) {}                      // NOLINT
  JSONValue(double v) : value(v) {}                    // NOLINT
  JSONValue(float v) : value(v) {}                     // NOLINT
  JSONValue(int v) : value(std::int64_t{v}) {}         // NOLINT
  JSONValue(std::int64_t v) : value(v) {}              // NOLINT
  JSONValue(const char* v) : value(std::string(v)) {}  // NOLINT
  JSONValue(std::string v) : value(std::move(v)) {}    // NOLINT
  JSONValue(Array v) : value(std::move(v)) {}          // NOLINT
  JSONValue(Object v) : value(std::move(v)) {}         // NOLINT

  friend bool operator==(const JSONValue&, const JSONValue&) = default;
};

}  // namespace crv::core::types

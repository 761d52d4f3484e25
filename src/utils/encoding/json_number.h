#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

// Numbers in JSON documents: writing floats and integers, and fitting what a parser read into the
// field that receives it.
namespace crv::utils::encoding {

// What a float that JSON cannot hold as a number becomes.
enum class JSONNonFinite {
  kNull,    // null
  kString,  // "NaN", "Infinity" or "-Infinity"
};

// Room the Format functions need.
inline constexpr std::size_t kMaxJSONNumber = 48;

// The shortest decimal that reads back to the same value, in plain notation except for magnitudes
// below 1e-6 or from 1e21 ("1e-7", "1e+21"); -0 keeps its sign. Each writes to dst
// (kMaxJSONNumber bytes) and returns the length.
std::size_t FormatJSONFloat(char* dst, float v, JSONNonFinite nf);
std::size_t FormatJSONFloat(char* dst, double v, JSONNonFinite nf);
std::size_t FormatJSONInt(char* dst, std::int64_t v);
std::size_t FormatJSONUint(char* dst, std::uint64_t v);

void AppendJSONFloat(std::string& out, float v, JSONNonFinite nf);
void AppendJSONFloat(std::string& out, double v, JSONNonFinite nf);
void AppendJSONInt(std::string& out, std::int64_t v);
void AppendJSONUint(std::string& out, std::uint64_t v);

// A JSON integer as I, or nothing when it lies outside I's range.
template <std::integral I>
std::optional<I> IntegerFromJSON(std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return std::nullopt;
  return static_cast<I>(v);
}
template <std::integral I>
std::optional<I> IntegerFromJSON(std::int64_t v) {
  if constexpr (std::is_unsigned_v<I>) {
    if (v < 0) return std::nullopt;
    return IntegerFromJSON<I>(static_cast<std::uint64_t>(v));
  } else {
    if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) {
      return std::nullopt;
    }
    return static_cast<I>(v);
  }
}
// A JSON number read as a double, as I when it is a whole number in I's range. The bound above is
// 2^digits itself: I's maximum rounds up to it as a double, and converting a value out of range is
// undefined.
template <std::integral I>
std::optional<I> IntegerFromJSON(double v) {
  if (std::trunc(v) != v || v < static_cast<double>(std::numeric_limits<I>::min()) ||
      v >= std::ldexp(1.0, std::numeric_limits<I>::digits)) {
    return std::nullopt;
  }
  return static_cast<I>(v);
}

// A JSON number read as a double, as a float; nothing when it is finite but rounds beyond the
// float range. The shortest text of the float maximum reads as a double just above it, which still
// rounds to that maximum.
std::optional<float> FloatFromJSON(double v);

}  // namespace crv::utils::encoding

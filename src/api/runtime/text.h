#pragma once

// Pieces of the readable text form of messages.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace crv::api::runtime {

// The shortest decimal that reads back as the same value; exponent form ("1e+06") when the
// decimal exponent is below -4 or at least 6. NaN, +Inf and -Inf as such.
void AppendFloat(std::string& out, float v);
void AppendDouble(std::string& out, double v);
void AppendInt(std::string& out, std::int64_t v);
void AppendUint(std::string& out, std::uint64_t v);
inline void AppendBool(std::string& out, bool v) { out += v ? "true" : "false"; }
// Byte values in decimal separated by blanks, in brackets: [1 2 3].
void AppendBytes(std::string& out, std::span<const std::uint8_t> b);

// A list of numbers, texts or byte strings, elements separated by blanks, in brackets.
template <typename T, typename F>
void AppendList(std::string& out, const std::vector<T>& v, F&& each) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += ' ';
    each(out, v[i]);
  }
  out += ']';
}

}  // namespace crv::api::runtime

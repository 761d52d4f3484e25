#pragma once

// Pieces of the JSON writer of the application records. Everything appends to one buffer.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace crv::core::types::json {

// A quoted string with the escapes applications expect: control characters, '"' and '\\', the
// HTML characters '<', '>' and '&', U+2028 and U+2029; bytes that are not valid UTF-8 become
// \ufffd.
void AppendString(std::string& out, std::string_view s);

// The shortest decimal that reads back to the same value, in plain notation except for magnitudes
// below 1e-6 or from 1e21. JSON has no NaN or infinity: those are written as null.
void AppendFloat32(std::string& out, float v);
void AppendFloat64(std::string& out, double v);

void AppendInt(std::string& out, std::int64_t v);
void AppendUint(std::string& out, std::uint64_t v);
inline void AppendBool(std::string& out, bool v) { out += v ? "true" : "false"; }

// Quoted standard Base64 with padding.
void AppendBase64(std::string& out, std::span<const std::uint8_t> data);

// Writes the members of one object: a comma before all but the first. Keys are plain ASCII
// constants and are written as they are.
class Members {
 public:
  explicit Members(std::string& out) : out_(out) {}
  std::string& Key(std::string_view key) {
    // One append per member: the keys are short constants.
    char buf[64];
    std::size_t n = 0;
    if (!first_) buf[n++] = ',';
    first_ = false;
    if (key.size() > sizeof buf - 4) key = key.substr(0, sizeof buf - 4);
    buf[n++] = '"';
    std::memcpy(buf + n, key.data(), key.size());
    n += key.size();
    buf[n++] = '"';
    buf[n++] = ':';
    out_.append(buf, n);
    return out_;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace crv::core::types::json

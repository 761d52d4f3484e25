#pragma once

// Pieces of the JSON writer of the application records. Everything goes to one output string,
// through a small staging buffer so that the many short pieces cost no call each.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "utils/encoding/json_number.h"

namespace crv::core::types::json {

// Appends to a string, staged in a fixed buffer; the destructor (or Flush) hands the rest over.
class Writer {
 public:
  static constexpr std::size_t kSize = 512;  // of the staging buffer

  explicit Writer(std::string& out) : out_(out) {}
  ~Writer() { Flush(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void Put(char c) {
    if (n_ == kSize) Flush();
    buf_[n_++] = c;
  }
  void Put(std::string_view s) {
    if (s.size() > kSize - n_) {
      Flush();
      if (s.size() > kSize) {
        out_.append(s);
        return;
      }
    }
    std::memcpy(buf_ + n_, s.data(), s.size());
    n_ += s.size();
  }
  // Room for k bytes (k <= kSize) at the returned pointer; Commit says how many were written.
  char* Reserve(std::size_t k) {
    if (k > kSize - n_) Flush();
    return buf_ + n_;
  }
  void Commit(std::size_t k) { n_ += k; }
  // The string with everything written so far, for writers that append to it directly.
  std::string& Flushed() {
    Flush();
    return out_;
  }
  void Flush() {
    out_.append(buf_, n_);
    n_ = 0;
  }

 private:
  std::string& out_;
  std::size_t n_ = 0;
  char buf_[kSize];
};

// A quoted string with the escapes applications expect: control characters, '"' and '\\', the
// HTML characters '<', '>' and '&', U+2028 and U+2029; bytes that are not valid UTF-8 become
// \ufffd.
void PutString(Writer& w, std::string_view s);
// Quoted standard Base64 with padding.
void PutBase64(Writer& w, std::span<const std::uint8_t> data);

// Numbers: floats as the shortest decimal that reads back to the same value, in plain notation
// except for magnitudes below 1e-6 or from 1e21. JSON has no NaN or infinity: those are written as
// null.
inline void PutFloat32(Writer& w, float v) {
  using utils::encoding::kMaxJSONNumber;
  w.Commit(utils::encoding::FormatJSONFloat(w.Reserve(kMaxJSONNumber), v,
                                            utils::encoding::JSONNonFinite::kNull));
}
inline void PutFloat64(Writer& w, double v) {
  using utils::encoding::kMaxJSONNumber;
  w.Commit(utils::encoding::FormatJSONFloat(w.Reserve(kMaxJSONNumber), v,
                                            utils::encoding::JSONNonFinite::kNull));
}
inline void PutInt(Writer& w, std::int64_t v) {
  w.Commit(utils::encoding::FormatJSONInt(w.Reserve(utils::encoding::kMaxJSONNumber), v));
}
inline void PutUint(Writer& w, std::uint64_t v) {
  w.Commit(utils::encoding::FormatJSONUint(w.Reserve(utils::encoding::kMaxJSONNumber), v));
}

// Writes the members of one object: a comma before all but the first. Keys are plain ASCII
// constants and are written as they are.
class Members {
 public:
  explicit Members(Writer& w) : w_(w) {}

  Writer& Key(std::string_view key) {
    if (!first_) w_.Put(',');
    first_ = false;
    char* p = w_.Reserve(key.size() + 3);
    p[0] = '"';
    std::memcpy(p + 1, key.data(), key.size());
    p[key.size() + 1] = '"';
    p[key.size() + 2] = ':';
    w_.Commit(key.size() + 3);
    return w_;
  }
  void Float32(std::string_view key, float v) { PutFloat32(Key(key), v); }
  void Int(std::string_view key, std::int64_t v) { PutInt(Key(key), v); }
  void Uint(std::string_view key, std::uint64_t v) { PutUint(Key(key), v); }
  // A member whose value is literal JSON text (true, null).
  void Literal(std::string_view key, std::string_view json) { Key(key).Put(json); }

 private:
  Writer& w_;
  bool first_ = true;
};

}  // namespace crv::core::types::json

#pragma once

// The binary wire form shared by every generated schema message: varints, keys, lengths, fixed
// values, skipping of unknown fields and the decoding errors. Writers fill buffers from the end
// backwards, so a nested message's length is known when its prefix is written.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "utils/errors/result.h"

namespace crv::api::runtime {

// Nested messages deeper than this fail to decode, so hostile input cannot exhaust the stack.
inline constexpr int kMaxDepth = 100;

// What a decode may build, in proportion to its input. An element of a list takes two or three
// bytes on the wire and a whole struct once decoded (a hundred times as much for some), so a
// decode counts what its lists, maps, optional messages and texts take from the heap against
// kDecodeBytesPerByte bytes for each input byte, plus kDecodeBaseBytes, and refuses the message
// once it would pass that: a decoded message costs at most a small multiple of its size.
inline constexpr std::size_t kDecodeBytesPerByte = 16;
inline constexpr std::size_t kDecodeBaseBytes = 64 * 1024;

// One decode under way: the nesting depth it reached and the heap bytes it may still take.
struct Decoding {
  explicit Decoding(std::size_t input_size)
      : left(input_size * kDecodeBytesPerByte + kDecodeBaseBytes) {}
  int depth = 0;
  std::size_t left;

  // Counts n more bytes; false when they pass the budget.
  bool Spend(std::size_t n) {
    if (n > left) return false;
    left -= n;
    return true;
  }
};

// The three decode error values of one schema file; each file owns one set (same texts, own
// identity).
struct FileErrors {
  Error int_overflow;             // "proto: integer overflow"
  Error invalid_length;           // "proto: negative length found during unmarshaling"
  Error unexpected_end_of_group;  // "proto: unexpected end of group"
};
FileErrors MakeFileErrors();

// "unexpected EOF", one value shared by every file.
const Error& ErrUnexpectedEOF();
// "proto: max nesting depth exceeded".
const Error& ErrMaxDepth();
// "proto: message needs too much memory to decode": its decoding passed its Decoding budget.
const Error& ErrTooCostly();

// How a file reports the second number of the illegal-tag error.
enum class IllegalTag { kWireType, kKey };

// Cold error builders used by the generated decoders.
Error EndGroupError(std::string_view message);
Error IllegalTagError(std::string_view message, std::int32_t field, std::uint64_t second);
Error WrongWireTypeError(std::uint32_t wire_type, std::string_view field);
Error IllegalWireTypeError(std::uint32_t wire_type);

// --- sizes ---

inline constexpr std::size_t VarintSize(std::uint64_t v) {
  return (static_cast<std::size_t>(64 - __builtin_clzll(v | 1)) + 6) / 7;
}
// An int32 travels sign-extended to 64 bits (a negative value takes ten bytes).
inline constexpr std::uint64_t Int32Wire(std::int32_t v) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}
inline constexpr std::uint64_t ZigZag32(std::int32_t v) {
  return static_cast<std::uint32_t>((static_cast<std::uint32_t>(v) << 1) ^
                                    static_cast<std::uint32_t>(v >> 31));
}
inline constexpr std::uint64_t ZigZag64(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
inline constexpr std::int32_t UnZigZag32(std::uint64_t v) {
  auto u = static_cast<std::uint32_t>(v);
  return static_cast<std::int32_t>((u >> 1) ^ (0u - (u & 1)));
}
inline constexpr std::int64_t UnZigZag64(std::uint64_t v) {
  return static_cast<std::int64_t>((v >> 1) ^ (0ull - (v & 1)));
}
// Size of a length-delimited payload of n bytes including its length prefix.
inline constexpr std::size_t LengthDelimitedSize(std::size_t n) { return VarintSize(n) + n; }

// --- backward writers: p points one past the free space; each returns the new start ---

inline std::uint8_t* PutVarintBack(std::uint8_t* p, std::uint64_t v) {
  if (v < 0x80) {
    *--p = static_cast<std::uint8_t>(v);
    return p;
  }
  std::size_t n = VarintSize(v);
  p -= n;
  std::uint8_t* q = p;
  while (v >= 0x80) {
    *q++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *q = static_cast<std::uint8_t>(v);
  return p;
}
inline std::uint8_t* PutBytesBack(std::uint8_t* p, const void* data, std::size_t n) {
  p -= n;
  if (n != 0) std::memcpy(p, data, n);
  return p;
}
// A key of one or two bytes, given as its bytes in order.
inline std::uint8_t* PutKeyBack(std::uint8_t* p, std::uint8_t k0) {
  *--p = k0;
  return p;
}
inline std::uint8_t* PutKeyBack(std::uint8_t* p, std::uint8_t k0, std::uint8_t k1) {
  p -= 2;
  p[0] = k0;
  p[1] = k1;
  return p;
}
inline std::uint8_t* PutKeyBack(std::uint8_t* p, std::uint64_t key) {
  return PutVarintBack(p, key);
}
// Fixed-size values are little-endian.
inline std::uint8_t* PutFixed32Back(std::uint8_t* p, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  p -= 4;
  std::memcpy(p, &v, 4);
  return p;
}
inline std::uint8_t* PutFixed64Back(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  p -= 8;
  std::memcpy(p, &v, 8);
  return p;
}
inline std::uint32_t FloatBits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
inline std::uint64_t DoubleBits(double d) {
  std::uint64_t u;
  std::memcpy(&u, &d, 8);
  return u;
}

// --- readers ---

// What went wrong in a read; the error is built only on failure (FaultError).
enum class Fault { kNone = 0, kOverflow, kEOF, kInvalidLength };

Error FaultError(Fault f, const FileErrors& errs);

// Reads a varint of up to ten bytes; more fails with kOverflow, input ending inside with kEOF.
[[gnu::noinline]] inline Fault ReadVarintSlow(const std::uint8_t*& p, const std::uint8_t* end,
                                              std::uint64_t& v) {
  std::uint64_t r = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (shift >= 64) return Fault::kOverflow;
    if (p >= end) return Fault::kEOF;
    std::uint8_t b = *p++;
    r |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  v = r;
  return Fault::kNone;
}
[[gnu::always_inline]] inline Fault ReadVarint(const std::uint8_t*& p, const std::uint8_t* end,
                                               std::uint64_t& v) {
  if (p < end && *p < 0x80) [[likely]] {
    v = *p++;
    return Fault::kNone;
  }
  return ReadVarintSlow(p, end, v);
}

inline std::uint32_t LoadFixed32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}
inline std::uint64_t LoadFixed64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
inline float FloatFromBits(std::uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
inline double DoubleFromBits(std::uint64_t u) {
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}
inline Fault ReadFixed32(const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t& v) {
  if (end - p < 4) return Fault::kEOF;
  v = LoadFixed32(p);
  p += 4;
  return Fault::kNone;
}
inline Fault ReadFixed64(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& v) {
  if (end - p < 8) return Fault::kEOF;
  v = LoadFixed64(p);
  p += 8;
  return Fault::kNone;
}

// Reads a length prefix (a varint taken as a signed 32-bit number) and checks the payload fits.
// On success p points at the payload and len holds its size.
[[gnu::always_inline]] inline Fault ReadLength(const std::uint8_t*& p, const std::uint8_t* end,
                                               std::size_t& len) {
  std::uint64_t v = 0;
  if (auto f = ReadVarint(p, end, v); f != Fault::kNone) return f;
  auto n = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  if (n < 0) return Fault::kInvalidLength;
  if (static_cast<std::size_t>(n) > static_cast<std::size_t>(end - p)) return Fault::kEOF;
  len = static_cast<std::size_t>(n);
  return Fault::kNone;
}

// Skips one field starting at its key (p) and sets p past it. Groups are skipped whole, nested
// groups included; the end position is checked against end.
Status SkipField(const std::uint8_t*& p, const std::uint8_t* end, const FileErrors& errs);

// Number of varints in a packed block (bytes without the high bit), to size a list once.
inline std::size_t CountVarints(const std::uint8_t* p, const std::uint8_t* end) {
  std::size_t n = 0;
  for (; p < end; ++p) n += *p < 0x80;
  return n;
}

inline std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace crv::api::runtime

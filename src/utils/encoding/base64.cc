/*
 * Converts bytes to base64 text and back. Encoding takes its alphabet and padding from a
 * Base64Form, and the string versions size their buffer first, then let the raw writer fill it.
 * Decoding picks a lookup table from the tolerance, collects digits into groups of four, then
 * checks the padding under the strict or the loose rule and last turns a short group into one or
 * two bytes. The raw functions trust the caller for room, and decoding may already have written
 * bytes when it fails.
 */
#include "utils/encoding/base64.h"

#include <array>

#include "utils/errors/errors.h"

namespace crv::utils::encoding {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of each character, -1 for what is no digit.
using DecodeTable = std::array<std::int8_t, 256>;
// With both flags set, the two alphabets agree on values 0 to 61, so the second write changes
// nothing there; '+' and '-' both become 62, '/' and '_' both 63.
constexpr DecodeTable MakeTable(bool standard, bool url) {
  DecodeTable t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) {
    if (standard) t[static_cast<unsigned char>(kStdAlphabet[i])] = static_cast<std::int8_t>(i);
    if (url) t[static_cast<unsigned char>(kURLAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}
constexpr DecodeTable kStdTable = MakeTable(true, false);
constexpr DecodeTable kURLTable = MakeTable(false, true);
constexpr DecodeTable kEitherTable = MakeTable(true, true);

Error Illegal(std::size_t at) {
  return utils::errors::Errorf("illegal base64 data at input byte {}", at);
}

}  // namespace

void EncodeBase64To(char* q, std::span<const std::uint8_t> data, Base64Form form) {
  const char* a = form.alphabet == Base64Alphabet::kURL ? kURLAlphabet : kStdAlphabet;
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3, q += 4) {
    // Three bytes make 24 bits, cut into four 6-bit indexes: "foo" is 0x666f6f, which gives 25,
    // 38, 61, 47 and so "Zm9v".
    const std::uint32_t v =
        std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 | data[i + 2];
    q[0] = a[v >> 18];
    q[1] = a[(v >> 12) & 63];
    q[2] = a[(v >> 6) & 63];
    q[3] = a[v & 63];
  }
  if (const std::size_t rest = data.size() - i; rest > 0) {
    // Missing bytes count as zero bits: "f" gives 0x660000, indexes 25 and 32, so "Zg", plus "=="
    // when padded.
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    q[0] = a[v >> 18];
    q[1] = a[(v >> 12) & 63];
    if (rest == 2) {
      q[2] = a[(v >> 6) & 63];
    } else if (form.padded) {
      q[2] = '=';
    }
    if (form.padded) q[3] = '=';
  }
}

void AppendBase64(std::string& out, std::span<const std::uint8_t> data, Base64Form form) {
  const std::size_t at = out.size();
  // Grow before taking data(), since the resize may move the buffer.
  out.resize(at + Base64Len(data.size(), form));
  EncodeBase64To(out.data() + at, data, form);
}

std::string Base64Encode(std::span<const std::uint8_t> data, Base64Form form) {
  std::string out;
  AppendBase64(out, data, form);
  return out;
}

Result<std::size_t> DecodeBase64To(std::uint8_t* out, std::string_view text, Base64Tolerance t) {
  const DecodeTable& table = t.standard && t.url ? kEitherTable : t.url ? kURLTable : kStdTable;
  auto skipped = [&](char c) { return t.skip_line_breaks && (c == '\r' || c == '\n'); };
  std::uint8_t* const start = out;
  std::uint32_t group = 0;  // the characters of the group so far, 6 bits each
  int have = 0;             // their number
  std::size_t last = 0;     // offset of the last character that carried bits
  std::size_t pos = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    if (const int v = table[static_cast<unsigned char>(c)]; v >= 0) {
      group = group << 6 | static_cast<std::uint32_t>(v);
      last = pos;
      if (++have == 4) {
        *out++ = static_cast<std::uint8_t>(group >> 16);
        *out++ = static_cast<std::uint8_t>(group >> 8);
        *out++ = static_cast<std::uint8_t>(group);
        group = 0;
        have = 0;
      }
      continue;
    }
    if (skipped(c)) continue;
    if (c != '=') return Illegal(pos);
    break;
  }
  const std::size_t data_end = pos;  // where the padding begins, if any
  const bool padded = pos < text.size();
  if (t.padding_required) {
    if (padded) {
      // "xx==" or "xxx=", then nothing but skipped characters.
      if (have < 2) return Illegal(pos);
      // Two digits need two '=', three need one. Line breaks between them do not count.
      int missing = 4 - have;
      for (; pos < text.size() && missing > 0; ++pos) {
        if (text[pos] == '=') {
          --missing;
        } else if (!skipped(text[pos])) {
          return Illegal(pos);
        }
      }
      if (missing > 0) return Illegal(text.size());
      for (; pos < text.size(); ++pos) {
        if (!skipped(text[pos])) return Illegal(pos);
      }
    } else if (have != 0) {
      return Illegal(text.size());
    }
  } else {
    for (; pos < text.size(); ++pos) {
      if (text[pos] != '=' && !skipped(text[pos])) return Illegal(pos);
    }
    // A lone digit carries 6 bits, too few for a byte, so "AAAAA==" fails at 5, where the padding
    // begins.
    if (have == 1) return Illegal(data_end);
  }
  if (have > 0) {
    // Two characters carry one byte and four spare bits, three carry two bytes and two bits.
    const int spare = have == 2 ? 4 : 2;
    // In "-_9" the last digit is 61, binary 111101; its low two bits are not zero, so the error
    // names offset 2.
    if (t.zero_tail_bits && (group & ((1u << spare) - 1)) != 0) return Illegal(last);
    group >>= spare;
    if (have == 3) *out++ = static_cast<std::uint8_t>(group >> 8);
    *out++ = static_cast<std::uint8_t>(group);
  }
  return static_cast<std::size_t>(out - start);
}

Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text, Base64Tolerance t) {
  std::vector<std::uint8_t> out(Base64DecodedMaxLen(text.size()));
  CRV_ASSIGN_OR_RETURN(const std::size_t n, DecodeBase64To(out.data(), text, t));
  // The room was an upper bound; padding and line breaks leave some of it unused.
  out.resize(n);
  return out;
}

}  // namespace crv::utils::encoding

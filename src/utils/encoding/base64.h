#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/errors/result.h"

// Base64 in the forms the system meets: standard with padding (bytes in every JSON document and
// the frame's text form) and URL-safe without padding (random texts, trace IDs, JWT segments).
namespace crv::utils::encoding {

enum class Base64Alphabet {
  kStandard,  // '+' and '/'
  kURL,       // '-' and '_'
};

// An encoder's output: its alphabet and whether the last group is padded to four with '='.
struct Base64Form {
  Base64Alphabet alphabet = Base64Alphabet::kStandard;
  bool padded = true;
};
inline constexpr Base64Form kStdBase64{};
inline constexpr Base64Form kRawURLBase64{Base64Alphabet::kURL, false};

constexpr std::size_t Base64Len(std::size_t n, Base64Form form = kStdBase64) {
  return form.padded ? (n + 2) / 3 * 4 : (n * 8 + 5) / 6;
}
// Writes exactly Base64Len(data.size(), form) characters at out.
void EncodeBase64To(char* out, std::span<const std::uint8_t> data, Base64Form form = kStdBase64);
void AppendBase64(std::string& out, std::span<const std::uint8_t> data,
                  Base64Form form = kStdBase64);
std::string Base64Encode(std::span<const std::uint8_t> data, Base64Form form = kStdBase64);

// What a decoder takes besides groups of four characters of one alphabet.
struct Base64Tolerance {
  bool standard = true;  // '+' and '/'
  bool url = false;      // '-' and '_'; with standard, either alphabet, even both in one text
  // Required: the last group of two or three characters is completed by '=' ("Zg==", "Zm8=").
  // Otherwise the last group may be short and '=' at the end are dropped, however many.
  bool padding_required = true;
  bool skip_line_breaks = false;  // CR and LF anywhere are left out
  // The bits of the last character that no byte takes must be zero, so that a byte string has
  // one text only.
  bool zero_tail_bits = false;
};
// The frame's text form and the application records: standard, padded, wrapped lines allowed.
inline constexpr Base64Tolerance kBase64Padded{.skip_line_breaks = true};
// Schema messages' JSON: either alphabet, padded or not.
inline constexpr Base64Tolerance kBase64Lenient{.url = true, .padding_required = false};
// JWT segments: URL-safe without padding, one text per byte string.
inline constexpr Base64Tolerance kBase64RawURL{
    .standard = false, .url = true, .padding_required = false, .zero_tail_bits = true};

// Room that decoding text of n characters needs at most.
constexpr std::size_t Base64DecodedMaxLen(std::size_t n) { return n / 4 * 3 + n % 4 * 3 / 4; }
// Decodes text into out (Base64DecodedMaxLen(text.size()) bytes of room) and returns the number of
// bytes written. Fails with "illegal base64 data at input byte N", N the offset in text of the
// first character that cannot be there or, for a text that ends too early, of its end (before the
// '=' that a decoder without required padding drops).
Result<std::size_t> DecodeBase64To(std::uint8_t* out, std::string_view text, Base64Tolerance t);
Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text, Base64Tolerance t);

}  // namespace crv::utils::encoding

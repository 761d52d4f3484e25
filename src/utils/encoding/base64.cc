#include "utils/encoding/base64.h"

namespace crv::utils::encoding {

void EncodeBase64To(char* q, std::span<const std::uint8_t> data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3, q += 4) {
    const std::uint32_t v =
        std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 | data[i + 2];
    q[0] = kAlphabet[v >> 18];
    q[1] = kAlphabet[(v >> 12) & 63];
    q[2] = kAlphabet[(v >> 6) & 63];
    q[3] = kAlphabet[v & 63];
  }
  if (const std::size_t rest = data.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    q[0] = kAlphabet[v >> 18];
    q[1] = kAlphabet[(v >> 12) & 63];
    q[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    q[3] = '=';
  }
}

void AppendBase64(std::string& out, std::span<const std::uint8_t> data) {
  const std::size_t at = out.size();
  out.resize(at + Base64Len(data.size()));
  EncodeBase64To(out.data() + at, data);
}

std::string Base64Encode(std::span<const std::uint8_t> data) {
  std::string out;
  AppendBase64(out, data);
  return out;
}

}  // namespace crv::utils::encoding

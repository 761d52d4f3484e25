#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// Standard base64 with padding, the form bytes take in every JSON document of the system.
namespace crv::utils::encoding {

constexpr std::size_t Base64Len(std::size_t n) { return (n + 2) / 3 * 4; }
// Writes exactly Base64Len(data.size()) characters at out.
void EncodeBase64To(char* out, std::span<const std::uint8_t> data);
void AppendBase64(std::string& out, std::span<const std::uint8_t> data);
std::string Base64Encode(std::span<const std::uint8_t> data);

}  // namespace crv::utils::encoding

#include "utils/otaa/otaa.h"

#include <algorithm>

#include "lorawan/aes.h"

namespace crv::utils::otaa {

Result<SessionKeys> CalculateSessionKeys(const core::types::AppKey& app_key,
                                         const std::array<std::uint8_t, 3>& app_nonce,
                                         const std::array<std::uint8_t, 3>& net_id,
                                         const std::array<std::uint8_t, 2>& dev_nonce) {
  // Two blocks that differ only in their first byte: 0x01 network, 0x02 application key. The
  // values travel least significant byte first.
  std::array<std::uint8_t, 32> blocks{};
  for (std::size_t i = 0; i < 2; ++i) {
    std::uint8_t* b = blocks.data() + 16 * i;
    b[0] = static_cast<std::uint8_t>(i + 1);
    std::reverse_copy(app_nonce.begin(), app_nonce.end(), b + 1);
    std::reverse_copy(net_id.begin(), net_id.end(), b + 4);
    std::reverse_copy(dev_nonce.begin(), dev_nonce.end(), b + 7);
  }
  lorawan::AES128Key key(app_key.bytes);
  CRV_RETURN_IF_ERROR(lorawan::AESEncryptBlocks(key, blocks, blocks));
  SessionKeys keys;
  std::copy_n(blocks.begin(), 16, keys.NwkSKey.bytes.begin());
  std::copy_n(blocks.begin() + 16, 16, keys.AppSKey.bytes.begin());
  return keys;
}

}  // namespace crv::utils::otaa

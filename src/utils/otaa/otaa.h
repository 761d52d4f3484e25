#pragma once

#include <array>
#include <cstdint>

#include "core/types/types.h"
#include "utils/errors/result.h"

namespace crv::utils::otaa {

struct SessionKeys {
  core::types::AppSKey AppSKey;
  core::types::NwkSKey NwkSKey;
};

// Derives the session keys of a device that joins over the air, by the LoRaWAN 1.0 rule. The
// nonces and the network identifier are in display order (most significant byte first), as the
// identifier types hold them. The error is always empty: a 16-byte key cannot fail to set up.
Result<SessionKeys> CalculateSessionKeys(const core::types::AppKey& app_key,
                                         const std::array<std::uint8_t, 3>& app_nonce,
                                         const std::array<std::uint8_t, 3>& net_id,
                                         const std::array<std::uint8_t, 2>& dev_nonce);

inline Result<SessionKeys> CalculateSessionKeys(const core::types::AppKey& app_key,
                                                const core::types::AppNonce& app_nonce,
                                                const core::types::NetID& net_id,
                                                const core::types::DevNonce& dev_nonce) {
  return CalculateSessionKeys(app_key, app_nonce.bytes, net_id.bytes, dev_nonce.bytes);
}

}  // namespace crv::utils::otaa

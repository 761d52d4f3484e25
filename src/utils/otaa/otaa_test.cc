#include "utils/otaa/otaa.h"

#include <gtest/gtest.h>

namespace crv::utils::otaa {
namespace {

core::types::AppKey AppKey(std::string_view hex) {
  core::types::AppKey k;
  EXPECT_TRUE(k.UnmarshalText(hex).ok());
  return k;
}

const auto kAppKey = AppKey("98929b92c49edba9676d646d3b612456");
constexpr std::array<std::uint8_t, 3> kAppNonce{0x37, 0x63, 0x38};
constexpr std::array<std::uint8_t, 3> kNetID{0xaa, 0xbb, 0xcc};
constexpr std::array<std::uint8_t, 2> kDevNonce{0xf1, 0x8e};

TEST(CalculateSessionKeys, MatchesPublishedKeys) {
  auto keys = CalculateSessionKeys(kAppKey, kAppNonce, kNetID, kDevNonce);
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(keys->NwkSKey.String(), "4E3D6E6AFBCC67AF2BA3C8E8EC4ACF4B");
  EXPECT_EQ(keys->AppSKey.String(), "610897AA6F1460623443B527D3AC6A9D");

  // The overload over the identifier types gives the same keys.
  auto typed = CalculateSessionKeys(kAppKey, core::types::AppNonce{kAppNonce},
                                    core::types::NetID{kNetID}, core::types::DevNonce{kDevNonce});
  ASSERT_TRUE(typed.ok());
  EXPECT_EQ(typed->NwkSKey, keys->NwkSKey);
  EXPECT_EQ(typed->AppSKey, keys->AppSKey);
}

TEST(CalculateSessionKeys, EveryInputInWireOrderChangesBothKeys) {
  const auto base = *CalculateSessionKeys(kAppKey, kAppNonce, kNetID, kDevNonce);
  struct Case {
    const char* name;
    std::array<std::uint8_t, 3> app_nonce;
    std::array<std::uint8_t, 3> net_id;
    std::array<std::uint8_t, 2> dev_nonce;
  };
  for (const Case& c : {
           Case{"app nonce reversed", {0x38, 0x63, 0x37}, kNetID, kDevNonce},
           Case{"net id reversed", kAppNonce, {0xcc, 0xbb, 0xaa}, kDevNonce},
           Case{"dev nonce reversed", kAppNonce, kNetID, {0x8e, 0xf1}},
       }) {
    const auto keys = *CalculateSessionKeys(kAppKey, c.app_nonce, c.net_id, c.dev_nonce);
    EXPECT_NE(keys.NwkSKey, base.NwkSKey) << c.name;
    EXPECT_NE(keys.AppSKey, base.AppSKey) << c.name;
  }
  const auto again = *CalculateSessionKeys(kAppKey, kAppNonce, kNetID, kDevNonce);
  EXPECT_EQ(again.NwkSKey, base.NwkSKey);
  EXPECT_EQ(again.AppSKey, base.AppSKey);
}

}  // namespace
}  // namespace crv::utils::otaa

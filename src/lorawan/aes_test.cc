/*
 * Checks the AES functions against the published examples of RFC 4493 and FIPS 197. Beyond the
 * plain results, the tests cover what the reused per-thread contexts could break: a key left over
 * from an earlier call, and threads that switch keys while others do the same.
 */
#include "lorawan/aes.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/hex.h"

namespace crv::lorawan {
namespace {

using test::FromHex;
using test::ToHex;

// 64 bytes in hexadecimal; the examples take their messages as prefixes of it.
const std::string kRFC4493Message =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

std::string Cmac(const AES128Key& key, const std::vector<std::uint8_t>& msg) {
  std::array<std::uint8_t, 16> tag{};
  EXPECT_TRUE(AESCMAC(key, {msg}, tag).ok());
  return ToHex(std::vector<std::uint8_t>(tag.begin(), tag.end()));
}

TEST(AESCMAC, MatchesRFC4493Examples) {
  const auto key = FromHex<AES128Key>("2b7e151628aed2a6abf7158809cf4f3c");
  const auto msg = FromHex(kRFC4493Message);
  struct Case {
    std::size_t len;
    std::string tag;
  };
  // The lengths cover an empty message, one full block, a partial last block (40 = 2 * 16 + 8) and
  // four full blocks. CMAC treats a complete last block differently from a partial one, so both
  // paths are needed.
  for (const Case& c :
       {Case{0, "bb1d6929e95937287fa37d129b756746"}, Case{16, "070a16b46b4d4144f79bdd9dd04a287c"},
        Case{40, "dfa66747de9ae63030ca32611497c827"},
        Case{64, "51f0bebf7e3b9d92fc49741779363cfe"}}) {
    EXPECT_EQ(Cmac(key, std::vector<std::uint8_t>(msg.begin(), msg.begin() + c.len)), c.tag)
        << "length " << c.len;
  }
}

TEST(AESCMAC, PartsAreConcatenatedAndContextsAreReKeyed) {
  const auto key = FromHex<AES128Key>("2b7e151628aed2a6abf7158809cf4f3c");
  const auto msg = FromHex(kRFC4493Message);
  std::array<std::uint8_t, 16> tag{};
  // A call with another key in between must not leave its key behind.
  ASSERT_TRUE(AESCMAC(AES128Key{}, {msg}, tag).ok());
  std::span<const std::uint8_t> all(msg);
  // 7 + 33 = 40 bytes, split off a block boundary, so the tag must equal that of the 40-byte
  // example.
  ASSERT_TRUE(AESCMAC(key, {all.first(7), all.subspan(7, 33)}, tag).ok());
  EXPECT_EQ(ToHex(std::vector<std::uint8_t>(tag.begin(), tag.end())),
            "dfa66747de9ae63030ca32611497c827");
}

TEST(AESBlocks, EncryptMatchesFIPS197AndDecryptInverts) {
  const auto key = FromHex<AES128Key>("000102030405060708090a0b0c0d0e0f");
  auto block = FromHex("00112233445566778899aabbccddeeff");
  std::vector<std::uint8_t> two(block);
  two.insert(two.end(), block.begin(), block.end());
  // Input and output are the same buffer, which also checks working in place.
  ASSERT_TRUE(AESEncryptBlocks(key, two, two).ok());
  // Each block on its own: both give the published cipher text.
  EXPECT_EQ(ToHex(two), "69c4e0d86a7b0430d8cdb78070b4c55a69c4e0d86a7b0430d8cdb78070b4c55a");
  ASSERT_TRUE(AESDecryptBlocks(key, two, two).ok());
  EXPECT_EQ(std::vector<std::uint8_t>(two.begin(), two.begin() + 16), block);
}

TEST(AESBlocks, RefusesPartialBlocks) {
  // One byte short of a block; the size check refuses it before a cipher is set up.
  std::vector<std::uint8_t> b(15);
  EXPECT_FALSE(AESEncryptBlocks(AES128Key{}, b, b).ok());
}

TEST(AESCMAC, ThreadsKeepTheirOwnContexts) {
  const auto key = FromHex<AES128Key>("2b7e151628aed2a6abf7158809cf4f3c");
  const auto msg = FromHex(kRFC4493Message);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      AES128Key other;
      // Each thread gets its own second key, with first byte 1 to 4, and alternates it with the
      // shared key so that every call changes the key of its context.
      other.bytes[0] = static_cast<std::uint8_t>(t + 1);
      for (int i = 0; i < 200; ++i) {
        std::array<std::uint8_t, 16> tag{};
        if (!AESCMAC(other, {msg}, tag).ok()) ++bad;
        if (!AESCMAC(key, {msg}, tag).ok() ||
            ToHex(std::vector<std::uint8_t>(tag.begin(), tag.end())) !=
                "51f0bebf7e3b9d92fc49741779363cfe") {
          // Failures are counted atomically and checked once, after all threads have joined.
          ++bad;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace crv::lorawan

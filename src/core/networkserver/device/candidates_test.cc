#include "core/networkserver/device/candidates.h"

#include <gtest/gtest.h>

#include <string>

#include "core/networkserver/device/redis_device_store.h"
#include "core/storage/store_test_util.h"
#include "testing/hex.h"
#include "testing/redis_fixture.h"

namespace crv::core::networkserver::device {
namespace {

class GetDevicesTest : public test::RedisTest {};

TEST_F(GetDevicesTest, IncludesWhatTheCounterCanFollow) {
  auto client = storage::TestClient(address());
  RedisDeviceStore store(client, Prefix("ns"));
  const DevAddr addr = test::FromHex<DevAddr>("26011B2C");
  struct Row {
    const char* name;
    std::uint32_t f_cnt_up;
    bool disable_check, uses_32_bit;
  };
  // One device per row, all on the address; the DevEUI's last digit is the row's index.
  const Row rows[] = {
      {"70000 32-bit", 65536 + 4464, false, true}, {"70000 16-bit", 65536 + 4464, false, false},
      {"131071 32-bit", 131071, false, true},      {"high half wraps", 0xFFFF0005u, false, true},
      {"check off", 0xFFFFFFF0u, true, false},     {"never seen", 0, false, false},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    Device d;
    d.app_eui = test::FromHex<AppEUI>("70B3D57ED0000001");
    d.dev_eui = test::FromHex<DevEUI>("010203040506070" + std::to_string(i));
    d.dev_id = rows[i].name;
    d.dev_addr = addr;
    d.f_cnt_up = rows[i].f_cnt_up;
    d.options.disable_fcnt_check = rows[i].disable_check;
    d.options.uses_32_bit_fcnt = rows[i].uses_32_bit;
    ASSERT_TRUE(store.Set(d).ok());
  }
  struct {
    std::uint32_t f_cnt;
    std::vector<std::string> want;
  } cases[] = {
      // 4465 widens to 65536 + 4465 and 4463 to 2 * 65536 + 4463 for the 32-bit device at 70000;
      // the 16-bit one is left out, both being below 70000.
      {4465, {"70000 32-bit", "131071 32-bit", "high half wraps", "check off", "never seen"}},
      {4463, {"70000 32-bit", "131071 32-bit", "high half wraps", "check off", "never seen"}},
      // 0 widens to 131072 past 131071; 0 and 3 widen past 0xFFFF0005 to 0 and 3 (the high half
      // wraps), below it.
      {0, {"70000 32-bit", "131071 32-bit", "check off", "never seen"}},
      {3, {"70000 32-bit", "131071 32-bit", "check off", "never seen"}},
      {70000,
       {"70000 32-bit", "70000 16-bit", "131071 32-bit", "high half wraps", "check off",
        "never seen"}},
  };
  for (const auto& c : cases) {
    auto got = GetDevices(store, addr, c.f_cnt);
    ASSERT_TRUE(got.ok()) << got.error().message();
    std::vector<std::string> names;
    for (const Device& d : *got) names.push_back(d.dev_id);
    EXPECT_EQ(names, c.want) << c.f_cnt;
  }
  auto none = GetDevices(store, test::FromHex<DevAddr>("26011B2D"), 1);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // A stale member of another address's index, as two racing saves left it before: its record
  // holds addr, so it is not offered for the other address.
  const DevAddr other = test::FromHex<DevAddr>("26011B2E");
  Command(
      {"SADD", Prefix("ns") + ":dev_addr:" + other.String(), "70B3D57ED0000001:0102030405060705"});
  auto stale = GetDevices(store, other, 1);
  ASSERT_TRUE(stale.ok());
  EXPECT_TRUE(stale->empty());
}

}  // namespace
}  // namespace crv::core::networkserver::device

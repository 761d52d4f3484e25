/*
 * Runs the gauge over two reachable stores and one unreachable one, and checks that its value
 * moves only on a refresh. The stores share one client, whose round-trip counter shows whether a
 * scrape reached Redis.
 */
#include "core/networkserver/device/gauge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/networkserver/device/redis_device_store.h"
#include "core/storage/store_test_util.h"
#include "testing/hex.h"
#include "testing/redis_fixture.h"

namespace crv::core::networkserver::device {
namespace {

class DeviceGaugeTest : public test::RedisTest {};

// The number becomes the last byte of the DevEUI, so 5 gives 0102030405060705 and different small
// numbers give different records.
Device Numbered(int i) {
  Device d;
  d.app_eui = test::FromHex<AppEUI>("70B3D57ED0000001");
  d.dev_eui = test::FromHex<DevEUI>("01020304050607" + std::string(i < 16 ? "0" : "") +
                                    "0123456789ABCDEF"[i % 16]);
  return d;
}

TEST_F(DeviceGaugeTest, ScrapesReadTheLastRefresh) {
  auto client = storage::TestClient(address());
  auto a = std::make_shared<RedisDeviceStore>(client, Prefix("a"));
  auto b = std::make_shared<RedisDeviceStore>(client, Prefix("b"));
  // A store whose server is away counts for nothing and does not stop the others.
  storage::redis::Options away;
  away.address = "127.0.0.1:1";
  // Bounds how long the refresh can wait on this store's dial.
  away.dial_timeout = std::chrono::milliseconds(200);
  auto gone = std::make_shared<RedisDeviceStore>(std::make_shared<storage::redis::Client>(away),
                                                 Prefix("gone"));

  for (int i = 0; i < 2; ++i) {
    Device d = Numbered(i);
    ASSERT_TRUE(a->Set(d).ok());
  }
  Device d = Numbered(5);
  ASSERT_TRUE(b->Set(d).ok());

  DeviceGauge gauge;
  gauge.AddStore(a);
  // Added between the other two, so that the sum shows the refresh carrying on past a failure.
  gauge.AddStore(gone);
  gauge.AddStore(b);
  gauge.RefreshGauge();
  // Two from a, none from gone, one from b.
  EXPECT_EQ(gauge.Value(), 3);

  Device more = Numbered(6);
  ASSERT_TRUE(b->Set(more).ok());
  // Read after the save, so that only the scrape could raise it.
  const auto trips = client->RoundTrips();
  std::string text;
  gauge.Collector()->Write(text);
  EXPECT_EQ(client->RoundTrips(), trips);  // a scrape never reaches Redis
  EXPECT_NE(text.find("# HELP crv_networkserver_registered_devices Registered devices.\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("crv_networkserver_registered_devices 3\n"), std::string::npos) << text;

  gauge.RefreshGauge();
  // The device saved since the first refresh now counts: two and two.
  EXPECT_EQ(gauge.Value(), 4);
}

}  // namespace
}  // namespace crv::core::networkserver::device

#include "core/networkserver/device/recent_sessions.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "core/networkserver/device/redis_device_store.h"
#include "core/storage/store_test_util.h"
#include "testing/hex.h"
#include "testing/manual_clock.h"
#include "testing/redis_fixture.h"

namespace crv::core::networkserver::device {
namespace {

using namespace std::chrono_literals;
using test::FromHex;

const AppEUI kAppEUI = FromHex<AppEUI>("70B3D57ED0000001");
const DevEUI kDevEUI = FromHex<DevEUI>("0102030405060708");
const DevAddr kAddr = FromHex<DevAddr>("26011B2C");

// The Redis store, with a step of another task run in the middle of an address lookup.
class HookedStore final : public RedisDeviceStore {
 public:
  using RedisDeviceStore::RedisDeviceStore;
  Result<std::vector<std::optional<Device>>> ListForAddress(const DevAddr& addr) override {
    auto got = RedisDeviceStore::ListForAddress(addr);
    if (during_lookup) std::exchange(during_lookup, nullptr)();
    return got;
  }
  std::function<void()> during_lookup;
};

// A save of the counter through the store given.
void SaveFCnt(Store& store, std::uint32_t f_cnt) {
  auto d = store.Get(kAppEUI, kDevEUI);
  ASSERT_TRUE(d.ok());
  d->StartUpdate();
  d->f_cnt_up = f_cnt;
  ASSERT_TRUE(store.Set(*d).ok());
}

class RecentSessionsTest : public test::RedisTest {
 protected:
  void SetUp() override {
    RedisTest::SetUp();
    client_ = storage::TestClient(address(), 4);
    const std::string prefix = Prefix("ns");
    redis_ = std::make_shared<HookedStore>(client_, prefix, clock_);
    other_ = std::make_unique<RedisDeviceStore>(client_, prefix, clock_);
    store_ = std::make_unique<RecentSessions>(redis_, clock_, 1s);
    Device d;
    d.app_eui = kAppEUI;
    d.dev_eui = kDevEUI;
    d.dev_addr = kAddr;
    d.f_cnt_up = 3;
    ASSERT_TRUE(other_->Set(d).ok());
  }

  // The counter the store's session read gives.
  std::uint32_t SessionFCnt() {
    auto got = store_->GetSession(kAppEUI, kDevEUI);
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? got->f_cnt_up : 0;
  }
  void Lookup() {
    auto got = store_->ListForAddress(kAddr);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), 1u);
  }
  // A save by another process: not through the store under test.
  void SaveElsewhere(std::uint32_t f_cnt) { SaveFCnt(*other_, f_cnt); }

  test::ManualClock clock_;
  std::shared_ptr<storage::redis::Client> client_;
  std::shared_ptr<HookedStore> redis_;
  std::unique_ptr<RedisDeviceStore> other_;
  std::unique_ptr<RecentSessions> store_;
};

// The session read after a lookup takes the lookup's copy, once; later reads, stale copies and
// reads without a lookup go to Redis.
TEST_F(RecentSessionsTest, TheReadAfterALookupTakesItsCopyOnce) {
  Lookup();
  SaveElsewhere(4);
  EXPECT_EQ(SessionFCnt(), 3u);  // the copy
  EXPECT_EQ(SessionFCnt(), 4u);  // taken: the store

  Lookup();
  SaveElsewhere(5);
  clock_.Advance(1s);
  EXPECT_EQ(SessionFCnt(), 5u);  // too old

  // The copy is a device like the store's read: the uplink road's checked save takes it.
  Lookup();
  auto dev = store_->GetSession(kAppEUI, kDevEUI);
  ASSERT_TRUE(dev.ok());
  dev->StartUpdate();
  dev->f_cnt_up = 6;
  EXPECT_TRUE(store_->SetUplink(*dev, false).ok());
  EXPECT_EQ(SessionFCnt(), 6u);
}

// A save through the store drops the copy; one during the lookup keeps the lookup from holding
// what it read before the save.
TEST_F(RecentSessionsTest, WritesDropTheCopy) {
  std::uint32_t next = 10;
  for (bool during : {false, true}) {
    const std::uint32_t f = next++;
    SCOPED_TRACE(during ? "during the lookup" : "after the lookup");
    if (during) {
      redis_->during_lookup = [&, f] { SaveFCnt(*store_, f); };
      Lookup();
    } else {
      Lookup();
      SaveFCnt(*store_, f);
    }
    EXPECT_EQ(SessionFCnt(), f);
  }

  // A delete drops it too: the read finds nothing.
  Lookup();
  ASSERT_TRUE(store_->Delete(kAppEUI, kDevEUI).ok());
  EXPECT_FALSE(store_->GetSession(kAppEUI, kDevEUI).ok());
}

}  // namespace
}  // namespace crv::core::networkserver::device

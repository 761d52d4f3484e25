#include "core/discovery/announcement/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/discovery/announcement/redis_store.h"
#include "core/discovery/announcement/store_test_util.h"
#include "testing/manual_clock.h"
#include "testing/redis_fixture.h"

namespace crv::core::discovery::announcement {
namespace {

using namespace std::chrono_literals;

// The Redis store with a gate after its reads: a read that comes through while the gate is armed
// holds its result until the test lets it go, so a write can land between the read and its
// return to the cache. Writes can be made to fail.
class GatedStore final : public Store {
 public:
  explicit GatedStore(std::shared_ptr<Store> inner) : inner_(std::move(inner)) {}

  // The next read waits in the gate; Entered returns once it does.
  void Arm() {
    entered_ = std::make_unique<std::latch>(1);
    release_ = std::make_unique<std::latch>(1);
    armed_ = true;
  }
  void WaitEntered() { entered_->wait(); }
  void Release() { release_->count_down(); }
  void FailWrites(bool fail) { fail_writes_ = fail; }

  Result<AnnouncementPtr> Get(std::string_view s, std::string_view id) override {
    return Gate(inner_->Get(s, id));
  }
  Result<std::vector<AnnouncementPtr>> ListService(std::string_view s,
                                                   storage::ListOptions* o) override {
    return Gate(inner_->ListService(s, o));
  }

  Status AddMetadata(std::string_view s, std::string_view id,
                     std::span<const Metadata> m) override {
    return Write([&] { return inner_->AddMetadata(s, id, m); });
  }
  Status Delete(std::string_view s, std::string_view id) override {
    return Write([&] { return inner_->Delete(s, id); });
  }
  Status RemoveMetadata(std::string_view s, std::string_view id,
                        std::span<const Metadata> m) override {
    return Write([&] { return inner_->RemoveMetadata(s, id, m); });
  }
  Status Set(Announcement a) override {
    return Write([&] { return inner_->Set(std::move(a)); });
  }
  Status Change(std::string_view s, std::string_view id,
                const std::function<void(Announcement&)>& f) override {
    return Write([&] { return inner_->Change(s, id, f); });
  }

  Result<AnnouncementPtr> GetForAppEUI(const types::AppEUI& e) override {
    return inner_->GetForAppEUI(e);
  }
  Result<AnnouncementPtr> GetForAppID(std::string_view a) override {
    return inner_->GetForAppID(a);
  }
  Result<AnnouncementPtr> GetForGatewayID(std::string_view g) override {
    return inner_->GetForGatewayID(g);
  }
  Result<std::vector<Metadata>> GetMetadata(std::string_view s, std::string_view id) override {
    return inner_->GetMetadata(s, id);
  }
  Result<std::vector<AnnouncementPtr>> List(storage::ListOptions* o) override {
    return inner_->List(o);
  }
  Result<Owner> OwnerOfAppEUI(const types::AppEUI& e) override { return inner_->OwnerOfAppEUI(e); }
  Result<Owner> OwnerOfAppID(std::string_view a) override { return inner_->OwnerOfAppID(a); }
  Result<Owner> OwnerOfGatewayID(std::string_view g) override {
    return inner_->OwnerOfGatewayID(g);
  }

 private:
  template <class R>
  R Gate(R r) {
    if (armed_.exchange(false)) {
      entered_->count_down();
      release_->wait();
    }
    return r;
  }
  template <class Fn>
  Status Write(Fn fn) {
    if (fail_writes_) return utils::errors::New("write refused");
    return fn();
  }

  std::shared_ptr<Store> inner_;
  std::atomic<bool> armed_{false};
  std::atomic<bool> fail_writes_{false};
  std::unique_ptr<std::latch> entered_;
  std::unique_ptr<std::latch> release_;
};

class CacheTest : public test::RedisTest {
 protected:
  void SetUp() override {
    RedisTest::SetUp();
    client_ = StoreClient(address());
    redis_ = std::make_shared<RedisAnnouncementStore>(client_, Prefix("discovery"));
    gated_ = std::make_shared<GatedStore>(redis_);
    Build(CacheOptions{});
    for (const char* id : {"r1", "r2"}) {
      ASSERT_TRUE(redis_->Set(Sample("router", id)).ok());
      ASSERT_TRUE(redis_->Get("router", id).ok());  // the first read stamps the version
    }
  }
  void Build(CacheOptions o) {
    cache_ = std::make_unique<CachedAnnouncementStore>(gated_, o, clock_);
  }

  // The round trips to Redis that fn made.
  template <class Fn>
  std::uint64_t Trips(Fn fn) {
    const std::uint64_t before = client_->RoundTrips();
    fn();
    return client_->RoundTrips() - before;
  }
  std::string KeyOf(std::string_view id) {
    auto got = cache_->Get("router", id);
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? (*got)->PublicKey : "";
  }
  Status SetKey(std::string_view id, std::string key) {
    Announcement a = *redis_->Get("router", id).value();
    a.StartUpdate();
    a.PublicKey = std::move(key);
    return cache_->Set(std::move(a));
  }

  test::ManualClock clock_;
  std::shared_ptr<storage::redis::Client> client_;
  std::shared_ptr<RedisAnnouncementStore> redis_;
  std::shared_ptr<GatedStore> gated_;
  std::unique_ptr<CachedAnnouncementStore> cache_;
};

TEST_F(CacheTest, ReadsComeFromMemoryUntilAWrite) {
  EXPECT_GT(Trips([&] { KeyOf("r1"); }), 0u);
  EXPECT_EQ(Trips([&] { KeyOf("r1"); }), 0u);
  EXPECT_GT(Trips([&] { ASSERT_EQ(cache_->ListService("router", nullptr).value().size(), 2u); }),
            0u);
  EXPECT_EQ(Trips([&] { ASSERT_EQ(cache_->ListService("router", nullptr).value().size(), 2u); }),
            0u);

  ASSERT_TRUE(SetKey("r1", "new key").ok());
  EXPECT_GT(Trips([&] { EXPECT_EQ(KeyOf("r1"), "new key"); }), 0u);
  EXPECT_GT(Trips([&] {
              auto list = cache_->ListService("router", nullptr).value();
              ASSERT_EQ(list.size(), 2u);
              EXPECT_EQ(list[0]->PublicKey, "new key");
            }),
            0u);
  // Other announcements kept their entries.
  EXPECT_EQ(Trips([&] { KeyOf("r2"); }), 0u);

  // Metadata writes drop the entry too, and the cached record carries them.
  ASSERT_TRUE(
      cache_->AddMetadata("router", "r2", std::vector<Metadata>{GatewayIDMetadata{"gw"}}).ok());
  EXPECT_EQ(cache_->GetMetadata("router", "r2").value(),
            std::vector<Metadata>{GatewayIDMetadata{"gw"}});
  EXPECT_EQ(Trips([&] { EXPECT_EQ(cache_->GetForGatewayID("gw").value()->ID, "r2"); }), 1u)
      << "the index is read, the announcement is cached";
  ASSERT_TRUE(cache_->Delete("router", "r2").ok());
  EXPECT_TRUE(utils::errors::IsNotFound(cache_->Get("router", "r2").error()));
}

TEST_F(CacheTest, AListFillsTheServiceCache) {
  ASSERT_TRUE(cache_->ListService("router", nullptr).ok());
  EXPECT_EQ(Trips([&] {
              KeyOf("r1");
              KeyOf("r2");
            }),
            0u);
}

TEST_F(CacheTest, FailuresAreNotCached) {
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(
        Trips([&] { EXPECT_TRUE(utils::errors::IsNotFound(cache_->Get("router", "r9").error())); }),
        1u);
  }
  // A failed write leaves the entries as they were.
  KeyOf("r1");
  gated_->FailWrites(true);
  EXPECT_FALSE(SetKey("r1", "never").ok());
  EXPECT_FALSE(cache_->Delete("router", "r1").ok());
  EXPECT_EQ(Trips([&] { KeyOf("r1"); }), 0u);
}

TEST_F(CacheTest, SizeAndLifetime) {
  CacheOptions o;
  o.service_cache_size = 1;
  Build(o);
  for (const char* id : {"r1", "r2", "r1", "r2"}) {
    EXPECT_EQ(Trips([&] { KeyOf(id); }), 1u) << id;
  }

  Build(CacheOptions{});
  KeyOf("r1");
  clock_.Advance(10min - 1ns);
  EXPECT_EQ(Trips([&] { KeyOf("r1"); }), 0u);
  clock_.Advance(1ns);
  EXPECT_EQ(Trips([&] { KeyOf("r1"); }), 1u);

  ASSERT_TRUE(cache_->ListService("router", nullptr).ok());
  clock_.Advance(10s - 1ns);
  EXPECT_EQ(Trips([&] { ASSERT_TRUE(cache_->ListService("router", nullptr).ok()); }), 0u);
  clock_.Advance(1ns);
  EXPECT_GT(Trips([&] { ASSERT_TRUE(cache_->ListService("router", nullptr).ok()); }), 0u);
}

// A read of the old record is on its way back when a write lands: the cache must not keep what
// the read brings, else the old public key would be served for the entry's whole lifetime.
TEST_F(CacheTest, ALoadBegunBeforeAWriteStoresNothing) {
  ASSERT_TRUE(SetKey("r1", "old key").ok());
  gated_->Arm();
  std::thread reader([&] { EXPECT_EQ(KeyOf("r1"), "old key"); });
  gated_->WaitEntered();
  ASSERT_TRUE(SetKey("r1", "new key").ok());
  gated_->Release();
  reader.join();
  EXPECT_EQ(KeyOf("r1"), "new key");
  // A load begun after the write is kept.
  EXPECT_EQ(Trips([&] { EXPECT_EQ(KeyOf("r1"), "new key"); }), 0u);
}

TEST_F(CacheTest, AListLoadBegunBeforeAWriteStoresNothing) {
  ASSERT_TRUE(SetKey("r1", "old key").ok());
  gated_->Arm();
  std::thread reader([&] {
    auto list = cache_->ListService("router", nullptr);
    ASSERT_TRUE(list.ok());
    EXPECT_EQ((*list)[0]->PublicKey, "old key");
  });
  gated_->WaitEntered();
  ASSERT_TRUE(SetKey("r1", "new key").ok());
  gated_->Release();
  reader.join();
  // Neither the list nor the announcements it brought were kept.
  EXPECT_EQ(cache_->ListService("router", nullptr).value()[0]->PublicKey, "new key");
  EXPECT_EQ(KeyOf("r1"), "new key");
}

// The cache remembers the writes of a bounded number of keys: once more keys than that were
// written, it forgets them all and refuses the loads that began before.
TEST_F(CacheTest, ALoadOutlivingTheWriteMemoryStoresNothing) {
  CacheOptions o;
  o.service_cache_size = 10;  // remembers the writes of 1024 keys
  Build(o);
  ASSERT_TRUE(SetKey("r1", "old key").ok());
  gated_->Arm();
  std::thread reader([&] { EXPECT_EQ(KeyOf("r1"), "old key"); });
  gated_->WaitEntered();
  ASSERT_TRUE(SetKey("r1", "new key").ok());
  for (int i = 0; i < 1100; ++i) {
    ASSERT_TRUE(cache_->Delete("router", "gone" + std::to_string(i)).ok());
  }
  gated_->Release();
  reader.join();
  EXPECT_EQ(KeyOf("r1"), "new key");
}

// The announcement the list brings was written while the list was on its way: only it is left
// out of the service cache; the list of another service is not touched.
TEST_F(CacheTest, AWriteSparesWhatItDidNotTouch) {
  ASSERT_TRUE(redis_->Set(Sample("broker", "b1")).ok());
  gated_->Arm();
  std::thread reader([&] { ASSERT_TRUE(cache_->ListService("router", nullptr).ok()); });
  gated_->WaitEntered();
  ASSERT_TRUE(cache_->Set(Sample("broker", "b1")).ok());
  gated_->Release();
  reader.join();
  EXPECT_EQ(Trips([&] {
              ASSERT_EQ(cache_->ListService("router", nullptr).value().size(), 2u);
              KeyOf("r1");
            }),
            0u);
}

}  // namespace
}  // namespace crv::core::discovery::announcement

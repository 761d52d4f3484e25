/*
 * Checks that a reader of the monitor's table gets its answer while a pass is still blocked in its
 * store read. A store wrapper parks List between two promises and hands the other calls straight
 * to a Redis store, so the test decides how long the read lasts. One async task runs the pass, a
 * second one reads, and the pass is let go once the reader has had its chance.
 */
#include "core/discovery/monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "core/discovery/announcement/redis_store.h"
#include "core/discovery/announcement/store_test_util.h"
#include "testing/manual_clock.h"
#include "testing/redis_fixture.h"

namespace crv::core::discovery {
namespace {

using announcement::AnnouncementPtr;
using announcement::Metadata;
using announcement::Owner;

// The Redis store whose List waits until the test lets it go on.
class HeldList final : public announcement::Store {
 public:
  explicit HeldList(std::shared_ptr<announcement::Store> inner) : inner_(std::move(inner)) {}
  // Each works once: a second List on the same object would throw std::future_error, as a promise
  // is set once and gives out its future once. So a test can run a single pass per HeldList.
  std::promise<void> entered, release;

  Result<std::vector<AnnouncementPtr>> List(storage::ListOptions* o) override {
    entered.set_value();
    release.get_future().wait();
    return inner_->List(o);
  }
  Status AddMetadata(std::string_view s, std::string_view id,
                     std::span<const Metadata> m) override {
    return inner_->AddMetadata(s, id, m);
  }
  Status Delete(std::string_view s, std::string_view id) override { return inner_->Delete(s, id); }
  Result<AnnouncementPtr> Get(std::string_view s, std::string_view id) override {
    return inner_->Get(s, id);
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
  Result<std::vector<AnnouncementPtr>> ListService(std::string_view s,
                                                   storage::ListOptions* o) override {
    return inner_->ListService(s, o);
  }
  Status RemoveMetadata(std::string_view s, std::string_view id,
                        std::span<const Metadata> m) override {
    return inner_->RemoveMetadata(s, id, m);
  }
  Status Set(announcement::Announcement a) override { return inner_->Set(std::move(a)); }
  Status Change(std::string_view s, std::string_view id,
                const std::function<void(announcement::Announcement&)>& f) override {
    return inner_->Change(s, id, f);
  }
  Result<Owner> OwnerOfAppEUI(const types::AppEUI& e) override { return inner_->OwnerOfAppEUI(e); }
  Result<Owner> OwnerOfAppID(std::string_view a) override { return inner_->OwnerOfAppID(a); }
  Result<Owner> OwnerOfGatewayID(std::string_view g) override {
    return inner_->OwnerOfGatewayID(g);
  }

 private:
  std::shared_ptr<announcement::Store> inner_;
};

class MonitorTest : public test::RedisTest {};

// A pass that waits on the store must not hold up the readers of the table.
TEST_F(MonitorTest, ReadersDoNotWaitOnThePassesStoreRead) {
  test::ManualClock clock;
  auto redis = std::make_shared<announcement::RedisAnnouncementStore>(
      announcement::StoreClient(address()), Prefix("discovery"), clock);
  ASSERT_TRUE(redis->Set(announcement::Sample("broker", "b1")).ok());
  auto held = std::make_shared<HeldList>(redis);
  // Start is not called, so no timer runs a pass of its own and the UpdateStatus below makes the
  // one List call.
  Monitor monitor(held, clock);

  auto pass = std::async(std::launch::async, [&] { return monitor.UpdateStatus(); });
  held->entered.get_future().wait();
  // An empty list is enough, since FilterAvailable takes the table's lock before it looks at the
  // list.
  auto read = std::async(std::launch::async, [&] { return monitor.FilterAvailable({}).size(); });
  // Kept in a variable instead of asserted: leaving the test here would destroy the future of a
  // pass still parked in List, and a future from std::async waits in its destructor, which would
  // hang.
  const bool answered = read.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  held->release.set_value();
  EXPECT_TRUE(answered) << "FilterAvailable waited for the pass's store read";
  EXPECT_TRUE(pass.get().ok());
  // The size counts entries whether or not their connection came up, so one stored announcement
  // gives 1 right after the pass.
  EXPECT_EQ(monitor.size(), 1u);
}

}  // namespace
}  // namespace crv::core::discovery

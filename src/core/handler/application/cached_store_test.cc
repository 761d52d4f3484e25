#include "core/handler/application/cached_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "testing/manual_clock.h"
#include "utils/errors/errors.h"

namespace crv::core::handler::application {
namespace {

using namespace std::chrono_literals;

// Applications in memory, counting the reads; a hook runs inside a read, after the value was
// taken, as a write of another task would.
class MemoryStore final : public Store {
 public:
  Result<std::uint64_t> Count() override { return apps.size(); }
  Status Delete(std::string_view id) override {
    apps.erase(std::string(id));
    return {};
  }
  Result<Application> Get(std::string_view id) override {
    ++reads;
    auto it = apps.find(std::string(id));
    if (it == apps.end()) return utils::errors::NewErrNotFound(std::string(id));
    Application got = it->second;
    if (auto hook = std::exchange(during_read, nullptr)) hook();
    return got;
  }
  Result<std::vector<std::optional<Application>>> List(storage::ListOptions*) override {
    return std::vector<std::optional<Application>>{};
  }
  Status Set(Application& app, encoding::FieldNames) override {
    apps[app.app_id] = app;
    return {};
  }

  std::map<std::string, Application> apps;
  int reads = 0;
  std::function<void()> during_read;
};

Application App(std::string decoder) {
  Application a;
  a.app_id = "app";
  a.custom_decoder = std::move(decoder);
  return a;
}

class CachedStoreTest : public ::testing::Test {
 protected:
  std::string Decoder() {
    auto got = cache_.Get("app");
    return got.ok() ? got->custom_decoder : "error: " + got.error().message();
  }

  test::ManualClock clock_;
  std::shared_ptr<MemoryStore> inner_ = std::make_shared<MemoryStore>();
  CachedStore cache_{inner_, clock_, 1s};
};

TEST_F(CachedStoreTest, ReadsWithinTheFreshTimeComeFromMemory) {
  inner_->apps["app"] = App("v1");
  EXPECT_EQ(Decoder(), "v1");
  inner_->apps["app"] = App("v2");  // written by another process
  clock_.Advance(999ms);
  EXPECT_EQ(Decoder(), "v1");
  EXPECT_EQ(inner_->reads, 1);
  clock_.Advance(1ms);
  EXPECT_EQ(Decoder(), "v2");
  EXPECT_EQ(inner_->reads, 2);
}

TEST_F(CachedStoreTest, OwnWritesShowAtOnce) {
  inner_->apps["app"] = App("v1");
  EXPECT_EQ(Decoder(), "v1");
  Application v2 = App("v2");
  ASSERT_TRUE(cache_.Set(v2).ok());
  EXPECT_EQ(Decoder(), "v2");
  ASSERT_TRUE(cache_.Delete("app").ok());
  EXPECT_EQ(Decoder(), "error: app not found");
  // A miss is not kept: the application created next is found.
  Application v3 = App("v3");
  ASSERT_TRUE(inner_->Set(v3, {}).ok());
  EXPECT_EQ(Decoder(), "v3");
}

// A read that took the old value while a write went on keeps nothing: the next read sees the
// write, not the value the slow read brought back.
TEST_F(CachedStoreTest, AReadThatRacedAWriteIsNotKept) {
  inner_->apps["app"] = App("v1");
  inner_->during_read = [&] {
    Application v2 = App("v2");
    ASSERT_TRUE(cache_.Set(v2).ok());
  };
  EXPECT_EQ(Decoder(), "v1");
  EXPECT_EQ(Decoder(), "v2");
}

}  // namespace
}  // namespace crv::core::handler::application

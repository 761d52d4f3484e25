/*
 * Runs the store against a Redis server and checks both sides: what it returns, and the raw
 * hashes, read and written by direct commands. A manual clock makes the stamps predictable, a log
 * capture shows whether a migration complained, and round trip counts prove that an operation sent
 * nothing.
 */
#include "core/handler/application/redis_application_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/handler/application/gauge.h"
#include "core/storage/store_test_util.h"
#include "testing/logcapture/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/redis_fixture.h"
#include "utils/errors/errors.h"

namespace crv::core::handler::application {
namespace {

constexpr std::string_view kStamp = "2020-08-07T12:00:00Z";  // the manual clock's wall time

// Sets everything but the two times, which Set fills in. Each call gives a record without an old
// copy, so saving it counts as a creation.
Application Full() {
  Application a;
  a.app_id = "app";
  a.payload_format = std::string(kPayloadFormatCustom);
  a.custom_decoder = "function Decoder(bytes, port) {\n  return {n: bytes[0]};\n}";
  a.custom_converter = "function Converter(d) { return d; }";
  a.custom_validator = "function Validator() { return true; }";
  a.custom_encoder = "function Encoder(o) { return [o.n]; }";
  a.register_on_join_access_key = "crv-account-v2.secretAccessKey";
  return a;
}

class ApplicationStoreTest : public test::RedisTest {
 protected:
  void SetUp() override {
    RedisTest::SetUp();
    client_ = storage::TestClient(address());
    prefix_ = Prefix("handler");
    store_ = std::make_shared<RedisApplicationStore>(
        client_, prefix_, StoreOptions{.logger = logs_.logger(), .clock = &clock_});
  }
  // Repeats the store's key layout: with prefix "p", application "app" lives at p:application:app.
  std::string HashKey(std::string_view app) const {
    return prefix_ + ":application:" + std::string(app);
  }

  test::LogCapture logs_;
  // Declared before store_, which keeps a reference to it, so that it is destroyed after the
  // store.
  test::ManualClock clock_;
  std::shared_ptr<storage::redis::Client> client_;
  std::string prefix_;
  std::shared_ptr<RedisApplicationStore> store_;
};

TEST_F(ApplicationStoreTest, EveryFieldAsTheHashHoldsIt) {
  Application a = Full();
  ASSERT_TRUE(store_->Set(a).ok());
  // The whole hash is compared, so this also shows that a save writes no "_version".
  const test::StringMap want{
      {"app_id", "app"},
      {"payload_format", "custom"},
      {"custom_decoder", a.custom_decoder},
      {"custom_converter", a.custom_converter},
      {"custom_validator", a.custom_validator},
      {"custom_encoder", a.custom_encoder},
      {"register_on_join_access_key", "crv-account-v2.secretAccessKey"},
      {"created_at", std::string(kStamp)},
      {"updated_at", std::string(kStamp)},
  };
  EXPECT_EQ(HGetAll(HashKey("app")), want);
  auto got = store_->Get("app");
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Equal including the times, because Set stamped them on the local record too.
  EXPECT_EQ(*got, a);

  // The other way: a hash written by hand.
  Command({"HSET", HashKey("lpp"), "app_id", "lpp", "payload_format", "cayennelpp", "updated_at",
           "2021-01-02T03:04:05.5Z", "_version", "2.6.1"});
  got = store_->Get("lpp");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->payload_format, "cayennelpp");
  // 1609556645 seconds after the epoch is 2021-01-02T03:04:05Z; the remaining 500 ms are the ".5".
  EXPECT_EQ(got->updated_at, core::types::SysNanos(std::chrono::milliseconds(1609556645500)));
  // A field the hash lacks reads as empty.
  EXPECT_EQ(got->custom_decoder, "");
}

TEST_F(ApplicationStoreTest, SavesWriteOnlyWhatChanged) {
  Application a = Full();
  ASSERT_TRUE(store_->Set(a).ok());
  auto got = store_->Get("app");
  ASSERT_TRUE(got.ok());
  // From here on the record has a base, so the next Set compares instead of writing everything.
  got->StartUpdate();
  // Makes the new updated_at differ from the base; otherwise the test could not tell that this
  // difference alone is ignored.
  clock_.Advance(std::chrono::seconds(10));
  auto trips = client_->RoundTrips();
  ASSERT_TRUE(store_->Set(*got).ok());
  EXPECT_EQ(client_->RoundTrips(), trips);
  // The record in memory already says 12:00:10, while Redis still holds 12:00:00.
  EXPECT_EQ(HGetAll(HashKey("app"))["updated_at"], std::string(kStamp));

  got->custom_encoder = "";
  // UpdatedAt is listed because the Set above left its stamp on the record; with a second field
  // changed it now counts.
  EXPECT_EQ(got->ChangedFields(), (std::vector<std::string>{"CustomEncoder", "UpdatedAt"}));
  ASSERT_TRUE(store_->Set(*got).ok());
  const auto stored = HGetAll(HashKey("app"));
  // A cleared field is stored as an empty string, not removed from the hash.
  EXPECT_EQ(stored.at("custom_encoder"), "");
  EXPECT_EQ(stored.at("updated_at"), "2020-08-07T12:00:10Z");
  // Unchanged, since a record with an old copy is not stamped as created again.
  EXPECT_EQ(stored.at("created_at"), std::string(kStamp));
}

TEST_F(ApplicationStoreTest, Migrations) {
  // No version, with the old names of two functions.
  Command({"HSET", HashKey("old"), "app_id", "old", "decoder", "function Decoder() {}", "encoder",
           "function Encoder() {}"});
  // This read takes both steps, from no version to 2.4.1 and on to 2.6.1.
  auto got = store_->Get("old");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->custom_decoder, "function Decoder() {}");
  EXPECT_EQ(got->custom_encoder, "function Encoder() {}");
  EXPECT_EQ(got->payload_format, "custom");
  // The read also wrote the result back. The two functions the hash never had are not added as
  // empty fields.
  EXPECT_EQ(HGetAll(HashKey("old")), (test::StringMap{{"app_id", "old"},
                                                      {"custom_decoder", "function Decoder() {}"},
                                                      {"custom_encoder", "function Encoder() {}"},
                                                      {"payload_format", "custom"},
                                                      {"_version", "2.6.1"}}));

  // 2.4.1 without them: restamped only, the format as stored.
  Command({"HSET", HashKey("plain"), "app_id", "plain", "payload_format", "cayennelpp", "_version",
           "2.4.1"});
  got = store_->Get("plain");
  ASSERT_TRUE(got.ok());
  // Nothing was renamed, so the format was not overwritten with "custom".
  EXPECT_EQ(HGetAll(HashKey("plain")),
            (test::StringMap{
                {"app_id", "plain"}, {"payload_format", "cayennelpp"}, {"_version", "2.6.1"}}));
  // A failed migration would have left an entry here.
  EXPECT_TRUE(logs_.Entries().empty());
}

TEST_F(ApplicationStoreTest, ReadFailuresListingAndDelete) {
  auto missing = store_->Get("nobody");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), HashKey("nobody") + " not found");
  // Already at the current version, so the unreadable time is met by the decoder and not by a
  // migration.
  Command({"HSET", HashKey("broken"), "app_id", "broken", "created_at", "secret-ish", "_version",
           "2.6.1"});
  auto broken = store_->Get("broken");
  ASSERT_FALSE(broken.ok());
  // The stored text "secret-ish" does not appear in the message.
  EXPECT_EQ(broken.error().message(), "Database did not return a Application");

  for (const char* id : {"a", "b"}) {
    Application a = Full();
    a.app_id = id;
    ASSERT_TRUE(store_->Set(a).ok());
  }
  // "a", "b" and "broken": counting looks at keys, so a hash that cannot be decoded counts too.
  EXPECT_EQ(*store_->Count(), 3u);
  storage::ListOptions opts;
  opts.offset = 1;
  auto list = store_->List(&opts);
  ASSERT_TRUE(list.ok());
  // Three in total; an offset of 1 skips "a" and selects two.
  EXPECT_EQ(opts.GetTotalAndSelected(), (std::pair<std::uint64_t, std::uint64_t>{3, 2}));
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]->app_id, "b");
  // An unreadable hash keeps its place in the list as an empty optional instead of failing the
  // whole call.
  EXPECT_FALSE((*list)[1].has_value());  // "broken"
  // Null options select everything.
  ASSERT_EQ(store_->List(nullptr)->size(), 3u);

  ASSERT_TRUE(store_->Delete("a").ok());
  EXPECT_FALSE(Exists(HashKey("a")));
  EXPECT_EQ(*store_->Count(), 2u);
}

TEST_F(ApplicationStoreTest, GaugeScrapesReadTheLastRefresh) {
  Application a = Full();
  ASSERT_TRUE(store_->Set(a).ok());
  ApplicationGauge gauge;
  gauge.AddStore(store_);
  gauge.RefreshGauge();
  EXPECT_EQ(gauge.Value(), 1);
  a = Full();
  a.app_id = "second";
  ASSERT_TRUE(store_->Set(a).ok());
  // Taken after the second save, so that only the scrape lies between the two readings.
  const auto trips = client_->RoundTrips();
  std::string text;
  gauge.Collector()->Write(text);
  EXPECT_EQ(client_->RoundTrips(), trips);
  EXPECT_NE(text.find("# HELP crv_handler_registered_applications Registered applications.\n"),
            std::string::npos)
      << text;
  // Still 1 with two applications stored: the scrape shows the last refresh, and only the next
  // RefreshGauge brings 2.
  EXPECT_NE(text.find("crv_handler_registered_applications 1\n"), std::string::npos) << text;
  gauge.RefreshGauge();
  EXPECT_EQ(gauge.Value(), 2);
}

}  // namespace
}  // namespace crv::core::handler::application

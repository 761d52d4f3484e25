/*
 * Tests the Redis announcement store against a live server. One parameterised suite runs the
 * shared behaviour twice, on the bare store and behind the cache, and a second one covers round
 * trips, migration, the default prefix and concurrent claims on the bare store. Writes go through
 * the store, and the result is mostly read as raw keys over the fixture's own connection, so that
 * a store that misreads its own mistakes still fails.
 */
#include "core/discovery/announcement/redis_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/discovery/announcement/cache.h"
#include "core/discovery/announcement/store_test_util.h"
#include "core/storage/redis/errors.h"
#include "testing/manual_clock.h"
#include "testing/redis_fixture.h"

namespace crv::core::discovery::announcement {
namespace {

using Texts = std::vector<std::string>;
using test::RedisReply;

// The behaviours every Store has, run on the Redis store alone and with the cache in front; what
// Redis holds is read on the fixture's own connection.
class StoreTest : public test::RedisTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // The base has to be set up first, since the address is taken from it on the next line.
    RedisTest::SetUp();
    client_ = StoreClient(address());
    redis_ = std::make_shared<RedisAnnouncementStore>(client_, Prefix("discovery"), clock_);
    store_ = redis_;
    // The cache wraps the same Redis store, so both variants leave their data under the same kind
    // of keys and the tests can inspect them alike.
    if (GetParam()) store_ = std::make_shared<CachedAnnouncementStore>(redis_, CacheOptions{});
  }

  // Builds the key by hand instead of asking the store, so that a change of the key layout shows
  // up as a failure.
  std::string Raw(std::string_view kind, std::string_view key) {
    return Prefix("discovery") + ":" + std::string(kind) + ":" + std::string(key);
  }
  Texts Members(std::string_view set) {
    RedisReply r = Command({"SMEMBERS", Raw("metadata", set)});
    // Redis gives the members in no fixed order; the std::set sorts them for comparison.
    std::set<std::string> sorted;
    for (const auto& e : r.elements) sorted.insert(e.str);
    return {sorted.begin(), sorted.end()};
  }
  // The index entry's value; "" for none.
  std::string Entry(std::string_view index, std::string_view key) {
    return Command({"GET", Raw(index, key)}).str;
  }
  void Add(std::string_view service, std::string_view id, std::vector<Metadata> m) {
    const Status st = store_->AddMetadata(service, id, m);
    // A failed assertion in a helper ends the helper only, not the test that called it.
    ASSERT_TRUE(st.ok()) << st.error().message();
  }

  // Declared before the stores so that it is destroyed after them: the Redis store keeps a
  // reference to it.
  test::ManualClock clock_;
  std::shared_ptr<storage::redis::Client> client_;
  std::shared_ptr<RedisAnnouncementStore> redis_;
  std::shared_ptr<Store> store_;
};

// Names the runs "Redis" and "Cached" in the test output instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(CacheOffAndOn, StoreTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Cached" : "Redis"; });

TEST_P(StoreTest, SetWritesTheHashAndOnlyWhatChanged) {
  Announcement a = Sample("router", "r1");
  a.Public = true;
  ASSERT_TRUE(store_->Set(a).ok());
  test::StringMap hash = HGetAll(Raw("announcement", "router:r1"));
  EXPECT_EQ(hash["id"], "r1");
  EXPECT_EQ(hash["service_name"], "router");
  EXPECT_EQ(hash["public"], "true");
  // Empty fields are stored as well when the record is new.
  EXPECT_EQ(hash["mqtt_address"], "");
  // Without an old copy the record is new: both times are stamped.
  EXPECT_EQ(hash["created_at"], "2020-08-07T12:00:00Z");
  EXPECT_EQ(hash["updated_at"], "2020-08-07T12:00:00Z");
  // Set does not stamp a version; the first read of the hash does.
  EXPECT_FALSE(hash.contains("_version"));
  EXPECT_EQ(hash.size(), 14u);

  // The same fields again write nothing, not even the time.
  clock_.Advance(std::chrono::minutes(1));
  auto stored = store_->Get("router", "r1");
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  // The store hands out a pointer to a const announcement, so an update needs a copy.
  Announcement b = **stored;
  b.StartUpdate();
  const std::uint64_t before = client_->RoundTrips();
  ASSERT_TRUE(store_->Set(b).ok());
  // An unchanged record is recognised before Redis is asked: the count of round trips does not
  // move.
  EXPECT_EQ(client_->RoundTrips(), before);
  EXPECT_EQ(HGetAll(Raw("announcement", "router:r1"))["updated_at"], "2020-08-07T12:00:00Z");

  // b still carries its old copy from StartUpdate, so this one field makes the difference. The
  // clock stands a minute later, which shows in updated_at, while created_at keeps the first time.
  b.Description = "moved";
  ASSERT_TRUE(store_->Set(b).ok());
  hash = HGetAll(Raw("announcement", "router:r1"));
  EXPECT_EQ(hash["description"], "moved");
  EXPECT_EQ(hash["updated_at"], "2020-08-07T12:01:00Z");
  EXPECT_EQ(hash["created_at"], "2020-08-07T12:00:00Z");

  // As the discovery server stores a new one: through StartUpdate, so it has no creation time.
  Announcement c;
  c.StartUpdate();
  c.ID = "r2";
  c.ServiceName = "router";
  c.NetAddress = "r2:1901";
  ASSERT_TRUE(store_->Set(c).ok());
  hash = HGetAll(Raw("announcement", "router:r2"));
  // Comparing the whole hash shows that only the three fields set after StartUpdate and the update
  // time were written.
  EXPECT_EQ(hash, (test::StringMap{{"id", "r2"},
                                   {"service_name", "router"},
                                   {"net_address", "r2:1901"},
                                   {"updated_at", "2020-08-07T12:01:00Z"}}));
  auto got = store_->Get("router", "r2");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->CreatedAt, types::SysNanos{});
}

TEST_P(StoreTest, GetReadsWhatWasWrittenWithItsMetadata) {
  ASSERT_TRUE(store_->Set(Sample("handler", "h1")).ok());
  auto bare = store_->Get("handler", "h1");
  ASSERT_TRUE(bare.ok()) << bare.error().message();
  EXPECT_TRUE((*bare)->Metadata.empty());
  EXPECT_EQ((*bare)->PublicKey, Sample("handler", "h1").PublicKey);
  // What Get returns has no old copy, so a caller must call StartUpdate before it changes fields.
  EXPECT_FALSE((*bare)->HasOldCopy());

  // Added in reverse order, so that the sorted result below cannot come from insertion order.
  Add("handler", "h1", {AppIDMetadata{"b-app"}, AppIDMetadata{"a-app"}});
  // A text that is no metadata is passed over.
  Command({"SADD", Raw("metadata", "handler:h1"), "Junk"});
  auto got = store_->Get("handler", "h1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->Metadata,
            (std::vector<Metadata>{AppIDMetadata{"a-app"}, AppIDMetadata{"b-app"}}));
  EXPECT_EQ(store_->GetMetadata("handler", "h1").value(), (*got)->Metadata);
  // An unknown announcement has no metadata, which is an empty list and not an error.
  EXPECT_TRUE(store_->GetMetadata("handler", "nobody").value().empty());

  // Twice, so that the cache is seen not to keep a failed read.
  for (int i = 0; i < 2; ++i) {
    auto missing = store_->Get("handler", "h2");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(utils::errors::IsNotFound(missing.error()));
    // The message holds the full Redis key, which is the one that Get put into its error.
    EXPECT_EQ(missing.error().message(), Raw("announcement", "handler:h2") + " not found");
  }
}

TEST_P(StoreTest, IndexEntryMovesFromR1ToR2) {
  ASSERT_TRUE(store_->Set(Sample("router", "r1")).ok());
  ASSERT_TRUE(store_->Set(Sample("router", "r2")).ok());

  Add("router", "r1", {GatewayIDMetadata{"gw1"}});
  EXPECT_EQ(Entry("gateway_id", "gw1"), "router:r1");
  // The claim writes the index entry and the owner's set together, so both are checked after each
  // step.
  EXPECT_EQ(Members("router:r1"), Texts{"GatewayID gw1"});

  Add("router", "r2", {GatewayIDMetadata{"gw1"}});
  EXPECT_EQ(Entry("gateway_id", "gw1"), "router:r2");
  EXPECT_EQ(Members("router:r2"), Texts{"GatewayID gw1"});
  // Gone from the loser's set by the time the claim returns.
  EXPECT_EQ(Members("router:r1"), Texts{});

  auto owner = store_->OwnerOfGatewayID("gw1");
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ(*owner, (Owner{"router", "r2"}));
  // Runs the whole path: index entry, owner, record and the record's metadata.
  auto got = store_->GetForGatewayID("gw1");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ((*got)->ID, "r2");
  EXPECT_EQ((*got)->Metadata, std::vector<Metadata>{GatewayIDMetadata{"gw1"}});

  // Claiming what it owns changes nothing.
  Add("router", "r2", {GatewayIDMetadata{"gw1"}});
  EXPECT_EQ(Entry("gateway_id", "gw1"), "router:r2");
  EXPECT_EQ(Members("router:r2"), Texts{"GatewayID gw1"});
  EXPECT_EQ(Members("router:r1"), Texts{});
}

TEST_P(StoreTest, EachIndexIsKeyedByItsText) {
  const types::AppEUI eui{{0x70, 0xB3, 0xD5, 0x7E, 0xD0, 0x00, 0x12, 0x34}};
  ASSERT_TRUE(store_->Set(Sample("handler", "h1")).ok());
  // One call with two kinds of metadata makes two claims, each in its own index.
  Add("handler", "h1", {AppEUIMetadata{eui}, AppIDMetadata{"app1"}});
  EXPECT_EQ(Entry("app_eui", "70B3D57ED0001234"), "handler:h1");
  EXPECT_EQ(Entry("app_id", "app1"), "handler:h1");
  EXPECT_EQ(Members("handler:h1"), (Texts{"AppEUI 70B3D57ED0001234", "AppID app1"}));
  EXPECT_EQ(store_->GetForAppEUI(eui).value()->ID, "h1");
  EXPECT_EQ(store_->GetForAppID("app1").value()->ID, "h1");

  auto unclaimed = store_->GetForAppID("app2");
  ASSERT_FALSE(unclaimed.ok());
  // The error names the index key here and the announcement's key in the case below, which tells
  // an unclaimed ID from an owner without a record.
  EXPECT_EQ(unclaimed.error().message(), Raw("app_id", "app2") + " not found");
  // An owner whose announcement is gone.
  Command({"SET", Raw("app_id", "app3"), "handler:h9"});
  auto orphan = store_->GetForAppID("app3");
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.error().message(), Raw("announcement", "handler:h9") + " not found");
}

TEST_P(StoreTest, PrefixesLiveInTheSetOnly) {
  const auto prefix = types::ParseDevAddrPrefix("26000000/20").value();
  ASSERT_TRUE(store_->Set(Sample("broker", "b1")).ok());
  Add("broker", "b1", {PrefixMetadata{prefix}});
  EXPECT_EQ(Members("broker:b1"), Texts{"Prefix 26000000/20"});
  // Counts the keys under the test's prefix, so an index entry under any name would be noticed.
  RedisReply keys = Command({"KEYS", Prefix("discovery") + ":*"});
  EXPECT_EQ(keys.elements.size(), 2u) << "the hash and the set, no index";

  ASSERT_TRUE(
      store_->RemoveMetadata("broker", "b1", std::vector<Metadata>{PrefixMetadata{prefix}}).ok());
  // Redis drops a set together with its last member, so the key itself must be gone.
  EXPECT_FALSE(Exists(Raw("metadata", "broker:b1")));
  EXPECT_TRUE(store_->Get("broker", "b1").value()->Metadata.empty());
}

TEST_P(StoreTest, RemovingAnotherOwnersEntryDeletesItAnyway) {
  ASSERT_TRUE(store_->Set(Sample("handler", "h1")).ok());
  ASSERT_TRUE(store_->Set(Sample("handler", "h2")).ok());
  Add("handler", "h1", {AppIDMetadata{"app1"}});
  // h2 never claimed app1. The index entry goes all the same, but the SREM is aimed at h2's set,
  // so the text stays in h1's.
  ASSERT_TRUE(
      store_->RemoveMetadata("handler", "h2", std::vector<Metadata>{AppIDMetadata{"app1"}}).ok());
  EXPECT_FALSE(Exists(Raw("app_id", "app1")));
  EXPECT_EQ(Members("handler:h1"), Texts{"AppID app1"});
  EXPECT_TRUE(utils::errors::IsNotFound(store_->GetForAppID("app1").error()));
}

TEST_P(StoreTest, DeleteTakesTheMetadataAndTheirEntriesAlong) {
  ASSERT_TRUE(store_->Set(Sample("handler", "h1")).ok());
  ASSERT_TRUE(store_->Set(Sample("handler", "h2")).ok());
  // A gateway ID on a handler is accepted: the index follows the kind of the metadata, not the
  // service.
  Add("handler", "h1", {AppIDMetadata{"app1"}, GatewayIDMetadata{"odd"}});
  ASSERT_TRUE(store_->Delete("handler", "h1").ok());
  EXPECT_FALSE(Exists(Raw("announcement", "handler:h1")));
  EXPECT_FALSE(Exists(Raw("metadata", "handler:h1")));
  EXPECT_FALSE(Exists(Raw("app_id", "app1")));
  EXPECT_FALSE(Exists(Raw("gateway_id", "odd")));
  // With the cache in front this also shows that Delete does not leave an old record to be served.
  EXPECT_TRUE(utils::errors::IsNotFound(store_->Get("handler", "h1").error()));

  // Without metadata only the hash goes; a missing announcement is no error.
  ASSERT_TRUE(store_->Delete("handler", "h2").ok());
  EXPECT_FALSE(Exists(Raw("announcement", "handler:h2")));
  EXPECT_TRUE(store_->Delete("handler", "h3").ok());
}

TEST_P(StoreTest, ListServicePagesInKeyOrder) {
  // Stored out of order, so that the sorted pages below mean something.
  for (const char* id : {"r3", "r1", "r2"}) ASSERT_TRUE(store_->Set(Sample("router", id)).ok());
  ASSERT_TRUE(store_->Set(Sample("broker", "b1")).ok());
  // A service name is no pattern.
  ASSERT_TRUE(store_->Set(Sample("rout*", "x")).ok());
  // r3 is left without metadata, to be met on the second page.
  Add("router", "r1", {GatewayIDMetadata{"gw1"}});
  Add("router", "r2", {GatewayIDMetadata{"gw2"}, GatewayIDMetadata{"gw3"}});

  storage::ListOptions page;
  page.limit = 2;
  auto got = store_->ListService("router", &page);
  ASSERT_TRUE(got.ok()) << got.error().message();
  std::vector<std::string> ids;
  for (const auto& a : *got) ids.push_back(a->ID);
  if (GetParam()) {
    // The cache keeps whole lists: the options are not used.
    EXPECT_EQ(ids, (std::vector<std::string>{"r1", "r2", "r3"}));
  } else {
    EXPECT_EQ(ids, (std::vector<std::string>{"r1", "r2"}));
    // Three routers match and two are on this page. Neither the broker nor "rout*" is counted.
    EXPECT_EQ(page.GetTotalAndSelected(), (std::pair<std::uint64_t, std::uint64_t>{3, 2}));
  }
  // Keeps the indexing below within the list if the call returned too little.
  ASSERT_GE(got->size(), 2u);
  EXPECT_EQ((*got)[0]->Metadata, std::vector<Metadata>{GatewayIDMetadata{"gw1"}});
  EXPECT_EQ((*got)[1]->Metadata,
            (std::vector<Metadata>{GatewayIDMetadata{"gw2"}, GatewayIDMetadata{"gw3"}}));

  if (!GetParam()) {
    storage::ListOptions rest;
    rest.limit = 2;
    // Skips r1 and r2, so that r3 must arrive with its own, empty metadata and not with those of
    // an earlier slot.
    rest.offset = 2;
    got = store_->ListService("router", &rest);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0]->ID, "r3");
    EXPECT_TRUE((*got)[0]->Metadata.empty());
    storage::ListOptions beyond;
    // An offset past the three keys gives an empty list and no error.
    beyond.offset = 5;
    EXPECT_TRUE(store_->ListService("router", &beyond).value().empty());
  }

  // Every service, without metadata.
  auto all = store_->List(nullptr);
  ASSERT_TRUE(all.ok());
  // Three routers, the broker and the record of "rout*" make five.
  EXPECT_EQ(all->size(), 5u);
  for (const auto& a : *all) EXPECT_TRUE(a->Metadata.empty()) << a->ID;
}

class RedisStoreTest : public test::RedisTest {};

TEST_F(RedisStoreTest, GetIsOneRoundTrip) {
  auto client = StoreClient(address());
  RedisAnnouncementStore store(client, Prefix("discovery"));
  ASSERT_TRUE(store.Set(Sample("router", "r1")).ok());
  ASSERT_TRUE(
      store.AddMetadata("router", "r1", std::vector<Metadata>{GatewayIDMetadata{"gw1"}}).ok());
  ASSERT_TRUE(store.Get("router", "r1").ok());  // the first read stamps the version
  for (int i = 0; i < 3; ++i) {
    // Taken anew in each pass, so that every single read is measured and not just their sum.
    const std::uint64_t before = client->RoundTrips();
    auto got = store.Get("router", "r1");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ((*got)->Metadata.size(), 1u);
    EXPECT_EQ(client->RoundTrips() - before, 1u);
  }
  const std::uint64_t before = client->RoundTrips();
  EXPECT_FALSE(store.Get("router", "r9").ok());
  // A missing record costs one trip too: the empty HGETALL ends Get before it could read again.
  EXPECT_EQ(client->RoundTrips() - before, 1u);
}

TEST_F(RedisStoreTest, HashesWithoutVersionAreMigratedOnRead) {
  auto client = StoreClient(address());
  RedisAnnouncementStore store(client, Prefix("discovery"));
  const std::string key = Prefix("discovery") + ":announcement:handler:h1";
  // Written by hand without "_version", as a hash of the older layout would be found.
  Command({"HSET", key, "id", "h1", "service_name", "handler", "url", "u"});
  auto got = store.Get("handler", "h1");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ((*got)->URL, "u");
  // The whole hash is compared: the version was written back and the other fields are untouched.
  EXPECT_EQ(HGetAll(key),
            (test::StringMap{
                {"_version", "2.4.1"}, {"id", "h1"}, {"service_name", "handler"}, {"url", "u"}}));
  // Listing migrates too.
  Command({"HSET", Prefix("discovery") + ":announcement:handler:h2", "id", "h2"});
  // The result must hold h1, which is already migrated, next to h2, which is not.
  ASSERT_EQ(store.ListService("handler", nullptr).value().size(), 2u);
  EXPECT_EQ(HGetAll(Prefix("discovery") + ":announcement:handler:h2")["_version"], "2.4.1");
}

TEST_F(RedisStoreTest, TheDefaultPrefixIsDiscovery) {
  // With the empty prefix the store works on the real "discovery" keys and not on the test's own,
  // so this test must not write.
  RedisAnnouncementStore store(StoreClient(address()), "");
  // Read only: a unique name that no one claimed.
  const std::string app = "unclaimed-" + Prefix("x");
  auto got = store.GetForAppID(app);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "discovery:app_id:" + app + " not found");
}

// Two handlers take one application from each other again and again while a reader looks at the
// index entry and both sets at once (in one transaction): the text is always in the set of the
// owner that the entry names, and only there.
TEST_F(RedisStoreTest, AMovingEntryStaysWithItsOwner) {
  RedisAnnouncementStore store(StoreClient(address()), Prefix("discovery"));
  const std::vector<Metadata> app{AppIDMetadata{"app1"}};
  for (const char* id : {"h1", "h2"}) ASSERT_TRUE(store.Set(Sample("handler", id)).ok());
  // The entry has an owner before the reader starts, so there is no valid state in which neither
  // set holds the text.
  ASSERT_TRUE(store.AddMetadata("handler", "h1", app).ok());

  std::atomic<int> movers{2};
  std::atomic<int> conflicts{0};
  const auto mover = [&](const char* id) {
    for (int i = 0; i < 150; ++i) {
      const Status st = store.AddMetadata("handler", id, app);
      // Two claims at once: the later one fails and changes nothing.
      if (!st.ok() && storage::redis::IsTxFailed(st.error())) {
        ++conflicts;
      } else {
        EXPECT_TRUE(st.ok()) << st.error().message();
      }
    }
    // Comes last, so that the reader keeps looking until both movers have finished.
    --movers;
  };
  std::thread h1(mover, "h1");
  std::thread h2(mover, "h2");

  const std::string entry = Prefix("discovery") + ":app_id:app1";
  const std::string h1_set = Prefix("discovery") + ":metadata:handler:h1";
  const std::string h2_set = Prefix("discovery") + ":metadata:handler:h2";
  int reads = 0;
  int wrong = 0;
  std::string example;
  do {
    // MULTI and EXEC make the three reads one snapshot. Read one by one, a claim in between would
    // look like a broken state.
    Command({"MULTI"});
    Command({"GET", entry});
    Command({"SMEMBERS", h1_set});
    Command({"SMEMBERS", h2_set});
    RedisReply r = Command({"EXEC"});
    ASSERT_EQ(r.elements.size(), 3u);
    const bool in_h1 = !r.elements[1].elements.empty();
    const bool in_h2 = !r.elements[2].elements.empty();
    const std::string& owner = r.elements[0].str;
    // Exactly one set may hold the text, and it must be that of the owner named by the entry.
    const bool ok =
        (owner == "handler:h1" && in_h1 && !in_h2) || (owner == "handler:h2" && in_h2 && !in_h1);
    // Only the first wrong snapshot is kept as the example, while the count goes on.
    if (!ok && wrong++ == 0) {
      example = "owner " + owner + ", in h1 " + std::to_string(in_h1) + ", in h2 " +
                std::to_string(in_h2);
    }
    ++reads;
  } while (movers.load() > 0);
  h1.join();
  h2.join();
  // Too few snapshots would prove little, so the test asks for more than ten.
  EXPECT_GT(reads, 10);
  EXPECT_EQ(wrong, 0) << "of " << reads << " reads, first: " << example;
  // The two movers make 2 * 150 = 300 claims, so fewer conflicts than that means that at least one
  // claim went through.
  EXPECT_LT(conflicts.load(), 300);
}

}  // namespace
}  // namespace crv::core::discovery::announcement

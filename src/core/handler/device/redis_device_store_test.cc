/*
 * Runs the Redis device store against a real Redis connection and checks it from two sides: calls
 * go through the store, while raw commands read or alter the hashes, queues and cached key sets
 * underneath. A fixture gives the tests one client, one key prefix, a manual clock and a log
 * capture, and shared builders supply a fully populated device together with the exact hash text
 * it must produce. Tests of partial saves depend on an order: read a device, call StartUpdate,
 * change fields, then save, so that the save can tell what changed.
 */
#include "core/handler/device/redis_device_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "core/handler/device/gauge.h"
#include "core/handler/device/migrate.h"
#include "core/storage/store_test_util.h"
#include "testing/hex.h"
#include "testing/logcapture/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/redis_fixture.h"
#include "utils/errors/errors.h"

namespace crv::core::handler::device {
namespace {

using test::FromHex;
constexpr std::string_view kStamp = "2020-08-07T12:00:00Z";  // the manual clock's wall time
// The stored text of Downlink() with its default port, down to field order, because tests compare
// it as a string with what Redis holds. "AQID" is the base64 form of the payload bytes 1, 2, 3.
constexpr std::string_view kDownlinkJSON =
    R"({"app_id":"app","dev_id":"dev","port":2,"confirmed":true,"schedule":"last",)"
    R"("payload_raw":"AQID","payload_fields":{"temp":21.5}})";

// Tests that need to tell queue entries apart vary only the port; with the default port the result
// matches kDownlinkJSON.
DownlinkMessage Downlink(std::uint8_t port = 2) {
  return DownlinkMessage{.AppID = "app",
                         .DevID = "dev",
                         .FPort = port,
                         .Confirmed = true,
                         .Schedule = "last",
                         .PayloadRaw = {1, 2, 3},
                         .PayloadFields = {{"temp", 21.5}}};
}

// Every kind of field set.
Device Full() {
  // The timestamps are left unset here, because the store stamps them on save. Set and Create take
  // the device by reference, so the caller's copy carries the stamps afterwards.
  Device d;
  d.dev_eui = FromHex<DevEUI>("0102030405060708");
  d.app_eui = FromHex<AppEUI>("70B3D57ED0000001");
  d.app_id = "app";
  d.dev_id = "dev";
  d.description = "meter <1>";
  // A float that must come back as the short text "52.37"; formatting it after widening to double
  // would expose extra digits and break the match with kFullHash.
  d.latitude = 52.37f;
  d.longitude = 4.89f;
  d.altitude = -5;
  d.options = {"local", true, false};
  d.app_key = FromHex<AppKey>("00CF3BA3E3CC6CC2887CA4115725F521");
  d.used_dev_nonces = std::vector<DevNonce>{{{1, 2}}, {{3, 4}}};
  // Present but empty, which is not the same as absent: this list is stored as "[]", while an
  // unset one is stored as an empty text.
  d.used_app_nonces = std::vector<AppNonce>{};
  d.dev_addr = FromHex<DevAddr>("26011B2C");
  d.nwk_s_key = FromHex<NwkSKey>("101112131415161718191A1B1C1D1E1F");
  d.app_s_key = FromHex<AppSKey>("202122232425262728292A2B2C2D2E2F");
  d.f_cnt_up = 42;
  d.current_downlink = Downlink();
  d.attributes = {{"crv-model", "x"}, {"floor", "3"}};
  return d;
}

// What Full() looks like in Redis after its first save at the manual clock's start time. A change
// to a field's encoding must show up here, since devices already stored hold these texts.
const test::StringMap kFullHash{
    {"dev_eui", "0102030405060708"},
    {"app_eui", "70B3D57ED0000001"},
    {"app_id", "app"},
    {"dev_id", "dev"},
    {"description", "meter <1>"},
    {"latitude", "52.37"},
    {"longitude", "4.89"},
    {"altitude", "-5"},
    {"options", R"({"activation_constraints":"local","disable_fcnt_check":true,)"
                R"("uses_32_bit_fcnt":false})"},
    {"app_key", "00CF3BA3E3CC6CC2887CA4115725F521"},
    {"used_dev_nonces", "[[1,2],[3,4]]"},
    {"used_app_nonces", "[]"},
    {"dev_addr", "26011B2C"},
    {"nwk_s_key", "101112131415161718191A1B1C1D1E1F"},
    {"app_s_key", "202122232425262728292A2B2C2D2E2F"},
    {"f_cnt_up", "42"},
    {"current_downlink", std::string(kDownlinkJSON)},
    {"created_at", std::string(kStamp)},
    {"updated_at", std::string(kStamp)},
    {"attributes", R"({"crv-model":"x","floor":"3"})"},
};

// The key helpers spell out the layout by hand instead of asking the store for it, so a change of
// key format fails the tests rather than passing unnoticed on both sides.
class DeviceStoreTest : public test::RedisTest {
 protected:
  void SetUp() override {
    RedisTest::SetUp();
    client_ = storage::TestClient(address(), 20);
    prefix_ = Prefix("handler");
    store_ = std::make_unique<RedisDeviceStore>(
        client_, prefix_, StoreOptions{.logger = logs_.logger(), .clock = &clock_});
  }

  std::string HashKey(std::string_view app, std::string_view dev) const {
    return prefix_ + ":device:" + std::string(app) + ":" + std::string(dev);
  }
  std::string QueueKey(std::string_view app, std::string_view dev) const {
    return prefix_ + ":downlink:" + std::string(app) + ":" + std::string(dev);
  }
  // Reads the whole list from head to tail without popping, so a test can look at the raw entries
  // and still call Next on them afterwards.
  std::vector<std::string> Queue(std::string_view app, std::string_view dev) {
    std::vector<std::string> out;
    for (const auto& e : Command({"LRANGE", QueueKey(app, dev), "0", "-1"}).elements) {
      out.push_back(e.str);
    }
    return out;
  }
  // Saves without StartUpdate, so the store treats the device as new, writes all its fields and
  // drops the cached key sets. EXPECT is used because ASSERT cannot return from a function that
  // has a result.
  Device Saved(std::string dev_id) {
    Device d = Full();
    d.dev_id = std::move(dev_id);
    EXPECT_TRUE(store_->Set(d).ok());
    return d;
  }

  // Declaration order matters: the store holds pointers to the clock and the logger, and members
  // are destroyed in reverse, so store_ stays last and goes first.
  test::LogCapture logs_;
  test::ManualClock clock_;
  std::shared_ptr<storage::redis::Client> client_;
  std::string prefix_;
  std::unique_ptr<RedisDeviceStore> store_;
};

// Covers the round trip in both directions: device to hash, hash to device, and a hand-written
// hash read and then saved again under another ID.
TEST_F(DeviceStoreTest, EveryFieldKindAsTheHashHoldsIt) {
  Device d = Full();
  ASSERT_TRUE(store_->Set(d).ok());
  EXPECT_EQ(HGetAll(HashKey("app", "dev")), kFullHash);  // no "_version": reads add it

  auto got = store_->Get("app", "dev");
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Holds for the timestamps too, because Set stamped d itself before writing it.
  EXPECT_EQ(*got, d);
  // The first save wrote no version, so the Get above ran the migrations and stamped the hash. A
  // read can therefore write to Redis.
  EXPECT_EQ(HGetAll(HashKey("app", "dev"))["_version"], "2.4.2");

  // Zero values: empty texts, and both option flags written all the same.
  Device plain;
  plain.app_id = "app";
  plain.dev_id = "plain";
  ASSERT_TRUE(store_->Set(plain).ok());
  const test::StringMap zero = HGetAll(HashKey("app", "plain"));
  EXPECT_EQ(zero.at("options"), R"({"disable_fcnt_check":false,"uses_32_bit_fcnt":false})");
  for (const char* f : {"dev_eui", "app_key", "nwk_s_key", "dev_addr", "used_dev_nonces",
                        "used_app_nonces", "current_downlink", "description"}) {
    EXPECT_EQ(zero.at(f), "") << f;
  }
  EXPECT_EQ(zero.at("f_cnt_up"), "0");

  // A hash written by hand reads the same; absent lists and downlink are empty texts.
  test::StringMap bare = kFullHash;
  bare["used_dev_nonces"] = "";
  bare["used_app_nonces"] = "";
  bare["current_downlink"] = "";
  bare["attributes"] = "";
  // With the current version already in place, the read has nothing to migrate and the test sees
  // plain decoding only.
  bare["_version"] = "2.4.2";
  std::vector<std::string> hset{"HSET", HashKey("app", "bare")};
  for (const auto& [k, v] : bare) {
    hset.push_back(k);
    hset.push_back(v);
  }
  Command(hset);
  got = store_->Get("app", "bare");
  ASSERT_TRUE(got.ok()) << got.error().message();
  Device want = Full();
  // An empty text must decode to an unset optional, not to an empty list or a default downlink.
  want.used_dev_nonces.reset();
  want.used_app_nonces.reset();
  want.current_downlink.reset();
  want.attributes.clear();
  // Full() carries no timestamps while the hash does, so these two are copied over to keep them
  // out of the comparison.
  want.created_at = got->created_at;
  want.updated_at = got->updated_at;
  EXPECT_EQ(*got, want);
  // Saved as a new device, it keeps the stored layout of what it holds.
  Device copy = got->Clone();
  copy.dev_id = "bare2";
  ASSERT_TRUE(store_->Set(copy).ok());
  test::StringMap written = HGetAll(HashKey("app", "bare2"));
  EXPECT_EQ(written["used_dev_nonces"], "");
  EXPECT_EQ(written["current_downlink"], "");
  // The one text that changes on the way through: "" was read as an empty map, and an empty map is
  // written as "{}".
  EXPECT_EQ(written["attributes"], "{}");
  EXPECT_EQ(written["options"], kFullHash.at("options"));
  EXPECT_EQ(written["app_key"], kFullHash.at("app_key"));
}

// A missing device and an undecodable one must stay distinguishable: the first satisfies
// IsNotFound and names its key, the second gets a fixed text.
TEST_F(DeviceStoreTest, ReadFailures) {
  auto missing = store_->Get("app", "nobody");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(utils::errors::IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().message(), HashKey("app", "nobody") + " not found");

  // The decoder's text would quote the broken key; the store's error does not.
  Command({"HSET", HashKey("app", "broken"), "app_key", "00382634FDGIBU1115833E5P0W5W3B7G",
           "_version", "2.4.2"});
  auto broken = store_->Get("app", "broken");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), "Database did not return a Device");

  // A listing leaves the slot empty.
  Saved("ok");
  storage::ListOptions opts;
  auto list = store_->ListForApp("app", &opts);
  ASSERT_TRUE(list.ok());
  // Both devices count towards the size even though one cannot be decoded. This stops the test
  // before the indexing below if a slot was dropped.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_FALSE((*list)[0].has_value());  // "broken" sorts first
  EXPECT_EQ((*list)[1]->dev_id, "ok");
}

// Two limits apply to custom attributes, at most five of them and at most 64 bytes for a key or a
// value, and built-in keys are exempt from both.
TEST_F(DeviceStoreTest, AttributeLimits) {
  const std::string k64(64, 'k'), k65(65, 'k');
  struct Case {
    const char* name;
    std::map<std::string, std::string> attributes;
    std::string error;  // "" for a save that is taken
  } cases[] = {
      {"five", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}}, ""},
      {"a sixth",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}, {"f", "6"}},
       "Maximum number of custom attributes (5) exceeded"},
      {"builtins do not count",
       {{"a", "1"},
        {"b", "2"},
        {"c", "3"},
        {"d", "4"},
        {"e", "5"},
        {"crv-brand", "x"},
        {"crv-model", "x"},
        {"crv-version", "x"},
        {"crv-antenna", "x"},
        {"crv-module-type", "x"},
        {"extra", "x"}},
       ""},
      {"builtins have no length limit", {{"crv-brand", k65}}, ""},
      {"64-byte key and value", {{k64, k64}}, ""},
      {"65-byte key", {{k65, "v"}}, "Attribute key \"" + k65 + "\" exceeds maximum length (64)"},
      {"65-byte value", {{"k", k65}}, "Attribute value for key \"k\" exceeds maximum length (64)"},
  };
  // Makes "extra" a built-in for this store. Without it, the case with eleven attributes would
  // have six custom ones, a to e and "extra", and would be refused.
  store_->AddBuiltinAttribute(std::vector<std::string>{"extra"});
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d = Full();
    // A fresh ID per case, so that the Exists check below cannot be satisfied by a hash that an
    // earlier case wrote.
    d.dev_id = "d" + std::to_string(i++);
    d.attributes = c.attributes;
    const Status st = store_->Set(d);
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.error);
    EXPECT_EQ(Exists(HashKey("app", d.dev_id)), c.error.empty());  // nothing written on failure
  }
}

// StartUpdate keeps the state as read, and Set compares against it to find the fields to send.
// UpdatedAt alone does not count as a change, or each save would cost a write.
TEST_F(DeviceStoreTest, AnUnchangedSaveSendsNothing) {
  Saved("dev");
  auto d = store_->Get("app", "dev");
  ASSERT_TRUE(d.ok());
  d->StartUpdate();
  const test::StringMap before = HGetAll(HashKey("app", "dev"));
  // Moves time on so that a stamp written by mistake would differ from the stored one and be
  // caught.
  clock_.Advance(std::chrono::seconds(10));

  auto trips = client_->RoundTrips();
  ASSERT_TRUE(store_->Set(*d).ok());
  EXPECT_EQ(client_->RoundTrips(), trips);
  EXPECT_EQ(HGetAll(HashKey("app", "dev")), before);  // not even updated_at

  // One change: one HSET of that field and the stamp.
  d->options.uses_32_bit_fcnt = true;
  trips = client_->RoundTrips();
  ASSERT_TRUE(store_->Set(*d).ok());
  EXPECT_EQ(client_->RoundTrips() - trips, 1u);
  test::StringMap after = HGetAll(HashKey("app", "dev"));
  EXPECT_EQ(
      after["options"],
      R"({"activation_constraints":"local","disable_fcnt_check":true,"uses_32_bit_fcnt":true})");
  EXPECT_EQ(after["updated_at"], "2020-08-07T12:00:10Z");
  EXPECT_EQ(after["created_at"], std::string(kStamp));
}

// Both readers start from the same state. The second still holds the old description "meter <1>",
// so a save of the whole hash would undo the first writer's change; sending only the changed
// fields lets both survive.
TEST_F(DeviceStoreTest, SavesOfDifferentFieldsFromRacingReadersBothStand) {
  Saved("dev");
  auto a = store_->Get("app", "dev");
  auto b = store_->Get("app", "dev");
  ASSERT_TRUE(a.ok() && b.ok());
  a->StartUpdate();
  b->StartUpdate();
  a->description = "from the manager";
  b->f_cnt_up = 43;
  b->current_downlink.reset();
  ASSERT_TRUE(store_->Set(*a).ok());
  ASSERT_TRUE(store_->Set(*b).ok());
  auto got = store_->Get("app", "dev");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->description, "from the manager");
  EXPECT_EQ(got->f_cnt_up, 43u);
  EXPECT_FALSE(got->current_downlink.has_value());
}

TEST_F(DeviceStoreTest, ACreateOfAStoredDeviceChangesNothing) {
  Device d = Full();
  ASSERT_TRUE(store_->Create(d).ok());
  const test::StringMap first = HGetAll(HashKey("app", "dev"));
  EXPECT_EQ(first, kFullHash);
  Device again = Full();
  // Makes the second device differ from the stored one, so an overwrite would show up as "[]" in
  // place of "[[1,2],[3,4]]".
  again.used_dev_nonces = std::vector<DevNonce>{};
  Status s = store_->Create(again);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), HashKey("app", "dev") + " already exists");
  EXPECT_EQ(HGetAll(HashKey("app", "dev")), first);
}

// The check sees what is stored under the watch, not what the caller read; a write that lands
// after the watch fails the save, and a device deleted meanwhile is not written again.
TEST_F(DeviceStoreTest, ACheckedSaveRereadsUnderTheWatch) {
  Saved("dev");
  auto d = store_->Get("app", "dev");
  ASSERT_TRUE(d.ok());
  d->StartUpdate();
  d->used_dev_nonces->push_back({{5, 6}});
  // Goes around the store after d was read. d now holds {1,2}, {3,4}, {5,6} while Redis holds
  // {1,2}, {3,4}, {7,8}; saving d as it stands would lose {7,8}.
  Command({"HSET", HashKey("app", "dev"), "used_dev_nonces", "[[1,2],[3,4],[7,8]]"});
  const std::vector<std::string> reread{"used_dev_nonces", "used_app_nonces"};
  std::vector<DevNonce> seen;
  // The callback runs between the watched read and the EXEC. Its first argument holds the reread
  // fields as stored, its second is the device about to be saved, so changes made to it here are
  // part of the write.
  Status s = store_->SetChecked(*d, reread, [&](const Device& stored, Device& dev) -> Status {
    seen = stored.used_dev_nonces.value_or(std::vector<DevNonce>{});
    dev.used_dev_nonces = seen;
    // Three stored nonces plus the new one give the four expected below, with {7,8} kept and {5,6}
    // last.
    dev.used_dev_nonces->push_back({{5, 6}});
    return {};
  });
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(HGetAll(HashKey("app", "dev"))["used_dev_nonces"], "[[1,2],[3,4],[7,8],[5,6]]");

  struct Case {
    std::string name;
    std::function<void()> meanwhile;
    std::string want;
  };
  // "written" changes f_cnt_up, which is not among the reread fields: WATCH covers the whole key,
  // so a write to any field of the hash makes the EXEC fail. "refused" has no action, and its
  // callback returns an error that must reach the caller unchanged.
  const Case cases[] = {
      {"written",
       [&] {
         Command({"HSET", HashKey("app", "dev"), "f_cnt_up", "50"});
       },
       "redis: transaction failed"},
      {"refused", nullptr, "refused"},
  };
  for (const Case& c : cases) {
    // Read again for each case, because the first one leaves f_cnt_up at 50 in Redis.
    auto again = store_->Get("app", "dev");
    ASSERT_TRUE(again.ok());
    again->StartUpdate();
    again->description = "changed";
    Status st = store_->SetChecked(*again, reread, [&](const Device&, Device&) -> Status {
      if (!c.meanwhile) return utils::errors::New("refused");
      c.meanwhile();
      return {};
    });
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    EXPECT_EQ(HGetAll(HashKey("app", "dev"))["description"], "meter <1>") << c.name;
  }

  auto gone = store_->Get("app", "dev");
  ASSERT_TRUE(gone.ok());
  gone->StartUpdate();
  gone->description = "changed";
  // Deletes the hash after it was read. A save that sent only the changed description would bring
  // it back as a fragment with no other device data.
  ASSERT_TRUE(store_->Delete("app", "dev").ok());
  bool checked = false;
  Status st = store_->SetChecked(*gone, reread, [&](const Device&, Device&) -> Status {
    checked = true;
    return {};
  });
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(utils::errors::IsNotFound(st.error()));
  // Existence is settled before the callback runs, so a check is not handed a device that is gone.
  EXPECT_FALSE(checked);
  EXPECT_FALSE(Exists(HashKey("app", "dev")));
}

// The cached key sets answer counts and listings, so they must go whenever the set of devices
// changes, and may stay when only fields do.
TEST_F(DeviceStoreTest, CacheSetsGoOnANewDeviceAndOnDeleteOnly) {
  const std::string all = prefix_ + ":_index_:_all_";
  const std::string app = prefix_ + ":_index_:app";
  Saved("a");
  Device other = Full();
  other.app_id = "other";
  ASSERT_TRUE(store_->Set(other).ok());

  // Counting is what builds the sets. The TTL bound sits below the 300 seconds given to them,
  // leaving room for a slow run.
  auto fill = [&] {
    ASSERT_EQ(*store_->Count(), 2u);
    ASSERT_EQ(*store_->CountForApp("app"), 1u);
    ASSERT_TRUE(Exists(all) && Exists(app));
    EXPECT_GT(Command({"TTL", all}).integer, 250);
  };
  fill();
  // Counts now answer from the sets: a key written around the store is not seen.
  Command({"HSET", HashKey("app", "stray"), "app_id", "app"});
  EXPECT_EQ(*store_->CountForApp("app"), 1u);
  // Taken out again before the sets are rebuilt; otherwise the later counts of three and two would
  // each be one too high.
  Command({"DEL", HashKey("app", "stray")});

  auto d = store_->Get("app", "a");
  ASSERT_TRUE(d.ok());
  d->StartUpdate();
  d->description = "changed";
  ASSERT_TRUE(store_->Set(*d).ok());
  EXPECT_TRUE(Exists(all) && Exists(app));  // an update leaves them

  // A new device drops both its application's set and the global one, so the next counts see it:
  // a, b and the device of "other" make three.
  Saved("b");
  EXPECT_FALSE(Exists(all) || Exists(app));
  EXPECT_EQ(*store_->Count(), 3u);
  EXPECT_EQ(*store_->CountForApp("app"), 2u);

  ASSERT_TRUE(store_->DownlinkQueue("app", "b")->PushLast(Downlink()).ok());
  ASSERT_TRUE(store_->Delete("app", "b").ok());
  // Delete also removes the device's queue, so a device created later under the same ID does not
  // inherit old downlinks.
  EXPECT_FALSE(Exists(all) || Exists(app) || Exists(QueueKey("app", "b")) ||
               Exists(HashKey("app", "b")));
  storage::ListOptions opts;
  opts.limit = 1;
  auto page = store_->List(&opts);
  ASSERT_TRUE(page.ok());
  // The total counts all devices that remain, one in each application, and the selected number
  // counts those on this page of one.
  EXPECT_EQ(opts.GetTotalAndSelected(), (std::pair<std::uint64_t, std::uint64_t>{2, 1}));
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0]->dev_id, "a");
  EXPECT_TRUE(Exists(all));
  auto listed = store_->ListForApp("app", nullptr);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 1u);
}

// Each PushFirst goes ahead of what is there: pushing 1 first, 2 first and 3 last gives the order
// 2, 1, 3.
TEST_F(DeviceStoreTest, QueueOrderAndBounds) {
  auto q = store_->DownlinkQueue("app", "dev");
  auto none = q->Next();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());  // empty: no message, no error

  ASSERT_TRUE(q->PushFirst(Downlink(1)).ok());
  ASSERT_TRUE(q->PushFirst(Downlink(2)).ok());
  ASSERT_TRUE(q->PushLast(Downlink(3)).ok());
  EXPECT_EQ(*q->Length(), 3);
  EXPECT_EQ(Queue("app", "dev")[0], std::string(kDownlinkJSON));
  for (std::uint8_t want : {2, 1, 3}) {
    auto m = q->Next();
    ASSERT_TRUE(m.ok() && m->has_value());
    EXPECT_EQ(**m, Downlink(want));
  }

  // An entry that does not read is gone, with its error.
  Command({"RPUSH", QueueKey("app", "dev"), "{not json"});
  EXPECT_FALSE(q->Next().ok());
  // The broken entry was popped before it was decoded. Left at the head, it would block everything
  // queued behind it.
  EXPECT_EQ(*q->Length(), 0);

  // Full at the store's maximum; Replace always goes through.
  RedisDeviceStore small(client_, prefix_, {.max_queued_downlinks = 3});
  // Uses the same key as q, through a second store with a lower limit: the bound belongs to the
  // store that pushes, not to the list in Redis.
  auto b = small.DownlinkQueue("app", "dev");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b->PushLast(Downlink()).ok());
  EXPECT_EQ(b->PushLast(Downlink()).error(), ErrQueueFull());
  EXPECT_EQ(b->PushFirst(Downlink()).error().message(), "Downlink queue full");
  EXPECT_EQ(*b->Length(), 3);
  // Replace ends with a single entry whatever the queue held, so the limit has no reason to refuse
  // it.
  ASSERT_TRUE(b->Replace(Downlink(9)).ok());
  EXPECT_EQ(*b->Length(), 1);
  EXPECT_EQ(**b->Next(), Downlink(9));
}

// Checking the length and pushing must be one atomic step in Redis. With two separate calls,
// several threads could see 63 entries and all push.
TEST_F(DeviceStoreTest, RacingPushesStopAtTheBound) {
  auto q = store_->DownlinkQueue("app", "dev");
  std::atomic<int> taken{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto mine = store_->DownlinkQueue("app", "dev");
      for (int i = 0; i < 12; ++i) {
        const Status st = t % 2 ? mine->PushFirst(Downlink()) : mine->PushLast(Downlink());
        if (st.ok()) {
          ++taken;
        } else if (st.error() == ErrQueueFull()) {
          ++refused;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), 64);
  // Eight threads with 12 pushes make 96 attempts, so 32 are refused at the default limit of 64. A
  // push failing for another reason is counted in neither total and would break one of these sums.
  EXPECT_EQ(refused.load(), 8 * 12 - 64);
  EXPECT_EQ(*q->Length(), 64);
}

TEST_F(DeviceStoreTest, MigrationsOfStoredLayouts) {
  // No version, with a downlink of the old layout: it goes to the head of the queue.
  Command({"HSET", HashKey("app", "old"), "app_id", "app", "dev_id", "old", "next_downlink",
           std::string(kDownlinkJSON)});
  // Not valid JSON on purpose: the migration pushes in front of existing entries without reading
  // them, so this one must survive untouched.
  Command({"RPUSH", QueueKey("app", "old"), "queued"});
  auto d = store_->Get("app", "old");
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(HGetAll(HashKey("app", "old")),
            (test::StringMap{{"app_id", "app"}, {"dev_id", "old"}, {"_version", "2.4.2"}}));
  EXPECT_EQ(Queue("app", "old"), (std::vector<std::string>{std::string(kDownlinkJSON), "queued"}));
  ASSERT_TRUE(store_->Get("app", "old").ok());
  // Still two after a second read, since the first removed next_downlink and stamped the version
  // together with the push.
  EXPECT_EQ(Queue("app", "old").size(), 2u);

  // 2.4.1 without the field is only restamped.
  Command({"HSET", HashKey("app", "v1"), "dev_id", "v1", "_version", "2.4.1"});
  ASSERT_TRUE(store_->Get("app", "v1").ok());
  EXPECT_EQ(HGetAll(HashKey("app", "v1")),
            (test::StringMap{{"dev_id", "v1"}, {"_version", "2.4.2"}}));
  EXPECT_FALSE(Exists(QueueKey("app", "v1")));
  EXPECT_TRUE(logs_.Entries().empty());
}

TEST_F(DeviceStoreTest, TwoFirstReadsQueueTheOldDownlinkOnce) {
  // Both readers are inside the migration before either writes: one EXEC wins, the other's
  // fails on the watched hash, so the downlink is pushed once.
  storage::RedisMapStore<Device> raw(client_, prefix_ + ":device");
  // One reader's migration is expected to fail here, so its log output is discarded.
  raw.SetLogger(log::Noop());
  std::barrier both(2);
  for (auto& [version, fn] : DeviceMigrations(prefix_)) {
    if (version != "2.4.1") {
      raw.AddMigration(version, fn);
      continue;
    }
    // fn is captured by value because the list it comes from ends with the loop, while the store
    // calls this later; the barrier outlives the readers and is taken by reference.
    raw.AddMigration(version, [&both, fn](storage::redis::Client& c, std::string_view key,
                                          storage::StringMap& f, storage::redis::Pipeline& exec) {
      // Holds each reader until the other has arrived, so both have watched the hash before either
      // executes. A third arrival would wait for a partner that never comes, so this step must run
      // once per reader.
      both.arrive_and_wait();
      return fn(c, key, f, exec);
    });
  }
  Command({"HSET", HashKey("app", "dev"), "dev_id", "dev", "_version", "2.4.1", "next_downlink",
           std::string(kDownlinkJSON)});
  std::vector<std::thread> readers;
  std::atomic<int> read{0};
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      if (auto d = raw.Get(std::string("app:dev")); d.ok() && d->dev_id == "dev") ++read;
    });
  }
  for (auto& t : readers) t.join();
  // The reader that loses the race still gets its device; a failed migration does not turn into a
  // failed read.
  EXPECT_EQ(read.load(), 2);
  EXPECT_EQ(Queue("app", "dev"), (std::vector<std::string>{std::string(kDownlinkJSON)}));
  EXPECT_EQ(HGetAll(HashKey("app", "dev")),
            (test::StringMap{{"dev_id", "dev"}, {"_version", "2.4.2"}}));
}

TEST_F(DeviceStoreTest, AFailedMigrationWarnsWithoutValues) {
  Device d = Full();
  ASSERT_TRUE(store_->Set(d).ok());
  Command({"HSET", HashKey("app", "dev"), "next_downlink", std::string(kDownlinkJSON)});
  // A plain string under the queue's key makes a list push fail with a type error. The hash has no
  // version yet, so the Get below does attempt the migration.
  Command({"SET", QueueKey("app", "dev"), "not a list"});
  auto got = store_->Get("app", "dev");
  ASSERT_TRUE(got.ok());
  // Nothing moved: the downlink stays in the hash until a push can take it.
  EXPECT_EQ(HGetAll(HashKey("app", "dev"))["next_downlink"], std::string(kDownlinkJSON));
  ASSERT_EQ(logs_.Count("Data migration failed"), 1u);
  const std::string all = logs_.All();
  for (const auto& [field, value] : kFullHash) {
    if (value.size() < 4) continue;  // short texts ("app", "-5") appear in any line
    EXPECT_EQ(all.find(value), std::string::npos) << field << " in " << all;
  }
  // The loop only finds complete field values. The payload is searched for by itself, in case a
  // log line held just part of the downlink.
  EXPECT_EQ(all.find("AQID"), std::string::npos) << all;
}

// The gauge counts through a second store on the same client and prefix, so devices saved through
// store_ are visible to it. RefreshGauge does the counting, and the scrape writes out the number
// kept from it.
TEST_F(DeviceStoreTest, GaugeScrapesReadTheLastRefresh) {
  auto store = NewRedisDeviceStore(client_, prefix_);
  Saved("a");
  Saved("b");
  DeviceGauge gauge;
  gauge.AddStore(store);
  gauge.RefreshGauge();
  EXPECT_EQ(gauge.Value(), 2);
  Saved("c");
  const auto trips = client_->RoundTrips();
  std::string text;
  gauge.Collector()->Write(text);
  EXPECT_EQ(client_->RoundTrips(), trips);  // a scrape never reaches Redis
  EXPECT_NE(text.find("# HELP crv_handler_registered_devices Registered devices.\n"),
            std::string::npos)
      << text;
  // Still 2 although a third device is stored: the value is as old as the last refresh.
  EXPECT_NE(text.find("crv_handler_registered_devices 2\n"), std::string::npos) << text;
  gauge.RefreshGauge();
  // Saving "c" dropped the cached set, so this refresh counts afresh instead of repeating the
  // earlier 2.
  EXPECT_EQ(gauge.Value(), 3);
}

}  // namespace
}  // namespace crv::core::handler::device

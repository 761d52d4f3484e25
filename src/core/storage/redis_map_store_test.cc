/*
 * Exercises the map store on the Redis of the test fixture, one prefix per test. Hashes are
 * planted and checked with the fixture's raw commands, so the stored form is judged apart from the
 * store's own decoding. Migration callbacks also play the concurrent writer: a command sent from
 * inside one lands after the watched read and before its EXEC. Round-trip counts show what was
 * sent, and the recorder shows which migrations were reported as failed.
 */
#include "core/storage/redis_map_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/redis/errors.h"
#include "core/storage/store_test_util.h"
#include "encoding/records_test_util.h"
#include "log/adapter/adapter.h"
#include "log/logger.h"
#include "testing/redis_fixture.h"

namespace crv::core::storage {
namespace {

using encoding::F;
using encoding::test_records::Everything;
using encoding::test_records::Full;
using encoding::test_records::FullFields;
using encoding::test_records::FullReadBack;

// A record that tracks its changes, as the owners' records do.
struct Tracked {
  std::string name{};
  int count = 0;
  std::string note{};
  std::vector<std::string> changed{};  // what ChangedFields reports; not stored

  std::vector<std::string> ChangedFields() const { return changed; }
  // F ties the name used in field lists to the name in the hash: asking for "Count" writes the
  // hash field "count". The changed list has no entry, so it is never encoded.
  static constexpr auto Fields() {
    return std::tuple{F("Name", "name", &Tracked::name), F("Count", "count", &Tracked::count),
                      F("Note", "note", &Tracked::note)};
  }
};

// The warnings a store logs.
struct Recorder : log::Handler {
  // Key and error stay empty when the entry carries no such field.
  struct Line {
    std::string message, key, error;
  };
  std::mutex mu;
  std::vector<Line> lines;
  Status HandleLog(const log::Entry& e) override {
    Line l{std::string(e.message), "", ""};
    for (const auto& f : e.fields) {
      // Named so that the logger's secret-name rule leaves the storage key readable.
      if (f.name().view() == "store_key") l.key = std::string(f.value().text());
      if (f.name().view() == "error") l.error = f.value().text();
    }
    // The line is built before the lock is taken, so the lock covers only the shared vector.
    std::lock_guard lock(mu);
    lines.push_back(std::move(l));
    return {};
  }
};

class MapStoreTest : public test::RedisTest {
 protected:
  void SetUp() override {
    test::RedisTest::SetUp();
    client_ = TestClient(address());
  }
  // The store takes the client as it is at this call, so a test that wants another connection
  // count must replace client_ first.
  template <class R>
  RedisMapStore<R> Store(std::string_view name) {
    RedisMapStore<R> s(client_, Prefix(name));
    s.SetLogger(log::adapter::Wrap(std::make_shared<log::Logger>(log::Level::kDebug, recorder_)));
    return s;
  }

  std::shared_ptr<redis::Client> client_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

TEST_F(MapStoreTest, EveryValueKindIsStoredAndReadBackByteForByte) {
  auto store = Store<Everything>("all");
  const std::string key = store.prefix() + "e1";
  ASSERT_TRUE(store.Set("e1", Full()).ok());
  EXPECT_EQ(HGetAll(key), FullFields());
  auto back = store.Get("e1");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, FullReadBack());
  // The record read back is compared with FullReadBack, not Full, so this second write is what
  // shows that it encodes to the same stored bytes.
  ASSERT_TRUE(store.Set("e1", *back).ok());
  EXPECT_EQ(HGetAll(key), FullFields());

  // The zero record too: every field written, the empty ones as "".
  ASSERT_TRUE(store.Set("e0", Everything{}).ok());
  EXPECT_EQ(store.Get("e0").value(), Everything{});
  // The at call throws on an absent field, so this also proves that the empty field was written.
  EXPECT_EQ(HGetAll(store.prefix() + "e0").at("dev_eui"), "");
}

TEST_F(MapStoreTest, WritesOnlyTheChangedFields) {
  auto store = Store<Tracked>("tracked");
  const std::string key = store.prefix() + "t";
  // The planted values all differ from those of the record below, so a field written by mistake
  // shows up.
  Command({"HSET", key, "name", "old", "count", "1", "note", "keep"});
  Tracked t{.name = "new", .count = 2, .note = "lost"};

  // With an empty changed list and no names, Prepare gives an empty map and all three calls return
  // before reaching Redis. That is why Create reports success without making t2, and why Update
  // never looks for its key.
  auto before = client_->RoundTrips();
  ASSERT_TRUE(store.Set("t", t).ok());
  ASSERT_TRUE(store.Create("t2", t).ok());
  ASSERT_TRUE(store.Update("t", t).ok());
  EXPECT_EQ(client_->RoundTrips(), before);  // nothing changed: not one command
  EXPECT_FALSE(Exists(store.prefix() + "t2"));

  t.changed = {"Count"};
  before = client_->RoundTrips();
  ASSERT_TRUE(store.Set("t", t).ok());
  EXPECT_EQ(client_->RoundTrips() - before, 1u);
  // The record's name is "new" and its note "lost", yet both stored values stand: only the listed
  // field went into the HSET.
  EXPECT_EQ(HGetAll(key), (test::StringMap{{"name", "old"}, {"count", "2"}, {"note", "keep"}}));

  // Names given by the caller win over the record's own list.
  ASSERT_TRUE(store.Set("t", t, std::vector<std::string>{"Note"}).ok());
  EXPECT_EQ(HGetAll(key), (test::StringMap{{"name", "old"}, {"count", "2"}, {"note", "lost"}}));
}

TEST_F(MapStoreTest, MigrationsChainOnReadAndRewriteOnce) {
  auto store = Store<Tracked>("migrate");
  std::atomic<int> first{0}, second{0};
  store.AddMigration("",
                     [&](redis::Client&, std::string_view, StringMap& f) -> Result<std::string> {
                       ++first;
                       f["name"] = f["legacy_name"];
                       f.erase("legacy_name");
                       return std::string("2.4.1");
                     });
  store.AddMigration("2.4.1",
                     [&](redis::Client&, std::string_view, StringMap& f) -> Result<std::string> {
                       ++second;
                       // Both steps work on the same map, so this one sees the fields as the first
                       // left them: 4 becomes 40 once. A second run on the same hash would show as
                       // 400.
                       f["count"] = std::to_string(std::stoi(f["count"]) * 10);
                       return std::string("2.4.2");
                     });
  const std::string key = store.prefix() + "d";
  Command({"HSET", key, "legacy_name", "from before", "count", "4"});
  // A save never stamps a version: only a read does.
  ASSERT_TRUE(store.Set("d", Tracked{.note = "saved"}, std::vector<std::string>{"Note"}).ok());
  EXPECT_FALSE(HGetAll(key).contains("_version"));

  const auto before = client_->RoundTrips();
  auto d = store.Get("d");
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->name, "from before");
  EXPECT_EQ(d->count, 40);
  EXPECT_EQ(d->note, "saved");
  // The absence of legacy_name shows that the HDEL for the erased field ran along with the HSET.
  // Only the last version is stored, as the steps between exist just in memory.
  EXPECT_EQ(
      HGetAll(key),
      (test::StringMap{
          {"name", "from before"}, {"count", "40"}, {"note", "saved"}, {"_version", "2.4.2"}}));
  // HGETALL, then WATCH, HGETALL again and one EXEC that writes the end result.
  EXPECT_EQ(client_->RoundTrips() - before, 4u);
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(second.load(), 1);

  // At the newest version a read migrates nothing.
  ASSERT_TRUE(store.Get("d").ok());
  EXPECT_EQ(first.load() + second.load(), 2);
  EXPECT_TRUE(recorder_->lines.empty());
}

TEST_F(MapStoreTest, AFailedMigrationLeavesTheHashAndIsLogged) {
  auto store = Store<Tracked>("failing");
  store.AddMigration("", [](redis::Client&, std::string_view, StringMap& f) -> Result<std::string> {
    // Changed before the failure on purpose: the edit must reach the caller's record but not the
    // stored hash.
    f["name"] = "changed by the migration";
    return utils::errors::New("cannot migrate");
  });
  const std::string key = store.prefix() + "d";
  Command({"HSET", key, "name", "stored", "count", "3"});
  auto d = store.Get("d");
  ASSERT_TRUE(d.ok()) << d.error().message();
  // Decoded from the fields as the migration left them; the hash is untouched.
  EXPECT_EQ(d->name, "changed by the migration");
  EXPECT_EQ(d->count, 3);
  EXPECT_EQ(HGetAll(key), (test::StringMap{{"name", "stored"}, {"count", "3"}}));
  // Exactly one line: the failure is reported through the log alone, since Get itself succeeds.
  ASSERT_EQ(recorder_->lines.size(), 1u);
  EXPECT_EQ(recorder_->lines[0].message, "Data migration failed");
  EXPECT_EQ(recorder_->lines[0].key, key);
  EXPECT_EQ(recorder_->lines[0].error, "cannot migrate");

  // A table that leads back to where it started fails, and does not loop.
  store.AddMigration("", [](redis::Client&, std::string_view, StringMap&) -> Result<std::string> {
    return std::string("1");
  });
  // The entry for "" replaced the failing one, so the table now holds two: "" to "1" and "1" to
  // "". Steps one and two pass, the third exceeds the table size, and the version reached by then
  // is "", as the error text below says.
  store.AddMigration("1", [](redis::Client&, std::string_view, StringMap&) -> Result<std::string> {
    return std::string("");
  });
  EXPECT_TRUE(store.Get("d").ok());
  // The line of the earlier failure is still in the recorder, so the newest one is checked.
  EXPECT_EQ(recorder_->lines.back().error, "migrations loop at version \"\"");
  EXPECT_FALSE(HGetAll(key).contains("_version"));
}

TEST_F(MapStoreTest, AWriteDuringAMigrationSurvivesIt) {
  auto store = Store<Tracked>("during");
  const std::string key = store.prefix() + "d";
  int calls = 0;
  store.AddMigration("",
                     [&](redis::Client&, std::string_view, StringMap& f) -> Result<std::string> {
                       // Only the first run is disturbed; the second must find no other writer, so
                       // that its EXEC goes through.
                       if (++calls == 1)
                         Command({"HSET", key, "name", "theirs"});  // another writer, meanwhile
                       f["count"] = "100";
                       return std::string("2");
                     });
  Command({"HSET", key, "name", "mine", "count", "1"});
  // The read succeeds although its migration is lost, because Migrate only logs the failed
  // transaction.
  ASSERT_TRUE(store.Get("d").ok());
  // The count is still 1 and no version is stored: a failed EXEC applies none of its commands.
  EXPECT_EQ(HGetAll(key), (test::StringMap{{"name", "theirs"}, {"count", "1"}}));
  ASSERT_EQ(recorder_->lines.size(), 1u);
  EXPECT_EQ(recorder_->lines[0].error, "redis: transaction failed");

  // The next read migrates, on top of the other writer's field.
  auto d = store.Get("d");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->name, "theirs");
  EXPECT_EQ(HGetAll(key),
            (test::StringMap{{"name", "theirs"}, {"count", "100"}, {"_version", "2"}}));
}

TEST_F(MapStoreTest, AMigrationsOtherWritesRunInItsExecOnly) {
  auto store = Store<Tracked>("exec");
  const std::string key = store.prefix() + "d";
  const std::string moved = store.prefix() + "moved";
  int calls = 0;
  store.AddMigration("",
                     [&](redis::Client&, std::string_view, StringMap& f,
                         redis::Pipeline& exec) -> Result<std::string> {
                       // The note has to be queued before the erase, since f["note"] afterwards
                       // would create an empty field and push "".
                       exec.Add({"RPUSH", moved, f["note"]});
                       f.erase("note");
                       // Writing to the watched hash makes the first EXEC fail, and the queued
                       // RPUSH must fail with it.
                       if (++calls == 1)
                         Command({"HSET", key, "count", "5"});  // another writer, meanwhile
                       return std::string("2");
                     });
  Command({"HSET", key, "name", "n", "note", "to move"});
  // The first read loses to the other writer: neither the hash nor the list is written.
  ASSERT_TRUE(store.Get("d").ok());
  EXPECT_FALSE(Exists(moved));
  EXPECT_EQ(HGetAll(key), (test::StringMap{{"name", "n"}, {"note", "to move"}, {"count", "5"}}));
  // The next read moves it, once; later reads find nothing to migrate.
  ASSERT_TRUE(store.Get("d").ok());
  ASSERT_TRUE(store.Get("d").ok());
  // The migration ran twice but the list has one entry, so the push queued by the first run was
  // discarded with its transaction. A push sent directly through the client would have left two.
  EXPECT_EQ(Command({"LLEN", moved}).integer, 1);
  EXPECT_EQ(HGetAll(key), (test::StringMap{{"name", "n"}, {"count", "5"}, {"_version", "2"}}));
  EXPECT_EQ(calls, 2);
}

TEST_F(MapStoreTest, AWriteBetweenAReadAndItsMigrationSurvives) {
  auto store = Store<Tracked>("between");
  const std::string a = store.prefix() + "a";
  const std::string b = store.prefix() + "b";
  Command({"HSET", a, "name", "a"});
  Command({"HSET", b, "name", "b", "count", "1"});
  // GetAll reads both hashes, then migrates them one by one: the migration of a changes b after b
  // was read. Had b's migration written the fields read before, b's new count would be undone.
  store.AddMigration("",
                     [&](redis::Client&, std::string_view key, StringMap&) -> Result<std::string> {
                       // Hash a is migrated first, as slots follow key order. This write therefore
                       // comes after b was read by the pipeline and before b is watched.
                       if (key == a) Command({"HSET", b, "count", "2"});
                       return std::string("2");
                     });
  auto all = store.GetAll({"a", "b"});
  ASSERT_TRUE(all.ok()) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  // The 2 comes from the second read under the watch; the pipeline's reply still had 1.
  EXPECT_EQ((*all)[1]->count, 2);
  EXPECT_EQ(HGetAll(b), (test::StringMap{{"name", "b"}, {"count", "2"}, {"_version", "2"}}));
  // No transaction failed: the write to b touched no key watched at that moment, and b's own watch
  // began after it.
  EXPECT_TRUE(recorder_->lines.empty());
}

TEST_F(MapStoreTest, CreateAndUpdateCheckTheKey) {
  auto store = Store<Tracked>("create");
  const std::string key = store.prefix() + "c";
  // These records list no changes, so without explicit names Create and Update would send nothing
  // and succeed without checking the key.
  const std::vector<std::string> all = {"Name", "Count"};
  ASSERT_TRUE(store.Create("c", Tracked{.name = "first"}, all).ok());
  auto again = store.Create("c", Tracked{.name = "second"}, all);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), key + " already exists");
  EXPECT_EQ(utils::errors::GetErrType(again.error()), "already exists");
  // The refused Create must leave the first value in place.
  EXPECT_EQ(HGetAll(key).at("name"), "first");

  auto missing = store.Update("nope", Tracked{.name = "x"}, all);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), store.prefix() + "nope not found");
  // HSET would have created the key, so its absence shows that Update stopped at the check.
  EXPECT_FALSE(Exists(store.prefix() + "nope"));
  ASSERT_TRUE(store.Update("c", Tracked{.name = "updated"}, all).ok());
  EXPECT_EQ(HGetAll(key).at("name"), "updated");
}

TEST_F(MapStoreTest, ACreateThatFoundItsKeyLeavesNoWatch) {
  client_ = TestClient(address(), 1);  // every call on the one connection
  auto store = Store<Tracked>("watch");
  const std::vector<std::string> all = {"Name"};
  ASSERT_TRUE(store.Create("taken", Tracked{.name = "x"}, all).ok());
  // This call leaves the watch callback after EXISTS, without an EXEC that would have ended the
  // watch. The connection has to be unwatched before its next use.
  ASSERT_FALSE(store.Create("taken", Tracked{.name = "y"}, all).ok());
  Command({"HSET", store.prefix() + "taken", "name", "changed"});
  // Had the watch on "taken" stayed, this EXEC would fail.
  EXPECT_TRUE(store.Create("free", Tracked{.name = "z"}, all).ok());
  // One dial in all: the connection was reused, so the Create above did not pass merely because a
  // fresh connection carries no watch.
  EXPECT_EQ(client_->Dials(), 1u);
}

TEST_F(MapStoreTest, ConcurrentCreatesOfOneKeyHaveOneWinner) {
  // One connection per thread, so that all eight can hold a watch at the same time.
  client_ = TestClient(address(), 8);
  auto store = Store<Tracked>("race");
  std::atomic<int> won{0}, exists{0}, conflict{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const Status st =
          store.Create("k", Tracked{.name = std::to_string(i)}, std::vector<std::string>{"Name"});
      if (st.ok()) {
        ++won;
      } else if (utils::errors::GetErrType(st.error()) == "already exists") {
        // A loser ends in one of two ways: EXISTS already sees the key, or the key appears between
        // its EXISTS and EXEC and the transaction fails. Timing decides the split, so only the sum
        // of seven is checked.
        ++exists;
      } else if (redis::IsTxFailed(st.error())) {
        ++conflict;
      } else {
        ++other;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(exists.load() + conflict.load(), 7);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(HGetAll(store.prefix() + "k").size(), 1u);
}

TEST_F(MapStoreTest, ReadsOfFieldsPagesAndMissingRecords) {
  auto store = Store<Everything>("reads");
  ASSERT_TRUE(store.Set("a", Full()).ok());
  // Planted raw, as a value the decoder refuses.
  Command({"HSET", store.prefix() + "bad", "dev_eui", "XYZ"});

  // These are names in the hash, which go to HMGET as they are. The unknown one comes back as nil
  // and is left out, so the rest of the record keeps its defaults.
  auto some = store.GetFields("a", std::vector<std::string>{"text", "u8", "no_such_field"});
  ASSERT_TRUE(some.ok()) << some.error().message();
  Everything want;
  want.text = Full().text;
  want.u8 = Full().u8;
  EXPECT_EQ(*some, want);

  auto missing = store.Get("gone");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), store.prefix() + "gone not found");
  EXPECT_TRUE(utils::errors::IsNotFound(missing.error()));
  EXPECT_FALSE(store.Get("bad").ok());

  // A key that went away after the scan, and a hash that does not decode, leave empty slots; the
  // one that went away is not written again, though a migration is registered for its version.
  store.AddMigration("", [](redis::Client&, std::string_view, StringMap&) -> Result<std::string> {
    return std::string("1");
  });
  auto all = store.GetAll({"gone", "bad", "a"});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);  // in key order: a, bad, gone
  ASSERT_TRUE((*all)[0].has_value());
  EXPECT_EQ((*all)[0]->text, Full().text);
  EXPECT_FALSE((*all)[1].has_value());
  EXPECT_FALSE((*all)[2].has_value());
  EXPECT_FALSE(Exists(store.prefix() + "gone"));

  // Two slots, for a and bad: a hash that does not decode still counts as found, while gone would
  // make a third had the migration written it.
  auto listed = store.List("");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 2u);
}

TEST_F(MapStoreTest, AFullKeyIsUsedAsItIs) {
  auto store = Store<Tracked>("full");
  const std::string full = store.prefix() + "k";
  ASSERT_TRUE(
      store.Set(Key::Full(full), Tracked{.name = "n"}, std::vector<std::string>{"Name"}).ok());
  EXPECT_EQ(store.Get("k").value().name, "n");
  EXPECT_EQ(store.Get(Key::Full(full)).value().name, "n");
  // A second prefix put before the full key would have created this one.
  EXPECT_FALSE(Exists(store.prefix() + full));
}

TEST_F(MapStoreTest, MigrateReadsEveryRecordOfTheSelector) {
  auto store = Store<Tracked>("all");
  store.AddMigration("", [](redis::Client&, std::string_view, StringMap&) -> Result<std::string> {
    return std::string("3");
  });
  // The key y:1 is the control: it has the same old layout but lies outside the selector.
  for (const char* k : {"x:1", "x:2", "y:1"}) Command({"HSET", store.prefix() + k, "name", k});
  ASSERT_TRUE(store.Migrate("x:*").ok());
  EXPECT_EQ(HGetAll(store.prefix() + "x:1").at("_version"), "3");
  EXPECT_EQ(HGetAll(store.prefix() + "x:2").at("_version"), "3");
  // Keys are migrated only by being read, and the scan pattern never matched this one.
  EXPECT_FALSE(HGetAll(store.prefix() + "y:1").contains("_version"));
}

}  // namespace
}  // namespace crv::core::storage

#include "core/networkserver/device/redis_device_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/redis/errors.h"
#include "core/storage/store_test_util.h"
#include "testing/hex.h"
#include "testing/manual_clock.h"
#include "testing/redis_fixture.h"
#include "utils/errors/errors.h"

namespace crv::core::networkserver::device {
namespace {

using test::FromHex;
using utils::errors::GetErrType;

const AppEUI kAppEUI = FromHex<AppEUI>("70B3D57ED0000001");
const DevEUI kDevEUI = FromHex<DevEUI>("0102030405060708");
const DevAddr kAddr = FromHex<DevAddr>("26011B2C");
constexpr std::string_view kStamp = "2020-08-07T12:00:00Z";  // the manual clock's wall time

Device Sample() {
  Device d;
  d.app_eui = kAppEUI;
  d.dev_eui = kDevEUI;
  d.app_id = "app";
  d.dev_id = "dev";
  d.dev_addr = kAddr;
  d.nwk_s_key = FromHex<NwkSKey>("000102030405060708090A0B0C0D0E0F");
  d.f_cnt_up = 3;
  d.f_cnt_down = 7;
  return d;
}

// The kind of a save's error; "ok" for none.
std::string Kind(const Status& s) { return s.ok() ? "ok" : std::string(GetErrType(s.error())); }

// The keys whose values differ between two hash readings.
std::set<std::string> Diff(const test::StringMap& before, const test::StringMap& after) {
  std::set<std::string> out;
  for (const auto& [k, v] : after) {
    auto it = before.find(k);
    if (it == before.end() || it->second != v) out.insert(k);
  }
  for (const auto& [k, v] : before) {
    if (!after.contains(k)) out.insert(k);
  }
  return out;
}

class DeviceStoreTest : public test::RedisTest {
 protected:
  void SetUp() override {
    RedisTest::SetUp();
    client_ = storage::TestClient(address(), 20);
    prefix_ = Prefix("ns");
    store_ = std::make_unique<RedisDeviceStore>(client_, prefix_, clock_);
  }

  std::string HashKey(std::string_view store_key) const {
    return prefix_ + ":device:" + std::string(store_key);
  }
  std::string AddrKey(const DevAddr& a) const { return prefix_ + ":dev_addr:" + a.String(); }
  std::vector<std::string> Members(const DevAddr& a) {
    std::vector<std::string> out;
    for (const auto& e : Command({"SMEMBERS", AddrKey(a)}).elements) out.push_back(e.str);
    std::sort(out.begin(), out.end());
    return out;
  }
  // A device saved, read back (so migrated) and marked for update, as the roads hold it.
  Device Stored(Device d = Sample()) {
    EXPECT_TRUE(store_->Delete(d.app_eui, d.dev_eui).ok());
    EXPECT_TRUE(store_->Set(d).ok());
    auto read = store_->Get(d.app_eui, d.dev_eui);
    EXPECT_TRUE(read.ok()) << read.error().message();
    Device out = *read;
    out.StartUpdate();
    return out;
  }
  std::uint64_t RoundTrips() const { return client_->RoundTrips(); }

  test::ManualClock clock_;
  std::shared_ptr<storage::redis::Client> client_;
  std::string prefix_;
  std::unique_ptr<RedisDeviceStore> store_;
};

TEST_F(DeviceStoreTest, NewDeviceWritesEveryFieldAndIsIndexed) {
  Device d = Sample();
  ASSERT_TRUE(store_->Set(d).ok());
  const std::string key = HashKey("70B3D57ED0000001:0102030405060708");
  const test::StringMap want{
      {"dev_eui", "0102030405060708"},
      {"app_eui", "70B3D57ED0000001"},
      {"app_id", "app"},
      {"dev_id", "dev"},
      {"dev_addr", "26011B2C"},
      {"nwk_s_key", "000102030405060708090A0B0C0D0E0F"},
      {"f_cnt_up", "3"},
      {"f_cnt_down", "7"},
      {"last_seen", ""},
      {"options", R"({"disable_fcnt_check":false,"uses_32_bit_fcnt":false})"},
      {"adr.band", ""},
      {"adr.margin", "0"},
      {"adr.sent_initial", "false"},
      {"adr.confirmed_initial", "false"},
      {"adr.send_req", "false"},
      {"adr.expect_res", "false"},
      {"adr.failed", "0"},
      {"adr.data_rate", ""},
      {"adr.tx_power", "0"},
      {"adr.nb_trans", "0"},
      {"created_at", std::string(kStamp)},
      {"updated_at", std::string(kStamp)},
      {"activated_at", ""},
      {"_version", "2.4.1"},
  };
  EXPECT_EQ(HGetAll(key), want);
  EXPECT_EQ(Members(kAddr), std::vector<std::string>{"70B3D57ED0000001:0102030405060708"});

  // A new record carries its layout, so its first read writes nothing.
  const auto before = RoundTrips();
  auto read = store_->Get(kAppEUI, kDevEUI);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(RoundTrips() - before, 1u);
  EXPECT_EQ(*read, d);
  EXPECT_EQ(HGetAll(key), want);

  // A template device lives at _empty_; without an address it is in no set.
  Device tmpl = Sample();
  tmpl.dev_eui = {};
  tmpl.dev_addr = {};
  ASSERT_TRUE(store_->Set(tmpl).ok());
  EXPECT_TRUE(Exists(HashKey("70B3D57ED0000001:_empty_")));
  EXPECT_FALSE(Exists(AddrKey(DevAddr{})));
  EXPECT_EQ(Command({"KEYS", prefix_ + ":dev_addr:*"}).elements.size(), 1u);
}

TEST_F(DeviceStoreTest, SavesWriteOnlyChangedFields) {
  struct {
    const char* name;
    void (*change)(Device&);
    std::set<std::string> written;
  } cases[] = {
      {"unchanged", [](Device&) {}, {}},
      {"ADR.Band", [](Device& d) { d.adr.band = "EU_863_870"; }, {"adr.band", "updated_at"}},
      {"Options.DisableFCntCheck",
       [](Device& d) { d.options.disable_fcnt_check = true; },
       {"options", "updated_at"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d = Stored();
    const std::string key = HashKey(StoreKey(kAppEUI, kDevEUI));
    // A field moved behind the store's back shows a save that writes more than it changed.
    Command({"HSET", key, "f_cnt_up", "999"});
    clock_.Advance(std::chrono::seconds(1));
    const auto before = HGetAll(key);
    c.change(d);
    ASSERT_TRUE(store_->Set(d).ok());
    EXPECT_EQ(Diff(before, HGetAll(key)), c.written);
  }
  Device d = Stored();
  d.options.disable_fcnt_check = true;
  ASSERT_TRUE(store_->Set(d).ok());
  EXPECT_EQ(HGetAll(HashKey(StoreKey(kAppEUI, kDevEUI))).at("options"),
            R"({"disable_fcnt_check":true,"uses_32_bit_fcnt":false})");
}

TEST_F(DeviceStoreTest, SetMovesTheIndexInOneTransaction) {
  Device d = Stored();
  const DevAddr moved = FromHex<DevAddr>("26011B2D");
  d.dev_addr = moved;
  const auto before = RoundTrips();
  ASSERT_TRUE(store_->Set(d).ok());
  EXPECT_EQ(RoundTrips() - before, 1u);  // SREM, HSET and SADD in one MULTI/EXEC
  EXPECT_TRUE(Members(kAddr).empty());
  EXPECT_EQ(Members(moved), std::vector<std::string>{StoreKey(kAppEUI, kDevEUI)});
  EXPECT_EQ(HGetAll(HashKey(StoreKey(kAppEUI, kDevEUI))).at("dev_addr"), "26011B2D");
}

// Another reader never sees the record and the index disagree while a device moves between two
// addresses: the snapshot is one script, so it falls between two transactions, never inside one.
TEST_F(DeviceStoreTest, MovesAreNeverHalfSeen) {
  const DevAddr other = FromHex<DevAddr>("26011B2D");
  Device d = Stored();
  std::atomic<bool> done{false};
  std::thread mover([&] {
    for (int i = 0; i < 300; ++i) {
      d.dev_addr = i % 2 == 0 ? other : kAddr;
      ASSERT_TRUE(store_->Set(d).ok());
      d.StartUpdate();
    }
    done = true;
  });
  const std::string member = StoreKey(kAppEUI, kDevEUI);
  int snapshots = 0, torn = 0;
  while (!done) {
    auto r = Command({"EVAL",
                      "return {redis.call('SISMEMBER', KEYS[1], ARGV[1]),"
                      " redis.call('SISMEMBER', KEYS[2], ARGV[1]),"
                      " redis.call('HGET', KEYS[3], 'dev_addr')}",
                      "3", AddrKey(kAddr), AddrKey(other), HashKey(member), member});
    ASSERT_EQ(r.elements.size(), 3u);
    const bool in_a = r.elements[0].integer == 1, in_b = r.elements[1].integer == 1;
    const std::string& addr = r.elements[2].str;
    ++snapshots;
    if (in_a == in_b || (addr == kAddr.String()) != in_a) ++torn;
  }
  mover.join();
  EXPECT_GT(snapshots, 10);
  EXPECT_EQ(torn, 0) << "of " << snapshots;
}

TEST_F(DeviceStoreTest, GetAndListForAddress) {
  auto missing = store_->Get(kAppEUI, kDevEUI);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(GetErrType(missing.error()), "not found");
  EXPECT_EQ(missing.error().message(), HashKey("70B3D57ED0000001:0102030405060708") + " not found");

  auto none = store_->ListForAddress(kAddr);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_TRUE(none->empty());

  Device a = Sample();
  Device b = Sample();
  b.dev_eui = FromHex<DevEUI>("0102030405060709");
  Device c = Sample();
  c.dev_eui = FromHex<DevEUI>("0102030405060700");
  for (Device* d : {&b, &a, &c}) ASSERT_TRUE(store_->Set(*d).ok());
  Command({"DEL", HashKey(StoreKey(kAppEUI, c.dev_eui))});  // gone, still indexed

  for (int pass = 0; pass < 2; ++pass) {  // the second pass reads migrated hashes
    const auto before = RoundTrips();
    auto list = store_->ListForAddress(kAddr);
    ASSERT_TRUE(list.ok()) << list.error().message();
    if (pass == 1) {
      EXPECT_EQ(RoundTrips() - before, 1u);  // the index and the hashes together
    }
    ASSERT_EQ(list->size(), 3u);
    EXPECT_FALSE((*list)[0].has_value());  // ...0700 sorts first
    EXPECT_EQ((*list)[1]->dev_eui, a.dev_eui);
    EXPECT_EQ((*list)[2]->dev_eui, b.dev_eui);
  }
  auto n = store_->CountForAddress(kAddr);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3);
}

TEST_F(DeviceStoreTest, DeleteUnindexesAndKeepsTheFrames) {
  Device d = Stored();
  ASSERT_TRUE(
      store_->Frames(kAppEUI, kDevEUI)->Push({.f_cnt = 1, .snr = 2, .gateway_count = 1}).ok());
  ASSERT_TRUE(store_->Delete(kAppEUI, kDevEUI).ok());
  EXPECT_FALSE(Exists(HashKey(StoreKey(kAppEUI, kDevEUI))));
  EXPECT_TRUE(Members(kAddr).empty());
  EXPECT_TRUE(Exists(prefix_ + ":frames:70B3D57ED0000001:0102030405060708"));
}

TEST_F(DeviceStoreTest, FrameHistory) {
  auto frames = store_->Frames(kAppEUI, kDevEUI);
  auto empty = frames->Get();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  for (std::uint32_t i = 1; i <= 20; ++i) {
    ASSERT_TRUE(frames->Push({.f_cnt = i, .snr = 7.2f, .gateway_count = 3}).ok());
  }
  const auto before = RoundTrips();
  auto got = frames->PushAndGet({.f_cnt = 21, .snr = -0.1f, .gateway_count = 2});
  EXPECT_EQ(RoundTrips() - before, 1u);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 20u);  // the 21st push dropped the oldest
  EXPECT_EQ(got->front(), (Frame{.f_cnt = 21, .snr = -0.1f, .gateway_count = 2}));
  EXPECT_EQ(got->back().f_cnt, 2u);

  const std::string key = prefix_ + ":frames:70B3D57ED0000001:0102030405060708";
  EXPECT_EQ(Command({"LINDEX", key, "0"}).str, R"({"f_cnt":21,"snr":-0.1,"gw_cnt":2})");
  EXPECT_EQ(Command({"LINDEX", key, "1"}).str, R"({"f_cnt":20,"snr":7.2,"gw_cnt":3})");

  // Another writer's form of a frame reads as well.
  Command({"LSET", key, "3", R"({ "GW_CNT": 1, "snr": 2.5e0, "f_cnt": 9 })"});
  auto other = frames->Get();
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_EQ((*other)[3], (Frame{.f_cnt = 9, .snr = 2.5f, .gateway_count = 1}));

  Command({"LSET", key, "5", R"({"f_cnt":1,"snr":nan,"gw_cnt":1})"});
  EXPECT_FALSE(frames->Get().ok());
  Command({"LSET", key, "5", "{not json"});
  EXPECT_FALSE(frames->Get().ok());
  EXPECT_FALSE(frames->PushAndGet({.f_cnt = 22}).ok());

  // A failed push fails the pipeline, not only the range.
  Command({"SET", prefix_ + ":frames:70B3D57ED0000001:0102030405060709", "x"});
  EXPECT_FALSE(
      store_->Frames(kAppEUI, FromHex<DevEUI>("0102030405060709"))->PushAndGet({.f_cnt = 1}).ok());

  ASSERT_TRUE(frames->Clear().ok());
  EXPECT_FALSE(Exists(key));

  // The template's history has an empty last part.
  ASSERT_TRUE(store_->Frames(kAppEUI, DevEUI{})->Push({.f_cnt = 1}).ok());
  EXPECT_TRUE(Exists(prefix_ + ":frames:70B3D57ED0000001:"));
}

TEST_F(DeviceStoreTest, SessionsNeedBothEUIs) {
  Device tmpl = Sample();
  tmpl.dev_eui = {};
  ASSERT_TRUE(store_->Set(tmpl).ok());
  Device no_app = Sample();
  no_app.app_eui = {};
  ASSERT_TRUE(store_->Set(no_app).ok());
  for (const Device& d : {tmpl, no_app}) {
    auto r = store_->GetSession(d.app_eui, d.dev_eui);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(GetErrType(r.error()), "invalid argument") << r.error().message();
    // A plain Get still reads the template, for management calls.
    EXPECT_TRUE(store_->Get(d.app_eui, d.dev_eui).ok());

    auto read = *store_->Get(d.app_eui, d.dev_eui);
    read.StartUpdate();
    read.f_cnt_up = 100;
    EXPECT_EQ(Kind(store_->SetUplink(read, false)), "invalid argument");
    EXPECT_EQ(Kind(store_->SetDownlink(read, read.f_cnt_down)), "invalid argument");
  }
  EXPECT_EQ(HGetAll(HashKey(StoreKey(kAppEUI, DevEUI{}))).at("f_cnt_up"), "3");
}

TEST_F(DeviceStoreTest, RoadsCountTheirRoundTrips) {
  Stored();
  // Warm: the scripts are known to the server and the hash is migrated.
  {
    Device d = *store_->GetSession(kAppEUI, kDevEUI);
    d.StartUpdate();
    d.f_cnt_up = 4;
    ASSERT_TRUE(store_->SetUplink(d, false).ok());
    ASSERT_TRUE(store_->SetDownlink(d, d.f_cnt_down).ok());
  }

  auto before = RoundTrips();
  auto list = store_->ListForAddress(kAddr);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(RoundTrips() - before, 1u) << "GetDevices";

  before = RoundTrips();
  Device up = *store_->GetSession(kAppEUI, kDevEUI);
  up.StartUpdate();
  up.f_cnt_up = 10;
  up.last_seen = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.Wall());
  ASSERT_TRUE(store_->Frames(kAppEUI, kDevEUI)->PushAndGet({.f_cnt = 10}).ok());
  ASSERT_TRUE(store_->SetUplink(up, false).ok());
  EXPECT_EQ(RoundTrips() - before, 3u) << "Uplink";

  before = RoundTrips();
  Device down = *store_->GetSession(kAppEUI, kDevEUI);
  down.StartUpdate();
  ASSERT_TRUE(store_->SetDownlink(down, down.f_cnt_down).ok());
  EXPECT_EQ(RoundTrips() - before, 2u) << "Downlink";

  // A server that forgot the scripts gets them whole once.
  Command({"SCRIPT", "FLUSH"});
  Device again = *store_->GetSession(kAppEUI, kDevEUI);
  again.StartUpdate();
  ASSERT_TRUE(store_->SetDownlink(again, again.f_cnt_down).ok());
  EXPECT_EQ(HGetAll(HashKey(StoreKey(kAppEUI, kDevEUI))).at("f_cnt_down"), "10");
}

// A device without adaptive data rate has its history cleared by the uplink's save, in its one
// round trip, and only when that save writes.
TEST_F(DeviceStoreTest, AnUplinkSaveClearsTheHistoryOnlyWhenItWrites) {
  Device first = Stored();  // read at counter 3
  Device late = first;
  auto frames = store_->Frames(kAppEUI, kDevEUI);
  ASSERT_TRUE(frames->Push({.f_cnt = 1}).ok());
  first.f_cnt_up = 4;
  late.f_cnt_up = 4;

  const auto before = RoundTrips();
  ASSERT_TRUE(store_->SetUplink(first, true).ok());
  ASSERT_LE(RoundTrips() - before, 2u);  // 2 only while the server learns the script
  EXPECT_TRUE(frames->Get()->empty());

  ASSERT_TRUE(frames->Push({.f_cnt = 2}).ok());
  const Status lost = store_->SetUplink(late, true);  // another road saved the counter first
  EXPECT_TRUE(storage::redis::IsTxFailed(lost.error())) << lost.error().message();
  EXPECT_EQ(frames->Get()->size(), 1u);
}

TEST_F(DeviceStoreTest, DownlinkSaveUsesEachCounterOnce) {
  Device d = Stored();  // FCntDown 7
  const std::string key = HashKey(StoreKey(kAppEUI, kDevEUI));
  Device stale = d;

  // A frame encrypted under another counter than the stored one is refused before any write.
  auto before = HGetAll(key);
  Device wrong = d;
  Status st = store_->SetDownlink(wrong, 6);
  EXPECT_EQ(Kind(st), "invalid argument");
  EXPECT_EQ(st.error().message(), "Downlink not valid: FCnt does not match device");
  EXPECT_EQ(HGetAll(key), before);

  d.adr.send_req = true;
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(store_->SetDownlink(d, 7).ok());
  auto after = HGetAll(key);
  EXPECT_EQ(after.at("f_cnt_down"), "8");
  EXPECT_EQ(Diff(before, after),
            (std::set<std::string>{"f_cnt_down", "adr.send_req", "updated_at"}));

  // A second downlink read at 7 lost the race: nothing of it is written.
  stale.adr.nb_trans = 3;
  st = store_->SetDownlink(stale, 7);
  EXPECT_EQ(Kind(st), "invalid argument");
  EXPECT_EQ(st.error().message(), "Downlink not valid: FCnt does not match device");
  EXPECT_EQ(HGetAll(key), after);
  EXPECT_EQ(stale.f_cnt_down, 7u);

  // A device deleted meanwhile is not brought back.
  Device late = *store_->Get(kAppEUI, kDevEUI);
  late.StartUpdate();
  ASSERT_TRUE(store_->Delete(kAppEUI, kDevEUI).ok());
  EXPECT_EQ(Kind(store_->SetDownlink(late, 8)), "not found");
  EXPECT_FALSE(Exists(key));
}

TEST_F(DeviceStoreTest, ParallelDownlinksOfOneCounterOneWins) {
  Device d = Sample();
  d.f_cnt_down = 41;
  Stored(d);
  constexpr int kThreads = 32;
  std::vector<Device> reads;
  for (int i = 0; i < kThreads; ++i) {
    reads.push_back(*store_->GetSession(kAppEUI, kDevEUI));
    reads.back().StartUpdate();
  }
  std::atomic<int> won{0}, refused{0};
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      reads[i].adr.tx_power = i;
      Status s = store_->SetDownlink(reads[i], 41);
      if (s.ok()) {
        ++won;
      } else if (Kind(s) == "invalid argument") {
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), kThreads - 1);
  EXPECT_EQ(HGetAll(HashKey(StoreKey(kAppEUI, kDevEUI))).at("f_cnt_down"), "42");
}

TEST_F(DeviceStoreTest, ParallelUplinksStoreTheHighestCounter) {
  Stored();
  std::vector<std::uint32_t> counters(200);
  for (std::uint32_t i = 0; i < counters.size(); ++i) counters[i] = 100 + i;
  std::shuffle(counters.begin(), counters.end(), std::mt19937(7));
  constexpr int kThreads = 16;
  std::barrier start(kThreads);
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (std::size_t i = t; i < counters.size(); i += kThreads) {
        // As the uplink road does: read again after a refused save, until the counter is passed.
        for (;;) {
          auto d = store_->GetSession(kAppEUI, kDevEUI);
          if (!d.ok()) {
            ++failed;
            break;
          }
          if (d->f_cnt_up >= counters[i]) break;
          d->StartUpdate();
          d->f_cnt_up = counters[i];
          d->last_seen = core::types::SysNanos(std::chrono::seconds(counters[i]));
          Status s = store_->SetUplink(*d, false);
          if (s.ok()) break;
          if (!storage::redis::IsTxFailed(s.error())) {
            ++failed;
            break;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  const auto stored = HGetAll(HashKey(StoreKey(kAppEUI, kDevEUI)));
  EXPECT_EQ(stored.at("f_cnt_up"), "299");
  // The fields were written by the save of the counter, not by an older one that lost the race.
  EXPECT_EQ(store_->Get(kAppEUI, kDevEUI)->last_seen,
            core::types::SysNanos(std::chrono::seconds(299)));

  // A device whose counters restart takes the counter as it comes.
  Device restart = *store_->GetSession(kAppEUI, kDevEUI);
  restart.StartUpdate();
  restart.options.disable_fcnt_check = true;
  restart.f_cnt_up = 5;
  ASSERT_TRUE(store_->SetUplink(restart, false).ok());
  EXPECT_EQ(HGetAll(HashKey(StoreKey(kAppEUI, kDevEUI))).at("f_cnt_up"), "5");
}

TEST_F(DeviceStoreTest, UplinkSaveAfterAnotherRoadsSaveWritesNothing) {
  const std::string key = HashKey(StoreKey(kAppEUI, kDevEUI));
  struct Case {
    const char* name;
    std::uint32_t first, second;  // the counters the two roads save, both read at 3
  };
  const Case cases[] = {{"same frame", 11, 11}, {"older frame", 20, 11}, {"newer frame", 11, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device a = Stored();
    Device b = a;
    a.f_cnt_up = c.first;
    a.adr.failed = 1;
    ASSERT_TRUE(store_->SetUplink(a, false).ok());
    const auto saved = HGetAll(key);
    EXPECT_EQ(saved.at("f_cnt_up"), std::to_string(c.first));

    b.f_cnt_up = c.second;
    b.adr.failed = 2;
    clock_.Advance(std::chrono::seconds(1));
    Status st = store_->SetUplink(b, false);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(storage::redis::IsTxFailed(st.error())) << st.error().message();
    EXPECT_EQ(HGetAll(key), saved);
  }

  // A save that does not raise the counter (an older frame) is not held to it, nor lowers it.
  Device a = Stored();
  Device b = a;
  a.f_cnt_up = 11;
  ASSERT_TRUE(store_->SetUplink(a, false).ok());
  b.f_cnt_up = 2;
  b.adr.failed = 2;
  ASSERT_TRUE(store_->SetUplink(b, false).ok());
  EXPECT_EQ(HGetAll(key).at("f_cnt_up"), "11");
  EXPECT_EQ(HGetAll(key).at("adr.failed"), "2");

  // A device whose counters restart saves whatever was saved meanwhile.
  Device off = Sample();
  off.options.disable_fcnt_check = true;
  a = Stored(off);
  b = a;
  a.f_cnt_up = 11;
  ASSERT_TRUE(store_->SetUplink(a, false).ok());
  b.f_cnt_up = 2;
  ASSERT_TRUE(store_->SetUplink(b, false).ok());
  EXPECT_EQ(HGetAll(key).at("f_cnt_up"), "2");
}

TEST_F(DeviceStoreTest, LateUplinkSaveLeavesNoOldSession) {
  const std::string key = HashKey(StoreKey(kAppEUI, kDevEUI));

  // Deleted while the uplink was handled: no half record comes back.
  Device late = Stored();
  late.f_cnt_up = 50;
  late.adr.band = "EU_863_870";
  ASSERT_TRUE(store_->Delete(kAppEUI, kDevEUI).ok());
  Status st = store_->SetUplink(late, false);
  EXPECT_EQ(Kind(st), "not found") << st.error().message();
  EXPECT_FALSE(Exists(key));

  // Joined again (new address, counters reset) while the old session's uplink was handled.
  late = Stored();
  Device join = *store_->Get(kAppEUI, kDevEUI);
  join.StartUpdate();
  join.dev_addr = FromHex<DevAddr>("26022222");
  join.f_cnt_up = 0;
  join.f_cnt_down = 0;
  ASSERT_TRUE(store_->Set(join).ok());
  const auto joined = HGetAll(key);
  late.f_cnt_up = 50;
  late.adr.band = "EU_863_870";
  st = store_->SetUplink(late, false);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(Kind(st), "invalid argument") << st.error().message();
  EXPECT_EQ(HGetAll(key), joined);

  // Joined again on the same address: only the activation time tells the sessions apart, for a
  // device that had none (personalised) and for one that had joined before.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "first join" : "second join");
    late = *store_->GetSession(kAppEUI, kDevEUI);
    late.StartUpdate();
    join = *store_->Get(kAppEUI, kDevEUI);
    join.StartUpdate();
    clock_.Advance(std::chrono::seconds(1));
    join.activated_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.Wall());
    join.f_cnt_up = 0;
    join.f_cnt_down = 0;
    ASSERT_TRUE(store_->Set(join).ok());
    const auto rejoined = HGetAll(key);
    late.f_cnt_up = 60;
    late.adr.band = "EU_863_870";
    st = store_->SetUplink(late, false);
    EXPECT_EQ(Kind(st), "invalid argument") << st.error().message();
    EXPECT_EQ(HGetAll(key), rejoined);
    EXPECT_EQ(rejoined.at("f_cnt_up"), "0");
  }
  // The new session's own uplinks are saved.
  Device next = *store_->GetSession(kAppEUI, kDevEUI);
  next.StartUpdate();
  next.f_cnt_up = 1;
  EXPECT_TRUE(store_->SetUplink(next, false).ok());
  EXPECT_EQ(HGetAll(key).at("f_cnt_up"), "1");
}

}  // namespace
}  // namespace crv::core::networkserver::device

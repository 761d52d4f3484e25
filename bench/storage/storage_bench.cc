// One device record (the network server's session record: about 25 hash fields, one JSON field and
// an included record) saved whole and read back through RedisMapStore, beside bare hiredis HSET
// and HGETALL of the same texts on one connection. And many threads' commands at once through the
// client's shared connections and through leased ones, beside hiredis with a connection per
// thread, as a component's workers send them. All wait on the same redis-server, so they are
// timed by the wall clock; the server's address comes from CRV_REDIS_ADDRESS (bench/run starts
// one).

#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "common/alloc_counter.h"
#include "common/bare_redis.h"
#include "common/redis.h"
#include "core/networkserver/device/device.h"
#include "core/storage/redis_map_store.h"
#include "core/types/identifiers.h"
#include "core/types/rfc3339.h"
#include "encoding/string_map.h"

namespace {

namespace types = crv::core::types;
// The network server's session record.
using crv::core::networkserver::device::Device;

Device SampleDevice() {
  Device d;
  d.dev_eui.bytes = {0x00, 0x04, 0xA3, 0x0B, 0x00, 0x1A, 0x2B, 0x3C};
  d.app_eui.bytes = {0x70, 0xB3, 0xD5, 0x7E, 0xD0, 0x00, 0x12, 0x34};
  d.app_id = "smart-meters";
  d.dev_id = "meter-0042";
  d.dev_addr.bytes = {0x26, 0x01, 0x1B, 0x2C};
  d.nwk_s_key.bytes = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                       0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
  d.f_cnt_up = 18234;
  d.f_cnt_down = 97;
  d.last_seen = types::ParseRFC3339("2020-08-07T12:00:01.123456789Z").value();
  d.options = {"local,otaa", false, true};
  d.adr = {"EU_863_870", 15, true, true, false, true, 1, "SF9BW125", 14, 1};
  d.created_at = types::ParseRFC3339("2020-01-02T03:04:05Z").value();
  d.updated_at = d.last_seen;
  d.activated_at = types::ParseRFC3339("2020-08-01T00:00:00.5Z").value();
  return d;
}

void BM_MapStoreSetGet(benchmark::State& state) {
  auto client = crv::bench::RedisClient(&state);
  if (!client) return;
  crv::core::storage::RedisMapStore<Device> store(client, crv::bench::BenchPrefix() + ":device");
  // As an owner registers it; the first read stamps the version, later ones find nothing to do.
  store.AddMigration("", [](auto&, std::string_view, crv::core::storage::StringMap&) {
    return crv::Result<std::string>(std::string("2.4.1"));
  });
  const Device d = SampleDevice();
  const crv::core::storage::Key key("70B3D57ED0001234:0004A30B001A2B3C");
  if (!store.Set(key, d).ok() || !store.Get(key).ok()) {
    state.SkipWithError("no redis-server answers at CRV_REDIS_ADDRESS");
    return;
  }
  const std::uint64_t allocs = crv::bench::Allocations();
  for (auto _ : state) {
    if (!store.Set(key, d).ok()) {
      state.SkipWithError("Set failed");
      break;
    }
    auto got = store.Get(key);
    if (!got.ok()) {
      state.SkipWithError("Get failed");
      break;
    }
    benchmark::DoNotOptimize(got);
  }
  crv::bench::ReportAllocations(state, allocs);
  (void)store.Delete(key);
  state.SetLabel("vs BM_BareHiredisHSetHGetAll/real_time goal <= 1.3");
}
BENCHMARK(BM_MapStoreSetGet)->UseRealTime();

void BM_BareHiredisHSetHGetAll(benchmark::State& state) {
  redisContext* c = crv::bench::DialRedis(state);
  if (c == nullptr) return;
  // The very texts the store writes.
  auto fields = crv::encoding::ToStringStringMap(SampleDevice()).value();
  const std::string key = crv::bench::BenchPrefix() + ":device:70B3D57ED0001234:0004A30B001A2B3C";
  crv::bench::Command set = crv::bench::HSet(key, fields);
  const char* get[] = {"HGETALL", key.c_str()};
  const std::size_t get_lens[] = {7, key.size()};
  const std::uint64_t allocs = crv::bench::Allocations();
  for (auto _ : state) {
    auto* r = set.Send(c);
    if (r == nullptr) {
      state.SkipWithError("HSET failed");
      break;
    }
    freeReplyObject(r);
    r = static_cast<redisReply*>(redisCommandArgv(c, 2, get, get_lens));
    if (r == nullptr) {
      state.SkipWithError("HGETALL failed");
      break;
    }
    benchmark::DoNotOptimize(r->elements);
    freeReplyObject(r);
  }
  crv::bench::ReportAllocations(state, allocs);
  freeReplyObject(redisCommandArgv(c, 2, std::vector<const char*>{"DEL", key.c_str()}.data(),
                                   std::vector<std::size_t>{3, key.size()}.data()));
  redisFree(c);
}
BENCHMARK(BM_BareHiredisHSetHGetAll)->UseRealTime();

constexpr int kCallers = 32;

// One client for all the callers of a run, made by the first and dropped by it at the end.
void ManyCallers(benchmark::State& state, std::size_t shared) {
  static std::shared_ptr<crv::core::storage::redis::Client> client;
  static std::string key;
  if (state.thread_index() == 0) {
    client = crv::bench::RedisClient(&state, kCallers);
    if (client) {
      crv::core::storage::redis::Options o = client->options();
      o.shared_connections = shared;
      client = std::make_shared<crv::core::storage::redis::Client>(o);
    }
    key = crv::bench::BenchPrefix() + ":callers";
  }
  const crv::core::storage::redis::Command incr{"INCR", key};
  for (auto _ : state) {
    if (!client || !client->Do(incr).ok()) {
      state.SkipWithError("INCR failed");
      break;
    }
  }
  if (state.thread_index() == 0) {
    if (client) (void)client->Do({"DEL", key});
    client.reset();
  }
}

void BM_ManyCallersShared(benchmark::State& state) {
  ManyCallers(state, 4);
  state.SetLabel("vs BM_ManyCallersBareHiredis/real_time/threads:32 goal <= 1.0");
}
BENCHMARK(BM_ManyCallersShared)->Threads(kCallers)->UseRealTime();

void BM_ManyCallersLeased(benchmark::State& state) {
  ManyCallers(state, 0);
  state.SetLabel("vs BM_ManyCallersBareHiredis/real_time/threads:32");
}
BENCHMARK(BM_ManyCallersLeased)->Threads(kCallers)->UseRealTime();

void BM_ManyCallersBareHiredis(benchmark::State& state) {
  redisContext* c = crv::bench::DialRedis(state);
  if (c == nullptr) return;
  const std::string key = crv::bench::BenchPrefix() + ":bare-callers";
  const char* incr[] = {"INCR", key.c_str()};
  const std::size_t lens[] = {4, key.size()};
  for (auto _ : state) {
    auto* r = static_cast<redisReply*>(redisCommandArgv(c, 2, incr, lens));
    if (r == nullptr) {
      state.SkipWithError("INCR failed");
      break;
    }
    freeReplyObject(r);
  }
  freeReplyObject(redisCommandArgv(c, 2, std::vector<const char*>{"DEL", key.c_str()}.data(),
                                   std::vector<std::size_t>{3, key.size()}.data()));
  redisFree(c);
}
BENCHMARK(BM_ManyCallersBareHiredis)->Threads(kCallers)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

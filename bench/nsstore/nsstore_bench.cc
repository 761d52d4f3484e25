// The network server's work for one uplink on real Redis: GetDevices (the address's devices) then
// the uplink's read, frame history and save, once on the store alone and once through the network
// server's handle operations, beside a bare hiredis HGETALL and HSET of the same hash on one
// connection. The round trips each step took, as the client counts them, are reported per
// iteration: the goals are GetDevices <= 2 and Uplink <= 3. The server's address comes from
// CRV_REDIS_ADDRESS (bench/run starts one).

#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/protocol/lorawan/conversion.h"
#include "api/protocol/message.h"
#include "common/alloc_counter.h"
#include "common/bare_redis.h"
#include "common/redis.h"
#include "config/memory_reader.h"
#include "core/networkserver/device/candidates.h"
#include "core/networkserver/device/redis_device_store.h"
#include "core/networkserver/networkserver.h"
#include "encoding/string_map.h"
#include "nsstore/uplink.h"

namespace {

namespace device = crv::core::networkserver::device;

device::Device SampleDevice() {
  device::Device d;
  d.dev_eui.bytes = {0x00, 0x04, 0xA3, 0x0B, 0x00, 0x1A, 0x2B, 0x3C};
  d.app_eui.bytes = {0x70, 0xB3, 0xD5, 0x7E, 0xD0, 0x00, 0x12, 0x34};
  d.app_id = "smart-meters";
  d.dev_id = "meter-0042";
  d.dev_addr.bytes = {0x26, 0x01, 0x1B, 0x2C};
  d.nwk_s_key.bytes = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                       0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
  d.f_cnt_up = 18234;
  d.f_cnt_down = 97;
  d.options = {"local,otaa", false, true};
  d.adr = {"EU_863_870", 15, true, true, false, true, 1, "SF9BW125", 14, 1};
  return d;
}

void BM_NSStoreGetDevicesUplink(benchmark::State& state) {
  auto client = crv::bench::RedisClient(&state);
  if (!client) return;
  device::RedisDeviceStore store(client, crv::bench::BenchPrefix());
  device::Device d = SampleDevice();
  // The first read stamps the version and the first save loads the script.
  if (!store.Set(d).ok() || !store.Get(d.app_eui, d.dev_eui).ok()) {
    state.SkipWithError("no redis-server answers at CRV_REDIS_ADDRESS");
    return;
  }
  auto frames = store.Frames(d.app_eui, d.dev_eui);
  std::uint64_t get_devices_trips = 0, uplink_trips = 0;
  std::uint32_t f_cnt = d.f_cnt_up;
  const std::uint64_t allocs = crv::bench::Allocations();
  for (auto _ : state) {
    const std::uint64_t t0 = client->RoundTrips();
    auto candidates = device::GetDevices(store, d.dev_addr, (f_cnt + 1) & 0xFFFF);
    const std::uint64_t t1 = client->RoundTrips();
    auto dev = store.GetSession(d.app_eui, d.dev_eui);
    if (!candidates.ok() || !dev.ok()) {
      state.SkipWithError("read failed");
      break;
    }
    dev->StartUpdate();
    dev->f_cnt_up = ++f_cnt;
    dev->last_seen =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    auto history = frames->PushAndGet({.f_cnt = f_cnt, .snr = 7.2f, .gateway_count = 2});
    if (!history.ok() || !store.SetUplink(*dev, false).ok()) {
      state.SkipWithError("uplink store work failed");
      break;
    }
    const std::uint64_t t2 = client->RoundTrips();
    get_devices_trips += t1 - t0;
    uplink_trips += t2 - t1;
    benchmark::DoNotOptimize(history);
  }
  crv::bench::ReportAllocations(state, allocs);
  const double n = static_cast<double>(state.iterations());
  if (n > 0) {
    state.counters["rt_getdevices"] = static_cast<double>(get_devices_trips) / n;
    state.counters["rt_uplink"] = static_cast<double>(uplink_trips) / n;
  }
  (void)store.Delete(d.app_eui, d.dev_eui);
  (void)frames->Clear();
  state.SetLabel(
      "vs BM_NSStoreBareHGetAllHSet/real_time goal <= 4 (rt_getdevices <= 2, "
      "rt_uplink <= 3)");
}
BENCHMARK(BM_NSStoreGetDevicesUplink)->UseRealTime();

// The same work through the network server's handle operations: GetDevices, then the Uplink of
// an ADR device (counter, MAC handling, ADR decision, the answer's template), as the broker calls
// them. Goals: GetDevices <= 2 and Uplink <= 3 round trips, the pair within 4x the bare yardstick.
void BM_NetworkServerGetDevicesUplink(benchmark::State& state) {
  namespace ns = crv::core::networkserver;
  namespace lw = crv::api::protocol::lorawan;
  auto client = crv::bench::RedisClient(&state);
  if (!client) return;
  auto store = std::make_shared<device::RedisDeviceStore>(client, crv::bench::BenchPrefix());
  device::Device d = SampleDevice();
  d.adr.expect_res = false;
  if (!store->Set(d).ok() || !store->Get(d.app_eui, d.dev_eui).ok()) {
    state.SkipWithError("no redis-server answers at CRV_REDIS_ADDRESS");
    return;
  }
  crv::config::MemoryReader settings{{"networkserver.net-id", std::int64_t{19}},
                                     {"eu-rx2-dr", std::int64_t{3}}};
  ns::NetworkServer server(store, settings, {.log = crv::log::Noop()});

  crv::api::broker::DeduplicatedUplinkMessage up = crv::bench::ns::UplinkOf(d);

  crv::api::networkserver::DevicesRequest req;
  req.DevAddr = d.dev_addr;
  std::uint64_t get_devices_trips = 0, uplink_trips = 0;
  std::uint32_t f_cnt = d.f_cnt_up;
  // The first uplink loads the save script.
  (void)server.HandleUplink(up);
  const std::uint64_t allocs = crv::bench::Allocations();
  for (auto _ : state) {
    req.FCnt = (++f_cnt) & 0xFFFF;
    crv::bench::ns::SetFCnt(up, f_cnt);
    const std::uint64_t t0 = client->RoundTrips();
    auto candidates = server.HandleGetDevices(req);
    const std::uint64_t t1 = client->RoundTrips();
    auto answer = server.HandleUplink(up);
    const std::uint64_t t2 = client->RoundTrips();
    if (!candidates.ok() || candidates->Results.empty() || !answer.ok()) {
      state.SkipWithError("handle operations failed");
      break;
    }
    get_devices_trips += t1 - t0;
    uplink_trips += t2 - t1;
    benchmark::DoNotOptimize(answer);
  }
  crv::bench::ReportAllocations(state, allocs);
  const double n = static_cast<double>(state.iterations());
  if (n > 0) {
    state.counters["rt_getdevices"] = static_cast<double>(get_devices_trips) / n;
    state.counters["rt_uplink"] = static_cast<double>(uplink_trips) / n;
  }
  (void)store->Delete(d.app_eui, d.dev_eui);
  (void)store->Frames(d.app_eui, d.dev_eui)->Clear();
  state.SetLabel(
      "vs BM_NSStoreBareHGetAllHSet/real_time goal <= 4 (rt_getdevices <= 2, "
      "rt_uplink <= 3)");
}
BENCHMARK(BM_NetworkServerGetDevicesUplink)->UseRealTime();

void BM_NSStoreBareHGetAllHSet(benchmark::State& state) {
  redisContext* c = crv::bench::DialRedis(state);
  if (c == nullptr) return;
  auto fields = crv::encoding::ToStringStringMap(SampleDevice()).value();
  const std::string key = crv::bench::BenchPrefix() + ":device:70B3D57ED0001234:0004A30B001A2B3C";
  crv::bench::Command set = crv::bench::HSet(key, fields);
  const char* get[] = {"HGETALL", key.c_str()};
  const std::size_t get_lens[] = {7, key.size()};
  const std::uint64_t allocs = crv::bench::Allocations();
  for (auto _ : state) {
    auto* r = static_cast<redisReply*>(redisCommandArgv(c, 2, get, get_lens));
    if (r == nullptr) {
      state.SkipWithError("HGETALL failed");
      break;
    }
    benchmark::DoNotOptimize(r->elements);
    freeReplyObject(r);
    r = set.Send(c);
    if (r == nullptr) {
      state.SkipWithError("HSET failed");
      break;
    }
    freeReplyObject(r);
  }
  crv::bench::ReportAllocations(state, allocs);
  freeReplyObject(redisCommandArgv(c, 2, std::vector<const char*>{"DEL", key.c_str()}.data(),
                                   std::vector<std::size_t>{3, key.size()}.data()));
  redisFree(c);
}
BENCHMARK(BM_NSStoreBareHGetAllHSet)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// One device record (the network server's session record: about 25 hash fields, one JSON field and
// an included record) saved whole and read back through RedisMapStore, beside bare hiredis HSET
// and HGETALL of the same texts on one connection. Both wait on the same redis-server, so they are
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
#include "core/storage/redis_map_store.h"
#include "core/types/identifiers.h"
#include "core/types/rfc3339.h"
#include "encoding/field.h"

namespace {

using crv::encoding::F;
namespace types = crv::core::types;

struct Options {
  std::string activation_constraints;
  bool disable_fcnt_check = false;
  bool uses_32_bit_fcnt = false;
  static constexpr auto Fields() {
    return std::tuple{F("ActivationConstraints", "", &Options::activation_constraints,
                        "activation_constraints,omitempty"),
                      F("DisableFCntCheck", "", &Options::disable_fcnt_check, "disable_fcnt_check"),
                      F("Uses32BitFCnt", "", &Options::uses_32_bit_fcnt, "uses_32_bit_fcnt")};
  }
};

struct ADRSettings {
  std::string band;
  int margin = 0;
  bool sent_initial = false;
  bool confirmed_initial = false;
  bool send_req = false;
  bool expect_res = false;
  int failed = 0;
  std::string data_rate;
  int tx_power = 0;
  int nb_trans = 0;
  static constexpr auto Fields() {
    return std::tuple{F("Band", "band", &ADRSettings::band),
                      F("Margin", "margin", &ADRSettings::margin),
                      F("SentInitial", "sent_initial", &ADRSettings::sent_initial),
                      F("ConfirmedInitial", "confirmed_initial", &ADRSettings::confirmed_initial),
                      F("SendReq", "send_req", &ADRSettings::send_req),
                      F("ExpectRes", "expect_res", &ADRSettings::expect_res),
                      F("Failed", "failed", &ADRSettings::failed),
                      F("DataRate", "data_rate", &ADRSettings::data_rate),
                      F("TxPower", "tx_power", &ADRSettings::tx_power),
                      F("NbTrans", "nb_trans", &ADRSettings::nb_trans)};
  }
};

struct Device {
  types::DevEUI dev_eui;
  types::AppEUI app_eui;
  std::string app_id;
  std::string dev_id;
  types::DevAddr dev_addr;
  types::NwkSKey nwk_s_key;
  std::uint32_t f_cnt_up = 0;
  std::uint32_t f_cnt_down = 0;
  types::SysNanos last_seen;
  Options options;
  ADRSettings adr;
  types::SysNanos created_at;
  types::SysNanos updated_at;
  types::SysNanos activated_at;
  static constexpr auto Fields() {
    return std::tuple{F("DevEUI", "dev_eui", &Device::dev_eui),
                      F("AppEUI", "app_eui", &Device::app_eui),
                      F("AppID", "app_id", &Device::app_id),
                      F("DevID", "dev_id", &Device::dev_id),
                      F("DevAddr", "dev_addr", &Device::dev_addr),
                      F("NwkSKey", "nwk_s_key", &Device::nwk_s_key),
                      F("FCntUp", "f_cnt_up", &Device::f_cnt_up),
                      F("FCntDown", "f_cnt_down", &Device::f_cnt_down),
                      F("LastSeen", "last_seen", &Device::last_seen),
                      F("Options", "options", &Device::options),
                      F("ADR", "adr,include", &Device::adr),
                      F("CreatedAt", "created_at", &Device::created_at),
                      F("UpdatedAt", "updated_at", &Device::updated_at),
                      F("ActivatedAt", "activated_at", &Device::activated_at)};
  }
};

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

}  // namespace

BENCHMARK_MAIN();

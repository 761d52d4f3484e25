// One handler's announcement with its metadata read through the announcement store's Get (its
// hash and its metadata set in one pipeline), beside a bare hiredis HGETALL of the same hash on
// one connection. Both wait on the same redis-server, so they are timed by the wall clock; the
// server's address comes from CRV_REDIS_ADDRESS (bench/run starts one).

#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/alloc_counter.h"
#include "common/bare_redis.h"
#include "common/redis.h"
#include "core/discovery/announcement/redis_store.h"

namespace {

namespace announcement = crv::core::discovery::announcement;

// One prefix per process run, so that runs never meet.
const std::string& BenchPrefix() {
  static const std::string p = crv::bench::BenchPrefix() + ":discovery";
  return p;
}

announcement::Announcement SampleHandler() {
  announcement::Announcement a;
  a.ID = "handler-eu-1";
  a.ServiceName = "handler";
  a.ServiceVersion = "v2.4.1-dev";
  a.Description = "The handler of the EU region";
  a.URL = "https://handler.example.org";
  a.Public = true;
  a.NetAddress = "handler-eu-1.example.org:1904";
  a.PublicKey =
      "-----BEGIN PUBLIC "
      "KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEi4IeqHbbAbT6p3HQp0Dh4Cx8pT7Q\n"
      "d0cK9C1bEYq3t2Cw6lMXdV3jO0xJ1vY5YVd3n0OJ7rGkZSkmCfd0GkqXbQ==\n-----END PUBLIC KEY-----\n";
  a.Certificate =
      "-----BEGIN CERTIFICATE-----\n" + std::string(600, 'A') + "\n-----END CERTIFICATE-----\n";
  a.APIAddress = "http://handler-eu-1.example.org:8084";
  a.MQTTAddress = "mqtt.example.org:1883";
  a.AMQPAddress = "amqp.example.org:5672";
  return a;
}

void BM_AnnouncementStoreGet(benchmark::State& state) {
  auto client = crv::bench::RedisClient(&state);
  if (!client) return;
  announcement::RedisAnnouncementStore store(client, BenchPrefix());
  const std::vector<announcement::Metadata> metadata{announcement::AppIDMetadata{"smart-meters"},
                                                     announcement::AppIDMetadata{"parking"},
                                                     announcement::AppIDMetadata{"weather"}};
  // The first read stamps the layout version, as in service.
  if (!store.Set(SampleHandler()).ok() ||
      !store.AddMetadata("handler", "handler-eu-1", metadata).ok() ||
      !store.Get("handler", "handler-eu-1").ok()) {
    state.SkipWithError("no redis-server answers at CRV_REDIS_ADDRESS");
    return;
  }
  const std::uint64_t trips = client->RoundTrips();
  const std::uint64_t allocs = crv::bench::Allocations();
  for (auto _ : state) {
    auto got = store.Get("handler", "handler-eu-1");
    if (!got.ok()) {
      state.SkipWithError("Get failed");
      break;
    }
    benchmark::DoNotOptimize(got);
  }
  crv::bench::ReportAllocations(state, allocs);
  state.counters["round_trips/op"] =
      static_cast<double>(client->RoundTrips() - trips) / static_cast<double>(state.iterations());
  (void)store.Delete("handler", "handler-eu-1");
  state.SetLabel("vs BM_BareHiredisHGetAll/real_time goal <= 1.5; round trips goal 1");
}
BENCHMARK(BM_AnnouncementStoreGet)->UseRealTime();

void BM_BareHiredisHGetAll(benchmark::State& state) {
  redisContext* c = crv::bench::DialRedis(state);
  if (c == nullptr) return;
  // The very hash the store writes and reads.
  auto client = crv::bench::RedisClient(&state);
  announcement::RedisAnnouncementStore store(client, BenchPrefix() + "-bare");
  if (!store.Set(SampleHandler()).ok() || !store.Get("handler", "handler-eu-1").ok()) {
    state.SkipWithError("no redis-server answers at CRV_REDIS_ADDRESS");
    redisFree(c);
    return;
  }
  const std::string key = BenchPrefix() + "-bare:announcement:handler:handler-eu-1";
  const char* get[] = {"HGETALL", key.c_str()};
  const std::size_t get_lens[] = {7, key.size()};
  const std::uint64_t allocs = crv::bench::Allocations();
  for (auto _ : state) {
    auto* r = static_cast<redisReply*>(redisCommandArgv(c, 2, get, get_lens));
    if (r == nullptr || r->elements == 0) {
      state.SkipWithError("HGETALL failed");
      if (r != nullptr) freeReplyObject(r);
      break;
    }
    benchmark::DoNotOptimize(r->elements);
    freeReplyObject(r);
  }
  crv::bench::ReportAllocations(state, allocs);
  (void)store.Delete("handler", "handler-eu-1");
  redisFree(c);
}
BENCHMARK(BM_BareHiredisHGetAll)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Uplinks through the handler's chain (Cayenne LPP, no response template) with 2,000 in flight on
// real Redis, beside a yardstick that sends the same four commands per uplink with bare hiredis
// from the same workers and waits the same 100 ms on the same timer. Both wait on the server and
// the timer, so they are timed by the wall clock; the server's address comes from
// CRV_REDIS_ADDRESS (bench/run starts one). The round trips of one uplink are counters.

#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/protocol/lorawan/conversion.h"
#include "api/protocol/message.h"
#include "common/bare_redis.h"
#include "common/redis.h"
#include "config/memory_reader.h"
#include "core/component/component.h"
#include "core/handler/application/redis_application_store.h"
#include "core/handler/device/redis_device_store.h"
#include "core/handler/handler.h"
#include "log/log.h"
#include "utils/security/keys.h"

namespace {

namespace handler = crv::core::handler;
namespace lw = crv::api::protocol::lorawan;
namespace types = crv::core::types;
using namespace std::chrono_literals;

constexpr int kInFlight = 2000;
constexpr std::size_t kWorkers = 16;

types::NwkSKey Nwk() {
  types::NwkSKey k;
  k.bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  return k;
}
types::AppSKey App() {
  types::AppSKey k;
  k.bytes = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  return k;
}

// A temperature and a humidity record, as a sensor sends them.
crv::api::broker::DeduplicatedUplinkMessage Uplink(const std::string& dev, std::uint32_t fcnt) {
  crv::api::protocol::Message m;
  lw::Message& lm = crv::api::protocol::InitLoRaWAN(m);
  lw::MACPayload& mac = lw::InitUplink(lm);
  mac.FHDR.DevAddr.bytes = {0x26, 0x01, 0x1B, 0x2C};
  mac.FHDR.FCnt = fcnt;
  mac.FPort = 1;
  mac.FRMPayload = {0x01, 0x67, 0x00, 0xFF, 0x02, 0x68, 0x60};
  lw::codec::AES128Key app, nwk;
  app.bytes = App().bytes;
  nwk.bytes = Nwk().bytes;
  (void)lw::EncryptFRMPayload(lm, app);
  (void)lw::SetMIC(lm, nwk);
  crv::api::broker::DeduplicatedUplinkMessage msg;
  msg.AppID = "sensors";
  msg.DevID = dev;
  msg.Payload = lw::PHYPayloadBytes(lm);
  lw::Metadata md;
  md.DataRate = "SF7BW125";
  md.CodingRate = "4/5";
  md.FCnt = fcnt;
  msg.ProtocolMetadata.Protocol =
      crv::api::protocol::RxMetadata_LoRaWAN{crv::api::runtime::Ptr<lw::Metadata>(std::move(md))};
  return msg;
}

// The handler on its component and the test's Redis, with kInFlight devices of one LPP
// application; no sinks, no broker.
struct Setup {
  std::string error;
  std::string prefix = crv::bench::BenchPrefix();
  std::shared_ptr<crv::core::storage::redis::Client> redis;
  std::unique_ptr<crv::core::component::Component> component;
  std::shared_ptr<handler::device::Store> devices;
  std::unique_ptr<handler::Handler> handler;
  // Two frames per device: each uplink moves the stored counter, as a device's do.
  std::vector<std::array<crv::api::broker::DeduplicatedUplinkMessage, 2>> frames;

  explicit Setup(benchmark::State& state) {
    redis = crv::bench::RedisClient(&state, kWorkers);
    if (!redis) return;
    char dir_template[] = "/tmp/crv-handler-bench-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (dir == nullptr || !crv::utils::security::GenerateKeypair(dir).ok()) {
      error = "no key pair";
      return;
    }
    crv::config::MemoryReader settings{{"id", "handler-bench"}, {"key-dir", std::string(dir)}};
    crv::core::component::Options co;
    co.worker_threads = kWorkers;
    co.worker_queue = 4 * kInFlight;
    auto c = crv::core::component::Component::New(settings, crv::log::Noop(), "handler",
                                                  "127.0.0.1:1", co);
    if (!c.ok()) {
      error = c.error().message();
      return;
    }
    component = std::move(*c);
    devices = handler::device::NewRedisDeviceStore(redis, prefix);
    auto apps = handler::application::NewRedisApplicationStore(redis, prefix);
    handler::application::Application app;
    app.app_id = "sensors";
    app.payload_format = std::string(handler::application::kPayloadFormatCayenneLPP);
    if (!apps->Set(app).ok()) {
      error = "no application";
      return;
    }
    for (int i = 0; i < kInFlight; ++i) {
      handler::device::Device d;
      d.app_id = "sensors";
      d.dev_id = "dev-" + std::to_string(i);
      d.dev_eui.bytes = {0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(i >> 8),
                         static_cast<std::uint8_t>(i)};
      d.nwk_s_key = Nwk();
      d.app_s_key = App();
      if (!devices->Set(d).ok()) {
        error = "no device";
        return;
      }
      frames.push_back({Uplink(d.dev_id, 1), Uplink(d.dev_id, 2)});
    }
    handler = std::make_unique<handler::Handler>(devices, apps, crv::config::MemoryReader{});
    if (crv::Status s = handler->Start(*component); !s.ok()) error = s.error().message();
  }
  ~Setup() {
    if (handler) handler->Shutdown();
  }
};

Setup& Shared(benchmark::State& state) {
  static Setup* s = new Setup(state);
  return *s;
}

// Waits for n completions.
class Latch {
 public:
  explicit Latch(int n) : left_(n) {}
  void Done() {
    std::lock_guard l(mu_);
    if (--left_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return left_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;
};

// Runs one uplink of dev through the handler and waits for it.
crv::Status One(Setup& s, crv::api::broker::DeduplicatedUplinkMessage msg) {
  Latch latch(1);
  crv::Status result;
  (void)s.component->Workers().TrySubmit([&] {
    s.handler->HandleUplink(std::move(msg), [&](crv::Status st) {
      result = st;
      latch.Done();
    });
  });
  latch.Wait();
  return result;
}

void BM_HandleUplink(benchmark::State& state) {
  Setup& s = Shared(state);
  if (!s.redis) return;
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  // The round trips of one uplink, without and with a template and a queued raw downlink.
  std::uint64_t before = s.redis->RoundTrips();
  if (!One(s, Uplink("dev-0", 100)).ok()) return state.SkipWithError("uplink failed");
  state.counters["round_trips"] = static_cast<double>(s.redis->RoundTrips() - before);
  types::DownlinkMessage down;
  down.AppID = "sensors";
  down.DevID = "dev-1";
  down.FPort = 2;
  down.PayloadRaw = {0x01};
  if (!s.handler->EnqueueDownlink(down).ok()) return state.SkipWithError("enqueue failed");
  auto with_template = Uplink("dev-1", 100);
  {
    auto& t = with_template.ResponseTemplate.emplace();
    crv::api::protocol::Message m;
    lw::Message& lm = crv::api::protocol::InitLoRaWAN(m);
    lw::MACPayload& mac = lw::InitDownlink(lm);
    mac.FHDR.DevAddr.bytes = {0x26, 0x01, 0x1B, 0x2C};
    mac.FPort = 1;
    t.Payload = lw::PHYPayloadBytes(lm);
    lw::TxConfiguration tx;
    tx.DataRate = "SF7BW125";
    tx.CodingRate = "4/5";
    t.DownlinkOption.emplace().ProtocolConfiguration.Protocol =
        crv::api::protocol::TxConfiguration_LoRaWAN{crv::api::runtime::Ptr<lw::TxConfiguration>(tx)};
  }
  before = s.redis->RoundTrips();
  (void)One(s, std::move(with_template));  // no broker takes it: a failure after the round trips
  state.counters["round_trips_template"] = static_cast<double>(s.redis->RoundTrips() - before);

  std::size_t turn = 0;
  for (auto _ : state) {
    Latch latch(kInFlight);
    for (int i = 0; i < kInFlight; ++i) {
      auto msg = s.frames[i][turn % 2];
      (void)s.component->Workers().TrySubmit([&s, &latch, msg = std::move(msg)]() mutable {
        s.handler->HandleUplink(std::move(msg), [&latch](crv::Status) { latch.Done(); });
      });
    }
    latch.Wait();
    ++turn;
  }
  state.SetItemsProcessed(state.iterations() * kInFlight);
  // The process's threads with the last uplinks under way: the workers, the timer and a few.
  state.counters["process_threads"] = static_cast<double>(std::distance(
      std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
  state.counters["workers"] = static_cast<double>(kWorkers);
  state.SetLabel("vs BM_HandleUplinkBare/min_time:2.000/real_time goal <= 1.43 (70 % of the bare rate)");
}
BENCHMARK(BM_HandleUplink)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

// The same commands per uplink on one bare connection per worker thread.
void BM_HandleUplinkBare(benchmark::State& state) {
  Setup& s = Shared(state);
  if (!s.redis) return;
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const std::string app_key = s.prefix + ":application:sensors";
  std::vector<std::string> dev_keys, queue_keys;
  for (int i = 0; i < kInFlight; ++i) {
    dev_keys.push_back(s.prefix + ":device:sensors:dev-" + std::to_string(i));
    queue_keys.push_back(s.prefix + ":downlink:sensors:dev-" + std::to_string(i));
  }
  std::atomic<bool> failed{false};
  auto conn = [&]() -> redisContext* {
    thread_local redisContext* c = nullptr;
    if (c == nullptr) c = crv::bench::DialRedis(state);
    return c;
  };
  auto send = [&](std::vector<std::string> argv) {
    redisContext* c = conn();
    if (c == nullptr) return failed.store(true);
    std::vector<const char*> a;
    std::vector<std::size_t> l;
    for (const auto& x : argv) {
      a.push_back(x.data());
      l.push_back(x.size());
    }
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(a.size()), a.data(), l.data()));
    if (r == nullptr) return failed.store(true);
    freeReplyObject(r);
  };
  std::size_t turn = 0;
  for (auto _ : state) {
    Latch latch(kInFlight);
    for (int i = 0; i < kInFlight; ++i) {
      (void)s.component->Workers().TrySubmit([&, i] {
        send({"HGETALL", dev_keys[i]});
        send({"HGETALL", app_key});
        send({"HSET", dev_keys[i], "f_cnt_up", std::to_string(turn % 2 + 1), "updated_at",
              "2026-12-27T12:00:00.000000000Z"});
        s.component->Timers().After(handler::kResponseDeadline, [&, i] {
          (void)s.component->Workers().TrySubmit([&, i] {
            send({"LLEN", queue_keys[i]});
            latch.Done();
          });
        });
      });
    }
    latch.Wait();
    if (failed) return state.SkipWithError("redis command failed");
    ++turn;
  }
  state.SetItemsProcessed(state.iterations() * kInFlight);
}
BENCHMARK(BM_HandleUplinkBare)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();

// Uplinks per second through the network server's RPC service: 64 broker callers on loopback,
// each with a device of its own, on the server as the command starts it (the component's full
// server options: metrics, error conversion and call logging, logs discarded; its worker pool),
// the caller check and the Redis work of each uplink (the session's read, the frame history, the
// save). Beside it, 64 threads
// send the same three round trips to the same redis-server with bare hiredis and no RPC. Goal:
// at least 0.6x the bare rate, so the time per uplink at most 1/0.6 of the bare one. The server's
// address comes from CRV_REDIS_ADDRESS (bench/run starts one).

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <hiredis/hiredis.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/networkserver/networkserver.crv.grpc.h"
#include "api/protocol/lorawan/conversion.h"
#include "api/protocol/message.h"
#include "common/bare_redis.h"
#include "common/redis.h"
#include "config/memory_reader.h"
#include "core/component/component.h"
#include "core/networkserver/device/redis_device_store.h"
#include "core/networkserver/networkserver.h"
#include "nsstore/uplink.h"
#include "utils/security/jwt.h"
#include "utils/security/keys.h"

namespace {

namespace ns = crv::core::networkserver;
namespace device = ns::device;
namespace lw = crv::api::protocol::lorawan;

constexpr int kCallers = 64;

device::Device SampleDevice(int i) {
  device::Device d;
  d.dev_eui.bytes = {0x00, 0x04, 0xA3, 0x0B, 0x00, 0x1A, 0x2B, static_cast<std::uint8_t>(i)};
  d.app_eui.bytes = {0x70, 0xB3, 0xD5, 0x7E, 0xD0, 0x00, 0x12, 0x34};
  d.app_id = "smart-meters";
  d.dev_id = "meter-" + std::to_string(i);
  d.dev_addr.bytes = {0x26, 0x01, 0x1B, static_cast<std::uint8_t>(i)};
  d.nwk_s_key.bytes = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                       0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
  d.f_cnt_up = 100;
  d.adr = {"EU_863_870", 15, true, true, false, false, 1, "SF9BW125", 14, 1};
  return d;
}

using crv::bench::ns::SetFCnt;
using crv::bench::ns::UplinkOf;

std::string TempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "crv-bench-XXXXXX").string();
  return mkdtemp(t.data()) ? t : std::string();
}

// One server for every run and thread of the benchmark; the process ends with it.
struct Served {
  std::shared_ptr<device::RedisDeviceStore> store;
  crv::config::MemoryReader settings{{"networkserver.net-id", std::int64_t{19}},
                                     {"eu-rx2-dr", std::int64_t{3}}};
  std::unique_ptr<crv::core::component::Component> component;
  std::unique_ptr<ns::NetworkServer> server;
  std::unique_ptr<crv::rpc::server::Server> grpc;
  std::unique_ptr<crv::rpc::server::Connection> conn;
  std::string token;
  std::string error;
};

Served* Serve() {
  static Served* served = [] {
    auto* s = new Served;
    auto client = crv::bench::RedisClient(nullptr, kCallers);
    s->store = std::make_shared<device::RedisDeviceStore>(client, crv::bench::BenchPrefix());
    for (int i = 0; i < kCallers; ++i) {
      device::Device d = SampleDevice(i);
      if (!s->store->Set(d).ok()) {
        s->error = "no redis-server answers at CRV_REDIS_ADDRESS";
        return s;
      }
    }
    const std::string key_dir = TempDir();
    (void)crv::utils::security::GenerateKeypair(key_dir);
    const crv::config::MemoryReader component_settings{{"id", "networkserver-1"},
                                                       {"key-dir", key_dir}};
    auto c = crv::core::component::Component::New(component_settings, crv::log::Noop(),
                                                  "networkserver", "127.0.0.1:1903");
    auto key = crv::utils::security::LoadKeypair(key_dir);
    // The key was read at start-up.
    std::filesystem::remove_all(key_dir);
    if (!c.ok() || !key.ok()) {
      s->error = c.ok() ? key.error().message() : c.error().message();
      return s;
    }
    s->component = std::move(*c);
    s->server = std::make_unique<ns::NetworkServer>(s->store, s->settings,
                                                    ns::Options{.log = crv::log::Noop()});
    if (crv::Status st = s->server->Init(*s->component); !st.ok()) {
      s->error = st.error().message();
      return s;
    }
    s->token = *crv::utils::security::BuildJWT("broker", std::chrono::hours(1), *key);
    int port = 0;
    crv::rpc::server::ServerBuilder b;
    s->component->ServerOptions(b, "127.0.0.1:0", &port);
    if (crv::Status st = s->server->RegisterRPC(b); !st.ok()) {
      s->error = st.error().message();
      return s;
    }
    auto started = b.BuildAndStart();
    if (!started.ok()) {
      s->error = started.error().message();
      return s;
    }
    s->grpc = std::move(*started);
    s->component->RegisterRPC(*s->grpc);
    s->conn = std::make_unique<crv::rpc::server::Connection>(::grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials()));
    return s;
  }();
  return served;
}

void BM_NetworkServerRPCUplink(benchmark::State& state) {
  if (!crv::bench::RedisClient(&state)) return;
  Served* s = Serve();
  if (!s->error.empty()) {
    state.SkipWithError(s->error.c_str());
    return;
  }
  crv::api::networkserver::NetworkServerClient client(*s->conn);
  const crv::rpc::server::Context ctx =
      crv::rpc::server::Context().WithOutgoingMetadata({{"id", "broker"}, {"token", s->token}});
  const device::Device d = SampleDevice(state.thread_index());
  auto up = UplinkOf(d);
  // Each run goes on from the counter the device has.
  std::uint32_t f_cnt = s->store->Get(d.app_eui, d.dev_eui)->f_cnt_up;
  for (auto _ : state) {
    SetFCnt(up, ++f_cnt);
    auto answer = client.Uplink(ctx, up);
    if (!answer.ok()) {
      state.SkipWithError(answer.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("vs BM_BareHiredisUplink/real_time/threads:64 goal <= 1.67");
}
BENCHMARK(BM_NetworkServerRPCUplink)->Threads(kCallers)->UseRealTime();

// The uplink's round trips on a connection of the thread's own: the session's read, the frame
// history's pipeline and a save of the changed fields.
void BM_BareHiredisUplink(benchmark::State& state) {
  redisContext* c = crv::bench::DialRedis(state);
  if (c == nullptr) return;
  const std::string key =
      crv::bench::BenchPrefix() + ":bare:" + std::to_string(state.thread_index());
  const std::string frames = key + ":frames";
  const std::string frame = R"({"f_cnt":101,"snr":7.2,"gw_cnt":2})";
  std::uint64_t f_cnt = 100;
  auto reply = [&](redisReply* r) {
    if (r == nullptr) return false;
    freeReplyObject(r);
    return true;
  };
  for (auto _ : state) {
    const std::string fc = std::to_string(++f_cnt);
    bool ok = reply(static_cast<redisReply*>(redisCommand(c, "HGETALL %s", key.c_str())));
    redisAppendCommand(c, "LPUSH %s %s", frames.c_str(), frame.c_str());
    redisAppendCommand(c, "LTRIM %s 0 19", frames.c_str());
    redisAppendCommand(c, "LRANGE %s 0 19", frames.c_str());
    for (int i = 0; i < 3; ++i) {
      void* r = nullptr;
      ok = ok && redisGetReply(c, &r) == REDIS_OK && reply(static_cast<redisReply*>(r));
    }
    ok = ok && reply(static_cast<redisReply*>(redisCommand(c, "HSET %s f_cnt_up %s last_seen %s",
                                                           key.c_str(), fc.c_str(), fc.c_str())));
    if (!ok) {
      state.SkipWithError("redis command failed");
      break;
    }
  }
  reply(static_cast<redisReply*>(redisCommand(c, "DEL %s %s", key.c_str(), frames.c_str())));
  redisFree(c);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareHiredisUplink)->Threads(kCallers)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

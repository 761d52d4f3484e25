// Deduplicated uplinks through the broker's uplink road: three copies of each frame, N sessions at
// its address with the frame's own checked last, the network server an in-process table and the
// handler a stream that takes at once; beside the N frame codes the road computes.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/cmac_yardstick.h"
#include "common/manual_clock.h"
#include "config/memory_reader.h"
#include "core/broker/broker.h"
#include "log/adapter/adapter.h"
#include "log/handlers/cli/cli.h"
#include "log/logger.h"
#include "lorawan/phy_payload.h"
#include "utils/errors/errors.h"
#include "utils/timer/timer.h"
#include "utils/workers/workers.h"

namespace {

namespace broker = crv::core::broker;
namespace lw = crv::api::protocol::lorawan;
namespace codec = crv::lorawan;
namespace types = crv::core::types;
using Key = std::array<std::uint8_t, 16>;

constexpr int kCopies = 3;
constexpr int kBatch = 256;    // frames between two moves of the clock
// 4096 frames make 16 batches of 256, so a frame comes round again after 16 flushes, when the
// manual clock has moved 16 * 201 = 3216 ms, far past the 200 ms window.
constexpr int kFrames = 4096;  // distinct frames, each signed once
constexpr std::int64_t kWindowMs = 200;
// Shared by all sessions and frames, so the address alone cannot tell which session a frame
// belongs to; the MIC has to.
const std::array<std::uint8_t, 4> kAddr = {0x26, 0x01, 0x1B, 0x2C};

// Byte b of key i is i * 17 + b modulo 256: key 1 runs from 17 to 32, key 63 from 47 to 62. The
// first bytes differ for any two i below 256, so no two sessions share a key.
Key KeyOf(int i) {
  Key k{};
  for (std::size_t b = 0; b < k.size(); ++b) k[b] = static_cast<std::uint8_t>(i * 17 + b);
  return k;
}

// N sessions at the address, ranked so that the frame's own (key n-1) is checked last.
std::vector<lw::Device> Sessions(int n) {
  std::vector<lw::Device> out;
  for (int i = 0; i < n; ++i) {
    lw::Device d;
    d.AppID = "app";
    d.DevID = "dev-" + std::to_string(i);
    d.DevAddr.emplace().bytes = kAddr;
    d.NwkSKey.emplace().bytes = KeyOf(i);
    // Counters rise with i, so the frame's own session holds the highest, n - 1. The frames start
    // at n + 1, above all of them.
    d.FCntUp = static_cast<std::uint32_t>(i);
    out.push_back(d);
  }
  return out;
}

// Builds, signs and serialises one data uplink. The result is 20 bytes: 1 of MHDR, 7 of FHDR, 1 of
// port, 7 of payload and 4 of MIC.
std::vector<std::uint8_t> Frame(std::uint32_t fcnt, const Key& key) {
  codec::PHYPayload p;
  p.MHDR.MType = codec::MType::UnconfirmedDataUp;
  auto mac = std::make_unique<codec::MACPayload>();
  mac->FHDR.DevAddr = codec::DevAddr(kAddr);
  mac->FHDR.FCnt = fcnt;
  mac->FPort = 1;
  mac->FRMPayload.emplace_back(
      std::make_unique<codec::DataPayload>(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7}));
  p.MACPayload = std::move(mac);
  codec::AES128Key k;
  k.bytes = key;
  // Signing comes after the MAC payload is in place, as the MIC covers it.
  if (!p.SetMIC(k).ok()) std::abort();
  return *p.MarshalBinary();
}

// Answers on the calling thread, before the call returns, so no network time enters the
// measurement. The table is never updated by an uplink, which lets the same frames and counters be
// sent again later in the run.
class TableNS final : public broker::NetworkServer {
 public:
  explicit TableNS(std::vector<lw::Device> devices) { devices_.Results = std::move(devices); }
  void GetDevices(const crv::api::networkserver::DevicesRequest&, const broker::CallOptions&,
                  broker::Callback<crv::api::networkserver::DevicesResponse> done) override {
    // The request is ignored: all sessions share the one address, so the whole table is the
    // answer.
    done(devices_);
  }
  void Uplink(crv::api::broker::DeduplicatedUplinkMessage req, const broker::CallOptions&,
              broker::Callback<crv::api::broker::DeduplicatedUplinkMessage> done) override {
    done(std::move(req));
  }
  void PrepareActivation(
      const crv::api::broker::DeduplicatedDeviceActivationRequest&, const broker::CallOptions&,
      broker::Callback<crv::api::broker::DeduplicatedDeviceActivationRequest> done) override {
    // The benchmark sends only data uplinks, so activations and downlinks just report an error.
    done(crv::utils::errors::NewErrInternal("not in the table"));
  }
  void Activate(const crv::api::handler::DeviceActivationResponse&, const broker::CallOptions&,
                broker::Callback<crv::api::handler::DeviceActivationResponse> done) override {
    done(crv::utils::errors::NewErrInternal("not in the table"));
  }
  void Downlink(const crv::api::broker::DownlinkMessage&, const broker::CallOptions&,
                broker::Callback<crv::api::broker::DownlinkMessage> done) override {
    done(crv::utils::errors::NewErrInternal("not in the table"));
  }

 private:
  crv::api::networkserver::DevicesResponse devices_;
};

class OneHandler final : public broker::Directory {
 public:
  OneHandler() {
    auto a = std::make_shared<broker::Announcement>();
    // Must match the id activated in BM_BrokerUplink, or the messages would be addressed to a
    // handler whose queue nobody drains.
    a->ID = "h1";
    a->ServiceName = "handler";
    list_.push_back(a);
  }
  crv::Result<broker::AnnouncementList> HandlersFor(std::string_view) override { return list_; }
  // Gives the answer at once, with the optional always set and the application id ignored.
  std::optional<crv::Result<broker::AnnouncementList>> TryHandlersFor(std::string_view) override {
    return crv::Result<broker::AnnouncementList>(list_);
  }
  // The handler is reached through its activated queue, not by dialling, so this only returns an
  // error.
  crv::Result<crv::rpc::server::Connection> DialHandler(const broker::Announcement&) override {
    return crv::utils::errors::NewErrUnavailable("no handler server");
  }

 private:
  broker::AnnouncementList list_;
};

// Takes every message handed to the handler, as its stream would.
struct Drain {
  std::shared_ptr<broker::Peers<crv::api::broker::DeduplicatedUplinkMessage>::Queue> q;
  void Next() {
    // Each message taken asks for the next one; an empty value ends the chain. The callback holds
    // a pointer to this Drain, which must therefore outlive any pending take.
    q->Take([this](auto v) {
      if (v) Next();
    });
  }
};

void BM_BrokerUplink(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::FILE* null = std::fopen("/dev/null", "w");
  auto logger = crv::log::adapter::Wrap(std::make_shared<crv::log::Logger>(
      crv::log::Level::kWarn, std::make_shared<crv::log::handlers::cli::Handler>(null, false)));
  // Time moves only when flush advances it, so windows close at chosen points and not while copies
  // are still being sent.
  crv::bench::ManualClock clock;
  crv::utils::timer::Service timers(clock);
  crv::utils::workers::Pool workers;
  crv::config::MemoryReader settings{{"broker.deduplication-delay", kWindowMs},
                                     {"broker.networkserver-address", "127.0.0.1:1"}};
  broker::Broker b(settings, broker::Options{.max_keys = 1'000'000});
  broker::Runtime rt;
  rt.workers = &workers;
  rt.timers = &timers;
  rt.log = logger;
  rt.ns = std::make_shared<TableNS>(Sessions(n));
  rt.directory = std::make_shared<OneHandler>();
  rt.handler_context = [] { return crv::rpc::crvctx::Context(); };
  if (!b.Start(std::move(rt)).ok()) std::abort();
  // The queue is activated and a take is pending before the first uplink is sent.
  Drain drain{b.handlers().Activate("h1")};
  drain.Next();

  std::vector<crv::api::broker::UplinkMessage> copies;
  for (int f = 0; f < kFrames; ++f) {
    // For n = 8 the key is that of session 7 and the counters run from 9 to 4104. They stay below
    // 65536, so the 16 bits sent in the frame are the full counter.
    const auto frame = Frame(static_cast<std::uint32_t>(n + 1 + f), KeyOf(n - 1));
    for (int c = 0; c < kCopies; ++c) {
      crv::api::broker::UplinkMessage up;
      up.Payload = frame;
      up.ProtocolMetadata.Protocol = crv::api::protocol::RxMetadata_LoRaWAN{
          crv::api::runtime::Ptr<lw::Metadata>(lw::Metadata{})};
      up.GatewayMetadata.GatewayID = "gw-" + std::to_string(c);
      copies.push_back(std::move(up));
    }
  }

  // Roads end on the workers: each bumps a counter, and only the one that ends a flush's last
  // road takes the lock to wake the bench, so the harness adds no wake-up per road.
  std::mutex mu;
  std::condition_variable cv;
  // Only the benchmark thread touches sent; workers see the count through target, which flush
  // sets.
  std::size_t sent = 0;
  std::atomic<std::size_t> ended{0}, failed{0}, target{0};
  const auto done = [&](crv::Status s) {
    if (!s.ok()) failed.fetch_add(1);
    // Before a flush, target still holds the previous total, which ended has already reached, so
    // copies that end early cannot match it. With full batches the targets are 768, 1536 and so
    // on.
    if (ended.fetch_add(1) + 1 == target.load()) {
      // Taking the lock keeps the notification from falling between the waiter's check of the
      // counts and its going to sleep.
      std::lock_guard l(mu);
      cv.notify_one();
    }
  };
  const auto flush = [&] {
    // Set before the clock moves, because roads start ending as soon as their windows close and
    // one of them must recognise itself as the last.
    target.store(sent);
    clock.Advance(std::chrono::milliseconds(kWindowMs + 1));
    std::unique_lock l(mu);
    // Counts one completion per copy, not per frame. If all have ended already, the wait returns
    // at once.
    cv.wait(l, [&] { return ended.load() == sent; });
  };
  std::size_t next = 0;
  int in_batch = 0;
  for (auto _ : state) {
    for (int c = 0; c < kCopies; ++c) {
      ++sent;
      // The three copies of a frame lie next to each other in the list, so one iteration sends
      // exactly one frame.
      b.HandleUplink(copies[next++ % copies.size()], done);
    }
    if (++in_batch == kBatch) {
      // Runs inside the timed loop, so the cost of finishing 256 frames is spread over the
      // iterations that sent them.
      flush();
      in_batch = 0;
    }
  }
  // Ends the roads of an unfinished batch: after 1000 iterations, 232 frames are still waiting. It
  // must precede the failure check and the shutdown, since done refers to locals of this function.
  flush();
  if (failed.load() != 0)
    state.SkipWithError((std::to_string(failed.load()) + " roads failed").c_str());
  b.Shutdown();
  // Workers stop before the log file is closed, so none of them can still be writing to it.
  workers.Stop();
  (void)b.handlers().Deactivate("h1");
  std::fclose(null);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("vs BM_BrokerBareCmac/" + std::to_string(n) + (n == 8 ? " goal <= 1.5" : ""));
}
// Much of the work runs on worker threads while this one waits, so wall time is measured, not this
// thread's CPU time.
BENCHMARK(BM_BrokerUplink)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();

// The N codes of one frame, one per session's key: what the road's checks cost bare.
void BM_BrokerBareCmac(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto frame = Frame(static_cast<std::uint32_t>(n + 1), KeyOf(n - 1));
  // The B0 block, with the direction and the upper counter bytes left zero, followed by the frame
  // without its MIC.
  std::vector<std::uint8_t> msg(16);
  msg[0] = 0x49;
  // Frame bytes 1 to 4 go to B0 bytes 6 to 9. Byte 5 is FCtrl, so the counter is taken from bytes
  // 6 and 7.
  std::copy(frame.begin() + 1, frame.begin() + 5, msg.begin() + 6);  // the address
  msg[10] = frame[6];                                                // the counter
  msg[11] = frame[7];
  msg.insert(msg.end(), frame.begin(), frame.end() - 4);
  // The signed length, 20 - 4 = 16, which makes the whole input 32 bytes, or two AES blocks.
  msg[15] = static_cast<std::uint8_t>(frame.size() - 4);
  std::vector<Key> keys;
  for (int i = 0; i < n; ++i) keys.push_back(KeyOf(i));
  crv::bench::BareCmac(state, keys, msg);
}
// The same arguments as BM_BrokerUplink, whose labels refer to these runs by number of sessions.
BENCHMARK(BM_BrokerBareCmac)->Arg(1)->Arg(8)->Arg(64);

}  // namespace

BENCHMARK_MAIN();

// Broker uplinks per second on Associate streams, client to server over loopback: one stream, and
// eight streams of one connection, each write started when the last completed. The server reads
// every message (asking for the next when one has arrived) and decodes it. Beside it the same
// program on stock grpc_cpp_plugin callback stubs with libprotobuf's classes of the same schema
// files. Goal: at least 0.95 times the yardstick's rate, so at most 1.053 times its time.

#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/alloc_counter.h"
#include "grpc/server/service.h"
#include "uplink.h"

#ifdef CRV_BENCH_YARDSTICKS
#include <grpcpp/server_builder.h>

#include "api/broker/broker.grpc.pb.h"
#endif

namespace {

namespace bk = crv::api::broker;
namespace rs = crv::rpc::server;

// Messages each stream sends per iteration.
constexpr int kRound = 256;

using crv::bench::rpc::Tally;

// Waits up to ten seconds for the connection, so that its set-up happens before the timed loop and
// not inside the first round.
std::shared_ptr<::grpc::Channel> Connect(int port) {
  auto ch = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                  ::grpc::InsecureChannelCredentials());
  ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10));
  return ch;
}

// Names the counterpart run with the same stream count, so that a tool or reader can pair the two:
// with range(0) at 8 the label is "vs BM_StockAssociate/8/real_time goal <= 1.053". The /real_time
// part is there because UseRealTime adds it to the benchmark's name.
void Label(benchmark::State& state, const char* yardstick) {
  state.SetLabel(std::string("vs ") + yardstick + "/" + std::to_string(state.range(0)) +
                 "/real_time goal <= 1.053");
}

// The generated service code over the runtime: a raw bidirectional method decoded with the
// schema's own decoder.
void BM_CrvAssociate(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  Tally tally;
  // The broker counts into tally from server callbacks, so tally is declared first and outlives
  // both the broker and the server.
  crv::bench::rpc::CountingBroker broker(tally);
  rs::ServerBuilder b;
  int port = 0;
  // Port 0 lets the system pick a free port; the number is read from port by Connect, after the
  // server has started.
  b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  bk::RegisterBrokerServer(b, broker);
  auto server = b.BuildAndStart();
  if (!server.ok()) {
    state.SkipWithError(server.error().message().c_str());
    return;
  }
  bk::BrokerClient client(rs::Connection(Connect(port)));
  const bk::UplinkMessage uplink = crv::bench::rpc::MakeUplink();

  std::vector<std::unique_ptr<crv::bench::rpc::RoundSender>> senders;
  Tally finished;  // senders whose last write of the round completed
  for (int i = 0; i < streams; ++i) {
    auto st = client.Associate(rs::Context());
    if (!st.ok()) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    senders.push_back(
        std::make_unique<crv::bench::rpc::RoundSender>(std::move(*st), uplink, finished));
  }
  // A Tally never goes back to zero, so the targets are running totals: with 8 streams expected
  // goes 2048, 4096 and so on, and rounds goes 8, 16.
  long expected = 0, rounds = 0;
  const std::uint64_t allocs = crv::bench::Allocations();
  for (auto _ : state) {
    expected += static_cast<long>(streams) * kRound;
    rounds += streams;
    // Both targets are raised before the round's first write, so the call to One that brings the
    // count exactly to the target finds it in place and wakes the waiter.
    tally.Expect(expected);
    finished.Expect(rounds);
    for (auto& s : senders) s->Round(kRound);
    tally.Wait();
    // The server may have read the last message before the client's completion callback has run.
    // Waiting for that too keeps the next Round from setting left_ or starting a write while the
    // previous round still uses them.
    finished.Wait();
  }
  crv::bench::ReportAllocations(state, allocs, static_cast<double>(streams) * kRound);
  // Items are messages, so the reported items per second are uplinks per second over all streams
  // together.
  state.SetItemsProcessed(state.iterations() * streams * kRound);
  state.counters["bytes"] = static_cast<double>(uplink.Size());
  Label(state, "BM_StockAssociate");
  // Ends the streams from the client before the server is shut down; CountingBroker finishes its
  // side once a receive brings no message.
  for (auto& s : senders) s->stream().CloseSend();
  (*server)->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}
// The work runs on other threads while this one sleeps in Wait, so its CPU time would say little;
// wall time is measured instead.
BENCHMARK(BM_CrvAssociate)->Arg(1)->Arg(8)->UseRealTime();

#ifdef CRV_BENCH_YARDSTICKS
// Stock callback stubs: a ServerBidiReactor that reads every message, libprotobuf parsing.
class StockBroker final : public ::broker::Broker::CallbackService {
 public:
  explicit StockBroker(Tally& tally) : tally_(tally) {}
  ::grpc::ServerBidiReactor<::broker::UplinkMessage, ::broker::DownlinkMessage>* Associate(
      ::grpc::CallbackServerContext*) override {
    // One reactor serves one stream and keeps a single read outstanding, reusing in_ for each
    // message. The next StartRead therefore comes after the last use of in_.
    class Reactor final
        : public ::grpc::ServerBidiReactor<::broker::UplinkMessage, ::broker::DownlinkMessage> {
     public:
      explicit Reactor(Tally& t) : tally_(t) { StartRead(&in_); }
      void OnReadDone(bool ok) override {
        // A failed read means that no more messages will come, as after the client's
        // StartWritesDone. Finish then leads to OnDone.
        if (!ok) {
          Finish(::grpc::Status::OK);
          return;
        }
        benchmark::DoNotOptimize(in_.payload());
        tally_.One();
        StartRead(&in_);
      }
      // OnDone is the last callback gRPC makes on a reactor, so the object made with new in
      // Associate can free itself here.
      void OnDone() override { delete this; }

     private:
      Tally& tally_;
      ::broker::UplinkMessage in_;
    };
    return new Reactor(tally_);
  }

 private:
  Tally& tally_;
};

class StockSender final
    : public ::grpc::ClientBidiReactor<::broker::UplinkMessage, ::broker::DownlinkMessage> {
 public:
  StockSender(::broker::Broker::Stub& stub, const ::broker::UplinkMessage& m, Tally& finished)
      : m_(m), finished_(finished) {
    stub.async()->Associate(&ctx_, this);
    // Between rounds no write is outstanding, and Round starts the next one from outside a
    // callback. The hold keeps the call from completing meanwhile; it must be in place before
    // StartCall and is released by Close.
    AddHold();
    StartCall();
  }
  // Starts one write and leaves the other 255 to OnWriteDone, whose 256th completion brings left_
  // to 0. The previous round must be over, since gRPC allows one outstanding write per stream.
  void Round() {
    left_ = kRound;
    StartWrite(&m_);
  }
  void OnWriteDone(bool ok) override {
    if (!ok) return;
    if (--left_ == 0) {
      finished_.One();
      return;
    }
    StartWrite(&m_);
  }
  // Called once, after the last round: it half-closes the stream, then gives up the hold so that
  // OnDone can arrive.
  void Close() {
    StartWritesDone();
    RemoveHold();
  }
  void OnDone(const ::grpc::Status&) override {
    // Notifying under the lock keeps WaitDone from returning, and the sender from being destroyed,
    // before notify_all has run.
    std::lock_guard l(mu_);
    done_ = true;
    cv_.notify_all();
  }
  void WaitDone() {
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return done_; });
  }

 private:
  ::grpc::ClientContext ctx_;
  const ::broker::UplinkMessage& m_;
  Tally& finished_;
  int left_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

void BM_StockAssociate(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  Tally tally;
  StockBroker broker(tally);
  ::grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&broker);
  auto server = b.BuildAndStart();
  auto stub = ::broker::Broker::NewStub(Connect(port));
  ::broker::UplinkMessage uplink;
  // Parsed from the other benchmark's encoding, so both sides send the same field values.
  uplink.ParseFromString(crv::bench::rpc::MakeUplink().Marshal());
  Tally finished;
  std::vector<std::unique_ptr<StockSender>> senders;
  for (int i = 0; i < streams; ++i) {
    senders.push_back(std::make_unique<StockSender>(*stub, uplink, finished));
  }
  long expected = 0, rounds = 0;
  const std::uint64_t allocs = crv::bench::Allocations();
  for (auto _ : state) {
    expected += static_cast<long>(streams) * kRound;
    rounds += streams;
    tally.Expect(expected);
    finished.Expect(rounds);
    for (auto& s : senders) s->Round();
    tally.Wait();
    finished.Wait();
  }
  crv::bench::ReportAllocations(state, allocs, static_cast<double>(streams) * kRound);
  state.SetItemsProcessed(state.iterations() * streams * kRound);
  state.counters["bytes"] = static_cast<double>(uplink.ByteSizeLong());
  // All streams are closed before any is waited for, so they can end side by side. A sender must
  // outlive its OnDone, hence the wait before senders goes out of scope.
  for (auto& s : senders) s->Close();
  for (auto& s : senders) s->WaitDone();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}
BENCHMARK(BM_StockAssociate)->Arg(1)->Arg(8)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();

// Unary calls per second of the test service over one loopback connection, one caller keeping 64
// calls in flight: through the full chains a component installs on both sides (metrics, error
// conversion, call logging with debug off) and beside it with empty chains. Goal: the chains
// cost under a tenth of the bare rate, so at most 1.11 times its time.

#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "common/alloc_counter.h"
#include "grpc/rpcerror/rpcerror.h"
#include "grpc/rpclog/rpclog.h"
#include "grpc/rpcmetrics/rpcmetrics.h"
#include "grpc/server/service.h"
#include "log/adapter/adapter.h"
#include "rpctest/rpctest.crv.grpc.h"

namespace {

namespace rs = crv::rpc::server;
using crv::rpctest::Item;

constexpr int kInFlight = 64;
constexpr int kRound = 1024;  // calls per iteration

class Answers final : public crv::rpctest::ItemsServer {
 public:
  void Get(rs::CallContext&, const Item& req, rs::Responder<Item> r) override { r.Finish(req); }
  void Put(crv::rpctest::Items_PutServer s) override { s.Finish(); }
  void Watch(const Item&, crv::rpctest::Items_WatchServer s) override { s.Finish(); }
  void Echo(crv::rpctest::Items_EchoServer s) override { s.Finish(); }
};

// Writes nothing; the logger in front of it has debug off.
class Discard final : public crv::log::Handler {
 public:
  crv::Status HandleLog(const crv::log::Entry&) override { return crv::Status(); }
};

// Keeps kInFlight calls going until kRound have been answered.
class Caller {
 public:
  Caller(const crv::rpctest::ItemsClient& client, Item item) : client_(client), item_(item) {}

  void Round() {
    {
      std::lock_guard l(mu_);
      started_ = 0;
      answered_ = 0;
    }
    for (int i = 0; i < kInFlight; ++i) Next();
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return answered_ == kRound; });
  }
  bool failed() const { return failed_.load(); }

 private:
  void Next() {
    {
      std::lock_guard l(mu_);
      if (started_ == kRound) return;
      ++started_;
    }
    client_.Get(rs::Context(), item_, [this](crv::Result<Item> r) {
      if (!r.ok()) failed_ = true;
      {
        std::lock_guard l(mu_);
        if (++answered_ == kRound) cv_.notify_all();
      }
      Next();
    });
  }

  const crv::rpctest::ItemsClient& client_;
  const Item item_;
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0, answered_ = 0;
  std::atomic<bool> failed_{false};
};

void Run(benchmark::State& state, bool chained) {
  auto quiet = crv::log::adapter::Wrap(
      std::make_shared<crv::log::Logger>(crv::log::Level::kInfo, std::make_shared<Discard>()));
  Answers answers;
  rs::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  rs::ClientChains chains;
  if (chained) {
    b.AddUnaryLink(crv::rpc::rpcmetrics::UnaryServerLink())
        .AddUnaryLink(crv::rpc::rpcerror::UnaryServerLink())
        .AddUnaryLink(crv::rpc::rpclog::UnaryServerLink(quiet));
    chains.unary = {crv::rpc::rpcmetrics::UnaryClientLink(), crv::rpc::rpcerror::UnaryClientLink(),
                    crv::rpc::rpclog::UnaryClientLink(quiet)};
  }
  crv::rpctest::RegisterItemsServer(b, answers);
  auto server = b.BuildAndStart();
  if (!server.ok()) {
    state.SkipWithError(server.error().message().c_str());
    return;
  }
  auto channel = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                       ::grpc::InsecureChannelCredentials());
  channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10));
  crv::rpctest::ItemsClient client(rs::Connection(channel, chains));
  Item item;
  item.AppID = "app";
  item.N = 7;
  Caller caller(client, item);
  caller.Round();  // warms the connection and resolves the counters
  const std::uint64_t allocs = crv::bench::Allocations();
  for (auto _ : state) caller.Round();
  if (caller.failed()) state.SkipWithError("a call failed");
  crv::bench::ReportAllocations(state, allocs, kRound);
  state.SetItemsProcessed(state.iterations() * kRound);
  (*server)->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

void BM_UnaryBare(benchmark::State& state) { Run(state, false); }
BENCHMARK(BM_UnaryBare)->UseRealTime();

void BM_UnaryChained(benchmark::State& state) {
  Run(state, true);
  state.SetLabel("vs BM_UnaryBare/real_time goal <= 1.11");
}
BENCHMARK(BM_UnaryChained)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

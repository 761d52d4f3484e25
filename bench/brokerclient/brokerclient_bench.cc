// Router uplinks per second fanned out to two brokers over loopback by the broker client: each
// uplink goes into both brokers' queues and each broker's sending loop writes it when the last
// write completed. Beside it the yardstick: the same uplinks written straight onto two generated
// Associate streams, one write in flight per stream, no client. The brokers read and decode every
// message. The client's queues hold a whole round, so that nothing is dropped.

#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/broker/brokerclient/client.h"
#include "common/alloc_counter.h"
#include "grpc/crvctx/crvctx.h"
#include "grpc/server/service.h"
#include "rpc/uplink.h"

namespace {

namespace bk = crv::api::broker;
namespace bc = crv::api::broker::brokerclient;
namespace rs = crv::rpc::server;

// Uplinks per iteration, to each broker.
constexpr int kRound = 256;
constexpr int kBrokers = 2;

using crv::bench::rpc::Tally;
using Broker = crv::bench::rpc::CountingBroker;

// Two brokers on loopback ports of their own, and a connection to each.
class Brokers {
 public:
  Brokers() : a_(tally), b_(tally) {
    for (Broker* broker : {&a_, &b_}) {
      rs::ServerBuilder b;
      int port = 0;
      b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
      bk::RegisterBrokerServer(b, *broker);
      auto server = b.BuildAndStart();
      if (!server.ok()) {
        error = server.error().message();
        return;
      }
      servers_.push_back(std::move(*server));
      auto ch = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                      ::grpc::InsecureChannelCredentials());
      ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10));
      conns.emplace_back(ch);
    }
  }
  ~Brokers() {
    for (auto& s : servers_)
      s->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }

  Tally tally;
  std::string error;
  std::vector<rs::Connection> conns;

 private:
  Broker a_, b_;
  std::vector<std::unique_ptr<rs::Server>> servers_;
};

void BM_ClientUplink(benchmark::State& state) {
  Brokers brokers;
  if (!brokers.error.empty()) {
    state.SkipWithError(brokers.error.c_str());
    return;
  }
  bc::ClientConfig config =
      bc::DefaultClientConfig(crv::rpc::crvctx::OutgoingContextWithServiceInfo(
          crv::rpc::crvctx::Context(), "router", "bench", "127.0.0.1:1901"));
  config.BufferSize = kRound;
  bc::Client client(config);
  for (int i = 0; i < kBrokers; ++i) {
    client.AddServer("broker-" + std::to_string(i), brokers.conns[static_cast<size_t>(i)]);
  }
  auto streams = client.NewRouterStreams("router-1", "");
  auto uplink = std::make_shared<const bk::UplinkMessage>(crv::bench::rpc::MakeUplink());

  long expected = 0;
  const std::uint64_t allocs = crv::bench::Allocations();
  for (auto _ : state) {
    expected += static_cast<long>(kBrokers) * kRound;
    brokers.tally.Expect(expected);
    for (int i = 0; i < kRound; ++i) streams->Uplink(uplink);
    brokers.tally.Wait();
  }
  crv::bench::ReportAllocations(state, allocs, static_cast<double>(kRound));
  state.SetItemsProcessed(state.iterations() * kRound);
  state.SetLabel("vs BM_DirectAssociate/real_time");
  streams->Close();
}
BENCHMARK(BM_ClientUplink)->UseRealTime();

// The yardstick: each uplink written onto both streams, the next write of a stream started when
// its last completed.
void BM_DirectAssociate(benchmark::State& state) {
  Brokers brokers;
  if (!brokers.error.empty()) {
    state.SkipWithError(brokers.error.c_str());
    return;
  }
  const bk::UplinkMessage uplink = crv::bench::rpc::MakeUplink();
  std::vector<std::unique_ptr<crv::bench::rpc::RoundSender>> senders;
  Tally finished;  // senders whose last write of the round completed
  for (int i = 0; i < kBrokers; ++i) {
    auto st = bk::BrokerClient(brokers.conns[static_cast<size_t>(i)]).Associate(rs::Context());
    if (!st.ok()) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    senders.push_back(
        std::make_unique<crv::bench::rpc::RoundSender>(std::move(*st), uplink, finished));
  }
  long expected = 0, rounds = 0;
  const std::uint64_t allocs = crv::bench::Allocations();
  for (auto _ : state) {
    expected += static_cast<long>(kBrokers) * kRound;
    rounds += kBrokers;
    brokers.tally.Expect(expected);
    finished.Expect(rounds);
    for (auto& s : senders) s->Round(kRound);
    brokers.tally.Wait();
    finished.Wait();
  }
  crv::bench::ReportAllocations(state, allocs, static_cast<double>(kRound));
  state.SetItemsProcessed(state.iterations() * kRound);
  for (auto& s : senders) s->stream().Cancel();
}
BENCHMARK(BM_DirectAssociate)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

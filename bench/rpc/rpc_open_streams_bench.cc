// 10,000 open Associate streams over 100 connections, opened by another process: the server's
// resident memory per stream and its threads, for the runtime's server and, in the same run, for a
// server on stock grpc_cpp_plugin callback stubs. Each stream has carried one uplink and one
// answer and waits for the next uplink. Goals: memory per stream at most 1.8 times the
// yardstick's, threads at most the yardstick's and four.
//
// The program is its own helper: `--serve=crv|stock` runs a server that prints its port and
// serves until its input closes; `--open=PORT` opens the streams against it and prints "ready".

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "grpc/server/service.h"
#include "uplink.h"

#ifdef CRV_BENCH_YARDSTICKS
#include <grpcpp/server_builder.h>

#include "api/broker/broker.grpc.pb.h"
#endif

namespace {

namespace bk = crv::api::broker;
namespace rs = crv::rpc::server;

constexpr int kStreams = 10'000;
constexpr int kConnections = 100;

// Blocks until the standard input closes: the parent's way of ending a helper.
void WaitForInputToClose() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

int ServeCrv() {
  // One answer per uplink; the next is asked for when the answer is out.
  class Broker final : public crv::bench::rpc::AssociateOnly {
   public:
    void Associate(bk::Broker_AssociateServer s) override {
      auto next = std::make_shared<std::function<void(crv::Result<bk::UplinkMessage>)>>();
      *next = [s, next](crv::Result<bk::UplinkMessage> up) {
        if (!up.ok()) {
          s.Finish();
          *next = nullptr;
          return;
        }
        bk::DownlinkMessage down;
        down.Payload = up->Payload;
        (void)s.Send(down, [s, next](crv::Status) { s.Recv(*next); });
      };
      s.Recv(*next);
    }
  } broker;
  rs::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  bk::RegisterBrokerServer(b, broker);
  auto server = b.BuildAndStart();
  if (!server.ok()) return 1;
  std::printf("port %d\n", port);
  std::fflush(stdout);
  WaitForInputToClose();
  _exit(0);
}

#ifdef CRV_BENCH_YARDSTICKS
class StockBroker final : public ::broker::Broker::CallbackService {
 public:
  ::grpc::ServerBidiReactor<::broker::UplinkMessage, ::broker::DownlinkMessage>* Associate(
      ::grpc::CallbackServerContext*) override {
    class Reactor final
        : public ::grpc::ServerBidiReactor<::broker::UplinkMessage, ::broker::DownlinkMessage> {
     public:
      Reactor() { StartRead(&in_); }
      void OnReadDone(bool ok) override {
        if (!ok) {
          Finish(::grpc::Status::OK);
          return;
        }
        out_.set_payload(in_.payload());
        StartWrite(&out_);
      }
      void OnWriteDone(bool) override { StartRead(&in_); }
      void OnDone() override { delete this; }

     private:
      ::broker::UplinkMessage in_;
      ::broker::DownlinkMessage out_;
    };
    return new Reactor;
  }
};

int ServeStock() {
  StockBroker broker;
  ::grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&broker);
  auto server = b.BuildAndStart();
  if (!server) return 1;
  std::printf("port %d\n", port);
  std::fflush(stdout);
  WaitForInputToClose();
  _exit(0);
}
#endif

// The same client against either server: the runtime's, from a process of its own.
int Open(int port) {
  std::vector<bk::BrokerClient> clients;
  for (int c = 0; c < kConnections; ++c) {
    ::grpc::ChannelArguments args;
    args.SetInt("crv.bench.connection", c);
    clients.emplace_back(rs::Connection(::grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials(), args)));
  }
  const bk::UplinkMessage uplink = crv::bench::rpc::MakeUplink();
  std::atomic<int> answered{0};
  std::vector<bk::Broker_AssociateClient> streams;
  streams.reserve(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    auto s = clients[i % kConnections].Associate(rs::Context());
    if (!s.ok()) return 1;
    (void)s->Send(uplink);
    s->Recv([&answered](crv::Result<bk::DownlinkMessage> r) {
      if (r.ok()) ++answered;
    });
    streams.push_back(std::move(*s));
  }
  while (answered.load() < kStreams) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::printf("ready\n");
  std::fflush(stdout);
  WaitForInputToClose();
  _exit(0);
}

// A helper process with its standard input and output on pipes.
struct Helper {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output

  static std::optional<Helper> Start(const std::string& arg) {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      ::close(to[1]);
      ::close(from[0]);
      const char* argv[] = {"/proc/self/exe", arg.c_str(), nullptr};
      ::execv("/proc/self/exe", const_cast<char**>(argv));
      _exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    return Helper{pid, to[1], from[0]};
  }

  // The next line it prints, waiting up to timeout.
  std::optional<std::string> Line(std::chrono::seconds timeout) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char c;
      if (::read(out, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
  }

  void Stop() {
    if (pid < 0) return;
    ::close(in);
    int status;
    if (::waitpid(pid, &status, 0) < 0) ::kill(pid, SIGKILL);
    ::close(out);
    pid = -1;
  }
};

struct Usage {
  double rss_bytes = 0;
  int threads = 0;
};

Usage UsageOf(pid_t pid) {
  Usage u;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (f >> key) {
    if (key == "VmRSS:") {
      double kb;
      f >> kb;
      u.rss_bytes = kb * 1024;
    } else if (key == "Threads:") {
      f >> u.threads;
    }
  }
  return u;
}

struct Measured {
  double rss_per_stream = 0;
  int threads = 0;
  bool ok = false;
};

Measured Measure(const std::string& server_mode) {
  Measured m;
  auto server = Helper::Start("--serve=" + server_mode);
  if (!server) return m;
  auto port = server->Line(std::chrono::seconds(20));
  if (!port || port->rfind("port ", 0) != 0) {
    server->Stop();
    return m;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Usage before = UsageOf(server->pid);
  auto client = Helper::Start("--open=" + port->substr(5));
  if (client && client->Line(std::chrono::seconds(180)) == std::optional<std::string>("ready")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Usage after = UsageOf(server->pid);
    m.rss_per_stream = (after.rss_bytes - before.rss_bytes) / kStreams;
    m.threads = after.threads;
    m.ok = true;
  }
  if (client) client->Stop();
  server->Stop();
  return m;
}

void BM_TenThousandStreams(benchmark::State& state) {
  for (auto _ : state) {
    const Measured crv = Measure("crv");
    if (!crv.ok) {
      state.SkipWithError("the runtime's server or its client did not come up");
      return;
    }
    state.counters["rss_per_stream"] = crv.rss_per_stream;
    state.counters["server_threads"] = crv.threads;
#ifdef CRV_BENCH_YARDSTICKS
    const Measured stock = Measure("stock");
    if (!stock.ok) {
      state.SkipWithError("the stock server or its client did not come up");
      return;
    }
    state.counters["stock_rss_per_stream"] = stock.rss_per_stream;
    state.counters["stock_server_threads"] = stock.threads;
    state.counters["rss_ratio"] = crv.rss_per_stream / stock.rss_per_stream;
    state.counters["threads_over"] = crv.threads - stock.threads;
    state.SetLabel("goal rss_ratio <= 1.8, server threads over the stock server's <= 4");
#endif
  }
}
BENCHMARK(BM_TenThousandStreams)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strncmp(argv[1], "--serve=", 8) == 0) {
    const std::string mode = argv[1] + 8;
    if (mode == "crv") return ServeCrv();
#ifdef CRV_BENCH_YARDSTICKS
    if (mode == "stock") return ServeStock();
#endif
    return 2;
  }
  if (argc == 2 && std::strncmp(argv[1], "--open=", 7) == 0) return Open(std::atoi(argv[1] + 7));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// A component's server under load: a thousand bidirectional streams from one client over one
// connection, each through the server links the component installs (metrics, error conversion,
// logging), echoing, then ended by the server; no thread per stream and no memory kept after.

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "config/memory_reader.h"
#include "core/component/component.h"
#include "grpc/server/rpc_test_util.h"
#include "metrics/rpc.h"
#include "rpctest/rpctest.crv.grpc.h"
#include "testing/rpc/loopback.h"
#include "testing/temp_dir.h"
#include "utils/errors/errors.h"
#include "utils/security/cert.h"
#include "utils/security/keys.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's runtime has it; the compiler ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace crv::core::component {
namespace {

using namespace std::chrono_literals;
using ::crv::rpc::server::testing::Eventually;
using ::crv::rpc::server::testing::ThreadCount;
using ::crv::rpctest::Item;
namespace errors = ::crv::utils::errors;

[[maybe_unused]] ::testing::Environment* const kKeepQueue =
    ::testing::AddGlobalTestEnvironment(new ::crv::rpc::server::testing::KeepCallbackQueue);

// Bytes the program holds on the heap now (freed memory in the sanitizer's quarantine excluded).
std::size_t LiveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Debug on, so that the log link builds every entry; keeps only a count per message.
class CountingLog final : public log::Interface {
 public:
  bool Enabled(log::Level) const override { return true; }
  void Log(log::Level, const log::Message& m, std::span<const log::Field>) override {
    std::string buf;
    std::string text(m.Text(buf));
    std::lock_guard l(counts_->mu);
    ++counts_->by_message[text];
  }
  log::InterfacePtr With(std::span<const log::Field>) const override {
    return std::make_shared<CountingLog>(*this);
  }
  std::size_t Count(const std::string& message) const {
    std::lock_guard l(counts_->mu);
    auto it = counts_->by_message.find(message);
    return it == counts_->by_message.end() ? 0 : it->second;
  }

 private:
  struct Counts {
    std::mutex mu;
    std::map<std::string, std::size_t> by_message;
  };
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

// Echo answers each message and, once the client has half-closed, holds the stream for the test
// to end.
struct Echoes final : rpctest::ItemsServer {
  void Get(rpc::server::CallContext&, const Item& req, rpc::server::Responder<Item> r) override {
    r.Finish(req);
  }
  void Put(rpctest::Items_PutServer s) override { s.Finish(); }
  void Watch(const Item&, rpctest::Items_WatchServer s) override { s.Finish(); }
  void Echo(rpctest::Items_EchoServer s) override {
    test::RecvAll<Item>(
        s, [s](Item m) { EXPECT_TRUE(s.Send(m).ok()); },
        [this, s](const Error& e) {
          EXPECT_TRUE(e.Is(errors::Type::kEOF)) << e.message();
          std::lock_guard l(mu);
          held.push_back(s);
        });
  }
  std::size_t Held() {
    std::lock_guard l(mu);
    return held.size();
  }

  std::mutex mu;
  std::vector<rpctest::Items_EchoServer> held;
};

// What one client stream saw.
struct Seen {
  std::vector<std::uint32_t> echoes;
  Error end;
  bool ended = false;
};

double Handled(const std::string& code) {
  return metrics::RPCMetrics::Server()
      .handled()
      ->WithLabelValues({"bidi_stream", "rpctest.Items", "Echo", code})
      .Value();
}

TEST(ComponentStreamsTest, AThousandStreamsThroughTheServerLinks) {
  constexpr int kStreams = 1000;
  constexpr std::uint32_t kMessages = 3;
  test::TempDir dir;
  ASSERT_TRUE(utils::security::GenerateKeypair(dir.path()).ok());
  ASSERT_TRUE(utils::security::GenerateCert(dir.path(), "test", {"127.0.0.1"}).ok());
  auto logs = std::make_shared<CountingLog>();
  auto c = Component::New(
      config::MemoryReader{{"id", "networkserver-1"}, {"key-dir", dir.path()}, {"tls", false}},
      logs, "networkserver", "127.0.0.1:1903");
  ASSERT_TRUE(c.ok()) << c.error().message();

  Echoes echoes;
  rpc::server::ServerBuilder b;
  int port = 0;
  (*c)->ServerOptions(b, "127.0.0.1:0", &port);
  rpctest::RegisterItemsServer(b, echoes);
  auto server = b.BuildAndStart();
  ASSERT_TRUE(server.ok()) << server.error().message();
  (*c)->RegisterRPC(**server);
  rpctest::ItemsClient client{rpc::server::Connection(::grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials()))};

  std::mutex mu;
  std::vector<Seen> seen(kStreams);
  std::vector<rpctest::Items_EchoClient> streams;
  std::atomic<int> ended{0};
  auto open = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      auto s = client.Echo(rpc::server::Context());
      ASSERT_TRUE(s.ok()) << s.error().message();
      test::RecvAll<Item>(
          *s,
          [&, i](Item m) {
            std::lock_guard l(mu);
            seen[i].echoes.push_back(m.N);
          },
          [&, i](const Error& e) {
            {
              std::lock_guard l(mu);
              seen[i].end = e;
              seen[i].ended = true;
            }
            ++ended;
          });
      for (std::uint32_t n = 0; n < kMessages; ++n) {
        Item m;
        m.AppID = "stream-" + std::to_string(i);
        m.N = static_cast<std::uint32_t>(i) * 10 + n;
        ASSERT_TRUE(s->Send(m).ok());
      }
      s->CloseSend();
      streams.push_back(*s);
    }
  };
  auto all_echoed = [&](int n) {
    std::lock_guard l(mu);
    for (int i = 0; i < n; ++i) {
      if (seen[i].echoes.size() < kMessages) return false;
    }
    return true;
  };

  // A few streams first, so that the framework's threads and the series are all up.
  constexpr int kWarm = 20;
  open(0, kWarm);
  ASSERT_TRUE(Eventually([&] { return echoes.Held() == kWarm && all_echoed(kWarm); }));
  std::this_thread::sleep_for(200ms);
  const int threads_before = ThreadCount();
  const std::size_t heap_before = LiveHeapBytes();
  const double ok_before = Handled("OK"), not_found_before = Handled("NotFound");

  const auto start = std::chrono::steady_clock::now();
  open(kWarm, kStreams);
  ASSERT_TRUE(Eventually([&] { return echoes.Held() == kStreams && all_echoed(kStreams); }, 30s));
  const int threads_open = ThreadCount();
  const std::size_t heap_open = LiveHeapBytes();
  EXPECT_EQ(ended, 0);  // all open at once
  // Bounded by the machine, not the streams: the framework's executor may grow to twice the
  // cores under a burst of call ends, and keeps its threads.
  const int thread_bound =
      threads_before + 2 * static_cast<int>(std::thread::hardware_concurrency()) + 8;
  EXPECT_LE(threads_open, thread_bound) << threads_before << " threads with " << kWarm
                                        << " streams, " << threads_open << " with " << kStreams;
  const auto mib = [](std::size_t n) { return static_cast<double>(n) / (1 << 20); };
  EXPECT_LT(heap_open, heap_before + kStreams * (128u << 10))
      << mib(heap_before) << " MiB before, " << mib(heap_open) << " MiB with the streams open";

  // The server ends them, every other one with an error kind that the error link turns into its
  // code.
  std::vector<rpctest::Items_EchoServer> held;
  {
    std::lock_guard l(echoes.mu);
    held.swap(echoes.held);
  }
  for (std::size_t k = 0; k < held.size(); ++k) {
    if (k % 2 == 0) {
      held[k].Finish();
    } else {
      held[k].Finish(errors::NewErrNotFound("item"));
    }
  }
  ASSERT_TRUE(Eventually([&] { return ended == kStreams; }, 30s));
  const auto took = std::chrono::steady_clock::now() - start;

  int ok = 0, not_found = 0;
  {
    std::lock_guard l(mu);
    for (int i = 0; i < kStreams; ++i) {
      SCOPED_TRACE(i);
      const Seen& s = seen[i];
      ASSERT_TRUE(s.ended);
      ASSERT_EQ(s.echoes.size(), kMessages);
      for (std::uint32_t n = 0; n < kMessages; ++n) {
        EXPECT_EQ(s.echoes[n], static_cast<std::uint32_t>(i) * 10 + n);
      }
      if (s.end.Is(errors::Type::kEOF)) {
        ++ok;
      } else {
        EXPECT_EQ(s.end.status_code(), errors::Code::kNotFound) << s.end.message();
        ++not_found;
      }
    }
  }
  EXPECT_EQ(ok, kStreams / 2);
  EXPECT_EQ(not_found, kStreams / 2);
  // Every stream went through the metrics and log links.
  EXPECT_EQ(Handled("OK") - ok_before, kStreams / 2);
  EXPECT_EQ(Handled("NotFound") - not_found_before, kStreams / 2);
  EXPECT_TRUE(Eventually([&] {
    return logs->Count("rpc-server: stream done") == kStreams / 2 &&
           logs->Count("rpc-server: stream failed") == kStreams / 2;
  }));
  EXPECT_EQ(logs->Count("rpc-server: stream starting"), static_cast<std::size_t>(kStreams));

  // What the streams held is given back once they and their handles are gone.
  held.clear();
  streams.clear();
  std::this_thread::sleep_for(200ms);
  const std::size_t heap_after = LiveHeapBytes();
  EXPECT_LE(ThreadCount(), thread_bound);
  EXPECT_LT(heap_after, heap_before + (4u << 20))
      << mib(heap_before) << " MiB before, " << mib(heap_open) << " MiB with the streams open, "
      << mib(heap_after) << " MiB after";
  EXPECT_LT(took, 20s);
  (*server)->Shutdown(std::chrono::system_clock::now());
}

}  // namespace
}  // namespace crv::core::component

// The stream buffer on real client streams to a loopback monitoring server.

#include "grpc/streambuffer/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/monitor/monitor.crv.grpc.h"
#include "grpc/server/rpc_test_util.h"
#include "testing/logcapture/log_capture.h"
#include "testing/monitor/stand_in.h"

namespace crv::rpc::streambuffer {
namespace {

using api::gateway::Status;
using ::crv::test::MonitorStandIn;

[[maybe_unused]] ::testing::Environment* const kKeepQueue =
    ::testing::AddGlobalTestEnvironment(new ::crv::rpc::server::testing::KeepCallbackQueue);

std::shared_ptr<const Status> Msg(int64_t time) {
  auto m = std::make_shared<Status>();
  m->Time = time;
  return m;
}

std::vector<std::string> Texts(std::initializer_list<int64_t> times) {
  std::vector<std::string> out;
  for (int64_t t : times) out.push_back(Msg(t)->String());
  return out;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(server_.error(), ""); }

  // A stream whose runs open GatewayStatus, and keep the handle of the last opening.
  std::shared_ptr<Stream<Status>> Make(std::size_t capacity, server::CallOptions options = {}) {
    auto s = NewStream<Status>(capacity, [this, options]() -> Result<Stream<Status>::Handle> {
      auto h = client_.GatewayStatus(server::Context(), options);
      if (h.ok()) {
        std::lock_guard l(mu_);
        handle_ = *h;
      }
      return h;
    });
    s->SetLogger(log_.logger());
    return s;
  }
  void CancelCall() {
    std::lock_guard l(mu_);
    ASSERT_TRUE(handle_.has_value());
    handle_->Cancel();
  }

  MonitorStandIn server_;
  api::monitor::MonitorClient client_{server_.loopback().Connect()};
  test::LogCapture log_;
  std::mutex mu_;
  std::optional<Stream<Status>::Handle> handle_;
};

// Beyond its capacity the idle queue keeps the newest messages; a run sends them oldest first,
// a server that ends the call normally ends the run with EOF, and a second run sends what was
// queued meanwhile.
TEST_F(StreamTest, QueueKeepsNewestAndCarriesOverRuns) {
  auto s = Make(3);
  EXPECT_EQ(s->stats().sent, 0u);
  EXPECT_EQ(s->stats().dropped, 0u);
  for (int64_t t = 1; t <= 5; ++t) s->SendMsg(Msg(t));
  EXPECT_EQ(s->stats().dropped, 2u);
  EXPECT_EQ(log_.Count("streambuffer: dropping message before send"), 2u);

  server_.Set(MonitorStandIn::Behaviour::EndAfter(3));
  Error err = s->RunAndWait();
  EXPECT_TRUE(err.Is(errors::Type::kEOF)) << err.message();
  EXPECT_EQ(server_.Got("GatewayStatus"), Texts({3, 4, 5}));
  EXPECT_EQ(s->stats().sent, 3u);

  s->SendMsg(Msg(6));
  server_.Set(MonitorStandIn::Behaviour::EndAfter(1));
  err = s->RunAndWait();
  EXPECT_TRUE(err.Is(errors::Type::kEOF)) << err.message();
  EXPECT_EQ(server_.Got("GatewayStatus"), Texts({3, 4, 5, 6}));
  EXPECT_EQ(s->stats().sent, 4u);
  EXPECT_EQ(server_.Opened("GatewayStatus"), 2);
}

// What a run returns when the call cannot open, or ends by cancellation, deadline or the server's
// error: Canceled and DeadlineExceeded statuses become the plain context errors.
TEST_F(StreamTest, RunEndsAsTheCallEnds) {
  struct Case {
    std::string name;
    std::function<std::shared_ptr<Stream<Status>>()> make;
    std::function<void()> during;  // while the run waits on an open call
    std::function<void(const Error&)> check;
    std::string entry;  // a debug entry the case writes
  };
  const Error setup_err = errors::NewErrUnavailable("no route");
  const std::vector<Case> cases = {
      {"setup fails",
       [&] {
         return NewStream<Status>(2, [&]() -> Result<Stream<Status>::Handle> { return setup_err; });
       },
       nullptr, [&](const Error& e) { EXPECT_EQ(e, setup_err); },
       "streambuffer: setup returned error"},
      {"setup fails with a Canceled status",
       [&] {
         return NewStream<Status>(2, []() -> Result<Stream<Status>::Handle> {
           return errors::NewStatus(errors::Code::kCanceled, "gone");
         });
       },
       nullptr, [](const Error& e) { EXPECT_TRUE(e.Is(errors::Type::kCanceled)) << e.message(); },
       "streambuffer: context canceled"},
      {"call cancelled while waiting", [&] { return Make(2); }, [&] { CancelCall(); },
       [](const Error& e) { EXPECT_TRUE(e.Is(errors::Type::kCanceled)) << e.message(); },
       "streambuffer: context canceled"},
      {"deadline passes", [&] { return Make(2, test::Within(std::chrono::milliseconds(300))); },
       nullptr, [](const Error& e) { EXPECT_EQ(e, DeadlineExceeded()) << e.message(); },
       "streambuffer: context deadline exceeded"},
      {"server refuses",
       [&] {
         server_.Set(MonitorStandIn::Behaviour::Refuse(
             errors::NewStatus(errors::Code::kUnavailable, "busy")));
         return Make(2);
       },
       nullptr,
       [](const Error& e) {
         EXPECT_EQ(e.status_code(), errors::Code::kUnavailable) << e.message();
       },
       "streambuffer: error from stream.RecvMsg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture rec;
    server_.Set({});
    auto s = c.make();
    s->SetLogger(rec.logger());
    s->SendMsg(Msg(1));
    std::promise<Error> p;
    s->Run([&p](Error e) { p.set_value(std::move(e)); });
    if (c.during) {
      ASSERT_TRUE(server_.WaitFor([&] { return !server_.Got("GatewayStatus").empty(); }));
      c.during();
    }
    c.check(p.get_future().get());
    EXPECT_GE(rec.Count(c.entry), 1u);
    {
      std::lock_guard l(mu_);
      handle_.reset();
    }
  }
}

// A new logger given while a run is under way takes effect when the run has ended.
TEST_F(StreamTest, SetLoggerDuringRunWaitsForItsEnd) {
  server_.Set(MonitorStandIn::Behaviour::NoRead());
  auto s = Make(1);
  std::promise<Error> p;
  s->Run([&p](Error e) { p.set_value(std::move(e)); });
  test::LogCapture later;
  s->SetLogger(later.logger());
  // The server reads nothing: once flow control stops the writes, the queue of one overflows.
  for (int64_t t = 1; t <= 6; ++t) {
    auto m = std::make_shared<Status>();
    m->Time = t;
    m->Description = std::string(200000, 'x');
    s->SendMsg(std::move(m));
  }
  ASSERT_TRUE(server_.WaitFor([&] { return s->stats().dropped >= 2; }));
  EXPECT_EQ(later.Count("streambuffer: dropping message before send"), 0u);
  CancelCall();
  EXPECT_TRUE(p.get_future().get().Is(errors::Type::kCanceled));
  s->SendMsg(Msg(5));
  s->SendMsg(Msg(6));
  EXPECT_GE(later.Count("streambuffer: dropping message before send"), 1u);
}

// Producers on real threads while the run drains: every message is either sent or counted as
// dropped, and what arrives from one producer keeps its order.
TEST_F(StreamTest, ConcurrentProducersLoseNothingUncounted) {
  constexpr int kProducers = 8;
  constexpr int kEach = 300;
  server_.Set({});
  auto s = Make(10);
  std::promise<Error> p;
  s->Run([&p](Error e) { p.set_value(std::move(e)); });
  std::vector<std::thread> producers;
  for (int i = 0; i < kProducers; ++i) {
    producers.emplace_back([&s, i] {
      for (int k = 0; k < kEach; ++k) s->SendMsg(Msg(int64_t{i} * 1000000 + k));
    });
  }
  for (auto& t : producers) t.join();
  const uint64_t total = uint64_t{kProducers} * kEach;
  ASSERT_TRUE(server_.WaitFor([&] {
    Stats st = s->stats();
    return st.sent + st.dropped == total && server_.Got("GatewayStatus").size() == st.sent;
  })) << s->stats().sent
      << " sent, " << s->stats().dropped << " dropped";
  EXPECT_GT(s->stats().sent, 0u);
  // The order per producer: each text names its producer and its place.
  std::map<std::string, std::pair<int, int>> origin;
  for (int i = 0; i < kProducers; ++i) {
    for (int k = 0; k < kEach; ++k) origin[Msg(int64_t{i} * 1000000 + k)->String()] = {i, k};
  }
  std::vector<int> last(kProducers, -1);
  for (const auto& text : server_.Got("GatewayStatus")) {
    auto it = origin.find(text);
    ASSERT_NE(it, origin.end()) << text;
    auto [i, k] = it->second;
    EXPECT_GT(k, last[i]) << "producer " << i << " out of order";
    last[i] = k;
  }
  CancelCall();
  EXPECT_TRUE(p.get_future().get().Is(errors::Type::kCanceled));
}

}  // namespace
}  // namespace crv::rpc::streambuffer

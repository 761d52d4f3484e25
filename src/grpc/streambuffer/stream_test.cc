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
#include "rpctest/rpctest.crv.grpc.h"
#include "testing/eventually.h"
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
  // How much the transport takes first varies, so send until it has.
  for (int64_t t = 1; t <= 200 && s->stats().dropped < 2; ++t) {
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

// A client stream's one answer is what its server sends: with Recv it lands in the queue.
TEST_F(StreamTest, ClientStreamAnswerGoesIntoTheReceiveQueue) {
  auto s = Make(2);
  auto q = s->Recv(nullptr);
  s->SendMsg(Msg(1));
  server_.Set(MonitorStandIn::Behaviour::EndAfter(1));
  EXPECT_TRUE(s->RunAndWait().Is(errors::Type::kEOF));
  EXPECT_EQ(q->size(), 1u);
  EXPECT_EQ(s->stats().dropped, 0u);
}

using server::testing::Item;
using server::testing::MakeItem;
using Echo = Stream<Item, Item, server::ClientReaderWriter<Item, Item>>;

// A bidirectional server whose streams the test drives: it keeps each one it is given, and the
// test sends on it and ends it.
class RecvTest : public ::testing::Test {
 protected:
  RecvTest() {
    items_.echo = [this](::crv::rpctest::Items_EchoServer s) {
      std::lock_guard l(mu_);
      streams_.push_back(std::move(s));
    };
  }
  ~RecvTest() override {
    std::lock_guard l(mu_);
    for (auto& s : streams_) s.Finish();
  }

  std::shared_ptr<Echo> Make(std::size_t capacity) {
    auto s = NewStream<Item, Item, server::ClientReaderWriter<Item, Item>>(
        capacity, [this]() -> Result<Echo::Handle> {
          auto h = client_.Echo(server::Context(), server::testing::Within());
          if (h.ok()) {
            std::lock_guard l(mu_);
            handle_ = *h;
          }
          return h;
        });
    s->SetLogger(log_.logger());
    return s;
  }

  // Runs s; Wait gives why the run ended, or a failure of its own when it does not end.
  static std::shared_ptr<std::promise<Error>> Start(Echo& s) {
    auto p = std::make_shared<std::promise<Error>>();
    s.Run([p](Error e) { p->set_value(std::move(e)); });
    return p;
  }
  static Error Wait(const std::shared_ptr<std::promise<Error>>& p) {
    auto f = p->get_future();
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      return errors::New("the run did not end");
    }
    return f.get();
  }

  // The n-th stream the server was given (from 1), once it is there.
  ::crv::rpctest::Items_EchoServer Opened(std::size_t n) {
    EXPECT_TRUE(WaitUntil([&] {
      std::lock_guard l(mu_);
      return streams_.size() >= n;
    }));
    std::lock_guard l(mu_);
    return streams_.at(n - 1);
  }

  // Sends items n from..to with a payload of bytes each, then ends the stream OK.
  static void SendAndEnd(const ::crv::rpctest::Items_EchoServer& s, std::uint32_t from,
                         std::uint32_t to, std::size_t bytes = 0) {
    s.SetSendQueueLimit(to - from + 2);
    for (std::uint32_t n = from; n <= to; ++n) {
      Item it = MakeItem("srv", n);
      it.Data.assign(bytes, 0xd);
      ASSERT_TRUE(s.Send(it).ok()) << n;
    }
    s.Finish();
  }

  static bool WaitUntil(const std::function<bool()>& pred) { return test::Eventually(pred); }

  // What a take from q gives: the item's n, or -1 at the end.
  static int64_t Take(Echo::Queue& q) {
    auto p = std::make_shared<std::promise<int64_t>>();
    q.Take([p](std::optional<Echo::Received> m) { p->set_value(m ? int64_t{(*m)->N} : -1); });
    auto f = p->get_future();
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return -2;
    return f.get();
  }

  void CancelCall() {
    std::lock_guard l(mu_);
    ASSERT_TRUE(handle_.has_value());
    handle_->Cancel();
  }

  server::testing::Items items_;
  server::testing::Served served_{items_};
  ::crv::rpctest::ItemsClient client_{served_.Connect()};
  test::LogCapture log_;
  std::mutex mu_;
  std::vector<::crv::rpctest::Items_EchoServer> streams_;
  std::optional<Echo::Handle> handle_;
};

// A full receive queue keeps the newest and counts the rest; its reader sees the end after what
// is still queued once it is closed, and what comes later is discarded uncounted. A new queue
// replaces the old one, which ends, and is filled through the factory.
TEST_F(RecvTest, ReceiveQueueKeepsNewestAndEndsAfterClose) {
  auto s = Make(3);
  auto q = s->Recv(nullptr);
  auto p = Start(*s);
  SendAndEnd(Opened(1), 1, 5);
  Error err = Wait(p);
  EXPECT_TRUE(err.Is(errors::Type::kEOF)) << err.message();
  EXPECT_EQ(s->stats().dropped, 2u);
  EXPECT_EQ(s->stats().sent, 0u);
  EXPECT_EQ(log_.Count("streambuffer: dropping received message"), 2u);
  EXPECT_EQ(Take(*q), 3);
  s->CloseRecv();
  EXPECT_EQ(Take(*q), 4);
  EXPECT_EQ(Take(*q), 5);
  EXPECT_EQ(Take(*q), -1);

  auto p2 = Start(*s);
  SendAndEnd(Opened(2), 6, 9);
  EXPECT_TRUE(Wait(p2).Is(errors::Type::kEOF));
  EXPECT_EQ(s->stats().dropped, 2u);
  EXPECT_EQ(q->size(), 0u);

  std::atomic<int> made{0};
  auto old = s->Recv(nullptr);
  auto fresh = s->Recv([&made] {
    ++made;
    return std::make_shared<Item>();
  });
  auto p3 = Start(*s);
  SendAndEnd(Opened(3), 10, 11);
  EXPECT_TRUE(Wait(p3).Is(errors::Type::kEOF));
  EXPECT_EQ(old->size(), 0u);
  EXPECT_TRUE(old->closed());  // its reader hears the end instead of waiting for good
  EXPECT_EQ(Take(*old), -1);
  EXPECT_EQ(made.load(), 2);
  EXPECT_EQ(Take(*fresh), 10);
  EXPECT_EQ(Take(*fresh), 11);
}

// Without Recv the server's messages are still read, so that its sends never stall on flow
// control, and are neither kept nor counted; a cancelled call ends the run as cancelled.
TEST_F(RecvTest, WithoutRecvMessagesAreReadAndDiscarded) {
  auto s = Make(2);
  auto p = Start(*s);
  // Far beyond the window of a stream: the server's end comes only if the client reads.
  SendAndEnd(Opened(1), 1, 60, 100000);
  Error err = Wait(p);
  EXPECT_TRUE(err.Is(errors::Type::kEOF)) << err.message();
  EXPECT_EQ(s->stats().dropped, 0u);
  EXPECT_EQ(log_.Count("streambuffer: dropping received message"), 0u);

  auto p2 = Start(*s);
  Opened(2);
  CancelCall();
  err = Wait(p2);
  EXPECT_TRUE(err.Is(errors::Type::kCanceled)) << err.message();
  EXPECT_GE(log_.Count("streambuffer: context canceled"), 1u);
}

// Recv and CloseRecv during a run never wait, and change nothing before the run has ended: the
// run goes on filling the queue it began with, which closes only at its end.
TEST_F(RecvTest, ReceiveChangesDuringARunWaitForItsEnd) {
  auto s = Make(4);
  auto q = s->Recv(nullptr);
  auto p = Start(*s);
  auto srv = Opened(1);
  s->CloseRecv();
  ASSERT_TRUE(srv.Send(MakeItem("srv", 1)).ok());
  ASSERT_TRUE(srv.Send(MakeItem("srv", 2)).ok());
  ASSERT_TRUE(WaitUntil([&] { return q->size() == 2; }));
  EXPECT_FALSE(q->closed());
  srv.Finish();
  EXPECT_TRUE(Wait(p).Is(errors::Type::kEOF));
  EXPECT_TRUE(q->closed());
  EXPECT_EQ(Take(*q), 1);
  EXPECT_EQ(Take(*q), 2);
  EXPECT_EQ(Take(*q), -1);

  auto p2 = Start(*s);
  srv = Opened(2);
  auto next = s->Recv(nullptr);
  SendAndEnd(srv, 3, 3);
  EXPECT_TRUE(Wait(p2).Is(errors::Type::kEOF));
  EXPECT_EQ(next->size(), 0u);
  EXPECT_EQ(s->stats().dropped, 0u);

  auto p3 = Start(*s);
  SendAndEnd(Opened(3), 4, 4);
  EXPECT_TRUE(Wait(p3).Is(errors::Type::kEOF));
  EXPECT_EQ(Take(*next), 4);
}

}  // namespace
}  // namespace crv::rpc::streambuffer

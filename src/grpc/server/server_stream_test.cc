// Streams being served, on loopback: decoding and its failures, when the implementation runs,
// flow control and the send queue, the stream chain, cancellation and how a stream ends.

#include "grpc/server/server_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "grpc/server/rpc_test_util.h"

namespace crv::rpc::server {
namespace {

using namespace testing;  // NOLINT
using ::crv::rpctest::ItemsClient;
namespace errors = ::crv::utils::errors;
using Ms = std::chrono::milliseconds;

// An Echo implementation: answers each message with itself until the client's side ends.
void EchoAll(::crv::rpctest::Items_EchoServer s) {
  auto next = std::make_shared<std::function<void(Result<Item>)>>();
  *next = [s, next](Result<Item> r) {
    if (!r.ok()) {
      s.Finish();
      *next = nullptr;
      return;
    }
    (void)s.Send(*r);
    s.Recv(*next);
  };
  s.Recv(*next);
}

TEST(ServerStreamTest, MessagesThatDoNotDecodeEndTheStream) {
  const std::string valid(
      "\x0A\x01"
      "a",
      3),
      wrong_type("\x08\x01", 2);
  struct Case {
    const char* path;
    std::vector<std::string> frames;
    ::grpc::StatusCode code;
    const char* text;
    int answers;
    int calls;  // of the implementation
  } cases[] = {
      {"/rpctest.Items/Echo",
       {valid, wrong_type, valid},
       ::grpc::StatusCode::INTERNAL,
       "proto: wrong wireType = 0 for field AppID",
       1,
       1},
      {"/rpctest.Items/Put",
       {wrong_type},
       ::grpc::StatusCode::INTERNAL,
       "proto: wrong wireType = 0 for field AppID",
       0,
       1},
      // A server stream's request: the implementation never runs.
      {"/rpctest.Items/Watch",
       {wrong_type},
       ::grpc::StatusCode::INTERNAL,
       "proto: wrong wireType = 0 for field AppID",
       0,
       0},
      {"/rpctest.Items/Watch", {}, ::grpc::StatusCode::UNKNOWN, "EOF", 0, 0},
      // Zero bytes are a valid (empty) request.
      {"/rpctest.Items/Watch", {""}, ::grpc::StatusCode::OK, "", 1, 1},
  };
  for (const auto& c : cases) {
    Items items;
    items.echo = EchoAll;
    items.put = [](::crv::rpctest::Items_PutServer s) {
      s.Recv([s](Result<Item> r) {
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.error().status_code(), utils::errors::Code::kInternal);
        s.SendAndClose(Empty{});  // too late: the stream has ended
      });
    };
    items.watch = [](const Item& req, ::crv::rpctest::Items_WatchServer s) {
      EXPECT_EQ(req, Item{});
      (void)s.Send(MakeItem("w", 1));
      s.Finish();
    };
    Served served(items);
    auto r = RawStream(served.Channel(), c.path, c.frames);
    EXPECT_EQ(r.status.error_code(), c.code) << c.path << " " << r.status.error_message();
    EXPECT_EQ(r.status.error_message(), c.text) << c.path;
    EXPECT_EQ(static_cast<int>(r.messages.size()), c.answers) << c.path;
    EXPECT_EQ(items.calls.load(), c.calls) << c.path;
  }
}

TEST(ServerStreamTest, RequestlessServerStreamEndsWithTheReadErrorThroughTheLinks) {
  Items items;
  Served served(items, {}, {std::make_shared<ConvertErrors>()});
  auto r = RawStream(served.Channel(), "/rpctest.Items/Watch", {});
  EXPECT_EQ(r.status.error_code(), ::grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(r.status.error_message(), "EOF");
  EXPECT_EQ(items.calls.load(), 0);
}

TEST(ServerStreamTest, StreamsReachTheImplementationBeforeAnyMessage) {
  Items items;
  std::atomic<int> echo_open{0}, put_open{0};
  items.echo = [&](::crv::rpctest::Items_EchoServer s) {
    ++echo_open;
    EchoAll(std::move(s));
  };
  items.put = [&](::crv::rpctest::Items_PutServer s) {
    ++put_open;
    s.Recv([s](Result<Item> r) {
      EXPECT_TRUE(r.error().Is(errors::Type::kEOF));
      s.SendAndClose(Empty{});
    });
  };
  Served served(items);
  ItemsClient client(served.Connect());
  auto echo = client.Echo(Context(), Within());
  auto put = client.Put(Context(), Within());
  ASSERT_TRUE(echo.ok() && put.ok());
  EXPECT_TRUE(Eventually([&] { return echo_open == 1 && put_open == 1; }));
  // A client stream closed at once gets its one empty answer.
  auto answer = put->CloseAndRecv();
  EXPECT_TRUE(answer.ok()) << answer.error().message();
  echo->CloseSend();
  EXPECT_TRUE(echo->Recv().error().Is(errors::Type::kEOF));
}

TEST(ServerStreamTest, AServerThatDoesNotReadStallsTheClientsWrites) {
  Items items;
  std::mutex mu;
  std::optional<::crv::rpctest::Items_EchoServer> held;
  items.echo = [&](::crv::rpctest::Items_EchoServer s) {
    std::lock_guard l(mu);
    held.emplace(std::move(s));  // asks for nothing
  };
  items.get = [](CallContext&, const Item& req, Responder<Item> r) { r.Finish(req); };
  Served served(items);
  ItemsClient client(served.Connect());
  auto echo = client.Echo(Context(), Within(std::chrono::seconds(30)));
  ASSERT_TRUE(echo.ok());

  // Each write starts when the last completes, as fast as the transport takes them.
  Item big = MakeItem("big", 0);
  big.Data.assign(64 * 1024, 0x5A);
  std::mutex send_mu;  // big and sent, shared with the framework's threads
  std::uint32_t sent = 0;
  std::atomic<bool> chained{true};
  std::atomic<int> written{0};
  std::function<void(Status)> again = [&](Status st) {
    if (!st.ok()) return;
    ++written;
    std::lock_guard l(send_mu);
    if (!chained || sent == 2000) return;
    big.N = sent++;
    ASSERT_TRUE(echo->Send(big, again).ok());
  };
  const int threads_before = ThreadCount();
  {
    std::lock_guard l(send_mu);
    big.N = sent++;
    ASSERT_TRUE(echo->Send(big, again).ok());
  }

  // The writes stop: the transport's windows are full and nobody reads.
  int last = -1;
  for (int stable = 0; stable < 4;) {
    std::this_thread::sleep_for(Ms(200));
    const int now = written.load();
    stable = now == last ? stable + 1 : 0;
    last = now;
  }
  std::uint32_t total;
  {
    std::lock_guard l(send_mu);
    chained = false;
    ASSERT_LT(sent, 2000u);
    // Behind the write in flight the queue takes as many as the caller allows.
    echo->SetSendQueueLimit(2);
    for (int i = 0; i < 2; ++i) {
      big.N = sent++;
      EXPECT_TRUE(echo->Send(big).ok());
    }
    auto full = echo->Send(big);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().message(), "rpc: the send queue is full");
    total = sent;
  }
  // Meanwhile no thread waits on the stream: other calls are served, and no thread was added.
  auto got = client.Get(Context(), MakeItem("other", 1), Within());
  EXPECT_TRUE(got.ok());
  EXPECT_LE(ThreadCount(), threads_before + 4);

  // Reading again lets every write through, in order.
  std::atomic<std::uint32_t> received{0};
  std::promise<void> all;
  {
    std::lock_guard l(mu);
    ASSERT_TRUE(held);
    auto s = *held;
    auto next = std::make_shared<std::function<void(Result<Item>)>>();
    *next = [s, next, total, &received, &all](Result<Item> r) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->N, received.load());
      if (++received == total) {
        all.set_value();
        *next = nullptr;
        return;
      }
      s.Recv(*next);
    };
    s.Recv(*next);
  }
  all.get_future().wait();
  EXPECT_TRUE(Eventually([&] { return written.load() == static_cast<int>(total) - 2; }));
  echo->Cancel();
  std::lock_guard l(mu);
  held.reset();
}

TEST(ServerStreamTest, OneWriteInFlightAndAQueueOfTheImplementationsSize) {
  Items items;
  std::mutex mu;
  std::optional<::crv::rpctest::Items_WatchServer> held;
  items.watch = [&](const Item&, ::crv::rpctest::Items_WatchServer s) {
    std::lock_guard l(mu);
    held.emplace(std::move(s));
  };
  Served served(items);
  ItemsClient client(served.Connect());
  auto watch = client.Watch(Context(), Item{}, Within(std::chrono::seconds(30)));
  ASSERT_TRUE(watch.ok());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return held.has_value();
  }));
  std::unique_lock l(mu);
  const auto s = *held;
  l.unlock();

  // One write at a time until one does not complete: the client reads nothing, so its windows
  // fill and that write stays in flight.
  Item big = MakeItem("w", 0);
  big.Data.assign(256 * 1024, 1);
  std::uint32_t sent = 0;
  for (;;) {
    auto wrote = std::make_shared<std::promise<Status>>();
    big.N = sent++;
    ASSERT_TRUE(s.Send(big, [wrote](Status st) { wrote->set_value(st); }).ok());
    auto f = wrote->get_future();
    if (f.wait_for(Ms(500)) == std::future_status::timeout) break;
    ASSERT_TRUE(f.get().ok());
    ASSERT_LT(sent, 1000u);
  }
  // Behind it the queue takes as many as its limit, then refuses.
  s.SetSendQueueLimit(3);
  for (int i = 0; i < 3; ++i) {
    big.N = sent++;
    EXPECT_TRUE(s.Send(big).ok()) << i;
  }
  auto full = s.Send(big);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message(), "rpc: the send queue is full");
  s.Finish();
  EXPECT_FALSE(s.Send(big).ok());

  // Everything taken arrives in order, then the end Finish asked for.
  for (std::uint32_t i = 0; i < sent; ++i) {
    auto m = watch->Recv();
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->N, i);
  }
  EXPECT_TRUE(watch->Recv().error().Is(errors::Type::kEOF));
}

TEST(ServerStreamTest, ABurstQueuedAtOnceArrivesWholeWithoutAWriteAfterIt) {
  // Writes with more queued behind them may be held to go out together: the last of the burst
  // must still go out without another write or the stream's end to push it.
  constexpr std::uint32_t kBurst = 500;
  Items items;
  std::mutex mu;
  std::optional<::crv::rpctest::Items_WatchServer> held;  // kept open: no end pushes the last out
  items.watch = [&](const Item&, ::crv::rpctest::Items_WatchServer s) {
    s.SetSendQueueLimit(kBurst);
    for (std::uint32_t i = 0; i < kBurst; ++i) ASSERT_TRUE(s.Send(MakeItem("w", i)).ok());
    std::lock_guard l(mu);
    held.emplace(std::move(s));
  };
  Served served(items);
  ItemsClient client(served.Connect());
  auto watch = client.Watch(Context(), Item{}, Within(std::chrono::seconds(60)));
  ASSERT_TRUE(watch.ok());
  for (std::uint32_t i = 0; i < kBurst; ++i) {
    auto m = watch->Recv();
    ASSERT_TRUE(m.ok()) << i << ": " << m.error().message();
    ASSERT_EQ(m->N, i);
  }
  std::lock_guard l(mu);
  if (held) held->Finish();
}

TEST(ServerStreamTest, RecvFromAnotherThreadWhileAMessageIsDeliveredLosesNone) {
  Items items;
  std::promise<::crv::rpctest::Items_EchoServer> opened;
  items.echo = [&opened](::crv::rpctest::Items_EchoServer s) { opened.set_value(std::move(s)); };
  Served served(items);
  ItemsClient client(served.Connect());
  auto echo = client.Echo(Context(), Within(std::chrono::seconds(60)));
  ASSERT_TRUE(echo.ok());
  constexpr std::uint32_t kMessages = 2000;
  std::atomic<std::uint32_t> sent{0};
  std::function<void(Status)> write = [&](Status st) {
    if (!st.ok()) return;
    const std::uint32_t n = ++sent;
    if (n == kMessages) {
      echo->CloseSend();
      return;
    }
    EXPECT_TRUE(echo->Send(MakeItem("e", n), write).ok());
  };
  ASSERT_TRUE(echo->Send(MakeItem("e", 0), write).ok());

  // This thread asks again and again: one Recv waits, the others get Busy, and the next one is
  // taken as soon as a message is handed over. Callbacks of consecutive Recvs may run at once, so
  // each message is kept with the number of the Recv that got it.
  const auto s = opened.get_future().get();
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> got;
  std::uint64_t asked = 0, answered = 0;
  std::optional<Error> end;
  const std::string busy = Busy().message();
  for (;;) {
    std::uint64_t k;
    {
      std::lock_guard l(mu);
      if (end) break;
      k = asked++;
    }
    s.Recv([&, k](Result<Item> r) {
      std::lock_guard l(mu);
      ++answered;
      if (r.ok()) {
        got.emplace_back(k, r->N);
      } else if (r.error().message() != busy) {
        end = r.error();
      }
    });
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return answered == asked;
  }));
  s.Finish();
  // The client hears the end too; a stream it never reads again would outlive the test.
  EXPECT_TRUE(echo->Recv().error().Is(errors::Type::kEOF));
  std::lock_guard l(mu);
  EXPECT_TRUE(end->Is(errors::Type::kEOF)) << end->message();
  ASSERT_EQ(got.size(), kMessages);
  std::sort(got.begin(), got.end());
  for (std::uint32_t i = 0; i < kMessages; ++i) ASSERT_EQ(got[i].second, i);
}

// Records what a stream link sees, and replaces a plain final error with FAILED_PRECONDITION.
class StreamRecorder final : public StreamServerLink {
 public:
  std::mutex mu;
  std::vector<std::string> events;
  bool refuse = false;

  void Start(const CallContext& call, Next next, Done done) override {
    Add("start " + std::string(call.path()) + (call.method().client_streaming ? " c" : "") +
        (call.method().server_streaming ? " s" : ""));
    if (refuse) {
      done(errors::NewStatus(errors::Code::kPermissionDenied, "no streams here"));
      return;
    }
    next([this, done = std::move(done)](Error err) {
      Add("end " + (err ? err.message() : std::string("ok")));
      if (err && !err.Is(errors::Type::kStatus))
        err = errors::NewStatus(errors::Code::kFailedPrecondition, "link: " + err.message());
      done(std::move(err));
    });
  }
  void Received(const CallContext&, const MessageRef& m) override {
    Add("recv " + std::string(m.full_name()));
  }
  void Sent(const CallContext&, const MessageRef& m) override {
    Add("sent " + std::string(m.full_name()));
  }
  void Add(std::string e) {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
  }
};

TEST(ServerStreamTest, TheStreamChainSeesStartMessagesAndTheEnd) {
  Items items;
  items.echo = [](::crv::rpctest::Items_EchoServer s) {
    s.Recv([s](Result<Item> r) {
      ASSERT_TRUE(r.ok());
      (void)s.Send(*r, [s](Status) { s.Finish(errors::New("bye")); });
    });
  };
  auto recorder = std::make_shared<StreamRecorder>();
  Served served(items, {}, {recorder});
  ItemsClient client(served.Connect());
  auto echo = client.Echo(Context(), Within());
  ASSERT_TRUE(echo.ok());
  ASSERT_TRUE(echo->Send(MakeItem("a", 1)).ok());
  EXPECT_TRUE(echo->Recv().ok());
  auto end = echo->Recv();
  EXPECT_EQ(end.error().status_code(), utils::errors::Code::kFailedPrecondition);
  EXPECT_EQ(end.error().status_message(), "link: bye");
  {
    std::lock_guard l(recorder->mu);
    EXPECT_EQ(recorder->events,
              (std::vector<std::string>{"start /rpctest.Items/Echo c s", "recv rpctest.Item",
                                        "sent rpctest.Item", "end bye"}));
    recorder->events.clear();
  }

  // A link that says no keeps the implementation out.
  recorder->refuse = true;
  auto watch = client.Watch(Context(), Item{}, Within());
  ASSERT_TRUE(watch.ok());
  auto refused = watch->Recv();
  EXPECT_EQ(refused.error().status_code(), utils::errors::Code::kPermissionDenied);
  EXPECT_EQ(refused.error().status_message(), "no streams here");
  EXPECT_EQ(items.calls.load(), 1);
  std::lock_guard l(recorder->mu);
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"start /rpctest.Items/Watch s"}));
}

TEST(ServerStreamTest, ACancelledStreamEndsAtOnceAndTellsTheImplementation) {
  Items items;
  std::promise<Error> recv_error, ended, also_ended;
  // The implementation keeps its handle, past the server's end, and never finishes: the cancel
  // ends the stream.
  std::optional<::crv::rpctest::Items_EchoServer> kept;
  items.echo = [&](::crv::rpctest::Items_EchoServer s) {
    s.OnEnded([&ended](const Error& e) { ended.set_value(e); });
    s.OnEnded([&also_ended](const Error& e) { also_ended.set_value(e); });  // both run
    s.Recv([&recv_error](Result<Item> r) { recv_error.set_value(r.error()); });
    kept.emplace(std::move(s));
  };
  auto recorder = std::make_shared<StreamRecorder>();
  Served served(items, {}, {recorder});
  ItemsClient client(served.Connect());
  auto echo = client.Echo(Context(), Within());
  ASSERT_TRUE(echo.ok());
  ASSERT_TRUE(Eventually([&] { return items.calls.load() == 1; }));
  echo->Cancel();
  EXPECT_EQ(echo->Recv().error().status_code(), utils::errors::Code::kCanceled);  // CANCELLED
  EXPECT_TRUE(recv_error.get_future().get().Is(errors::Type::kCanceled));
  // What the client was sent, after the link.
  auto first = ended.get_future();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(first.get().status_code(), utils::errors::Code::kFailedPrecondition);
  auto also = also_ended.get_future();
  ASSERT_EQ(also.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(also.get().status_code(), utils::errors::Code::kFailedPrecondition);
  std::lock_guard l(recorder->mu);
  EXPECT_EQ(recorder->events.back(), "end context canceled");
}

TEST(ServerStreamTest, ALinkMayEndAStreamAfterTheServerCancelledIt) {
  Items items;
  auto keep = std::make_shared<KeepDone>();
  Served served(items, {}, {keep});
  ItemsClient client(served.Connect());
  auto echo = client.Echo(Context(), Within());
  ASSERT_TRUE(echo.ok());
  ASSERT_TRUE(Eventually([&] { return keep->Count() == 1; }));
  // Stopping cancels the stream, which ends without waiting for its link.
  served.server->Shutdown(In(Ms(0)));
  EXPECT_FALSE(echo->Recv().ok());
  // The link's late end touches nothing of the stream that is gone.
  for (auto& done : keep->Take()) done(errors::New("late"));
  EXPECT_EQ(items.calls.load(), 0);
}

TEST(ServerStreamTest, HowStreamsEnd) {
  Items items;
  items.watch = [](const Item& req, ::crv::rpctest::Items_WatchServer s) {
    (void)s.Send(MakeItem("w", 1));
    if (req.N == 1) {
      s.Finish(errors::NewStatus(errors::Code::kUnavailable, "go away"));
    }
    // N == 2: drops its handle without finishing.
  };
  items.put = [](::crv::rpctest::Items_PutServer s) { s.Finish(errors::New("not now")); };
  Served served(items);
  ItemsClient client(served.Connect());

  // A message, then the server's error, again on every later Recv.
  auto watch = client.Watch(Context(), MakeItem("", 1), Within());
  ASSERT_TRUE(watch.ok());
  EXPECT_TRUE(watch->Recv().ok());
  for (int i = 0; i < 2; ++i) {
    auto e = watch->Recv();
    EXPECT_EQ(e.error().status_code(), utils::errors::Code::kUnavailable);
    EXPECT_EQ(e.error().status_message(), "go away");
  }

  auto dropped = client.Watch(Context(), MakeItem("", 2), Within());
  ASSERT_TRUE(dropped.ok());
  EXPECT_TRUE(dropped->Recv().ok());
  EXPECT_EQ(dropped->Recv().error().status_message(), "rpc: the call was not answered");

  // A client stream the server ended first: CloseAndRecv gets its error and no answer.
  auto put = client.Put(Context(), Within());
  ASSERT_TRUE(put.ok());
  std::promise<void> over;
  put->OnEnded([&over](const Error&) { over.set_value(); });
  over.get_future().wait();
  EXPECT_FALSE(put->Send(MakeItem("late", 1)).ok());
  auto answer = put->CloseAndRecv();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().status_code(), utils::errors::Code::kUnknown);
  EXPECT_EQ(answer.error().status_message(), "not now");
}

}  // namespace
}  // namespace crv::rpc::server

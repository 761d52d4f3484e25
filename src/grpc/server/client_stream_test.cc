// Streams a client opens, on loopback: answers that do not decode, refusals before opening, a
// link that opens a broken stream again under the caller's handle, and cancellation.

#include "grpc/server/client_stream.h"

#include <gtest/gtest.h>

#include <atomic>

#include "grpc/server/rpc_test_util.h"

namespace crv::rpc::server {
namespace {

using namespace testing;  // NOLINT
using ::crv::rpctest::ItemsClient;
namespace errors = ::crv::utils::errors;

TEST(ClientStreamTest, MessagesThatDoNotDecodeEndTheStream) {
  // A length that runs past the end: no message decodes it, not even the empty one.
  FixedAnswers answers(std::string("\x0A\x05", 2));
  ItemsClient client(answers.Connect());
  auto expect = [](const Error& err, const char* what) {
    EXPECT_EQ(err.status_code(), utils::errors::Code::kInternal) << what;
    EXPECT_EQ(err.status_message(), "unexpected EOF") << what;
  };
  auto watch = client.Watch(Context(), Item{}, Within());
  ASSERT_TRUE(watch.ok());
  expect(watch->Recv().error(), "server stream");
  expect(watch->Recv().error(), "server stream, again");

  auto echo = client.Echo(Context(), Within());
  ASSERT_TRUE(echo.ok());
  ASSERT_TRUE(echo->Send(MakeItem("a", 1)).ok());
  expect(echo->Recv().error(), "bidirectional stream");

  auto put = client.Put(Context(), Within());
  ASSERT_TRUE(put.ok());
  auto answer = put->CloseAndRecv();
  ASSERT_FALSE(answer.ok());
  expect(answer.error(), "client stream");
}

// A client stream link that refuses every stream.
class Refuse final : public StreamClientLink {
 public:
  void Open(const ClientCall&, Next, Done done) override {
    done(errors::NewErrPermissionDenied("no streams"));
  }
};

TEST(ClientStreamTest, AStreamRefusedBeforeOpeningGivesNoHandle) {
  Items items;
  Served served(items);
  ItemsClient client(served.Connect());
  // Metadata the framework would end the process on: the request is never sent.
  auto bad = client.Watch(Context().WithOutgoingMetadata({{"Bad Key", "x"}}), Item{}, Within());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(errors::GetErrType(bad.error()), "invalid argument");

  ClientChains chains;
  chains.stream.push_back(std::make_shared<Refuse>());
  ItemsClient refused(served.Connect(chains));
  auto echo = refused.Echo(Context(), Within());
  ASSERT_FALSE(echo.ok());
  EXPECT_EQ(echo.error().message(), "permission denied: no streams");
  EXPECT_EQ(items.calls.load(), 0);
}

// Opens a stream again when it broke with UNAVAILABLE, as the stream restart does; counts what
// passes.
class ReopenOnce final : public StreamClientLink {
 public:
  std::atomic<int> opened{0}, received{0}, sent{0};

  void Open(const ClientCall& call, Next next, Done done) override {
    ++opened;
    next([this, &call, next, done = std::move(done)](Error err) {
      if (err.status_code() != utils::errors::Code::kUnavailable || call.cancelled()) {
        done(std::move(err));
        return;
      }
      ++opened;
      next(done);
    });
  }
  void Received(const ClientCall&, const MessageRef&) override { ++received; }
  void Sent(const ClientCall&, const MessageRef&) override { ++sent; }
};

TEST(ClientStreamTest, ALinkMayOpenABrokenStreamAgainUnderTheSameHandle) {
  Items items;
  std::atomic<int> watches{0};
  items.watch = [&watches](const Item& req, ::crv::rpctest::Items_WatchServer s) {
    // The request comes again with the second opening.
    EXPECT_EQ(req, MakeItem("sub", 9));
    if (watches++ == 0) {
      (void)s.Send(MakeItem("first", 1));
      s.Finish(errors::NewStatus(errors::Code::kUnavailable, "restarting"));
      return;
    }
    (void)s.Send(MakeItem("second", 2));
    (void)s.Send(MakeItem("second", 3));
    s.Finish();
  };
  Served served(items);
  auto reopen = std::make_shared<ReopenOnce>();
  ClientChains chains;
  chains.stream.push_back(reopen);
  ItemsClient client(served.Connect(chains));
  auto watch = client.Watch(Context(), MakeItem("sub", 9), Within());
  ASSERT_TRUE(watch.ok());
  std::vector<std::uint32_t> got;
  for (;;) {
    auto m = watch->Recv();
    if (!m.ok()) {
      EXPECT_TRUE(m.error().Is(errors::Type::kEOF)) << m.error().message();
      break;
    }
    got.push_back(m->N);
  }
  EXPECT_EQ(got, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(watches.load(), 2);
  EXPECT_EQ(reopen->opened.load(), 2);
  EXPECT_EQ(reopen->received.load(), 3);
}

TEST(ClientStreamTest, WritesCompletingWhileMessagesArriveLoseNone) {
  // The server echoes each message and reads the next once the echo is out; the client's next
  // write starts from the last one's completion, on the framework's threads, while it reads the
  // echoes.
  Items items;
  items.echo = [](::crv::rpctest::Items_EchoServer s) {
    auto next = std::make_shared<std::function<void(Result<Item>)>>();
    *next = [s, next](Result<Item> r) {
      if (!r.ok()) {
        s.Finish();
        *next = nullptr;
        return;
      }
      EXPECT_TRUE(s.Send(*r, [s, next](Status) { s.Recv(*next); }).ok());
    };
    s.Recv(*next);
  };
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
  std::mutex mu;
  std::vector<std::uint32_t> got;
  std::promise<Error> ended;
  std::function<void(Result<Item>)> read = [&](Result<Item> r) {
    if (!r.ok()) {
      ended.set_value(r.error());
      return;
    }
    {
      std::lock_guard l(mu);
      got.push_back(r->N);
    }
    echo->Recv(read);
  };
  echo->Recv(read);
  ASSERT_TRUE(echo->Send(MakeItem("e", 0), write).ok());
  const Error end = ended.get_future().get();
  EXPECT_TRUE(end.Is(errors::Type::kEOF)) << end.message();
  std::lock_guard l(mu);
  ASSERT_EQ(got.size(), kMessages);
  for (std::uint32_t i = 0; i < kMessages; ++i) ASSERT_EQ(got[i], i);
}

TEST(ClientStreamTest, ABurstQueuedAtOnceArrivesWholeWithoutAWriteAfterIt) {
  // Writes with more queued behind them may be held to go out together: the last of the burst
  // must still go out without another write or the stream's end to push it. The server only
  // reads, so that nothing coming back makes the client's side write.
  constexpr std::uint32_t kBurst = 500;
  std::mutex mu;
  std::vector<std::uint32_t> got;
  std::promise<void> all;
  Items items;
  items.echo = [&](::crv::rpctest::Items_EchoServer s) {
    auto next = std::make_shared<std::function<void(Result<Item>)>>();
    *next = [&, s, next](Result<Item> r) {
      if (!r.ok()) {
        s.Finish();
        *next = nullptr;
        return;
      }
      {
        std::lock_guard l(mu);
        got.push_back(r->N);
        if (got.size() == kBurst) all.set_value();
      }
      s.Recv(*next);
    };
    s.Recv(*next);
  };
  Served served(items);
  ItemsClient client(served.Connect());
  auto echo = client.Echo(Context(), Within(std::chrono::seconds(60)));
  ASSERT_TRUE(echo.ok());
  echo->SetSendQueueLimit(kBurst);
  for (std::uint32_t i = 0; i < kBurst; ++i) ASSERT_TRUE(echo->Send(MakeItem("e", i)).ok());
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  {
    std::lock_guard l(mu);
    for (std::uint32_t i = 0; i < kBurst; ++i) ASSERT_EQ(got[i], i);
  }
  echo->CloseSend();
  (void)echo->Recv();
}

TEST(ClientStreamTest, CancelEndsTheStreamForTheCaller) {
  Items items;
  std::optional<::crv::rpctest::Items_EchoServer> kept;
  std::mutex mu;
  items.echo = [&](::crv::rpctest::Items_EchoServer s) {
    std::lock_guard l(mu);
    kept.emplace(std::move(s));
  };
  auto reopen = std::make_shared<ReopenOnce>();
  ClientChains chains;
  chains.stream.push_back(reopen);
  Served served(items);
  ItemsClient client(served.Connect(chains));
  auto echo = client.Echo(Context(), Within());
  ASSERT_TRUE(echo.ok());
  ASSERT_TRUE(echo->SendAndWait(MakeItem("a", 1)).ok());
  EXPECT_EQ(reopen->sent.load(), 1);
  std::promise<Error> ended, also_ended;
  echo->OnEnded([&ended](const Error& e) { ended.set_value(e); });
  echo->OnEnded([&also_ended](const Error& e) { also_ended.set_value(e); });  // both run
  std::promise<Error> pending;
  echo->Recv([&pending](Result<Item> r) { pending.set_value(r.error()); });
  echo->Cancel();
  EXPECT_EQ(pending.get_future().get().status_code(), utils::errors::Code::kCanceled);
  auto first = ended.get_future();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(first.get().status_code(), utils::errors::Code::kCanceled);
  EXPECT_EQ(also_ended.get_future().get().status_code(), utils::errors::Code::kCanceled);
  EXPECT_FALSE(echo->Send(MakeItem("late", 2)).ok());
  // A cancelled stream is not opened again.
  EXPECT_EQ(reopen->opened.load(), 1);
  std::lock_guard l(mu);
  kept.reset();
}

}  // namespace
}  // namespace crv::rpc::server

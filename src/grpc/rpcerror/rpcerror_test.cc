// Error kinds across a loopback hop: the server's links turn kinds into status codes, the
// client's turn them back; each side alone is not enough.

#include "grpc/rpcerror/rpcerror.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "grpc/server/rpc_test_util.h"

namespace crv::rpc::rpcerror {
namespace {

using namespace server::testing;  // NOLINT
using ::crv::rpctest::ItemsClient;
using server::ClientChains;
using server::Context;
using server::Responder;
namespace errors = ::crv::utils::errors;
using errors::Code;
using errors::Error;

// Registered while statics are initialized, so the environment is in place before the tests run;
// gtest takes ownership of it. The variable exists for that side effect alone.
[[maybe_unused]] ::testing::Environment* const kKeepQueue =
    ::testing::AddGlobalTestEnvironment(new KeepCallbackQueue);

// Client chains with the default converters. They come back by value so that a test can append
// links of its own behind the converting ones.
ClientChains Restoring() {
  ClientChains c;
  c.unary.push_back(UnaryClientLink());
  c.stream.push_back(StreamClientLink());
  return c;
}

// A server and a client that both convert. served is declared before client because members are
// initialized in that order and client connects through it; on destruction the client goes first.
struct Both {
  explicit Both(Items& items)
      : served(items, {UnaryServerLink()}, {StreamServerLink()}),
        client(served.Connect(Restoring())) {}
  Served served;
  ItemsClient client;
};

TEST(RpcErrorTest, KindsSurviveAUnaryHop) {
  // Each row is an error the handler finishes with, the kind a converting client should get back
  // and the status code in between. The wrapped row shows that added context keeps the inner kind;
  // the plain "boom" has no kind and travels as unknown.
  struct Case {
    Error err;
    std::string_view kind;
    Code wire;  // what a client without the link sees
  } cases[] = {
      {errors::NewErrNotFound("Device x"), "not found", Code::kNotFound},
      {errors::NewErrPermissionDenied("No access"), "permission denied", Code::kPermissionDenied},
      {errors::NewErrInvalidArgument("AppID", "can not be empty"), "invalid argument",
       Code::kInvalidArgument},
      {errors::NewErrAlreadyExists("Application app"), "already exists", Code::kAlreadyExists},
      {errors::NewErrUnavailable("no broker"), "unavailable", Code::kUnavailable},
      {errors::NewErrInternal("disk on fire"), "internal", Code::kInternal},
      {errors::Wrap(errors::NewErrNotFound("Device"), "NetworkServer did not return device"),
       "not found", Code::kNotFound},
      {errors::New("boom"), "unknown", Code::kUnknown},
  };
  Items items;
  // Picks the row the handler answers with. Atomic because the handler may run on another thread
  // than the loop that sets it.
  std::atomic<std::size_t> which{0};
  items.get = [&](server::CallContext&, const Item&, Responder<Item> r) {
    r.Finish(cases[which.load()].err);
  };
  Both both(items);
  // Together with both.client this covers three pairings over the same handler: both links, the
  // server's alone (bare_client) and the client's alone (restoring_only).
  ItemsClient bare_client(both.served.Connect());
  Served bare_server(items);
  ItemsClient restoring_only(bare_server.Connect(Restoring()));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    which = i;
    const Case& c = cases[i];
    SCOPED_TRACE(c.err.message());

    auto r = both.client.Get(Context(), Item{}, Within());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(errors::GetErrType(r.error()), c.kind);
    EXPECT_EQ(r.error().message(), c.err.message());
    // The restored error is one of the library's own kinds again, no longer a status, so callers
    // test the kind and not the code.
    EXPECT_FALSE(r.error().Is(errors::Type::kStatus));

    // Without the client's link the caller holds a status of the kind's code.
    auto raw = bare_client.Get(Context(), Item{}, Within());
    ASSERT_FALSE(raw.ok());
    EXPECT_TRUE(raw.error().Is(errors::Type::kStatus));
    EXPECT_EQ(raw.error().status_code(), c.wire);
    EXPECT_EQ(raw.error().status_message(), c.err.message());

    // Without the server's link the kind never left the server.
    auto lost = restoring_only.Get(Context(), Item{}, Within());
    ASSERT_FALSE(lost.ok());
    // Holds for every row, the not-found ones too: the message crosses without the server's link,
    // but the client has no code from which to restore the kind.
    EXPECT_EQ(errors::GetErrType(lost.error()), "unknown");
    EXPECT_EQ(lost.error().message(), c.err.message());
  }
}

TEST(RpcErrorTest, TheConverterSeesEveryOutcomeSuccessIncluded) {
  std::mutex mu;
  std::vector<Error> seen;
  // Captures by reference, so the copy kept in the link fills the same vector. It returns the
  // default conversion, which leaves success a success; the first Get below relies on that.
  auto recording = [&](const Error& err) {
    std::lock_guard l(mu);
    seen.push_back(err);
    return errors::BuildGRPCError(err);
  };
  Items items;
  std::atomic<bool> fail{false};
  items.get = [&](server::CallContext&, const Item& req, Responder<Item> r) {
    if (fail) {
      r.Finish(errors::NewErrNotFound("Item"));
    } else {
      r.Finish(req);
    }
  };
  // Only the server's unary link records; the client restores with the default converter, so seen
  // gets one entry per call.
  Served served(items, {UnaryServerLink(recording)});
  ItemsClient client(served.Connect(Restoring()));
  auto ok = client.Get(Context(), MakeItem("app", 3), Within());
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->N, 3u);
  fail = true;
  auto failed = client.Get(Context(), Item{}, Within());
  EXPECT_TRUE(errors::IsNotFound(failed.error()));
  std::lock_guard l(mu);
  ASSERT_EQ(seen.size(), 2u);
  // The first entry is the successful call, an Error that tests false. The second is the handler's
  // error as it was before conversion.
  EXPECT_FALSE(seen[0]);
  EXPECT_EQ(seen[1].message(), "Item not found");
}

TEST(RpcErrorTest, StreamsConvertOnTheServerAndOnlyARefusedOpeningOnTheClient) {
  Items items;
  // Both handlers finish without sending a message, so the client's first Recv already reports the
  // end of the stream.
  items.watch = [](const Item&, ::crv::rpctest::Items_WatchServer s) {
    s.Finish(errors::NewErrPermissionDenied("No access"));
  };
  items.echo = [](::crv::rpctest::Items_EchoServer s) { s.Finish(errors::NewErrNotFound("Echo")); };
  Both both(items);

  // An open stream ends with the status: its callers read the code (a restart, a cancel).
  auto watch = both.client.Watch(Context(), Item{}, Within());
  // The opening succeeds although the handler fails: the failure belongs to the open stream and
  // arrives with Recv.
  ASSERT_TRUE(watch.ok());
  Error ended = watch->Recv().error();
  EXPECT_EQ(ended.status_code(), Code::kPermissionDenied);
  EXPECT_EQ(ended.status_message(), "permission denied: No access");
  auto echo = both.client.Echo(Context(), Within());
  ASSERT_TRUE(echo.ok());
  EXPECT_EQ(echo->Recv().error().status_code(), Code::kNotFound);

  // A refusal before the stream opened comes back with its kind.
  class Refuse final : public server::StreamClientLink {
   public:
    // Ignores next and calls done at once, so the outcome reaches StreamClient's callback while
    // its own next is still running.
    void Open(const server::ClientCall&, server::Next, server::Done done) override {
      done(errors::NewStatus(Code::kPermissionDenied, "permission denied: no streams"));
    }
  };
  ClientChains chains = Restoring();
  // Placed behind the converting link, so that link's next leads here. In front of it, the refusal
  // would reach the caller as an unconverted status.
  chains.stream.push_back(std::make_shared<Refuse>());
  ItemsClient refused(both.served.Connect(chains));
  auto r = refused.Echo(Context(), Within());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(errors::GetErrType(r.error()), "permission denied");
  EXPECT_EQ(r.error().message(), "permission denied: no streams");
}

}  // namespace
}  // namespace crv::rpc::rpcerror

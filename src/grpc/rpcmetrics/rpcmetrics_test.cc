// Call counters on loopback: each kind of call moves its method's counters on both sides, by the
// code the peer sees, and series appear only as they are counted.

#include "grpc/rpcmetrics/rpcmetrics.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "grpc/rpcerror/rpcerror.h"
#include "grpc/server/rpc_test_util.h"

namespace crv::rpc::rpcmetrics {
namespace {

using namespace server::testing;  // NOLINT
using ::crv::rpctest::ItemsClient;
using server::ClientChains;
using server::Context;
using server::Responder;
namespace errors = ::crv::utils::errors;
using errors::Code;

// Handed to googletest, which owns it from here on, before the tests start.
[[maybe_unused]] ::testing::Environment* const kKeepQueue =
    ::testing::AddGlobalTestEnvironment(new KeepCallbackQueue);

// Metrics of the test's own in place of the process-wide ones, so each test counts from zero.
struct Sides {
  metrics::RPCMetrics server{"server"}, client{"client"};
};

// Looking up a series creates it at zero if it is missing, so this cannot tell an absent series
// from one that was not counted. Exposed is there for that.
double Value(const std::shared_ptr<metrics::CounterVec>& v, std::string_view type,
             std::string_view method) {
  return v->WithLabelValues(type, "rpctest.Items", method).Value();
}
double Handled(const metrics::RPCMetrics& m, std::string_view type, std::string_view method,
               std::string_view code) {
  return m.handled()->WithLabelValues(type, "rpctest.Items", method, code).Value();
}
// Writes the handled series as text without creating one, so it has to be read before Handled asks
// for a code not yet seen.
std::string Exposed(const metrics::RPCMetrics& m) {
  std::string out;
  m.handled()->Write(out);
  return out;
}

// Both sides counted and the kinds carried, in the order a component installs them.
struct Counted {
  // The metrics link comes first and so is outermost: the server counts the status after
  // conversion, and the client counts the error after it has become a kind again.
  Counted(Sides& s, Items& items)
      : served(items, {UnaryServerLink(s.server), rpcerror::UnaryServerLink()},
               {StreamServerLink(s.server), rpcerror::StreamServerLink()}),
        client(served.Connect(
            ClientChains{{UnaryClientLink(s.client), rpcerror::UnaryClientLink()},
                         {StreamClientLink(s.client), rpcerror::StreamClientLink()}})) {}
  // Declared before client, whose initializer connects through it.
  Served served;
  ItemsClient client;
};

TEST(RpcMetricsTest, UnaryCallsCountOnBothSidesByTheirCode) {
  Sides s;
  Items items;
  // Atomic because the handler reads it on a server thread while the test sets it.
  std::atomic<bool> fail{false};
  items.get = [&](server::CallContext&, const Item& req, Responder<Item> r) {
    if (fail) {
      r.Finish(errors::NewErrNotFound("Item"));
    } else {
      r.Finish(req);
    }
  };
  Counted counted(s, items);
  ASSERT_TRUE(counted.client.Get(Context(), Item{}, Within()).ok());
  ASSERT_TRUE(counted.client.Get(Context(), Item{}, Within()).ok());
  // Only the codes seen so far have series.
  EXPECT_EQ(Exposed(s.server).find("NotFound"), std::string::npos);
  EXPECT_NE(Exposed(s.server).find("grpc_code=\"OK\""), std::string::npos);
  // Two calls have succeeded; the third is to fail on both sides.
  fail = true;
  auto r = counted.client.Get(Context(), Item{}, Within());
  ASSERT_TRUE(errors::IsNotFound(r.error()));

  // Three calls with one failure give mirrored numbers: the server received 3 requests and sent 2
  // answers, the client sent 3 and received 2.
  for (const metrics::RPCMetrics* m : {&s.server, &s.client}) {
    SCOPED_TRACE(m == &s.server ? "server" : "client");
    const bool server = m == &s.server;
    EXPECT_EQ(Value(m->started(), "unary", "Get"), 3);
    EXPECT_EQ(Value(m->msg_received(), "unary", "Get"), server ? 3 : 2);
    EXPECT_EQ(Value(m->msg_sent(), "unary", "Get"), server ? 2 : 3);
    EXPECT_EQ(Handled(*m, "unary", "Get", "OK"), 2);
    // The client holds a not-found kind again: it counts as its code.
    EXPECT_EQ(Handled(*m, "unary", "Get", "NotFound"), 1);
    EXPECT_EQ(Handled(*m, "unary", "Get", "Unknown"), 0);
  }
}

TEST(RpcMetricsTest, StreamsCountTheirMessagesAndTheirEnd) {
  Sides s;
  Items items;
  items.watch = [](const Item&, ::crv::rpctest::Items_WatchServer w) {
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(w.Send(MakeItem("a", i)).ok());
    w.Finish();
  };
  items.put = [](::crv::rpctest::Items_PutServer p) {
    // The callback has to pass itself to the next Recv, so it lives behind a shared pointer that
    // it also captures. That is a cycle, and clearing the function at the end of the stream breaks
    // it.
    auto next = std::make_shared<std::function<void(Result<Item>)>>();
    *next = [p, next](Result<Item> r) {
      // Recv reports the end of the client's messages as an error, which is the cue to answer.
      if (!r.ok()) {
        p.SendAndClose(Empty{});
        *next = nullptr;
        return;
      }
      p.Recv(*next);
    };
    p.Recv(*next);
  };
  items.echo = [](::crv::rpctest::Items_EchoServer e) {
    // Answers one message and then fails, which shows that messages already exchanged stay counted
    // under a failing code.
    e.Recv([e](Result<Item> r) {
      ASSERT_TRUE(r.ok());
      EXPECT_TRUE(e.Send(*r).ok());
      e.Finish(errors::NewErrPermissionDenied("enough"));
    });
  };
  Counted counted(s, items);

  auto watch = counted.client.Watch(Context(), Item{}, Within());
  ASSERT_TRUE(watch.ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(watch->Recv().ok());
  // Each stream is read to its end, since handled moves only when the stream is over.
  EXPECT_TRUE(watch->Recv().error().Is(errors::Type::kEOF));

  auto put = counted.client.Put(Context(), Within());
  ASSERT_TRUE(put.ok());
  ASSERT_TRUE(put->Send(MakeItem("a", 1)).ok());
  ASSERT_TRUE(put->Send(MakeItem("a", 2)).ok());
  ASSERT_TRUE(put->CloseAndRecv().ok());

  auto echo = counted.client.Echo(Context(), Within());
  ASSERT_TRUE(echo.ok());
  ASSERT_TRUE(echo->Send(MakeItem("e", 1)).ok());
  ASSERT_TRUE(echo->Recv().ok());
  EXPECT_EQ(echo->Recv().error().status_code(), Code::kPermissionDenied);

  // The server counts a stream's end before the client learns of it.
  struct Row {
    std::string_view type, method;
    double started, received, sent;
    std::string_view code;
  };
  // Watch takes one request and sends three items, Put takes two items and sends one answer, and
  // Echo passes one each way before its error.
  const Row server_rows[] = {{"server_stream", "Watch", 1, 1, 3, "OK"},
                             {"client_stream", "Put", 1, 2, 1, "OK"},
                             {"bidi_stream", "Echo", 1, 1, 1, "PermissionDenied"}};
  // The same streams seen from the other end, with received and sent swapped. The 1 sent for Watch
  // is its request, counted at the opening because it does not pass through Sent.
  const Row client_rows[] = {{"server_stream", "Watch", 1, 3, 1, "OK"},
                             {"client_stream", "Put", 1, 1, 2, "OK"},
                             {"bidi_stream", "Echo", 1, 1, 1, "PermissionDenied"}};
  // Spans let one loop walk both tables, each paired with the metrics of its side.
  for (const auto& [m, rows] : {std::pair{&s.server, std::span<const Row>(server_rows)},
                                {&s.client, std::span<const Row>(client_rows)}}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(m == &s.server ? "server " : "client ") + std::string(row.method));
      EXPECT_EQ(Value(m->started(), row.type, row.method), row.started);
      EXPECT_EQ(Value(m->msg_received(), row.type, row.method), row.received);
      EXPECT_EQ(Value(m->msg_sent(), row.type, row.method), row.sent);
      EXPECT_EQ(Handled(*m, row.type, row.method, row.code), 1);
    }
  }
}

// No call is made here, so whatever series show up come from InitMethods alone.
TEST(RpcMetricsTest, InitMethodsMakesEverySeriesAtZero) {
  metrics::RPCMetrics m("server");
  InitMethods(m, ::crv::rpctest::kItemsService);
  const std::string text = Exposed(m);
  // Samples two methods of different types, one with OK and one with an error code, in place of
  // listing each series.
  for (const char* series :
       {"grpc_type=\"unary\",grpc_service=\"rpctest.Items\",grpc_method=\"Get\",grpc_code=\"OK\"",
        "grpc_type=\"bidi_stream\",grpc_service=\"rpctest.Items\",grpc_method=\"Echo\","
        "grpc_code=\"Unauthenticated\""}) {
    EXPECT_NE(text.find(series), std::string::npos) << series << "\n" << text;
  }
}

}  // namespace
}  // namespace crv::rpc::rpcmetrics

/*
 * Drives one unregistered server set through a split, initialised and counted method, then checks
 * the text that a registry gathers from it.
 */
#include "metrics/rpc.h"

#include <gtest/gtest.h>

namespace crv::metrics {
namespace {

TEST(RPCMetrics, SeriesStartAtZeroAndCount) {
  RPCMetrics m("server");
  auto [service, method] = RPCMetrics::SplitMethod("/handler.ApplicationManager/GetDevice");
  EXPECT_EQ(service, "handler.ApplicationManager");
  EXPECT_EQ(method, "GetDevice");
  m.InitMethod(RPCType::kUnary, service, method);
  m.Started(RPCType::kUnary, service, method);
  m.Handled(RPCType::kUnary, service, method, utils::errors::Code::kNotFound);
  // InitMethod was not called for this method, so its series comes into being with this increment.
  m.MsgSent(RPCType::kBidiStream, "router.Router", "Uplink");

  Registry r;
  // A local registry keeps these counters out of the default one.
  for (auto* c : {&m.started(), &m.handled(), &m.msg_received(), &m.msg_sent()}) {
    ASSERT_TRUE(r.Register(*c).ok());
  }
  std::string text = r.Gather();
  // The closing line break pins the whole value, so a count of 10 would not pass for 1. The OK
  // series at 0 shows that InitMethod made codes that no call has returned.
  const char* want[] = {
      "grpc_server_started_total{grpc_type=\"unary\",grpc_service=\"handler.ApplicationManager\","
      "grpc_method=\"GetDevice\"} 1\n",
      "grpc_server_handled_total{grpc_type=\"unary\",grpc_service=\"handler.ApplicationManager\","
      "grpc_method=\"GetDevice\",grpc_code=\"NotFound\"} 1\n",
      "grpc_server_handled_total{grpc_type=\"unary\",grpc_service=\"handler.ApplicationManager\","
      "grpc_method=\"GetDevice\",grpc_code=\"OK\"} 0\n",
      "grpc_server_msg_received_total{grpc_type=\"unary\",grpc_service=\"handler."
      "ApplicationManager\",grpc_method=\"GetDevice\"} 0\n",
      "grpc_server_msg_sent_total{grpc_type=\"bidi_stream\",grpc_service=\"router.Router\","
      "grpc_method=\"Uplink\"} 1\n",
  };
  for (const char* w : want) EXPECT_NE(text.find(w), std::string::npos) << w << "\n" << text;
  EXPECT_EQ(RPCMetrics::SplitMethod("nonsense"),
            std::make_pair(std::string_view("unknown"), std::string_view("unknown")));
}

}  // namespace
}  // namespace crv::metrics

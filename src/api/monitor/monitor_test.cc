/*
 * Compares the generated description of the monitor service with a handwritten table, then looks
 * up the registered schema file and checks its package and counts. No server is started.
 */
#include <string>

#include "api/monitor/monitor.crv.h"
#include "gtest/gtest.h"
#include "testing/schema/schema.h"

namespace crv::api::monitor {
namespace {

TEST(MonitorSchemaTest, ClientStreamsInSchemaOrder) {
  // Compared by index, so the order of the rows matters as much as their content.
  const std::pair<const char*, const char*> methods[] = {
      {"RouterStatus", "router.Status"},
      {"GatewayStatus", "gateway.Status"},
      {"GatewayUplink", "router.UplinkMessage"},
      {"GatewayDownlink", "router.DownlinkMessage"},
      {"BrokerStatus", "broker.Status"},
      {"BrokerUplink", "broker.DeduplicatedUplinkMessage"},
      {"BrokerDownlink", "broker.DownlinkMessage"},
      {"HandlerStatus", "handler.Status"},
      {"HandlerUplink", "broker.DeduplicatedUplinkMessage"},
      {"HandlerDownlink", "broker.DownlinkMessage"},
      {"NetworkServerStatus", "networkserver.Status"},
  };
  EXPECT_EQ(kMonitorService.name, "monitor.Monitor");
  EXPECT_EQ(kMonitorService.file, "api/monitor/monitor.proto");
  // Has to stop the test on a mismatch, because the loop indexes both lists up to the table's
  // size.
  ASSERT_EQ(kMonitorService.methods.size(), std::size(methods));
  for (std::size_t i = 0; i < std::size(methods); ++i) {
    const auto& m = kMonitorService.methods[i];
    EXPECT_EQ(m.name, methods[i].first);
    EXPECT_EQ(m.path, std::string("/monitor.Monitor/") + methods[i].first);
    EXPECT_EQ(m.request, methods[i].second);
    EXPECT_EQ(m.response, "google.protobuf.Empty");
    EXPECT_TRUE(m.client_streaming) << m.name;
    EXPECT_FALSE(m.server_streaming) << m.name;
  }
}

TEST(MonitorSchemaTest, RegistersItsSchemaWithoutMessages) {
  // The error values of the file link its registration in.
  EXPECT_EQ(ErrIntOverflowMonitor().message(), "proto: integer overflow");
  const auto gz = runtime::Registry::Global().FindFile("api/monitor/monitor.proto");
  // Parsing makes sense only if the lookup returned data, hence the assertion.
  ASSERT_FALSE(gz.empty());
  const auto file = test::schema::ParseDescriptor(gz);
  EXPECT_EQ(file.package(), "monitor");
  EXPECT_EQ(file.message_type_size(), 0);
  ASSERT_EQ(file.service_size(), 1);
  EXPECT_EQ(file.service(0).method_size(), 11);
  // The methods use types from five packages (router, gateway, broker, handler, networkserver),
  // and the Empty response brings the imports to six.
  EXPECT_EQ(file.dependency_size(), 6);
}

}  // namespace
}  // namespace crv::api::monitor

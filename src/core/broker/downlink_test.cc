/*
 * Sends downlinks through a started broker and checks where they end: on one stream of the router
 * that the identifier names, or in an error and a log entry. Send turns the asynchronous
 * HandleDownlink into a blocking call, so a test can look at the streams, the logs and the fake
 * network server as soon as it returns.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/broker/broker_test_util.h"

namespace crv::core::broker {
namespace {

using ::testing::HasSubstr;

class DownlinkTest : public BrokerTest {
 protected:
  void SetUp() override { Start(); }

  static broker_api::DownlinkMessage Down(std::optional<std::string> identifier) {
    broker_api::DownlinkMessage d;
    d.AppID = "app";
    d.DevID = "dev";
    d.Payload = std::vector<std::uint8_t>{0x60, 1, 2};
    if (identifier) d.DownlinkOption.emplace().Identifier = *identifier;
    return d;
  }
  Status Send(broker_api::DownlinkMessage d) {
    std::promise<Status> p;
    broker_->HandleDownlink(std::move(d), [&p](Status s) { p.set_value(s); });
    // Going over 30 s is recorded as a failure but does not end the wait: get() blocks until the
    // callback, which refers to p, has run.
    auto f = p.get_future();
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    return f.get();
  }
};

TEST_F(DownlinkTest, GoesToTheRouterTheIdentifierNames) {
  auto a = broker_->routers().Activate("r1");
  auto b = broker_->routers().Activate("r1");
  std::atomic<int> taken{0};
  std::optional<broker_api::DownlinkMessage> got;
  std::mutex mu;
  // Both streams share this callback. An empty optional carries no message and is not counted.
  auto take = [&](std::optional<broker_api::DownlinkMessage> m) {
    if (!m) return;
    std::lock_guard l(mu);
    got = std::move(m);
    taken.fetch_add(1);
  };
  a->Take(take);
  b->Take(take);
  ASSERT_TRUE(Send(Down("r1:42")).ok());
  EXPECT_EQ(taken.load(), 1);  // on one of the two streams
  std::lock_guard l(mu);
  EXPECT_EQ(got->DownlinkOption->Identifier, "r1:42");
  ASSERT_TRUE(got->Trace);
  EXPECT_EQ(got->Trace->Event, "forward");
  // Read right after Send returns, so the road has to write its log entry before it calls done.
  EXPECT_EQ(logs_.With("Handled downlink").back().Field("RouterID"), "r1");
  EXPECT_EQ(ns_->downlinks.size(), 1u);
}

TEST_F(DownlinkTest, FailuresAreDroppedAndLogged) {
  struct Row {
    std::optional<std::string> identifier;
    std::string error;
  };
  // Rows with "invalid format" stop at the check for exactly one colon. ":5" and "r9:1" pass it
  // and fail at the hand-over; the two spaces in "Router  not active" surround an empty router
  // name.
  const std::vector<Row> rows = {
      {"r1", "invalid format"},     {"r1:2:3", "invalid format"},
      {"", "invalid format"},       {std::nullopt, "invalid format"},
      {":5", "Router  not active"}, {"r9:1", "Router r9 not active"},
  };
  for (const Row& row : rows) {
    const Status s = Send(Down(row.identifier));
    ASSERT_FALSE(s.ok()) << row.identifier.value_or("none");
    EXPECT_THAT(s.error().message(), HasSubstr(row.error)) << row.identifier.value_or("none");
  }
  // A downlink names no router into being.
  EXPECT_EQ(broker_->routers().records(), 0u);

  ns_->downlink_error = utils::errors::NewErrInvalidArgument("FCnt", "does not match device");
  // With r1 active, a hand-over could succeed, so the failure below has to come from the network
  // server, and the stream must have no put waiting.
  auto q = broker_->routers().Activate("r1");
  const Status s = Send(Down("r1:1"));
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), HasSubstr("NetworkServer did not handle downlink"));
  EXPECT_THAT(logs_.With("Could not handle downlink").back().Field("error"),
              HasSubstr("does not match device"));
  EXPECT_EQ(q->waiting_puts(), 0u);
  // One entry per failed downlink: 6 rows and the refusal by the network server make 7.
  EXPECT_EQ(logs_.Count("Could not handle downlink"), rows.size() + 1);
}

}  // namespace
}  // namespace crv::core::broker

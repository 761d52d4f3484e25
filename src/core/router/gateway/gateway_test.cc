/*
 * Checks what a gateway record does to the messages passing through it, on a manual clock. Each
 * test builds its own fixture, so no status, token or slot carries over from another. The uplink
 * helper supplies a foreign ID, a trust mark and a US plan, which makes overwritten and untouched
 * fields easy to tell apart.
 */
#include "core/router/gateway/gateway.h"

#include <gtest/gtest.h>

#include "testing/manual_clock.h"

namespace crv::core::router::gateway {
namespace {

namespace lw = api::protocol::lorawan;

struct Fixture {
  test::ManualClock clock;
  utils::timer::Service timers{clock};
  std::shared_ptr<Gateway> gw = Gateway::New(log::Noop(), "gw-1", timers);

  // Returns void because ASSERT_TRUE leaves the function with a plain return.
  void SetStatus(std::string plan, bool with_location) {
    auto st = std::make_shared<api::gateway::Status>();
    st->FrequencyPlan = std::move(plan);
    if (with_location) st->Location = api::gateway::LocationMetadata{.Latitude = 52.5f};
    ASSERT_TRUE(gw->HandleStatus(st, true).ok());
  }
};

api::router::UplinkMessage Uplink() {
  api::router::UplinkMessage up;
  auto& md = up.ProtocolMetadata.MutableLoRaWAN();
  md.FrequencyPlan = lw::FrequencyPlan::US_902_928;
  md.DataRate = "SF7BW125";
  md.CodingRate = "4/5";
  up.GatewayMetadata.GatewayID = "someone-else";
  up.GatewayMetadata.GatewayTrusted = true;
  return up;
}

// The uplink claims to be trusted and the call says false, so the test fails if the claim
// survives.
TEST(GatewayTest, UplinkTakesTheRecordsIDAndTheCallsTrust) {
  Fixture f;
  auto up = Uplink();
  ASSERT_TRUE(f.gw->HandleUplink(up, false).ok());
  EXPECT_EQ(up.GatewayMetadata.GatewayID, "gw-1");
  EXPECT_FALSE(up.GatewayMetadata.GatewayTrusted);
  // No status yet: the plan stays as sent.
  EXPECT_EQ(up.ProtocolMetadata.GetLoRaWAN()->FrequencyPlan, lw::FrequencyPlan::US_902_928);
  EXPECT_FALSE(up.GatewayMetadata.Location);
}

TEST(GatewayTest, UplinkCompletedFromTheLastStatus) {
  struct Case {
    const char* plan;
    lw::FrequencyPlan want;
  };
  // Only the first name is in the plan table; the empty and the unknown one leave the uplink's own
  // US_902_928.
  const Case cases[] = {{"EU_863_870", lw::FrequencyPlan::EU_863_870},
                        {"", lw::FrequencyPlan::US_902_928},
                        {"MARS_1", lw::FrequencyPlan::US_902_928}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan);
    Fixture f;
    f.SetStatus(c.plan, true);
    auto up = Uplink();
    ASSERT_TRUE(f.gw->HandleUplink(up, true).ok());
    EXPECT_EQ(up.ProtocolMetadata.GetLoRaWAN()->FrequencyPlan, c.want);
    ASSERT_TRUE(up.GatewayMetadata.Location);
    EXPECT_EQ(up.GatewayMetadata.Location->Latitude, 52.5f);

    auto own = Uplink();  // its own location stays
    own.GatewayMetadata.Location = api::gateway::LocationMetadata{.Latitude = 1};
    ASSERT_TRUE(f.gw->HandleUplink(own, true).ok());
    EXPECT_EQ(own.GatewayMetadata.Location->Latitude, 1);
  }
}

// Sent as trusted through an untrusted call; the clock is not advanced, so the stored time must
// equal the current one exactly.
TEST(GatewayTest, StatusTakesTheCallsTrustAndLastSeenMoves) {
  Fixture f;
  EXPECT_EQ(f.gw->LastSeen(), utils::clock::WallTime{});
  auto st = std::make_shared<api::gateway::Status>();
  st->GatewayTrusted = true;
  ASSERT_TRUE(f.gw->HandleStatus(st, false).ok());
  EXPECT_FALSE(f.gw->status().Get()->GatewayTrusted);
  EXPECT_EQ(f.gw->LastSeen(), f.clock.Wall());
}

TEST(GatewayTest, AuthKeepsTheLastValidToken) {
  Fixture f;
  EXPECT_FALSE(f.gw->Authenticated());
  // No monitor stream is set, so the new token has nothing to reset.
  f.gw->SetAuth("t1", true);
  EXPECT_EQ(f.gw->Token(), "t1");
  EXPECT_TRUE(f.gw->Authenticated());
}

// Nothing was reserved, so the lookup fails and HandleDownlink returns the schedule's error
// unchanged after logging it.
TEST(GatewayTest, DownlinkForAnUnknownSlotIsNotFound) {
  Fixture f;
  Status s = f.gw->HandleDownlink("nope", api::router::DownlinkMessage{});
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(utils::errors::IsNotFound(s.error()));
}

}  // namespace
}  // namespace crv::core::router::gateway

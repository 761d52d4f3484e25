#include <gtest/gtest.h>

#include "core/networkserver/server_test_util.h"

namespace crv::core::networkserver {
namespace {

class StatusTest : public ServerTest {};

TEST_F(StatusTest, MetersCountWhatCarriesAFrame) {
  Put(Sample());
  // Before Init there are no meters: an empty answer, and nothing is counted.
  ASSERT_TRUE(ns().HandleUplink(Uplink({.f_cnt = 19})).ok());
  EXPECT_TRUE(ns().GetStatus() == api::networkserver::Status{});
  component_ = NewComponent("");
  ASSERT_TRUE(component_);
  ASSERT_TRUE(ns().Init(*component_).ok());
  EXPECT_EQ(component_->GetStatus(), component::kHealthy);

  ASSERT_TRUE(ns().HandleUplink(Uplink({.f_cnt = 20})).ok());
  ASSERT_TRUE(ns().HandleUplink(Uplink({.f_cnt = 21})).ok());
  // A join request is no data frame: it is not counted.
  broker::DeduplicatedUplinkMessage join = Uplink({});
  api::protocol::InitLoRaWAN(*join.Message).MHDR.MType = lw::MType::JOIN_REQUEST;
  EXPECT_FALSE(ns().HandleUplink(std::move(join)).ok());
  clock_.Advance(std::chrono::seconds(5));
  const api::networkserver::Status st = ns().GetStatus();
  ASSERT_TRUE(st.Uplink && st.Downlink && st.Activations);
  EXPECT_FLOAT_EQ(st.Uplink->Rate1, 2.0f / 5);
  EXPECT_EQ(st.Downlink->Rate1, 0);
  EXPECT_EQ(st.Activations->Rate1, 0);
  EXPECT_FALSE(st.DevicesPerAddress);
}

}  // namespace
}  // namespace crv::core::networkserver

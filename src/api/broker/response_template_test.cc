#include "api/broker/response_template.h"

#include <gtest/gtest.h>

namespace crv::api::broker {
namespace {

TEST(InitResponseTemplateTest, CreatesThenRenews) {
  DeduplicatedUplinkMessage up;
  up.AppID = "app";
  up.DevID = "dev";
  DownlinkMessage& t = InitResponseTemplate(up);
  EXPECT_EQ(&t, up.ResponseTemplate.get());
  EXPECT_EQ(t.DevEUI, core::types::DevEUI{});
  EXPECT_EQ(t.AppEUI, core::types::AppEUI{});
  EXPECT_EQ(t.AppID, "app");
  EXPECT_EQ(t.DevID, "dev");
  ASSERT_TRUE(t.Message);
  EXPECT_TRUE(t.Message->Equal(protocol::Message{}));
  EXPECT_FALSE(t.DownlinkOption);

  // A second call keeps the template, with a fresh message, and takes the EUIs the uplink has;
  // payload, option and trace stay, and empty IDs are copied too.
  t.Message->MutableLoRaWAN();
  t.Payload = std::vector<std::uint8_t>{1};
  t.DownlinkOption.emplace().Identifier = "r:1";
  t.Trace.emplace().ID = "t";
  t.AppEUI = core::types::AppEUI{{9, 9, 9, 9, 9, 9, 9, 9}};
  up.DevEUI = core::types::DevEUI{{1, 2, 3, 4, 5, 6, 7, 8}};
  up.AppID.clear();
  DownlinkMessage& again = InitResponseTemplate(up);
  EXPECT_EQ(&again, &t);
  EXPECT_TRUE(again.Message->Equal(protocol::Message{}));
  EXPECT_EQ(again.DevEUI, *up.DevEUI);
  EXPECT_EQ(again.AppEUI, (core::types::AppEUI{{9, 9, 9, 9, 9, 9, 9, 9}}));
  EXPECT_EQ(again.AppID, "");
  EXPECT_EQ(again.Payload, std::vector<std::uint8_t>{1});
  EXPECT_EQ(again.DownlinkOption->Identifier, "r:1");
  EXPECT_EQ(again.Trace->ID, "t");
}

}  // namespace
}  // namespace crv::api::broker

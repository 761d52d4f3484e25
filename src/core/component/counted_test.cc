#include "core/component/counted.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "metrics/metrics.h"

namespace crv::core::component {
namespace {

using api::protocol::lorawan::MType;

// Shaped as the uplinks and downlinks of the schemas.
struct Msg {
  std::optional<std::vector<std::uint8_t>> Payload;
  api::runtime::Ptr<api::protocol::Message> Message;
};

Msg WithType(MType t, std::vector<std::uint8_t> payload = {}) {
  Msg m;
  m.Payload = std::move(payload);
  api::protocol::Message_LoRaWAN lw;
  lw.LoRaWAN.emplace().MHDR.MType = t;
  m.Message.emplace().Protocol = std::move(lw);
  return m;
}

TEST(CountedTest, LabelsByMessageType) {
  struct Case {
    Msg m;
    std::string want;
  } cases[] = {
      {Msg{}, "Unknown"},
      {WithType(MType::CONFIRMED_UP), "ConfirmedUp"},
      {WithType(MType::JOIN_REQUEST), "JoinRequest"},
      {WithType(static_cast<MType>(7)), "7"},
  };
  for (const Case& c : cases) EXPECT_EQ(MessageTypeLabel(c.m.Message.get()), c.want);
  Msg no_lorawan;
  no_lorawan.Message.emplace();
  EXPECT_EQ(MessageTypeLabel(no_lorawan.Message.get()), "Unknown");
}

TEST(CountedTest, HandledCountsMessagesAndBytes) {
  RegisterHandled(WithType(MType::UNCONFIRMED_DOWN));
  RegisterHandled(WithType(MType::UNCONFIRMED_DOWN, {1, 2, 3}));
  RegisterReceived(WithType(MType::UNCONFIRMED_DOWN));
  const std::string text = metrics::DefaultRegistry().Gather();
  EXPECT_NE(text.find("crv_messages_handled_total{message_type=\"UnconfirmedDown\"} 2"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("crv_messages_handled_bytes_total{message_type=\"UnconfirmedDown\"} 3"),
            std::string::npos);
  EXPECT_NE(text.find("crv_messages_received_total{message_type=\"UnconfirmedDown\"} 1"),
            std::string::npos);
}

}  // namespace
}  // namespace crv::core::component

/*
 * Checks the labels, the counter series and the loss levels through the public templates, reading
 * the counts back as text from the default registry. That registry is shared by the whole process
 * and is not reset between tests, so the exact totals hold only while each counting test keeps to
 * its own message type: UnconfirmedDown for handled and received, ConfirmedUp for lost.
 */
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

// Without a payload argument the message still carries one, an empty vector, which adds 0 bytes
// when handled.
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
  // Here the protocol message exists but holds no LoRaWAN part, unlike the bare Msg above, whose
  // message pointer is null.
  Msg no_lorawan;
  no_lorawan.Message.emplace();
  EXPECT_EQ(MessageTypeLabel(no_lorawan.Message.get()), "Unknown");
}

TEST(CountedTest, HandledCountsMessagesAndBytes) {
  // Two messages with 0 and 3 payload bytes give a count of 2 and a byte total of 3.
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

TEST(CountedTest, LostCountsByKindAndFaultsAreErrors) {
  namespace errors = utils::errors;
  struct Case {
    Error err;
    std::string reason;
    log::Level level;
  } cases[] = {
      {errors::NewErrUnavailable("redis down"), "unavailable", log::Level::kError},
      {errors::NewErrInternal("broken"), "internal", log::Level::kError},
      {errors::New("plain"), "unknown", log::Level::kError},
      {errors::NewErrNotFound("device"), "not found", log::Level::kWarn},
      {errors::NewErrInvalidArgument("Uplink", "bad MIC"), "invalid argument", log::Level::kWarn},
      {errors::NewErrPermissionDenied("no right"), "permission denied", log::Level::kWarn},
  };
  // Each reason appears once in the table, so its series must read 1 right after its own loss. A
  // second case with the same reason would raise it to 2 and fail the match.
  for (const Case& c : cases) {
    RegisterLost(WithType(MType::CONFIRMED_UP), c.err);
    EXPECT_EQ(LossLevel(c.err), c.level) << c.reason;
    const std::string text = metrics::DefaultRegistry().Gather();
    EXPECT_NE(text.find("crv_messages_lost_total{message_type=\"ConfirmedUp\",reason=\"" +
                        c.reason + "\"} 1"),
              std::string::npos)
        << c.reason << "\n"
        << text;
  }
}

}  // namespace
}  // namespace crv::core::component

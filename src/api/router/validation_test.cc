/*
 * Shows that the decoded frame alone decides whether a router message is valid. The same three
 * messages are checked first without a frame, then with an empty one, and the uplink goes on with
 * a frame that is completed step by step.
 */
#include "api/router/validation.h"

#include <gtest/gtest.h>

#include <string>

#include "api/validation.h"
#include "utils/errors/errors.h"

namespace crv::api::router {
namespace {

// Every type with hand-written rules says so where it is declared.
static_assert(api::Validator<UplinkMessage> && api::Validator<DownlinkMessage> &&
              api::Validator<DeviceActivationRequest>);

static_assert(api::Validator<UplinkMessage> && api::Validator<DownlinkMessage> &&
              api::Validator<DeviceActivationRequest>);

// Success becomes an empty string, so one comparison covers both the result and the error text.
std::string Text(const crv::Status& s) { return s.ok() ? "" : s.error().message(); }

TEST(RouterValidationTest, OnlyTheDecodedFrameIsChecked) {
  // Metadata, configurations, EUIs and activation metadata pass whatever they hold.
  UplinkMessage up;
  up.ProtocolMetadata.Protocol = protocol::RxMetadata_LoRaWAN{};
  EXPECT_EQ(Text(Validate(up)), "");
  DownlinkMessage down;
  down.ProtocolConfiguration.MutableLoRaWAN().Modulation = protocol::lorawan::Modulation::FSK;
  EXPECT_EQ(Text(Validate(down)), "");
  DeviceActivationRequest join;
  join.ActivationMetadata.emplace();
  EXPECT_EQ(Text(Validate(join)), "");

  const std::string no_case = "Message not valid: Protocol not valid: can not be empty";
  // A default frame is present but has no protocol chosen, which is an error, whereas an absent
  // frame passes.
  up.Message = runtime::Ptr<protocol::Message>(protocol::Message{});
  down.Message = up.Message;
  join.Message = up.Message;
  for (const crv::Status& s : {Validate(up), Validate(down), Validate(join)}) {
    EXPECT_EQ(Text(s), no_case);
    EXPECT_EQ(utils::errors::GetErrType(s.error()), "invalid argument");
  }

  protocol::Message data;
  data.MutableLoRaWAN().MHDR.MType = protocol::lorawan::MType::UNCONFIRMED_UP;
  up.Message = runtime::Ptr<protocol::Message>(data);
  EXPECT_EQ(Text(Validate(up)),
            "Message not valid: Protocol not valid: MACPayload not valid: can not be empty");
  // Creating the payload, with its fields left at their defaults, is enough to make the frame
  // valid.
  up.Message->MutableLoRaWAN().MutableMACPayload();
  EXPECT_EQ(Text(Validate(up)), "");
}

}  // namespace
}  // namespace crv::api::router

/*
 * Tests the broker checks with one table of messages and expected error texts. Option and Downlink
 * build valid values, and most fixtures then spoil one field, so the text shows which check fired;
 * fixtures with two faults pin the order of the checks. An expected empty text means the message
 * passes.
 */
#include "api/broker/validation.h"

#include <gtest/gtest.h>

#include <string>

#include "api/validation.h"
#include "utils/errors/errors.h"

namespace crv::api::broker {
namespace {

// Every type with hand-written rules says so where it is declared.
static_assert(api::Validator<DownlinkOption> && api::Validator<UplinkMessage> &&
              api::Validator<DownlinkMessage> && api::Validator<DeduplicatedUplinkMessage> &&
              api::Validator<DeviceActivationRequest> &&
              api::Validator<DeduplicatedDeviceActivationRequest> &&
              api::Validator<ActivationChallengeRequest> &&
              api::Validator<ApplicationHandlerRegistration>);

// Gives a status as text, empty for success, so passing and failing cases fit the same column.
std::string Text(const crv::Status& s) { return s.ok() ? "" : s.error().message(); }

// Enclosing messages reach these through NotNilAndValid.
static_assert(api::Validator<DownlinkOption> && api::Validator<UplinkMessage> &&
              api::Validator<DownlinkMessage> && api::Validator<DeduplicatedUplinkMessage> &&
              api::Validator<DeviceActivationRequest> &&
              api::Validator<DeduplicatedDeviceActivationRequest> &&
              api::Validator<ActivationChallengeRequest> &&
              api::Validator<ApplicationHandlerRegistration>);

// The part of the text that follows "DevID not valid: " or "AppID not valid: ". It names only the
// maximum length, but the one-character IDs below get it as well.
constexpr char kWrongFormat[] =
    "has wrong format. IDs can contain lowercase letters, numbers, dashes and underscores and "
    "should have a maximum length of 36";

// The least that passes: both texts set, the configurations left at their defaults.
DownlinkOption Option() {
  DownlinkOption o;
  o.Identifier = "router:1";
  o.GatewayID = "gw";
  return o;
}

// A message that is present but has no protocol case. The optional check accepts an absent message
// and rejects this one.
runtime::Ptr<protocol::Message> NoCase() {
  return runtime::Ptr<protocol::Message>(protocol::Message{});
}

// Passes as it stands, with no decoded frame. The option is required, so a fixture that wants it
// missing has to reset it.
DownlinkMessage Downlink() {
  DownlinkMessage m;
  m.AppID = "app";
  m.DevID = "dev";
  m.DownlinkOption = runtime::Ptr<DownlinkOption>(Option());
  return m;
}

TEST(BrokerValidationTest, FirstFailureOfEachMessage) {
  DownlinkOption no_gateway = Option();
  no_gateway.GatewayID.clear();
  // Nothing but the two texts is looked at.
  DownlinkOption bare = Option();
  // Chooses the LoRaWAN case without a record behind it. The option must still pass, which shows
  // that its configurations are not reached.
  bare.ProtocolConfiguration.Protocol = protocol::TxConfiguration_LoRaWAN{};

  UplinkMessage up_plain;
  // The uplink still passes without a gateway ID, since its check reads nothing but the decoded
  // frame.
  up_plain.GatewayMetadata.GatewayID.clear();
  UplinkMessage up_no_case;
  up_no_case.Message = NoCase();

  // DevID, AppID and the option are missing together; DevID is the one reported because it is
  // checked first.
  DownlinkMessage down_empty;
  DownlinkMessage down_bad_dev = Downlink();
  // The capital letter breaks the ID format. The length of 3 is fine, as "dev" shows.
  down_bad_dev.DevID = "Dev";
  DownlinkMessage down_no_app = Downlink();
  down_no_app.AppID.clear();
  DownlinkMessage down_no_option = Downlink();
  down_no_option.DownlinkOption.reset();
  DownlinkMessage down_bad_option = Downlink();
  // The option is present, so the failure comes from its own check and reads "Invalid
  // DownlinkOption: ...", unlike the "DownlinkOption not valid: ..." of a missing one.
  down_bad_option.DownlinkOption->GatewayID.clear();
  DownlinkMessage down_no_case = Downlink();
  down_no_case.Message = NoCase();

  DeduplicatedUplinkMessage dedup_empty;
  DeduplicatedUplinkMessage dedup_ok;
  dedup_ok.AppID = "app";
  dedup_ok.DevID = "dev";
  DeduplicatedUplinkMessage dedup_bad_dev = dedup_ok;
  // A single character, rejected with the same text as a bad letter.
  dedup_bad_dev.DevID = "d";
  DeduplicatedUplinkMessage dedup_bad_template = dedup_ok;
  // Two faults at once: the template lacks its option and the message has no case. The template's
  // error is expected, which fixes the template check before the message check.
  dedup_bad_template.ResponseTemplate = runtime::Ptr<DownlinkMessage>(Downlink());
  dedup_bad_template.ResponseTemplate->DownlinkOption.reset();
  dedup_bad_template.Message = NoCase();
  DeduplicatedUplinkMessage dedup_no_case = dedup_ok;
  // A valid template lets the check run on to the message, whose error is then the one reported.
  dedup_no_case.ResponseTemplate = runtime::Ptr<DownlinkMessage>(Downlink());
  dedup_no_case.Message = NoCase();

  DeviceActivationRequest join_empty;
  DeviceActivationRequest join_ok;
  // Choosing the LoRaWAN case is enough for the metadata to pass; no session key has to be set.
  join_ok.ActivationMetadata.emplace().MutableLoRaWAN();
  DeviceActivationRequest join_no_case;
  // The metadata is present but has no case, so it gets past the presence check and fails in its
  // own.
  join_no_case.ActivationMetadata.emplace();
  DeviceActivationRequest join_zero_key;
  join_zero_key.ActivationMetadata.emplace().MutableLoRaWAN().NwkSKey = core::types::NwkSKey{};
  DeviceActivationRequest join_bad_message = join_ok;
  // Starts from valid metadata, because a failure there would hide the message's error.
  join_bad_message.Message = NoCase();

  // Its IDs are empty and it must pass: they are not checked at this stage.
  DeduplicatedDeviceActivationRequest dedup_join;
  DeduplicatedDeviceActivationRequest dedup_join_no_case;
  dedup_join_no_case.Message = NoCase();

  ApplicationHandlerRegistration reg_empty;
  ApplicationHandlerRegistration reg_no_handler;
  reg_no_handler.AppID = "app";
  ApplicationHandlerRegistration reg_any_handler = reg_no_handler;
  // The space and the capitals would fail as an AppID; a handler ID needs only to be non-empty.
  reg_any_handler.HandlerID = "My Handler";
  ApplicationHandlerRegistration reg_36 = reg_any_handler;
  // 36 is the last length accepted, and the next fixture is one character over it.
  reg_36.AppID = std::string(36, 'a');
  ApplicationHandlerRegistration reg_37 = reg_any_handler;
  reg_37.AppID = std::string(37, 'a');
  ApplicationHandlerRegistration reg_1 = reg_any_handler;
  reg_1.AppID = "a";

  // Shows the nesting: the frame's own failure, "Protocol not valid: can not be empty", becomes
  // the reason given for "Message".
  const std::string no_protocol = "Message not valid: Protocol not valid: can not be empty";
  // The statuses are computed while the table is built, so the fixtures must be finished by this
  // point.
  struct Case {
    const char* name;
    crv::Status got;
    std::string want;
  } cases[] = {
      {"option empty", Validate(DownlinkOption{}), "Identifier not valid: can not be empty"},
      {"option without gateway", Validate(no_gateway), "GatewayID not valid: can not be empty"},
      {"option configurations unchecked", Validate(bare), ""},
      {"uplink without message", Validate(up_plain), ""},
      {"uplink message without case", Validate(up_no_case), no_protocol},
      {"downlink empty", Validate(down_empty), "DevID not valid: can not be empty"},
      {"downlink dev id format", Validate(down_bad_dev),
       std::string("DevID not valid: ") + kWrongFormat},
      {"downlink without app id", Validate(down_no_app), "AppID not valid: can not be empty"},
      {"downlink without option", Validate(down_no_option),
       "DownlinkOption not valid: can not be empty"},
      {"downlink invalid option", Validate(down_bad_option),
       "Invalid DownlinkOption: GatewayID not valid: can not be empty"},
      {"downlink message without case", Validate(down_no_case), no_protocol},
      {"downlink", Validate(Downlink()), ""},
      {"deduplicated empty", Validate(dedup_empty), "AppID not valid: can not be empty"},
      {"deduplicated ok", Validate(dedup_ok), ""},
      {"deduplicated dev id", Validate(dedup_bad_dev),
       std::string("DevID not valid: ") + kWrongFormat},
      {"deduplicated template before message", Validate(dedup_bad_template),
       "ResponseTemplate not valid: DownlinkOption not valid: can not be empty"},
      {"deduplicated message", Validate(dedup_no_case), no_protocol},
      {"join without activation metadata", Validate(join_empty),
       "ActivationMetadata not valid: can not be empty"},
      {"join", Validate(join_ok), ""},
      {"join metadata without case", Validate(join_no_case),
       "Invalid ActivationMetadata: Protocol not valid: can not be empty"},
      {"join zero session key", Validate(join_zero_key),
       "Invalid ActivationMetadata: Protocol not valid: NwkSKey not valid: can not be empty"},
      {"join message", Validate(join_bad_message), no_protocol},
      {"deduplicated join with empty IDs", Validate(dedup_join), ""},
      {"deduplicated join message", Validate(dedup_join_no_case), no_protocol},
      {"challenge", Validate(ActivationChallengeRequest{}), ""},
      {"registration empty", Validate(reg_empty), "AppID not valid: can not be empty"},
      {"registration without handler", Validate(reg_no_handler),
       "HandlerID not valid: can not be empty"},
      {"handler of any form", Validate(reg_any_handler), ""},
      {"36-character app id", Validate(reg_36), ""},
      {"37-character app id", Validate(reg_37), std::string("AppID not valid: ") + kWrongFormat},
      {"1-character app id", Validate(reg_1), std::string("AppID not valid: ") + kWrongFormat},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(c.got), c.want) << c.name;
    if (!c.got.ok()) {
      // Wrapping must keep the error type: a failure inside the option or the template is still an
      // invalid argument to the caller.
      EXPECT_EQ(utils::errors::GetErrType(c.got.error()), "invalid argument") << c.name;
    }
  }
}

}  // namespace
}  // namespace crv::api::broker

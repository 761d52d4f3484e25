/*
 * Pins the exact error text of the handler's validation, and with it the order of the checks and
 * the prefixes that nested records add. Small builders make messages that pass, the test spoils
 * one part at a time, and a table compares each resulting text with the expected one. An empty
 * expected text means that the message is valid.
 */
#include "api/handler/validation.h"

#include <gtest/gtest.h>

#include <string>

#include "api/validation.h"
#include "utils/errors/errors.h"

namespace crv::api::handler {
namespace {

// Every type with hand-written rules says so where it is declared.
static_assert(api::Validator<ApplicationIdentifier> && api::Validator<Application> &&
              api::Validator<DeviceIdentifier> && api::Validator<Device> &&
              api::Validator<Device_LoRaWANDevice> && api::Validator<SimulatedUplinkMessage> &&
              api::Validator<DeviceActivationResponse>);

static_assert(api::Validator<ApplicationIdentifier> && api::Validator<Application> &&
              api::Validator<DeviceIdentifier> && api::Validator<Device> &&
              api::Validator<Device_LoRaWANDevice> && api::Validator<SimulatedUplinkMessage> &&
              api::Validator<DeviceActivationResponse>);

// Maps success to an empty string, so passing and failing cases fit in one table column.
std::string Text(const crv::Status& s) { return s.ok() ? "" : s.error().message(); }

// The shared tail of every malformed-ID error; the cases put the field's name and "not valid: " in
// front of it.
constexpr char kWrongFormat[] =
    "has wrong format. IDs can contain lowercase letters, numbers, dashes and underscores and "
    "should have a maximum length of 36";

// Sets only the two IDs, which is enough for the LoRaWAN device to pass when both are well formed.
protocol::lorawan::Device LoRaWANDevice(std::string app_id, std::string dev_id) {
  protocol::lorawan::Device d;
  d.AppID = std::move(app_id);
  d.DevID = std::move(dev_id);
  return d;
}

// The outer IDs are always good, so a failure can only come from the inner device.
Device WithDevice(protocol::lorawan::Device d) {
  Device m;
  m.AppID = "app";
  m.DevID = "dev";
  m.MutableLoRaWANDevice() = std::move(d);
  return m;
}

// An answer that passes with little filled in: the option's two names, a chosen LoRaWAN case in
// the metadata and no decoded message. The failing cases below start from it and change one thing,
// so the error points at that change.
DeviceActivationResponse Answer() {
  DeviceActivationResponse r;
  r.DownlinkOption.Identifier = "router:1";
  r.DownlinkOption.GatewayID = "gw";
  r.ActivationMetadata.MutableLoRaWAN();
  return r;
}

TEST(HandlerValidationTest, FirstFailureOfEachMessage) {
  ApplicationIdentifier app_id;
  app_id.AppID = "app1";
  ApplicationIdentifier app_dot;
  app_dot.AppID = "a.b";
  Application app;
  app.AppID = "app";
  app.PayloadFormat = "anything";  // only the ID is checked
  DeviceIdentifier both_bad;
  // Both IDs are bad here, the application ID being empty, and only AppID may be reported.
  both_bad.DevID = "-ab";
  DeviceIdentifier dev_bad;
  dev_bad.AppID = "app";
  // Made only of characters that the error text allows, yet refused: two underscores in a row are
  // not a valid form.
  dev_bad.DevID = "a__b";
  Device no_case;
  no_case.AppID = "app";
  no_case.DevID = "dev";
  Device case_without_device = no_case;
  // The case is chosen but holds no device, so the error moves one level down, from "Device not
  // valid" to "Invalid Device: LoRaWANDevice not valid".
  case_without_device.DeviceChoice = Device_LoRaWANDevice{};
  Device dev_id_missing = no_case;
  // The device is absent too, so this shows that DevID is checked before it.
  dev_id_missing.DevID.clear();
  SimulatedUplinkMessage sim;
  sim.AppID = "app";
  SimulatedUplinkMessage sim_ok = sim;
  sim_ok.DevID = "dev";
  DeviceActivationResponse empty_option;
  DeviceActivationResponse no_protocol = Answer();
  // Takes back the LoRaWAN case that Answer chose, leaving the metadata without a protocol.
  no_protocol.ActivationMetadata.Protocol = std::monostate{};
  DeviceActivationResponse zero_key = Answer();
  zero_key.ActivationMetadata.MutableLoRaWAN().NwkSKey = core::types::NwkSKey{};
  DeviceActivationResponse bad_message = Answer();
  // An absent message is fine, as Answer itself shows, but one that is present has to name its
  // protocol.
  bad_message.Message.emplace();
  DeviceActivationResponse option_config_unchecked = Answer();
  // Adds a LoRaWAN configuration with nothing filled in, and the answer still passes: the option's
  // configuration is not looked at.
  option_config_unchecked.DownlinkOption.ProtocolConfiguration.MutableLoRaWAN();

  const std::string wrong = kWrongFormat;
  struct Case {
    const char* name;
    // The statuses are computed while the table is built, so the loop only compares.
    crv::Status got;
    std::string want;
  } cases[] = {
      {"empty application identifier", Validate(ApplicationIdentifier{}),
       "AppID not valid: can not be empty"},
      {"application identifier", Validate(app_id), ""},
      {"dotted id", Validate(app_dot), "AppID not valid: " + wrong},
      {"application", Validate(app), ""},
      {"empty application", Validate(Application{}), "AppID not valid: can not be empty"},
      {"app id reported first", Validate(both_bad), "AppID not valid: can not be empty"},
      {"dev id", Validate(dev_bad), "DevID not valid: " + wrong},
      {"device without case", Validate(no_case), "Device not valid: can not be empty"},
      {"device dev id first", Validate(dev_id_missing), "DevID not valid: can not be empty"},
      {"case without device", Validate(case_without_device),
       "Invalid Device: LoRaWANDevice not valid: can not be empty"},
      {"LoRaWAN device without dev id", Validate(WithDevice(LoRaWANDevice("app", ""))),
       "Invalid Device: Invalid LoRaWANDevice: DevID not valid: can not be empty"},
      {"LoRaWAN device app id", Validate(WithDevice(LoRaWANDevice("App", "dev"))),
       "Invalid Device: Invalid LoRaWANDevice: AppID not valid: " + wrong},
      // The inner IDs are not compared with the registration's.
      {"other inner IDs", Validate(WithDevice(LoRaWANDevice("other", "ids"))), ""},
      {"simulated uplink", Validate(sim), "DevID not valid: can not be empty"},
      {"simulated uplink ok", Validate(sim_ok), ""},
      {"empty answer", Validate(empty_option),
       "Invalid DownlinkOption: Identifier not valid: can not be empty"},
      {"answer without protocol", Validate(no_protocol),
       "Invalid ActivationMetadata: Protocol not valid: can not be empty"},
      {"answer zero key", Validate(zero_key),
       "Invalid ActivationMetadata: Protocol not valid: NwkSKey not valid: can not be empty"},
      {"answer message", Validate(bad_message),
       "Message not valid: Protocol not valid: can not be empty"},
      {"answer", Validate(Answer()), ""},
      {"option configuration unchecked", Validate(option_config_unchecked), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(c.got), c.want) << c.name;
    // Only a failed status carries an error to read. Its kind has to survive each added prefix, so
    // nested failures are held to the same "invalid argument" as direct ones.
    if (!c.got.ok()) {
      EXPECT_EQ(utils::errors::GetErrType(c.got.error()), "invalid argument") << c.name;
    }
  }
}

}  // namespace
}  // namespace crv::api::handler

/*
 * Pins the wire bytes, text, JSON, equality and service tables of the handler records, along with
 * the errors of their decoders. Filled samples feed the whole-record and fuzz checks, while the
 * tables use records with few fields set, so that each expected byte can be traced. Much of it
 * turns on three ways to hold a nested record: by value, which is written even when empty and
 * merges; optional, which is written once it exists; and as a choice, where a later device
 * replaces an earlier one.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "api/handler/handler.crv.h"
#include "gtest/gtest.h"
#include "testing/schema/schema.h"

namespace crv::api::handler {
namespace {

using test::FromHexString;
using test::ToSpacedHex;
using test::schema::DecodeError;

// Every field has its own value, so a swap of two fields shows up in the printed text.
Application SampleApplication() {
  Application a;
  a.AppID = "app";
  a.PayloadFormat = "custom";
  a.Decoder = "function Decoder(b) { return {}; }";
  a.Converter = "c";
  a.Validator = "v";
  a.Encoder = "e";
  a.RegisterOnJoinAccessKey = "key";
  return a;
}

protocol::lorawan::Device SampleLoRaWANDevice() {
  protocol::lorawan::Device d;
  d.AppEUI = core::types::AppEUI{{1, 1, 1, 1, 1, 1, 1, 1}};
  d.DevEUI = core::types::DevEUI{{2, 2, 2, 2, 2, 2, 2, 2}};
  d.AppID = "app";
  d.DevID = "dev";
  d.FCntUp = 5;
  return d;
}

Device SampleDevice() {
  Device d;
  d.AppID = "app";
  d.DevID = "dev";
  d.DeviceChoice =
      Device_LoRaWANDevice{runtime::Ptr<protocol::lorawan::Device>(SampleLoRaWANDevice())};
  d.Latitude = 52.5f;
  d.Longitude = -4.25f;
  d.Altitude = -1;
  // The entry with empty key and value is a real entry and is written, as 6A 04 0A 00 12 00.
  d.Attributes = {{"", ""}, {"floor", "3"}};
  d.Description = "meter";
  return d;
}

DeviceActivationResponse SampleActivation() {
  DeviceActivationResponse r;
  r.Payload = {0x20, 1, 2, 3};
  // Message is optional and has to be created first, whereas DownlinkOption and ActivationMetadata
  // are held by value and can be filled at once. MutableLoRaWAN selects the LoRaWAN case and
  // returns it for writing.
  r.Message.emplace().MutableLoRaWAN().MHDR.MType = protocol::lorawan::MType::JOIN_ACCEPT;
  r.DownlinkOption.Identifier = "router:rx1";
  r.DownlinkOption.GatewayID = "gw";
  r.DownlinkOption.ProtocolConfiguration.MutableLoRaWAN().DataRate = "SF7BW125";
  r.ActivationMetadata.MutableLoRaWAN().DevAddr = core::types::DevAddr{{0x26, 1, 2, 3}};
  r.Trace.emplace().ID = "t";
  return r;
}

Status SampleStatus() {
  Status s;
  s.System.Cpu.emplace().Idle = 0.5f;
  s.Component.GcCpuFraction = 0.01f;
  s.Uplink.emplace().Rate1 = 1;
  s.Downlink.emplace();
  s.Activations.emplace().Rate15 = 3;
  return s;
}

LogEntry SampleLog() {
  LogEntry l;
  l.Function = "Decoder";
  l.Fields = {"\"a\"", "", "1"};
  return l;
}

TEST(HandlerSchemaTest, Encodings) {
  DeviceActivationResponse with_trace;
  // Even without a trace the response takes nine bytes, since records held by value are written
  // when empty: 5A 04 opens DownlinkOption, whose two nested records add 2A 00 and 32 00, and BA
  // 01 00 is ActivationMetadata. The trace adds FA 01 00, field 31.
  with_trace.Trace.emplace();
  Status rates;
  // Uplink is present without values, 5A 00. Activations is field 13 with five bytes: 0D, the key
  // of its field 1 as a 32-bit value, and 1.0 as 00 00 80 3F.
  rates.Uplink.emplace();
  rates.Activations.emplace().Rate1 = 1;
  ApplicationIdentifier app1;
  app1.AppID = "app1";
  Application every;
  every.AppID = "a";
  // Set second here, but its number is 6, so its bytes 32 01 66 come after the encoder's 2A 01 65.
  every.PayloadFormat = "f";
  every.Decoder = "d";
  every.Converter = "c";
  every.Validator = "v";
  every.Encoder = "e";
  every.RegisterOnJoinAccessKey = "k";
  Device ids;
  ids.AppID = "a";
  ids.DevID = "d";
  Device empty_device;
  // Called for its effect: it selects the case and creates the device. The 20 bytes behind 1A 14
  // are two EUIs of 8 zero bytes, each after a key and a length.
  empty_device.MutableLoRaWANDevice();
  Device case_without_device;
  // The case is selected but holds no device, and nothing is written. On the wire this looks like
  // no case at all, though Equal tells the two apart.
  case_without_device.DeviceChoice = Device_LoRaWANDevice{};
  Device nan;
  // A float is left out when it equals zero. NaN equals nothing, so it is written; -0.0f below
  // equals zero, so it is not, and its sign is lost.
  nan.Latitude = std::numeric_limits<float>::quiet_NaN();
  Device negzero;
  negzero.Latitude = -0.0f;
  negzero.Longitude = 1.5f;
  Device altitude;
  altitude.Altitude = -1;
  Device attribute;
  attribute.Attributes = {{"k", "v"}};
  Device empty_attribute;
  empty_attribute.Attributes = {{"", ""}};
  Device description;
  description.Description = "x";
  DeviceList two;
  two.Devices.resize(2);
  DryDownlinkMessage port;
  port.Port = 1;
  LogEntry one_empty;
  one_empty.Function = "Encoder";
  one_empty.Fields = {""};
  DryUplinkResult valid;
  valid.Valid = true;
  DryUplinkResult with_logs;
  with_logs.Logs.resize(2);
  SimulatedUplinkMessage sim;
  sim.AppID = "a";
  sim.DevID = "d";
  sim.Payload = {1};
  sim.Port = 2;

  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"empty DeviceActivationResponse", DeviceActivationResponse{}.Marshal(),
       "5A 04 2A 00 32 00 BA 01 00"},
      {"with trace", with_trace.Marshal(), "5A 04 2A 00 32 00 BA 01 00 FA 01 00"},
      {"StatusRequest", StatusRequest{}.Marshal(), ""},
      {"empty Status", Status{}.Marshal(), "0A 00 12 00"},
      {"status rates", rates.Marshal(), "0A 00 12 00 5A 00 6A 05 0D 00 00 80 3F"},
      {"app1", app1.Marshal(), "0A 04 61 70 70 31"},
      {"empty ApplicationIdentifier", ApplicationIdentifier{}.Marshal(), ""},
      {"application in number order", every.Marshal(),
       "0A 01 61 12 01 64 1A 01 63 22 01 76 2A 01 65 32 01 66 3A 01 6B"},
      {"device without case", ids.Marshal(), "0A 01 61 12 01 64"},
      // The LoRaWAN device always writes its two EUIs.
      {"empty LoRaWAN device", empty_device.Marshal(),
       "1A 14 0A 08 00 00 00 00 00 00 00 00 12 08 00 00 00 00 00 00 00 00"},
      {"case without device", case_without_device.Marshal(), ""},
      {"NaN latitude", nan.Marshal(), "55 00 00 C0 7F"},
      {"negative zero latitude", negzero.Marshal(), "5D 00 00 C0 3F"},
      {"altitude -1", altitude.Marshal(), "60 FF FF FF FF FF FF FF FF FF 01"},
      {"attribute", attribute.Marshal(), "6A 06 0A 01 6B 12 01 76"},
      {"empty attribute", empty_attribute.Marshal(), "6A 04 0A 00 12 00"},
      {"description", description.Marshal(), "A2 01 01 78"},
      {"two empty devices", two.Marshal(), "0A 00 0A 00"},
      {"empty DryUplinkMessage", DryUplinkMessage{}.Marshal(), "12 00"},
      {"empty DryDownlinkMessage", DryDownlinkMessage{}.Marshal(), "1A 00"},
      {"dry downlink port", port.Marshal(), "1A 00 20 01"},
      {"log with one empty field", one_empty.Marshal(), "0A 07 45 6E 63 6F 64 65 72 12 00"},
      {"invalid result", DryUplinkResult{}.Marshal(), ""},
      {"valid result", valid.Marshal(), "18 01"},
      {"result logs", with_logs.Marshal(), "22 00 22 00"},
      {"simulated uplink", sim.Marshal(), "0A 01 61 12 01 64 1A 01 01 20 02"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToSpacedHex(c.got), c.want) << c.name;
}

TEST(HandlerSchemaTest, DecodeErrors) {
  struct Case {
    const char* name;
    std::string err;
    const char* want;
  } cases[] = {
      {"app id as varint", DecodeError<DeviceIdentifier>(FromHexString("08 00")),
       "proto: wrong wireType = 0 for field AppID"},
      {"latitude as varint", DecodeError<Device>(FromHexString("50 00")),
       "proto: wrong wireType = 0 for field Latitude"},
      {"LoRaWAN device as varint", DecodeError<Device>(FromHexString("18 00")),
       "proto: wrong wireType = 0 for field LoRaWANDevice"},
      {"altitude as bytes", DecodeError<Device>(FromHexString("62 00")),
       "proto: wrong wireType = 2 for field Altitude"},
      {"attributes as varint", DecodeError<Device>(FromHexString("68 00")),
       "proto: wrong wireType = 0 for field Attributes"},
      {"payload format as varint", DecodeError<Application>(FromHexString("30 00")),
       "proto: wrong wireType = 0 for field PayloadFormat"},
      {"activation metadata as varint",
       DecodeError<DeviceActivationResponse>(FromHexString("B8 01 00")),
       "proto: wrong wireType = 0 for field ActivationMetadata"},
      {"devices as varint", DecodeError<DeviceList>(FromHexString("08 00")),
       "proto: wrong wireType = 0 for field Devices"},
      {"device end group", DecodeError<Device>(FromHexString("0C")),
       "proto: Device: wiretype end group for non-group"},
      {"device tag 0", DecodeError<Device>(FromHexString("02")),
       "proto: Device: illegal tag 0 (wire type 2)"},
      // This package names the wire type, not the whole key.
      {"negative field", DecodeError<Device>(FromHexString("FA FF FF FF 7F")),
       "proto: Device: illegal tag -1 (wire type 2)"},
      {"inner device fails as it does", DecodeError<Device>(FromHexString("1A 02 08 00")),
       "proto: wrong wireType = 0 for field AppEUI"},
      {"listed device fails as it does", DecodeError<DeviceList>(FromHexString("0A 01 0C")),
       "proto: Device: wiretype end group for non-group"},
      {"status end group", DecodeError<Status>(FromHexString("0C")),
       "proto: Status: wiretype end group for non-group"},
      {"cut latitude", DecodeError<Device>(FromHexString("55 00 00")), "unexpected EOF"},
  };
  // In the negative field row, FA FF FF FF 7F is 2^35 - 6: the low three bits are 2, and the rest,
  // 2^32 - 1, becomes -1 as a signed 32-bit field number. The two rows after it show that an error
  // inside a nested device comes out without any mention of the enclosing record.
  for (const auto& c : cases) EXPECT_EQ(c.err, c.want) << c.name;
  EXPECT_EQ(ErrInvalidLengthHandler().message(),
            "proto: negative length found during unmarshaling");
  EXPECT_EQ(ErrIntOverflowHandler().message(), "proto: integer overflow");
  EXPECT_EQ(ErrUnexpectedEndOfGroupHandler().message(), "proto: unexpected end of group");
  Device d;
  // The map entry of four bytes holds the key k and then 0C, an end-group mark with no group open.
  // Here the plain shared error comes back, not the one that names the record.
  EXPECT_EQ(d.Unmarshal(FromHexString("6A 04 0A 01 6B 0C")).error(),
            ErrUnexpectedEndOfGroupHandler());
}

TEST(HandlerSchemaTest, Decode) {
  // A held option merges both occurrences; undeclared fields are dropped.
  DeviceActivationResponse twice;
  // The option comes once with Identifier and once with GatewayID, and both remain. 18 07 is field
  // 3, which the response does not declare, so it is missing when written again. The option's new
  // length 0A is 10: three bytes for each text and two for each of its empty nested records.
  ASSERT_TRUE(twice.Unmarshal(FromHexString("5A 03 0A 01 61 5A 03 12 01 67 18 07")).ok());
  EXPECT_EQ(twice.DownlinkOption.Identifier, "a");
  EXPECT_EQ(twice.DownlinkOption.GatewayID, "g");
  EXPECT_EQ(ToSpacedHex(twice.Marshal()), "5A 0A 0A 01 61 12 01 67 2A 00 32 00 BA 01 00");
  Status status;
  ASSERT_TRUE(status.Unmarshal(FromHexString("1A 01 78 5A 00")).ok());
  EXPECT_EQ(ToSpacedHex(status.Marshal()), "0A 00 12 00 5A 00");
  // 1B opens a group in field 3 and 0C ends a group for field 1: while skipping unknown fields the
  // decoder does not ask the two numbers to match.
  for (const char* in : {"", "08 01 1B 0C"}) {
    StatusRequest sr;
    EXPECT_TRUE(sr.Unmarshal(FromHexString(in)).ok()) << in;
  }

  // The last attribute under a key wins; the second device replaces the first.
  Device d;
  // Three entries under field 13: k with 1, k with 2, and one that has only an empty value. The
  // missing key of the last reads as empty text, so the map ends with two entries.
  ASSERT_TRUE(
      d.Unmarshal(FromHexString("6A 06 0A 01 6B 12 01 31 6A 06 0A 01 6B 12 01 32 6A 02 12 00"))
          .ok());
  EXPECT_EQ(d.Attributes, (std::map<std::string, std::string>{{"", ""}, {"k", "2"}}));
  // The first device carries field 4, DevID a, and the second field 3, AppID b. As the choice is
  // replaced as a whole, DevID is empty afterwards, unlike the merged option above.
  ASSERT_TRUE(d.Unmarshal(FromHexString("1A 03 22 01 61 1A 03 1A 01 62")).ok());
  ASSERT_NE(d.GetLoRaWANDevice(), nullptr);
  EXPECT_EQ(d.GetLoRaWANDevice()->DevID, "");
  EXPECT_EQ(d.GetLoRaWANDevice()->AppID, "b");
  DeviceList list;
  ASSERT_TRUE(list.Unmarshal(FromHexString("0A 00 0A 00")).ok());
  EXPECT_EQ(list.Devices.size(), 2u);

  // The held application of a dry run merges.
  DryUplinkMessage dry;
  // Three pieces of App: AppID a, Decoder d, then AppID b. The later ID wins and the decoder
  // stays.
  ASSERT_TRUE(dry.Unmarshal(FromHexString("12 03 0A 01 61 12 03 12 01 64 12 03 0A 01 62")).ok());
  EXPECT_EQ(dry.App.AppID, "b");
  EXPECT_EQ(dry.App.Decoder, "d");
  EXPECT_EQ(dry.Port, 0u);

  // Order of logs and of their fields survives.
  DryDownlinkResult logs;
  logs.Logs = {SampleLog(), LogEntry{}};
  logs.Logs[1].Function = "Encoder";
  DryDownlinkResult back;
  ASSERT_TRUE(back.Unmarshal(logs.Marshal()).ok());
  EXPECT_TRUE(back.Equal(logs));
  EXPECT_EQ(back.Logs[0].Fields, SampleLog().Fields);
  DryUplinkResult invalid;
  ASSERT_TRUE(invalid.Unmarshal(FromHexString("18 00")).ok());
  EXPECT_FALSE(invalid.Valid);
}

TEST(HandlerSchemaTest, Equality) {
  Device a, b;
  // A key that the other map lacks counts as empty text. So a with an empty value equals b with an
  // empty value, but once the values are x the comparison is x against empty and the devices
  // differ.
  a.Attributes = {{"a", ""}};
  b.Attributes = {{"b", ""}};
  EXPECT_TRUE(a.Equal(b));
  a.Attributes = {{"a", "x"}};
  b.Attributes = {{"b", "x"}};
  EXPECT_FALSE(a.Equal(b));
  Device nan;
  nan.Latitude = std::numeric_limits<float>::quiet_NaN();
  // NaN differs from itself, so a record holding one is not even equal to itself; negative zero
  // below equals zero.
  EXPECT_FALSE(nan.Equal(nan));
  Device zero, negzero;
  negzero.Altitude = 0;
  negzero.Latitude = -0.0f;
  EXPECT_TRUE(zero.Equal(negzero));
  Device with_case;
  with_case.DeviceChoice = Device_LoRaWANDevice{};
  EXPECT_FALSE(zero.Equal(with_case));
  EXPECT_FALSE(with_case.Equal(SampleDevice()));
}

TEST(HandlerSchemaTest, TextAndJson) {
  // Printed in field-number order, written to JSON in declaration order.
  EXPECT_EQ(SampleApplication().String(),
            "&Application{AppID:app,Decoder:function Decoder(b) { return {}; },Converter:c,"
            "Validator:v,Encoder:e,PayloadFormat:custom,RegisterOnJoinAccessKey:key,}");
  Application app;
  app.AppID = "a";
  app.PayloadFormat = "cayennelpp";
  app.Encoder = "e";
  EXPECT_EQ(app.MarshalJSON(), R"({"app_id":"a","payload_format":"cayennelpp","encoder":"e"})");
  Application in;
  ASSERT_TRUE(in.UnmarshalJSON(R"({"appId":"a","registerOnJoinAccessKey":"k","other":1})").ok());
  EXPECT_EQ(in.RegisterOnJoinAccessKey, "k");

  Device d;
  // The map sorts by key, so the printed order does not depend on the order given here.
  d.Attributes = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(d.String(),
            "&Device{AppID:,DevID:,Device:<nil>,Latitude:0,Longitude:0,Altitude:0,"
            "Attributes:map[string]string{a: 1,b: 2,},Description:,}");
  d.MutableLoRaWANDevice().DevID = "x";
  // Only the first 63 characters are compared, which stops inside the word LoRaWANDevice; the
  // literal and the number have to change together.
  EXPECT_EQ(d.String().substr(0, 63),
            "&Device{AppID:,DevID:,Device:&Device_LoRaWANDevice{LoRaWANDevic");
  EXPECT_EQ(d.MarshalJSON().substr(0, 28), R"({"lorawan_device":{"app_eui")");
  EXPECT_EQ(StatusRequest{}.String(), "&StatusRequest{}");
  EXPECT_EQ(DeviceActivationResponse{}.MarshalJSON().substr(0, 19), R"({"downlink_option":)");
}

TEST(HandlerSchemaTest, Getters) {
  const Device* none = nullptr;
  EXPECT_EQ(GetLoRaWANDevice(none), nullptr);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(GetDevice(none)));
  EXPECT_TRUE(GetAttributes(none).empty());
  EXPECT_EQ(GetAltitude(none), 0);
  EXPECT_EQ(Device{}.GetLoRaWANDevice(), nullptr);
  const Device d = SampleDevice();
  ASSERT_NE(d.GetLoRaWANDevice(), nullptr);
  EXPECT_EQ(d.GetLoRaWANDevice()->GetFCntUp(), 5u);
  // A null record yields an empty option to read from, as it is held by value, while the optional
  // Activations below yields a null pointer.
  EXPECT_EQ(GetDownlinkOption(static_cast<const DeviceActivationResponse*>(nullptr)).Identifier,
            "");
  EXPECT_EQ(GetApp(static_cast<const DryUplinkMessage*>(nullptr)).AppID, "");
  EXPECT_EQ(GetActivations(static_cast<const Status*>(nullptr)), nullptr);
  EXPECT_TRUE(GetLogs(static_cast<const DryUplinkResult*>(nullptr)).empty());
  EXPECT_EQ(SampleActivation().GetDownlinkOption().GatewayID, "gw");
}

TEST(HandlerSchemaTest, EveryMessageOperation) {
  // The number in braces is the record's position in the schema, counted from zero; the calls run
  // from 0 to 13 in order.
  test::schema::CheckOperations(SampleActivation(), "DeviceActivationResponse", {0});
  test::schema::CheckOperations(StatusRequest{}, "StatusRequest", {1});
  test::schema::CheckOperations(SampleStatus(), "Status", {2});
  ApplicationIdentifier id;
  id.AppID = "app";
  test::schema::CheckOperations(id, "ApplicationIdentifier", {3});
  test::schema::CheckOperations(SampleApplication(), "Application", {4});
  DeviceIdentifier dev;
  dev.AppID = "app";
  dev.DevID = "dev";
  test::schema::CheckOperations(dev, "DeviceIdentifier", {5});
  test::schema::CheckOperations(SampleDevice(), "Device", {6});
  DeviceList list;
  list.Devices = {SampleDevice(), Device{}};
  test::schema::CheckOperations(list, "DeviceList", {7});
  DryDownlinkMessage down;
  down.Fields = R"({"on":true})";
  down.App = SampleApplication();
  down.Port = 2;
  test::schema::CheckOperations(down, "DryDownlinkMessage", {8});
  DryUplinkMessage up;
  up.Payload = {1, 2};
  up.App = SampleApplication();
  up.Port = 1;
  test::schema::CheckOperations(up, "DryUplinkMessage", {9});
  SimulatedUplinkMessage sim;
  sim.AppID = "app";
  sim.DevID = "dev";
  sim.Payload = {9};
  sim.Port = 4;
  test::schema::CheckOperations(sim, "SimulatedUplinkMessage", {10});
  test::schema::CheckOperations(SampleLog(), "LogEntry", {11});
  DryUplinkResult result;
  result.Payload = {1};
  result.Fields = "{}";
  result.Valid = true;
  result.Logs = {SampleLog()};
  test::schema::CheckOperations(result, "DryUplinkResult", {12});
  DryDownlinkResult dres;
  dres.Payload = {1};
  dres.Logs = {SampleLog(), SampleLog()};
  test::schema::CheckOperations(dres, "DryDownlinkResult", {13});

  const auto& r = runtime::Registry::Global();
  // The map's entry type is registered as a message of its own, though the C++ record holds a
  // std::map.
  EXPECT_NE(r.FindMessage("handler.Device.AttributesEntry"), nullptr);
  // Compares addresses, not contents: the registry has to hand out the very same stored bytes.
  EXPECT_EQ(r.FindFile("api/handler/handler.proto").data(), Device::Descriptor().file.data());
}

TEST(HandlerSchemaTest, Services) {
  ASSERT_EQ(kHandlerService.methods.size(), 2u);
  EXPECT_EQ(kHandlerService.methods[0].path, "/handler.Handler/ActivationChallenge");
  EXPECT_EQ(kHandlerService.methods[0].request, "broker.ActivationChallengeRequest");
  EXPECT_EQ(kHandlerService.methods[0].response, "broker.ActivationChallengeResponse");
  EXPECT_EQ(kHandlerService.methods[1].path, "/handler.Handler/Activate");
  EXPECT_EQ(kHandlerService.methods[1].request, "broker.DeduplicatedDeviceActivationRequest");
  EXPECT_EQ(kHandlerService.methods[1].response, "handler.DeviceActivationResponse");

  // Rows are in the order of the service table, which the loop below indexes with the same i; the
  // size check before it keeps both in range.
  const std::pair<const char*, const char*> manager[] = {
      {"RegisterApplication", "google.protobuf.Empty"},
      {"GetApplication", "handler.Application"},
      {"SetApplication", "google.protobuf.Empty"},
      {"DeleteApplication", "google.protobuf.Empty"},
      {"GetDevice", "handler.Device"},
      {"SetDevice", "google.protobuf.Empty"},
      {"DeleteDevice", "google.protobuf.Empty"},
      {"GetDevicesForApplication", "handler.DeviceList"},
      {"DryDownlink", "handler.DryDownlinkResult"},
      {"DryUplink", "handler.DryUplinkResult"},
      {"SimulateUplink", "google.protobuf.Empty"},
  };
  ASSERT_EQ(kApplicationManagerService.methods.size(), std::size(manager));
  for (std::size_t i = 0; i < std::size(manager); ++i) {
    const auto& m = kApplicationManagerService.methods[i];
    EXPECT_EQ(m.path, std::string("/handler.ApplicationManager/") + manager[i].first);
    EXPECT_EQ(m.response, manager[i].second);
    EXPECT_FALSE(m.client_streaming || m.server_streaming) << m.name;
  }
  ASSERT_EQ(kHandlerManagerService.methods.size(), 1u);
  EXPECT_EQ(kHandlerManagerService.methods[0].path, "/handler.HandlerManager/GetStatus");
  EXPECT_EQ(kHandlerManagerService.file, "api/handler/handler.proto");
}

TEST(HandlerSchemaTest, Fuzz) {
  DryUplinkResult result;
  result.Logs = {SampleLog()};
  // DeviceList has no seed of its own, but its field 1 has the same key, 0A, as the AppID that
  // opens the sample device, so that seed reaches the nested decoder.
  const std::vector<std::string> seeds = {SampleDevice().Marshal(), SampleActivation().Marshal(),
                                          SampleStatus().Marshal(), result.Marshal()};
  test::schema::FuzzDecoder<Device>(seeds, 81);
  test::schema::FuzzDecoder<DeviceActivationResponse>(seeds, 82);
  test::schema::FuzzDecoder<DeviceList>(seeds, 83, 1000);
  test::schema::FuzzDecoder<DryUplinkResult>(seeds, 84, 1000);
  test::schema::ExpectListedTypesFuzzed();
}

}  // namespace
}  // namespace crv::api::handler

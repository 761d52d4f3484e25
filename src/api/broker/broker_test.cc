/*
 * Checks the broker's generated messages and service descriptions against exact bytes, error texts
 * and printed forms, without a server. The Sample functions build well-filled messages, which the
 * equality, getter, operation and fuzz tests share; the encoding and decoding tests use small
 * hand-made messages and hex strings instead, so that each expected byte can be traced. A
 * recurring theme is presence: a field that is absent, one that is present but zero, and one that
 * is written even at its default are told apart on the wire, in Equal and in the text form. The
 * last tests compare the method tables and run the decoders on sample encodings.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "api/broker/broker.crv.h"
#include "gtest/gtest.h"
#include "testing/schema/schema.h"

namespace crv::api::broker {
namespace {

using test::FromHexString;
using test::ToSpacedHex;
using test::schema::DecodeError;

// The 20 bytes that messages with always-written identifiers start with when both are zero. 5A is
// 11 * 8 + 2, so field 11 with wire type 2 (length-delimited), and 08 is its length; 62 is field
// 12 in the same way.
constexpr char kZeroEUIs[] = "5A 08 00 00 00 00 00 00 00 00 62 08 00 00 00 00 00 00 00 00";

// Eight different bytes, so a reversed or shifted identifier cannot pass for the right one.
core::types::DevEUI DevEUI1() { return {{1, 2, 3, 4, 5, 6, 7, 8}}; }
// Appears in the text form as 70B3D57ED0000001, the bytes in array order.
core::types::AppEUI AppEUI1() { return {{0x70, 0xB3, 0xD5, 0x7E, 0xD0, 0, 0, 1}}; }

trace::Trace SampleTrace() {
  trace::Trace t;
  t.ID = "abc";
  t.Time = 1700000000000000000;
  t.ServiceName = "broker";
  t.Event = "receive";
  return t;
}

protocol::Message SampleMessage() {
  protocol::Message m;
  auto& lw = m.MutableLoRaWAN();
  lw.MHDR.MType = protocol::lorawan::MType::UNCONFIRMED_UP;
  lw.MIC = {1, 2, 3, 4};
  lw.MutableMACPayload().FHDR.FCnt = 7;
  return m;
}

// Fills the scalar fields and both nested configurations. The negative Deadline takes the longest
// varint, ten bytes, and FCnt is above 65535, so cutting it to 16 bits would turn 70000 into 4464.
DownlinkOption SampleOption() {
  DownlinkOption o;
  o.Identifier = "router-1:rx1";
  o.GatewayID = "eui-0102030405060708";
  o.Score = 12;
  o.Deadline = -1;
  auto& tx = o.ProtocolConfiguration.MutableLoRaWAN();
  tx.DataRate = "SF7BW125";
  tx.CodingRate = "4/5";
  tx.FCnt = 70000;
  o.GatewayConfiguration.Frequency = 868100000;
  o.GatewayConfiguration.Power = 14;
  return o;
}

// Returns a new message on each call, so a test can change one copy and compare it with another.
UplinkMessage SampleUplink() {
  UplinkMessage m;
  m.Payload = std::vector<std::uint8_t>{0x40, 1, 2, 3, 4};
  m.Message = runtime::Ptr<protocol::Message>(SampleMessage());
  m.DevEUI = DevEUI1();
  m.AppEUI = AppEUI1();
  m.AppID = "app";
  m.DevID = "dev";
  auto& md = m.ProtocolMetadata.MutableLoRaWAN();
  md.DataRate = "SF7BW125";
  // 2^16 + 1: a counter cut to 16 bits would read 1.
  md.FCnt = 65537;
  m.GatewayMetadata.GatewayID = "gw";
  m.GatewayMetadata.RSSI = -90;
  // The second option is all defaults. It must still count as an element, as a repeated field
  // keeps its empty entries.
  m.DownlinkOptions = {SampleOption(), DownlinkOption{}};
  m.Trace = runtime::Ptr<trace::Trace>(SampleTrace());
  return m;
}

DownlinkMessage SampleDownlink() {
  DownlinkMessage m;
  // Set but empty, unlike an absent payload. The encoding and decoding tests show for
  // UplinkMessage that such a payload writes no bytes and equals an absent one.
  m.Payload = std::vector<std::uint8_t>{};
  m.Message = runtime::Ptr<protocol::Message>(SampleMessage());
  m.DevEUI = DevEUI1();
  m.AppEUI = AppEUI1();
  m.AppID = "app";
  m.DevID = "dev";
  m.DownlinkOption = runtime::Ptr<DownlinkOption>(SampleOption());
  m.Trace = runtime::Ptr<trace::Trace>(SampleTrace());
  return m;
}

DeviceActivationResponse SampleActivationResponse() {
  DeviceActivationResponse m;
  m.Payload = std::vector<std::uint8_t>{0x20, 9};
  m.Message = runtime::Ptr<protocol::Message>(SampleMessage());
  m.DownlinkOption = runtime::Ptr<DownlinkOption>(SampleOption());
  m.Trace = runtime::Ptr<trace::Trace>(SampleTrace());
  return m;
}

// Mixes present and absent parts: DevEUI is present but zero, while AppEUI is left unset.
// ResponseTemplate nests a whole DownlinkMessage, so lengths have to be right several levels deep.
DeduplicatedUplinkMessage SampleDeduplicated() {
  DeduplicatedUplinkMessage m;
  m.Payload = std::vector<std::uint8_t>{0x40, 1};
  m.Message = runtime::Ptr<protocol::Message>(SampleMessage());
  m.DevEUI = core::types::DevEUI{};
  m.AppID = "app";
  m.DevID = "dev";
  m.ProtocolMetadata.MutableLoRaWAN().FCnt = 3;
  // Entry 1 stays at its defaults between two filled ones, so losing an empty record would move
  // entry 2 to the wrong index.
  m.GatewayMetadata.resize(3);
  m.GatewayMetadata[0].GatewayID = "gw-1";
  m.GatewayMetadata[2].Frequency = 868300000;
  m.ServerTime = -5;
  m.ResponseTemplate = runtime::Ptr<DownlinkMessage>(SampleDownlink());
  m.Trace = runtime::Ptr<trace::Trace>(SampleTrace());
  return m;
}

DeviceActivationRequest SampleActivationRequest() {
  DeviceActivationRequest m;
  m.Payload = std::vector<std::uint8_t>{0, 1, 2};
  m.DevEUI = DevEUI1();
  m.AppEUI = AppEUI1();
  m.ProtocolMetadata.MutableLoRaWAN().CodingRate = "4/5";
  m.GatewayMetadata.Timestamp = 5;
  m.ActivationMetadata.emplace().MutableLoRaWAN().RxDelay = 1;
  m.DownlinkOptions = {SampleOption()};
  m.Trace = runtime::Ptr<trace::Trace>(SampleTrace());
  return m;
}

DeduplicatedDeviceActivationRequest SampleDeduplicatedActivation() {
  DeduplicatedDeviceActivationRequest m;
  m.Payload = std::vector<std::uint8_t>{0, 1, 2};
  m.Message = runtime::Ptr<protocol::Message>(SampleMessage());
  m.DevEUI = DevEUI1();
  m.AppID = "app";
  m.DevID = "dev";
  // Called for its effect on ProtocolMetadata alone; no field inside the LoRaWAN part is given a
  // value.
  m.ProtocolMetadata.MutableLoRaWAN();
  m.GatewayMetadata.resize(2);
  // Makes the metadata present with nothing in it, which differs from leaving it out.
  m.ActivationMetadata.emplace();
  m.ServerTime = 1700000000000000000;
  m.ResponseTemplate = runtime::Ptr<DeviceActivationResponse>(SampleActivationResponse());
  m.Trace = runtime::Ptr<trace::Trace>(SampleTrace());
  return m;
}

// Some rates get a value and others are only emplaced, so the sample holds present-but-empty
// records next to filled ones. The fractions 0.5 and 1.5 are exact in binary floating point.
Status SampleStatus() {
  Status s;
  s.System.Load.emplace().Load1 = 0.5f;
  s.Component.Uptime = 100;
  s.Uplink.emplace().Rate1 = 1.5f;
  s.UplinkUnique.emplace();
  s.Downlink.emplace().Rate15 = 2;
  s.Activations.emplace().Rate5 = 3;
  s.ActivationsUnique.emplace();
  s.Deduplication.emplace().Percentile99 = 4;
  s.ConnectedRouters = 2;
  // Above 127, so its varint needs two bytes: 300 is written AC 02.
  s.ConnectedHandlers = 300;
  return s;
}

// Each message differs from its default by one or a few parts, so the extra bytes in its row
// belong to those parts. Keys read as field * 8 + wire type: AA 01 is 42 + 128 = 170, which is
// field 21 with wire type 2. AA 01 00 is therefore field 21 with length 0, a nested record written
// although it is empty.
TEST(BrokerSchemaTest, Encodings) {
  DownlinkOption deadline;
  deadline.Deadline = -1;
  UplinkMessage zero_eui;
  // UplinkMessage tracks presence for its identifiers, so a zero DevEUI is written once it is set.
  // DownlinkMessage has no such state and writes both identifiers each time.
  zero_eui.DevEUI = core::types::DevEUI{};
  UplinkMessage empty_payload;
  empty_payload.Payload = std::vector<std::uint8_t>{};
  UplinkMessage uplink_trace;
  uplink_trace.Trace.emplace();
  UplinkMessage two_options;
  // Gives two FA 01 04 records, field 31 with length 4. The four bytes are what an empty
  // DownlinkOption encodes to, 2A 00 32 00.
  two_options.DownlinkOptions.resize(2);
  DownlinkMessage downlink_option;
  downlink_option.DownlinkOption.emplace();
  DownlinkMessage downlink_trace;
  downlink_trace.Trace.emplace();
  DeviceActivationResponse response_option;
  response_option.DownlinkOption.emplace();
  DeviceActivationResponse response_trace;
  response_trace.Trace.emplace();
  DeduplicatedUplinkMessage dedup_zero_eui;
  dedup_zero_eui.DevEUI = core::types::DevEUI{};
  DeduplicatedUplinkMessage dedup_time;
  // A negative value is sign-extended to 64 bits before it is written, hence nine FF bytes and a
  // final 01 after the key B8 01.
  dedup_time.ServerTime = -1;
  DeduplicatedUplinkMessage dedup_time_zero;
  // A plain integer has no presence, so 0 gives the same bytes as a field that was never set.
  dedup_time_zero.ServerTime = 0;
  DeduplicatedDeviceActivationRequest dedup_join_time;
  dedup_join_time.ServerTime = -1;
  DeviceActivationRequest join_parts;
  join_parts.ActivationMetadata.emplace();
  join_parts.DownlinkOptions.resize(1);
  join_parts.Trace.emplace();
  ActivationChallengeRequest challenge_app;
  challenge_app.AppID = "a";
  Status handlers;
  handlers.ConnectedHandlers = 1;
  Status dedup_zero;
  // Deduplication is set before Uplink, yet the expected bytes have Uplink first (5A, field 11)
  // and Deduplication after it (82 01, field 16): output follows field numbers, not the order of
  // assignment.
  dedup_zero.Deduplication.emplace();
  dedup_zero.Uplink.emplace();
  ApplicationHandlerRegistration reg;
  reg.AppID = "a";
  reg.HandlerID = "h";
  const std::string eui_1 = "01 02 03 04 05 06 07 08";

  // want is spaced hex, so a mismatch prints bytes that can be compared with the row by eye.
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"empty DownlinkOption", DownlinkOption{}.Marshal(), "2A 00 32 00"},
      {"negative deadline", deadline.Marshal(), "20 FF FF FF FF FF FF FF FF FF 01 2A 00 32 00"},
      {"empty UplinkMessage", UplinkMessage{}.Marshal(), "AA 01 00 B2 01 00"},
      {"zero DevEUI present", zero_eui.Marshal(),
       "5A 08 00 00 00 00 00 00 00 00 AA 01 00 B2 01 00"},
      {"payload set but empty", empty_payload.Marshal(), "AA 01 00 B2 01 00"},
      {"uplink trace", uplink_trace.Marshal(), "AA 01 00 B2 01 00 CA 02 00"},
      {"two options", two_options.Marshal(),
       "AA 01 00 B2 01 00 FA 01 04 2A 00 32 00 FA 01 04 2A 00 32 00"},
      {"empty DownlinkMessage", DownlinkMessage{}.Marshal(), kZeroEUIs},
      {"downlink option", downlink_option.Marshal(),
       std::string(kZeroEUIs) + " AA 01 04 2A 00 32 00"},
      {"downlink trace", downlink_trace.Marshal(), std::string(kZeroEUIs) + " FA 01 00"},
      {"empty DeviceActivationResponse", DeviceActivationResponse{}.Marshal(), ""},
      {"response option", response_option.Marshal(), "5A 04 2A 00 32 00"},
      {"response trace", response_trace.Marshal(), "AA 01 00"},
      {"empty DeduplicatedUplinkMessage", DeduplicatedUplinkMessage{}.Marshal(), "AA 01 00"},
      {"dedup zero DevEUI", dedup_zero_eui.Marshal(), "5A 08 00 00 00 00 00 00 00 00 AA 01 00"},
      {"dedup negative time", dedup_time.Marshal(), "AA 01 00 B8 01 FF FF FF FF FF FF FF FF FF 01"},
      {"dedup time 0", dedup_time_zero.Marshal(), "AA 01 00"},
      {"empty DeviceActivationRequest", DeviceActivationRequest{}.Marshal(),
       std::string(kZeroEUIs) + " AA 01 00 B2 01 00"},
      {"join parts", join_parts.Marshal(),
       std::string(kZeroEUIs) + " AA 01 00 B2 01 00 BA 01 00 FA 01 04 2A 00 32 00 CA 02 00"},
      {"empty DeduplicatedDeviceActivationRequest", DeduplicatedDeviceActivationRequest{}.Marshal(),
       std::string(kZeroEUIs) + " AA 01 00"},
      {"dedup join negative time", dedup_join_time.Marshal(),
       std::string(kZeroEUIs) + " AA 01 00 C0 01 FF FF FF FF FF FF FF FF FF 01"},
      {"empty ActivationChallengeRequest", ActivationChallengeRequest{}.Marshal(), kZeroEUIs},
      {"challenge app", challenge_app.Marshal(), std::string(kZeroEUIs) + " 6A 01 61"},
      {"empty ActivationChallengeResponse", ActivationChallengeResponse{}.Marshal(), ""},
      {"SubscribeRequest", SubscribeRequest{}.Marshal(), ""},
      {"StatusRequest", StatusRequest{}.Marshal(), ""},
      {"empty Status", Status{}.Marshal(), "0A 00 12 00"},
      {"one handler", handlers.Marshal(), "0A 00 12 00 B0 01 01"},
      {"zero deduplication behind the rates", dedup_zero.Marshal(), "0A 00 12 00 5A 00 82 01 00"},
      {"registration", reg.Marshal(), "0A 01 61 12 01 68"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToSpacedHex(c.got), c.want) << c.name;
  // Size has to agree with the bytes above: two zero identifiers take 10 bytes each, and each
  // empty nested record adds 3. That gives 20 for DownlinkMessage, 20 + 3 for the deduplicated
  // join, 20 + 3 + 3 for the join request and 3 for the deduplicated uplink.
  EXPECT_EQ(DownlinkMessage{}.Size(), 20u);
  EXPECT_EQ(DeduplicatedDeviceActivationRequest{}.Size(), 23u);
  EXPECT_EQ(DeviceActivationRequest{}.Size(), 26u);
  EXPECT_EQ(DeduplicatedUplinkMessage{}.Size(), 3u);

  // Identifiers go out in display order.
  DownlinkMessage eui;
  eui.DevEUI = DevEUI1();
  // Ten bytes print as 20 digits and 9 spaces, so 29 characters cover the key, the length and the
  // whole DevEUI.
  EXPECT_EQ(ToSpacedHex(eui.Marshal()).substr(0, 29), "5A 08 " + eui_1);
}

// Each input breaks one rule, and the exact text matters. A key splits into wire type (low three
// bits) and field number: 0C is field 1 with wire type 4, an end group that nothing opened, and 02
// is field 0, which is not allowed. FA FF FF FF 7F is 34359738362; shifted right by three it is
// 2^32 - 1, which reads as -1 in 32 bits.
TEST(BrokerSchemaTest, DecodeErrors) {
  // Errors about a key name the message type, and errors about a wire type name the field alone.
  // In a nested record the inner type is named: tag 0 inside a DownlinkMessage's option is
  // reported for DownlinkOption. The short identifiers are complete on the wire, 07 followed by
  // seven bytes, so the length check of the identifier fails and not the end of input; 0A 05 01 is
  // the opposite, promising five bytes and holding one.
  struct Case {
    const char* name;
    std::string err;
    const char* want;
  } cases[] = {
      {"uplink end group", DecodeError<UplinkMessage>(FromHexString("0C")),
       "proto: UplinkMessage: wiretype end group for non-group"},
      {"option tag 0", DecodeError<DownlinkOption>(FromHexString("02")),
       "proto: DownlinkOption: illegal tag 0 (wire type 2)"},
      // The package names the whole key in the illegal-tag error.
      {"option negative field", DecodeError<DownlinkOption>(FromHexString("FA FF FF FF 7F")),
       "proto: DownlinkOption: illegal tag -1 (wire type 34359738362)"},
      {"identifier as varint", DecodeError<DownlinkOption>(FromHexString("08 00")),
       "proto: wrong wireType = 0 for field Identifier"},
      {"DevEUI as varint", DecodeError<DownlinkMessage>(FromHexString("58 00")),
       "proto: wrong wireType = 0 for field DevEUI"},
      {"server time as bytes", DecodeError<DeduplicatedUplinkMessage>(FromHexString("BA 01 00")),
       "proto: wrong wireType = 2 for field ServerTime"},
      {"join server time as bytes",
       DecodeError<DeduplicatedDeviceActivationRequest>(FromHexString("C2 01 00")),
       "proto: wrong wireType = 2 for field ServerTime"},
      {"activation metadata as varint",
       DecodeError<DeviceActivationRequest>(FromHexString("B8 01 00")),
       "proto: wrong wireType = 0 for field ActivationMetadata"},
      {"deduplication as varint", DecodeError<Status>(FromHexString("80 01 00")),
       "proto: wrong wireType = 0 for field Deduplication"},
      {"handler id as varint", DecodeError<ApplicationHandlerRegistration>(FromHexString("10 00")),
       "proto: wrong wireType = 0 for field HandlerID"},
      {"Status tag 0", DecodeError<Status>(FromHexString("00")),
       "proto: Status: illegal tag 0 (wire type 0)"},
      {"challenge end group", DecodeError<ActivationChallengeRequest>(FromHexString("14")),
       "proto: ActivationChallengeRequest: wiretype end group for non-group"},
      {"dedup join tag 0", DecodeError<DeduplicatedDeviceActivationRequest>(FromHexString("00")),
       "proto: DeduplicatedDeviceActivationRequest: illegal tag 0 (wire type 0)"},
      {"nested option tag 0", DecodeError<DownlinkMessage>(FromHexString("AA 01 01 00")),
       "proto: DownlinkOption: illegal tag 0 (wire type 0)"},
      {"uplink 7-byte DevEUI",
       DecodeError<UplinkMessage>(FromHexString("5A 07 00 00 00 00 00 00 00")),
       "crv/core: Invalid length for EUI64"},
      {"downlink 7-byte AppEUI",
       DecodeError<DownlinkMessage>(FromHexString("62 07 00 00 00 00 00 00 00")),
       "crv/core: Invalid length for EUI64"},
      {"join 0-byte DevEUI", DecodeError<DeviceActivationRequest>(FromHexString("5A 00")),
       "crv/core: Invalid length for EUI64"},
      {"dedup 7-byte AppEUI",
       DecodeError<DeduplicatedUplinkMessage>(FromHexString("62 07 00 00 00 00 00 00 00")),
       "crv/core: Invalid length for EUI64"},
      {"status request end group", DecodeError<StatusRequest>(FromHexString("0C")),
       "proto: StatusRequest: wiretype end group for non-group"},
      {"payload past end", DecodeError<UplinkMessage>(FromHexString("0A 05 01")), "unexpected EOF"},
      {"varint of 11 bytes",
       DecodeError<Status>(FromHexString("A8 01 FF FF FF FF FF FF FF FF FF FF 01")),
       "proto: integer overflow"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err, c.want) << c.name;

  // The three shared errors are checked by their text first, as the lines after this compare whole
  // error values.
  EXPECT_EQ(ErrInvalidLengthBroker().message(), "proto: negative length found during unmarshaling");
  EXPECT_EQ(ErrIntOverflowBroker().message(), "proto: integer overflow");
  EXPECT_EQ(ErrUnexpectedEndOfGroupBroker().message(), "proto: unexpected end of group");
  UplinkMessage m;
  // The length bytes 80 80 80 80 08 give 8 * 2^28 = 2^31, one more than a signed 32-bit integer
  // holds. The result is the invalid-length error and not an unexpected end, although the input
  // stops right there.
  EXPECT_EQ(m.Unmarshal(FromHexString("0A 80 80 80 80 08")).error(), ErrInvalidLengthBroker());
  // 98 06 is 24 + 768 = 792, the key of field 99 as a varint. Its value runs to eleven bytes, one
  // more than a 64-bit varint may have.
  EXPECT_EQ(m.Unmarshal(FromHexString("98 06 FF FF FF FF FF FF FF FF FF FF 01")).error(),
            ErrIntOverflowBroker());
}

TEST(BrokerSchemaTest, Decode) {
  // A zero DevEUI on the wire is present; without the field it is absent. Both read as zero.
  UplinkMessage with_zero;
  ASSERT_TRUE(with_zero.Unmarshal(FromHexString("5A 08 00 00 00 00 00 00 00 00")).ok());
  ASSERT_TRUE(with_zero.DevEUI.has_value());
  // The output is longer than the input: the two metadata records, fields 21 and 22, are written
  // even though they were never received.
  EXPECT_EQ(ToSpacedHex(with_zero.Marshal()), "5A 08 00 00 00 00 00 00 00 00 AA 01 00 B2 01 00");
  UplinkMessage without;
  // No bytes at all is a valid message with every field at its default.
  ASSERT_TRUE(without.Unmarshal(FromHexString("")).ok());
  EXPECT_FALSE(without.DevEUI.has_value());
  EXPECT_EQ(with_zero.GetDevEUI(), core::types::DevEUI{});
  EXPECT_EQ(without.GetDevEUI(), core::types::DevEUI{});
  // Compared both ways round, because an Equal that looked at presence on one side only would pass
  // one of the two.
  EXPECT_FALSE(with_zero.Equal(without));
  EXPECT_FALSE(without.Equal(with_zero));
  DeduplicatedUplinkMessage dedup_with, dedup_without;
  ASSERT_TRUE(dedup_with.Unmarshal(FromHexString("5A 08 00 00 00 00 00 00 00 00")).ok());
  EXPECT_FALSE(dedup_with.Equal(dedup_without));
  EXPECT_FALSE(dedup_without.Equal(dedup_with));
  EXPECT_TRUE(dedup_without.Equal(DeduplicatedUplinkMessage{}));

  // A payload of length 0 is set but empty.
  UplinkMessage empty;
  ASSERT_TRUE(empty.Unmarshal(FromHexString("0A 00")).ok());
  ASSERT_TRUE(empty.Payload.has_value());
  EXPECT_TRUE(empty.Payload->empty());
  // Equal treats an empty payload like an absent one, unlike the identifiers above, where presence
  // counts.
  EXPECT_TRUE(empty.Equal(UplinkMessage{}));

  // Options and gateway records append in order; embedded records merge.
  UplinkMessage options;
  // Three records of field 31: one with Identifier "a", one of length 0, one with GatewayID "g".
  // The empty record still adds an element, and the third does not inherit the Identifier of the
  // first.
  ASSERT_TRUE(
      options.Unmarshal(FromHexString("FA 01 03 0A 01 61 FA 01 00 FA 01 03 12 01 67")).ok());
  ASSERT_EQ(options.DownlinkOptions.size(), 3u);
  EXPECT_EQ(options.DownlinkOptions[0].Identifier, "a");
  EXPECT_TRUE(options.DownlinkOptions[1].Equal(DownlinkOption{}));
  EXPECT_EQ(options.DownlinkOptions[2].GatewayID, "g");
  EXPECT_EQ(options.DownlinkOptions[2].Identifier, "");
  DeduplicatedUplinkMessage gateways;
  // Field 22 is repeated in this message, so two records give two entries. In UplinkMessage below
  // the same field number is a single record, and two occurrences merge into it.
  ASSERT_TRUE(gateways.Unmarshal(FromHexString("B2 01 04 0A 02 67 31 B2 01 04 0A 02 67 32")).ok());
  ASSERT_EQ(gateways.GatewayMetadata.size(), 2u);
  EXPECT_EQ(gateways.GatewayMetadata[1].GatewayID, "g2");
  EXPECT_EQ(ToSpacedHex(gateways.Marshal()), "AA 01 00 B2 01 04 0A 02 67 31 B2 01 04 0A 02 67 32");
  UplinkMessage merged;
  // The first record sets GatewayID (0A 01 67) and the second GatewayTrusted (10 01). Both must
  // survive; replacing the record would lose "g".
  ASSERT_TRUE(merged.Unmarshal(FromHexString("B2 01 03 0A 01 67 B2 01 02 10 01")).ok());
  EXPECT_EQ(merged.GatewayMetadata.GatewayID, "g");
  EXPECT_TRUE(merged.GatewayMetadata.GatewayTrusted);

  // The deduplicated answer's downlink option merges twice; the status' rates too.
  DeviceActivationResponse twice;
  // The same merge through a pointer: the second record must add Score to the existing option and
  // not allocate a new one, which would lose Identifier.
  ASSERT_TRUE(twice.Unmarshal(FromHexString("5A 03 0A 01 61 5A 02 18 01")).ok());
  ASSERT_TRUE(twice.DownlinkOption);
  EXPECT_EQ(twice.DownlinkOption->Identifier, "a");
  EXPECT_EQ(twice.DownlinkOption->Score, 1u);
  Status rates;
  // 0D and 15 are fields 1 and 2 as little-endian 32-bit floats: 00 00 80 3F is 1.0 and 00 00 00
  // 40 is 2.0.
  ASSERT_TRUE(rates.Unmarshal(FromHexString("5A 05 0D 00 00 80 3F 5A 05 15 00 00 00 40")).ok());
  ASSERT_TRUE(rates.Uplink);
  EXPECT_EQ(rates.Uplink->Rate1, 1.0f);
  EXPECT_EQ(rates.Uplink->Rate5, 2.0f);

  // The empty requests skip whatever they are given.
  const std::string junk = FromHexString("08 01 12 02 61 62 1B 08 01 1C 25 00 00 00 00");
  StatusRequest sr;
  // The input has one field of each kind to skip: a varint (08 01), two bytes (12 02 61 62), a
  // group closed by its own end key (1B 08 01 1C) and a 32-bit value (25 and four zero bytes). The
  // group must be skipped as a unit, with the field inside it.
  EXPECT_TRUE(sr.Unmarshal(junk).ok());
  EXPECT_EQ(sr.Marshal(), "");
  SubscribeRequest sub;
  EXPECT_TRUE(sub.Unmarshal(junk).ok());
  EXPECT_TRUE(sub.Equal(SubscribeRequest{}));

  // Unknown fields are dropped.
  ApplicationHandlerRegistration reg;
  // The known field 1 sits between unknown fields 3 and 37, so decoding has to resume correctly
  // after a skip. Only field 1 is written back.
  ASSERT_TRUE(reg.Unmarshal(FromHexString("18 05 0A 01 61 AA 02 01 00")).ok());
  EXPECT_EQ(ToSpacedHex(reg.Marshal()), "0A 01 61");
}

// Floats compare by value, not by bits: NaN differs from itself, and 0.0 equals -0.0 although
// their bits differ. Presence counts as well, so an Uplink record full of zeros is not equal to a
// missing one.
TEST(BrokerSchemaTest, Equality) {
  Status nan, other;
  nan.Uplink.emplace().Rate1 = std::numeric_limits<float>::quiet_NaN();
  other.Uplink.emplace().Rate1 = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(nan.Equal(other));
  Status zero, negzero;
  zero.Uplink.emplace();
  negzero.Uplink.emplace().Rate1 = -0.0f;
  EXPECT_TRUE(zero.Equal(negzero));
  EXPECT_FALSE(zero.Equal(Status{}));
  // The cast gives the null a type, so that the overload for Status can be chosen. Two nulls are
  // equal; a null and a message are not, even when the message holds only zeros.
  EXPECT_TRUE(Equal(static_cast<const Status*>(nullptr), nullptr));
  EXPECT_FALSE(Equal(static_cast<const Status*>(nullptr), &zero));

  UplinkMessage a = SampleUplink(), b = SampleUplink();
  // Changes one field in the last element, so a comparison that stopped at the count or at the
  // first option would miss it.
  b.DownlinkOptions[1].Deadline = 1;
  EXPECT_FALSE(a.Equal(b));
  b = SampleUplink();
  // Drops the last byte only; what remains is a prefix of the other payload, so the lengths have
  // to be compared too.
  b.Payload = std::vector<std::uint8_t>{0x40, 1, 2, 3};
  EXPECT_FALSE(a.Equal(b));
}

TEST(BrokerSchemaTest, TextForm) {
  EXPECT_EQ(StatusRequest{}.String(), "&StatusRequest{}");
  EXPECT_EQ(SubscribeRequest{}.String(), "&SubscribeRequest{}");
  // A null message prints as nil, without a type name or braces.
  EXPECT_EQ(String(static_cast<const UplinkMessage*>(nullptr)), "nil");
  EXPECT_EQ(DownlinkOption{}.String(),
            "&DownlinkOption{Identifier:,GatewayID:,Score:0,Deadline:0,"
            "ProtocolConfiguration:protocol.TxConfiguration{Protocol:<nil>,},"
            "GatewayConfiguration:gateway.TxConfiguration{Timestamp:0,RfChain:0,Frequency:0,"
            "Power:0,PolarizationInversion:false,FrequencyDeviation:0,},}");
  UplinkMessage up;
  up.Payload = std::vector<std::uint8_t>{1, 2};
  up.AppEUI = AppEUI1();
  up.Trace.emplace().ID = "t";
  up.DownlinkOptions.resize(1);
  up.DownlinkOptions[0].Identifier = "r:1";
  const std::string text = up.String();
  // rfind with position 0 can match only at the start, so this checks a prefix. DevEUI was left
  // unset and prints <nil>, while the AppEUI that was set prints as plain hex.
  EXPECT_EQ(text.rfind("&UplinkMessage{Payload:[1 2],Message:nil,DevEUI:<nil>,"
                       "AppEUI:70B3D57ED0000001,AppID:,DevID:,"
                       "ProtocolMetadata:protocol.RxMetadata{Protocol:<nil>,},"
                       "GatewayMetadata:gateway.RxMetadata{GatewayID:,",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(",DownlinkOptions:[]*DownlinkOption{&DownlinkOption{Identifier:r:1,"),
            std::string::npos)
      << text;
  // The ,},}, in front closes the option and then the list, so this also pins Trace as the field
  // that follows DownlinkOptions.
  EXPECT_NE(text.find(",},},Trace:&trace.Trace{ID:t,"), std::string::npos) << text;

  DownlinkMessage down;
  // A message that is present but empty prints with & and its type, while the absent
  // DownlinkOption and Trace print nil. The identifiers have no presence here, so zero ones print
  // as nothing and not as <nil>.
  down.Message = runtime::Ptr<protocol::Message>(protocol::Message{});
  EXPECT_EQ(down.String(),
            "&DownlinkMessage{Payload:[],Message:&protocol.Message{Protocol:<nil>,},DevEUI:,"
            "AppEUI:,AppID:,DevID:,DownlinkOption:nil,Trace:nil,}");
  ApplicationHandlerRegistration reg;
  reg.AppID = "app";
  reg.HandlerID = "handler";
  EXPECT_EQ(reg.String(), "&ApplicationHandlerRegistration{AppID:app,HandlerID:handler,}");
  Status s;
  s.ConnectedRouters = 2;
  s.Deduplication.emplace().Percentile1 = 1;
  EXPECT_EQ(s.String(),
            "&Status{System:api.SystemStats{Load:nil,Cpu:nil,Memory:nil,},"
            "Component:api.ComponentStats{Uptime:0,Cpu:nil,Memory:nil,Goroutines:0,"
            "GcCpuFraction:0,},Uplink:nil,UplinkUnique:nil,Downlink:nil,Activations:nil,"
            "ActivationsUnique:nil,Deduplication:&api.Percentiles{Percentile1:1,Percentile5:0,"
            "Percentile10:0,Percentile25:0,Percentile50:0,Percentile75:0,Percentile90:0,"
            "Percentile95:0,Percentile99:0,},ConnectedRouters:2,ConnectedHandlers:0,}");
}

// The free getters accept a null message and return the field's default: a zero identifier, an
// empty payload or list, 0, or a null pointer for an optional record. The casts pick the overload,
// as a bare nullptr names no message type.
TEST(BrokerSchemaTest, Getters) {
  EXPECT_EQ(GetDevEUI(static_cast<const UplinkMessage*>(nullptr)), core::types::DevEUI{});
  EXPECT_EQ(GetAppEUI(static_cast<const DownlinkMessage*>(nullptr)), core::types::AppEUI{});
  EXPECT_EQ(GetAppEUI(static_cast<const DeviceActivationRequest*>(nullptr)), core::types::AppEUI{});
  EXPECT_EQ(GetDevEUI(static_cast<const ActivationChallengeRequest*>(nullptr)),
            core::types::DevEUI{});
  EXPECT_EQ(GetDevEUI(static_cast<const DeduplicatedDeviceActivationRequest*>(nullptr)),
            core::types::DevEUI{});
  // The result is used directly as a record, so even a null Status has to yield a Component whose
  // fields can be read.
  EXPECT_EQ(GetComponent(static_cast<const Status*>(nullptr)).Uptime, 0u);
  EXPECT_EQ(GetConnectedHandlers(static_cast<const Status*>(nullptr)), 0u);
  EXPECT_EQ(GetDeduplication(static_cast<const Status*>(nullptr)), nullptr);
  EXPECT_TRUE(GetPayload(static_cast<const UplinkMessage*>(nullptr)).empty());
  EXPECT_EQ(GetMessage(static_cast<const DeduplicatedUplinkMessage*>(nullptr)), nullptr);
  EXPECT_EQ(GetResponseTemplate(static_cast<const DeduplicatedUplinkMessage*>(nullptr)), nullptr);
  EXPECT_TRUE(GetGatewayMetadata(static_cast<const DeduplicatedUplinkMessage*>(nullptr)).empty());

  // const, so this also shows that the member getters can be called on a message that may not be
  // changed.
  const UplinkMessage up = SampleUplink();
  EXPECT_EQ(up.GetDevEUI(), DevEUI1());
  EXPECT_EQ(up.GetAppEUI(), AppEUI1());
  EXPECT_EQ(GetDevEUI(&up), DevEUI1());
  EXPECT_EQ(up.GetDownlinkOptions().size(), 2u);
  EXPECT_EQ(SampleDeduplicatedActivation().GetDevEUI(), DevEUI1());
  EXPECT_EQ(SampleStatus().GetConnectedHandlers(), 300u);
}

// Runs the shared checks once for each of the thirteen message types, with its type name and its
// own number from 0 to 12. Filled samples are used where there is something to fill;
// SubscribeRequest and StatusRequest are passed as they are.
TEST(BrokerSchemaTest, EveryMessageOperation) {
  test::schema::CheckOperations(SampleOption(), "DownlinkOption", {0});
  test::schema::CheckOperations(SampleUplink(), "UplinkMessage", {1});
  test::schema::CheckOperations(SampleDownlink(), "DownlinkMessage", {2});
  test::schema::CheckOperations(SampleActivationResponse(), "DeviceActivationResponse", {3});
  test::schema::CheckOperations(SampleDeduplicated(), "DeduplicatedUplinkMessage", {4});
  test::schema::CheckOperations(SampleActivationRequest(), "DeviceActivationRequest", {5});
  test::schema::CheckOperations(SampleDeduplicatedActivation(),
                                "DeduplicatedDeviceActivationRequest", {6});
  ActivationChallengeRequest challenge;
  // Five zero bytes are still a payload: its content is zero, but its length is not.
  challenge.Payload = std::vector<std::uint8_t>{0, 0, 0, 0, 0};
  challenge.DevEUI = DevEUI1();
  challenge.AppEUI = AppEUI1();
  challenge.AppID = "app";
  challenge.DevID = "dev";
  test::schema::CheckOperations(challenge, "ActivationChallengeRequest", {7});
  ActivationChallengeResponse answer;
  answer.Payload = std::vector<std::uint8_t>{1};
  answer.Message = runtime::Ptr<protocol::Message>(SampleMessage());
  test::schema::CheckOperations(answer, "ActivationChallengeResponse", {8});
  test::schema::CheckOperations(SubscribeRequest{}, "SubscribeRequest", {9});
  test::schema::CheckOperations(StatusRequest{}, "StatusRequest", {10});
  test::schema::CheckOperations(SampleStatus(), "Status", {11});
  ApplicationHandlerRegistration reg;
  reg.AppID = "app";
  reg.HandlerID = "handler";
  test::schema::CheckOperations(reg, "ApplicationHandlerRegistration", {12});
  // data() compares addresses, so the registry and the descriptor must share the same bytes and
  // not merely hold equal copies.
  EXPECT_EQ(runtime::Registry::Global().FindFile("api/broker/broker.proto").data(),
            Status::Descriptor().file.data());
}

// The tables are compared by index, so the order of the rows is part of the check: in the broker's
// table the three streaming methods come before Activate. client and server say which side may
// send more than one message.
TEST(BrokerSchemaTest, Services) {
  struct Row {
    std::string_view path, request, response;
    bool client, server;
  };
  const Row broker[] = {
      {"/broker.Broker/Associate", "broker.UplinkMessage", "broker.DownlinkMessage", true, true},
      {"/broker.Broker/Subscribe", "broker.SubscribeRequest", "broker.DeduplicatedUplinkMessage",
       false, true},
      {"/broker.Broker/Publish", "broker.DownlinkMessage", "google.protobuf.Empty", true, false},
      {"/broker.Broker/Activate", "broker.DeviceActivationRequest",
       "broker.DeviceActivationResponse", false, false},
  };
  const Row manager[] = {
      {"/broker.BrokerManager/RegisterApplicationHandler", "broker.ApplicationHandlerRegistration",
       "google.protobuf.Empty", false, false},
      {"/broker.BrokerManager/GetStatus", "broker.StatusRequest", "broker.Status", false, false},
  };
  // Serves both services. The counts are asserted before the loop because it indexes methods by
  // the row number; a mismatch leaves only this lambda, and the other service is still checked.
  auto check = [](const runtime::ServiceInfo& s, std::span<const Row> rows) {
    // Adds the service name to failures inside the lambda, which would otherwise look the same for
    // both calls.
    SCOPED_TRACE(std::string(s.name));
    EXPECT_EQ(s.file, "api/broker/broker.proto");
    ASSERT_EQ(s.methods.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(s.methods[i].path, rows[i].path);
      EXPECT_EQ(s.methods[i].request, rows[i].request);
      EXPECT_EQ(s.methods[i].response, rows[i].response);
      EXPECT_EQ(s.methods[i].client_streaming, rows[i].client) << rows[i].path;
      EXPECT_EQ(s.methods[i].server_streaming, rows[i].server) << rows[i].path;
    }
  };
  EXPECT_EQ(kBrokerService.name, "broker.Broker");
  check(kBrokerService, broker);
  EXPECT_EQ(kBrokerManagerService.name, "broker.BrokerManager");
  check(kBrokerManagerService, manager);
}

TEST(BrokerSchemaTest, Fuzz) {
  // All four seeds go to every decoder, so each one also starts from valid encodings of other
  // message types, where field numbers overlap but wire types or contents may not fit.
  const std::vector<std::string> seeds = {SampleUplink().Marshal(), SampleDeduplicated().Marshal(),
                                          SampleDeduplicatedActivation().Marshal(),
                                          SampleStatus().Marshal()};
  test::schema::FuzzDecoder<UplinkMessage>(seeds, 61, 1000);
  test::schema::FuzzDecoder<DeduplicatedUplinkMessage>(seeds, 62, 1000);
  test::schema::FuzzDecoder<DeduplicatedDeviceActivationRequest>(seeds, 63, 500);
  test::schema::FuzzDecoder<Status>(seeds, 64, 500);
  test::schema::ExpectListedTypesFuzzed();
}

}  // namespace
}  // namespace crv::api::broker

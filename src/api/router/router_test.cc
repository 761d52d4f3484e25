/*
 * Checks the router's message types and service tables against fixed bytes and texts, so a change
 * in the wire format or the printed form fails here. The Sample functions build filled messages,
 * which the operation checks, the getters and the fuzz seeds share. The encoding and decoding
 * tests use small hand-written inputs instead, each aimed at one field or one error. In the hex
 * strings a field starts with its key, the field number times 8 plus the wire type, written as a
 * varint.
 */
#include <string>
#include <vector>

#include "api/router/router.crv.h"
#include "gtest/gtest.h"
#include "testing/schema/schema.h"

namespace crv::api::router {
namespace {

using test::FromHexString;
using test::ToSpacedHex;
using test::schema::DecodeError;

// The two EUIs of a join request, written even when they are zero. 5A is 90 = 11 * 8 + 2, so field
// 11 with wire type 2, and 62 is field 12; each is followed by the length 08 and eight zero bytes.
constexpr char kZeroEUIs[] = "5A 08 00 00 00 00 00 00 00 00 62 08 00 00 00 00 00 00 00 00";

// With a single metadata entry there is only one order in which the map can be encoded.
trace::Trace SampleTrace() {
  trace::Trace t;
  t.ID = "abc";
  t.Event = "receive";
  t.Metadata = {{"gateway", "gw"}};
  return t;
}

protocol::Message SampleMessage() {
  protocol::Message m;
  // The Mutable accessors select the LoRaWAN variant and create the MAC payload as they hand out a
  // reference, so no separate set-up is needed.
  auto& lw = m.MutableLoRaWAN();
  lw.MHDR.MType = protocol::lorawan::MType::CONFIRMED_UP;
  lw.MutableMACPayload().FPort = 3;
  return m;
}

UplinkMessage SampleUplink() {
  UplinkMessage m;
  m.Payload = std::vector<std::uint8_t>{0x80, 1, 2};
  m.Message = runtime::Ptr<protocol::Message>(SampleMessage());
  auto& md = m.ProtocolMetadata.MutableLoRaWAN();
  md.DataRate = "SF9BW125";
  // 65537 is 65536 + 1, so a counter cut to 16 bits would come back as 1.
  md.FCnt = 65537;
  m.GatewayMetadata.GatewayID = "gw";
  // Two default antennas: the repeated field must keep its count even though the elements hold
  // nothing.
  m.GatewayMetadata.Antennas.resize(2);
  m.Trace = runtime::Ptr<trace::Trace>(SampleTrace());
  return m;
}

DownlinkMessage SampleDownlink() {
  DownlinkMessage m;
  m.Payload = std::vector<std::uint8_t>{0x60, 1};
  // 131074 is 2 * 65536 + 2, again a value that 16 bits would cut, here to 2.
  m.ProtocolConfiguration.MutableLoRaWAN().FCnt = 131074;
  m.GatewayConfiguration.Power = 14;
  m.GatewayConfiguration.Frequency = 869525000;
  m.Trace = runtime::Ptr<trace::Trace>(SampleTrace());
  return m;
}

DeviceActivationRequest SampleJoin() {
  DeviceActivationRequest m;
  m.Payload = std::vector<std::uint8_t>{0, 1};
  m.Message = runtime::Ptr<protocol::Message>(SampleMessage());
  // The bytes rise here and fall in the AppEUI, so swapping the two fields or reversing their
  // bytes would show.
  m.DevEUI = core::types::DevEUI{{1, 2, 3, 4, 5, 6, 7, 8}};
  m.AppEUI = core::types::AppEUI{{8, 7, 6, 5, 4, 3, 2, 1}};
  m.ProtocolMetadata.MutableLoRaWAN().CodingRate = "4/5";
  m.GatewayMetadata.RSSI = -120;
  // The activation metadata is optional, so emplace must create it before a field inside can be
  // set.
  m.ActivationMetadata.emplace().MutableLoRaWAN().Rx2DR = 3;
  m.Trace = runtime::Ptr<trace::Trace>(SampleTrace());
  return m;
}

Status SampleStatus() {
  Status s;
  s.System.emplace().Memory.emplace().Total = 1 << 30;
  s.Component.emplace().Goroutines = 12;
  // The fractional rates, 0.25 and 0.5, are exact in binary, so they survive encoding and printing
  // without rounding.
  s.GatewayStatus.emplace().Rate1 = 0.25f;
  s.Uplink.emplace().Rate5 = 3;
  // Present but empty, which is not the same as absent: the record must survive a round trip with
  // no content.
  s.Downlink.emplace();
  s.Activations.emplace().Rate15 = 0.5f;
  s.ConnectedGateways = 300;
  s.ConnectedBrokers = 2;
  return s;
}

GatewayStatusResponse SampleGatewayStatus() {
  GatewayStatusResponse r;
  // A negative value takes the longest varint, ten bytes.
  r.LastSeen = -1;
  r.Status.GatewayTrusted = true;
  r.Status.Router = "router-1";
  return r;
}

TEST(RouterSchemaTest, Encodings) {
  UplinkMessage uplink_trace;
  // Creates an empty trace. Being present is enough to put AA 01 00 on the wire: field 21 with
  // length 0.
  uplink_trace.Trace.emplace();
  UplinkMessage empty_payload;
  // A payload that is set but empty is left out, so these bytes equal those of a default uplink.
  // The 5A 00 62 00 that remains is the two metadata records, which are written even when empty.
  empty_payload.Payload = std::vector<std::uint8_t>{};
  DeviceActivationRequest join_parts;
  // Adds BA 01 00 (field 23) and, with the trace below, FA 01 00 (field 31) after the records that
  // a default join already writes.
  join_parts.ActivationMetadata.emplace();
  join_parts.Trace.emplace();
  Status system;
  system.System.emplace();
  Status gateways;
  // 300 is 2 * 128 + 44. The low seven bits go first with the continuation bit set, 44 + 128 = AC,
  // and then 02. The key A8 01 is field 21 as a varint.
  gateways.ConnectedGateways = 300;
  Status brokers;
  brokers.ConnectedBrokers = 1;
  GatewayStatusResponse seen;
  seen.LastSeen = 1;
  GatewayStatusResponse seen_negative;
  // As 64 bits, -1 is all ones: nine bytes of FF carry 63 of them and a final 01 carries the last.
  seen_negative.LastSeen = -1;
  GatewayStatusRequest id;
  id.GatewayID = "gw";

  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"SubscribeRequest", SubscribeRequest{}.Marshal(), ""},
      {"empty UplinkMessage", UplinkMessage{}.Marshal(), "5A 00 62 00"},
      {"payload set but empty", empty_payload.Marshal(), "5A 00 62 00"},
      {"uplink trace", uplink_trace.Marshal(), "5A 00 62 00 AA 01 00"},
      {"empty DownlinkMessage", DownlinkMessage{}.Marshal(), "5A 00 62 00"},
      {"empty DeviceActivationRequest", DeviceActivationRequest{}.Marshal(),
       std::string(kZeroEUIs) + " AA 01 00 B2 01 00"},
      {"join parts", join_parts.Marshal(),
       std::string(kZeroEUIs) + " AA 01 00 B2 01 00 BA 01 00 FA 01 00"},
      {"DeviceActivationResponse", DeviceActivationResponse{}.Marshal(), ""},
      {"empty GatewayStatusRequest", GatewayStatusRequest{}.Marshal(), ""},
      {"GatewayStatusRequest", id.Marshal(), "0A 02 67 77"},
      {"empty GatewayStatusResponse", GatewayStatusResponse{}.Marshal(), "12 00"},
      {"last seen 1", seen.Marshal(), "08 01 12 00"},
      {"last seen negative", seen_negative.Marshal(), "08 FF FF FF FF FF FF FF FF FF 01 12 00"},
      {"StatusRequest", StatusRequest{}.Marshal(), ""},
      {"empty Status", Status{}.Marshal(), ""},
      {"empty system", system.Marshal(), "0A 00"},
      {"300 gateways", gateways.Marshal(), "A8 01 AC 02"},
      {"one broker", brokers.Marshal(), "B0 01 01"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToSpacedHex(c.got), c.want) << c.name;
}

// Each input is the shortest that reaches its error. 02 is field 0 with wire type 2, 60 is field
// 12 as a varint, and 0C is field 1 with wire type 4, an end of group that nothing opened. In 12
// 01 00 the bad tag lies inside the nested status, and the error names that inner message. The cut
// trace claims three bytes where two are left.
TEST(RouterSchemaTest, DecodeErrors) {
  struct Case {
    const char* name;
    std::string err;
    const char* want;
  } cases[] = {
      {"uplink tag 0", DecodeError<UplinkMessage>(FromHexString("02")),
       "proto: UplinkMessage: illegal tag 0 (wire type 2)"},
      {"gateway metadata as varint", DecodeError<UplinkMessage>(FromHexString("60 00")),
       "proto: wrong wireType = 0 for field GatewayMetadata"},
      {"last seen as bytes", DecodeError<GatewayStatusResponse>(FromHexString("0A 00")),
       "proto: wrong wireType = 2 for field LastSeen"},
      {"Status tag 0", DecodeError<Status>(FromHexString("00")),
       "proto: Status: illegal tag 0 (wire type 0)"},
      {"downlink end group", DecodeError<DownlinkMessage>(FromHexString("0C")),
       "proto: DownlinkMessage: wiretype end group for non-group"},
      {"join 7-byte AppEUI",
       DecodeError<DeviceActivationRequest>(FromHexString("62 07 00 00 00 00 00 00 00")),
       "crv/core: Invalid length for EUI64"},
      {"nested gateway status tag 0", DecodeError<GatewayStatusResponse>(FromHexString("12 01 00")),
       "proto: Status: illegal tag 0 (wire type 0)"},
      {"subscribe end group", DecodeError<SubscribeRequest>(FromHexString("0C")),
       "proto: SubscribeRequest: wiretype end group for non-group"},
      {"cut trace", DecodeError<UplinkMessage>(FromHexString("AA 01 03 0A 01")), "unexpected EOF"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err, c.want) << c.name;

  EXPECT_EQ(ErrInvalidLengthRouter().message(), "proto: negative length found during unmarshaling");
  EXPECT_EQ(ErrIntOverflowRouter().message(), "proto: integer overflow");
  EXPECT_EQ(ErrUnexpectedEndOfGroupRouter().message(), "proto: unexpected end of group");
  Status s;
  // The length is 8 shifted left by 28 bits, which is 2147483648. As a signed 32-bit number that
  // is negative, so the error is an invalid length and not an unexpected end.
  EXPECT_EQ(s.Unmarshal(FromHexString("5A 80 80 80 80 08")).error(), ErrInvalidLengthRouter());
}

TEST(RouterSchemaTest, Decode) {
  // The empty messages take zero bytes and any well-formed fields.
  const std::string junk = FromHexString("08 01 12 02 61 62 1B 08 01 1C 25 00 00 00 00");
  for (const std::string& in : {std::string(), junk}) {
    SubscribeRequest sub;
    EXPECT_TRUE(sub.Unmarshal(in).ok());
    DeviceActivationResponse resp;
    EXPECT_TRUE(resp.Unmarshal(in).ok());
    StatusRequest sr;
    EXPECT_TRUE(sr.Unmarshal(in).ok());
    EXPECT_TRUE(sr.Equal(StatusRequest{}));
  }

  // Embedded and optional records merge.
  GatewayStatusResponse twice;
  // The same embedded field comes three times. The first record sets GatewayTrusted, the second
  // sets Router to an empty string and the third sets it to "r". The flag survives because later
  // records merge into the status and do not replace it.
  ASSERT_TRUE(twice.Unmarshal(FromHexString("12 02 18 01 12 03 8A 01 00 12 04 8A 01 01 72")).ok());
  EXPECT_TRUE(twice.Status.GatewayTrusted);
  EXPECT_EQ(twice.Status.Router, "r");
  Status rates;
  // Two Uplink records, each with one little-endian float: 00 00 80 3F is 1.0 in field 1, and 00
  // 00 00 40 is 2.0 in field 3. Both values must remain.
  ASSERT_TRUE(rates.Unmarshal(FromHexString("62 05 0D 00 00 80 3F 62 05 1D 00 00 00 40")).ok());
  ASSERT_TRUE(rates.Uplink);
  EXPECT_EQ(rates.Uplink->Rate1, 1.0f);
  EXPECT_EQ(rates.Uplink->Rate15, 2.0f);

  GatewayStatusRequest id;
  ASSERT_TRUE(id.Unmarshal(FromHexString("")).ok());
  EXPECT_EQ(id.GatewayID, "");

  // Counts keep the low 32 bits.
  Status wide;
  // The varint holds 1 + 16 * 2^28, which is 4294967297 or 2^32 + 1. The low 32 bits are 1.
  ASSERT_TRUE(wide.Unmarshal(FromHexString("A8 01 81 80 80 80 10")).ok());
  EXPECT_EQ(wide.ConnectedGateways, 1u);
}

// Optional records print as nil when absent and with a leading & when present, while embedded ones
// print by value without it. The comma after the last field is part of the format.
TEST(RouterSchemaTest, TextForm) {
  EXPECT_EQ(String(static_cast<const Status*>(nullptr)), "nil");
  EXPECT_EQ(Status{}.String(),
            "&Status{System:nil,Component:nil,GatewayStatus:nil,Uplink:nil,Downlink:nil,"
            "Activations:nil,ConnectedGateways:0,ConnectedBrokers:0,}");
  Status s;
  s.Uplink.emplace().Rate1 = 2;
  s.System.emplace();
  EXPECT_EQ(s.String(),
            "&Status{System:&api.SystemStats{Load:nil,Cpu:nil,Memory:nil,},Component:nil,"
            "GatewayStatus:nil,Uplink:&api.Rates{Rate1:2,Rate5:0,Rate15:0,},Downlink:nil,"
            "Activations:nil,ConnectedGateways:0,ConnectedBrokers:0,}");
  GatewayStatusRequest id;
  id.GatewayID = "gw";
  EXPECT_EQ(id.String(), "&GatewayStatusRequest{GatewayID:gw,}");
  EXPECT_EQ(StatusRequest{}.String(), "&StatusRequest{}");
  const std::string resp = GatewayStatusResponse{}.String();
  // Searching backwards from position 0 can match only at the start, so this compares the prefix
  // and leaves the rest of the text free.
  EXPECT_EQ(resp.rfind("&GatewayStatusResponse{LastSeen:0,Status:gateway.Status{Timestamp:0,", 0),
            0u)
      << resp;
  DeviceActivationRequest join;
  // A set EUI prints as sixteen hex digits, and the AppEUI left at zero prints as nothing.
  join.DevEUI = core::types::DevEUI{{0xAB, 0, 0, 0, 0, 0, 0, 1}};
  const std::string text = join.String();
  EXPECT_EQ(text.rfind("&DeviceActivationRequest{Payload:[],Message:nil,DevEUI:AB00000000000001,"
                       "AppEUI:,ProtocolMetadata:protocol.RxMetadata{Protocol:<nil>,},"
                       "GatewayMetadata:gateway.RxMetadata{",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("ActivationMetadata:nil,Trace:nil,}"), std::string::npos) << text;
}

// The free getters accept a null message and return the field's default: zero, an empty value or a
// null pointer. The last two checks read real values through the member getters.
TEST(RouterSchemaTest, Getters) {
  EXPECT_EQ(GetDevEUI(static_cast<const DeviceActivationRequest*>(nullptr)), core::types::DevEUI{});
  EXPECT_EQ(GetAppEUI(static_cast<const DeviceActivationRequest*>(nullptr)), core::types::AppEUI{});
  EXPECT_TRUE(
      GetStatus(static_cast<const GatewayStatusResponse*>(nullptr)).Equal(gateway::Status{}));
  EXPECT_EQ(GetLastSeen(static_cast<const GatewayStatusResponse*>(nullptr)), 0);
  EXPECT_EQ(GetSystem(static_cast<const Status*>(nullptr)), nullptr);
  EXPECT_EQ(GetConnectedBrokers(static_cast<const Status*>(nullptr)), 0u);
  EXPECT_EQ(GetGatewayID(static_cast<const GatewayStatusRequest*>(nullptr)), "");
  EXPECT_EQ(GetMessage(static_cast<const UplinkMessage*>(nullptr)), nullptr);
  EXPECT_TRUE(GetPayload(static_cast<const DeviceActivationRequest*>(nullptr)).empty());
  const auto join = SampleJoin();
  EXPECT_EQ(join.GetAppEUI(), (core::types::AppEUI{{8, 7, 6, 5, 4, 3, 2, 1}}));
  EXPECT_EQ(SampleGatewayStatus().GetStatus().GetRouter(), "router-1");
}

TEST(RouterSchemaTest, EveryMessageOperation) {
  test::schema::CheckOperations(SubscribeRequest{}, "SubscribeRequest", {0});
  test::schema::CheckOperations(SampleUplink(), "UplinkMessage", {1});
  test::schema::CheckOperations(SampleDownlink(), "DownlinkMessage", {2});
  test::schema::CheckOperations(SampleJoin(), "DeviceActivationRequest", {3});
  test::schema::CheckOperations(DeviceActivationResponse{}, "DeviceActivationResponse", {4});
  GatewayStatusRequest id;
  id.GatewayID = "gw";
  test::schema::CheckOperations(id, "GatewayStatusRequest", {5});
  test::schema::CheckOperations(SampleGatewayStatus(), "GatewayStatusResponse", {6});
  test::schema::CheckOperations(StatusRequest{}, "StatusRequest", {7});
  test::schema::CheckOperations(SampleStatus(), "Status", {8});
  // Compares addresses, not contents: the registry must hand back the very descriptor bytes that
  // the message type refers to.
  EXPECT_EQ(runtime::Registry::Global().FindFile("api/router/router.proto").data(),
            Status::Descriptor().file.data());
}

TEST(RouterSchemaTest, Services) {
  // The two flags say which side may send more than one message; both are false for a unary call.
  struct Row {
    std::string_view path, request, response;
    bool client, server;
  };
  const Row router[] = {
      {"/router.Router/GatewayStatus", "gateway.Status", "google.protobuf.Empty", true, false},
      {"/router.Router/Uplink", "router.UplinkMessage", "google.protobuf.Empty", true, false},
      {"/router.Router/Subscribe", "router.SubscribeRequest", "router.DownlinkMessage", false,
       true},
      {"/router.Router/Activate", "router.DeviceActivationRequest",
       "router.DeviceActivationResponse", false, false},
  };
  const Row manager[] = {
      {"/router.RouterManager/GatewayStatus", "router.GatewayStatusRequest",
       "router.GatewayStatusResponse", false, false},
      {"/router.RouterManager/GetStatus", "router.StatusRequest", "router.Status", false, false},
  };
  // The rows must stand in the order of the service's methods, since they are compared by index.
  auto check = [](const runtime::ServiceInfo& s, std::span<const Row> rows) {
    SCOPED_TRACE(std::string(s.name));
    EXPECT_EQ(s.file, "api/router/router.proto");
    // A failed ASSERT returns from the lambda, so the loop below never indexes past the end of the
    // methods. The check of the other service still runs.
    ASSERT_EQ(s.methods.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(s.methods[i].path, rows[i].path);
      EXPECT_EQ(s.methods[i].request, rows[i].request);
      EXPECT_EQ(s.methods[i].response, rows[i].response);
      // The path is printed because a bare true or false would not tell which method failed.
      EXPECT_EQ(s.methods[i].client_streaming, rows[i].client) << rows[i].path;
      EXPECT_EQ(s.methods[i].server_streaming, rows[i].server) << rows[i].path;
    }
  };
  EXPECT_EQ(kRouterService.name, "router.Router");
  check(kRouterService, router);
  EXPECT_EQ(kRouterManagerService.name, "router.RouterManager");
  check(kRouterManagerService, manager);
}

// Each decoder gets the seeds of all four types, so it also starts from well-formed bytes that
// were meant for another message.
TEST(RouterSchemaTest, Fuzz) {
  const std::vector<std::string> seeds = {SampleUplink().Marshal(), SampleJoin().Marshal(),
                                          SampleStatus().Marshal(),
                                          SampleGatewayStatus().Marshal()};
  test::schema::FuzzDecoder<UplinkMessage>(seeds, 71);
  test::schema::FuzzDecoder<DeviceActivationRequest>(seeds, 72);
  test::schema::FuzzDecoder<GatewayStatusResponse>(seeds, 73, 1000);
  test::schema::FuzzDecoder<Status>(seeds, 74, 1000);
  // Stands last, after the four decoders have had their runs.
  test::schema::ExpectListedTypesFuzzed();
}

}  // namespace
}  // namespace crv::api::router

/*
 * Builds schema messages by hand, runs them through ForMessage and compares the outcome with the
 * complete expected set of fields, so an extra field fails just like a missing or changed one. The
 * builders fill message parts with fixed values that differ from part to part, which lets a row
 * show which of several steps writing the same name came last. Describe turns the fields into a
 * map of tagged text, and Join assembles the expected map from shared fragments. Two tables cover
 * full messages and edge cases; a separate test covers the lifetime of the text.
 */
#include "api/logfields/logfields.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/broker/broker.crv.h"
#include "api/discovery/discovery.crv.h"
#include "api/router/router.crv.h"

namespace crv::api::logfields {
namespace {

namespace lorawan = protocol::lorawan;
using core::types::AppEUI;
using core::types::DevAddr;
using core::types::DevEUI;
using lorawan::MType;
using Bytes = std::vector<std::uint8_t>;
using Want = std::map<std::string, std::string>;

// Each field as its kind and value, so that a kind that changes fails too; a name written twice
// shows up as "twice".
Want Describe(const log::Fields& fields) {
  // The map sorts by name, so the tests pin down names, kinds and values but not the order in
  // which ForMessage wrote the fields.
  Want out;
  for (const log::Field& f : fields) {
    const log::Value& v = f.value();
    std::string text;
    // The prefix keeps equal-looking values of different kinds apart: the text "5" gives s:5 and
    // the integer 5 gives i:5.
    switch (v.kind()) {
      case log::Value::Kind::kString:
        text = fmt::format("s:{}", v.text());
        break;
      case log::Value::Kind::kInt:
        text = fmt::format("i:{}", v.AsInt());
        break;
      case log::Value::Kind::kBool:
        text = fmt::format("b:{}", v.AsBool());
        break;
      case log::Value::Kind::kFloat:
        text = fmt::format("f:{}", v.AsFloat());
        break;
      default:
        // A kind outside the four above yields text that no row expects, so it fails the
        // comparison instead of being dropped.
        text = "other kind";
    }
    const std::string name(f.name().view());
    // Assignment evaluates its right side first, so contains runs before out[name] inserts the
    // key. Splitting this into an insertion followed by the check would make every name read as
    // "twice".
    out[name] = out.contains(name) ? "twice" : text;
  }
  return out;
}

// The second hex digit of an EUI tells its source: A0 and D0 are set on the message itself, A1 and
// D1 in the join request, A2 and D2 in the activation metadata. An expected s:A100000000000001
// therefore means that the join request was written last.
const AppEUI kAppEUI{{0xA0, 0, 0, 0, 0, 0, 0, 1}};
const DevEUI kDevEUI{{0xD0, 0, 0, 0, 0, 0, 0, 1}};

// ADR is the only flag set, so rows using this frame expect ADR true and Ack, ADRAckReq and
// FPending false. The address bytes 26 01 23 45 appear in the fields as 26012345.
protocol::Message Data(MType type, std::uint32_t fcnt, std::int32_t fport, Bytes frm) {
  protocol::Message m;
  lorawan::Message& l = m.MutableLoRaWAN();
  l.MHDR.MType = type;
  lorawan::MACPayload& mac = l.MutableMACPayload();
  mac.FHDR.DevAddr = DevAddr{{0x26, 0x01, 0x23, 0x45}};
  mac.FHDR.FCtrl.ADR = true;
  mac.FHDR.FCnt = fcnt;
  mac.FPort = fport;
  mac.FRMPayload = std::move(frm);
  return m;
}

// Without the payload the message type is still JOIN_REQUEST, but FillLoRaWANMessage finds no EUIs
// to write, so those set by earlier steps stay in place.
protocol::Message JoinRequest(bool with_payload) {
  protocol::Message m;
  lorawan::Message& l = m.MutableLoRaWAN();
  l.MHDR.MType = MType::JOIN_REQUEST;
  if (with_payload) {
    auto& j = l.MutableJoinRequestPayload();
    j.AppEUI = AppEUI{{0xA1, 0, 0, 0, 0, 0, 0, 1}};
    j.DevEUI = DevEUI{{0xD1, 0, 0, 0, 0, 0, 0, 1}};
  }
  return m;
}

// BitRate stays 0 and is therefore left out of the fields. Passing fcnt 0 drops FCnt in the same
// way, which the join rows rely on.
protocol::RxMetadata Radio(std::uint32_t fcnt) {
  protocol::RxMetadata r;
  auto& l = r.MutableLoRaWAN();
  l.DataRate = "SF7BW125";
  l.CodingRate = "4/5";
  l.FCnt = fcnt;
  return r;
}

// The default figures are exact binary fractions, so widening them from float to double still
// prints -35.5 and 7.25.
gateway::RxMetadata Gateway(float rssi = -35.5f, float snr = 7.25f) {
  gateway::RxMetadata g;
  g.GatewayID = "gw1";
  g.Frequency = 868100000;
  g.RSSI = rssi;
  g.SNR = snr;
  return g;
}

// Gateway ID, frequency, data rate and coding rate all differ from those of Gateway() and Radio(),
// so a value in the result can be traced to its part. This is also the only builder that sets a
// bit rate.
broker::DownlinkOption Option() {
  broker::DownlinkOption o;
  o.GatewayID = "gw2";
  o.GatewayConfiguration.Frequency = 869525000;
  auto& l = o.ProtocolConfiguration.MutableLoRaWAN();
  l.DataRate = "SF9BW125";
  l.CodingRate = "4/6";
  l.BitRate = 50000;
  l.FCnt = 7;
  return o;
}

// In the join rows DevAddr can come only from here, since FillLoRaWANMessage reads no address from
// a join request.
protocol::ActivationMetadata Activation(AppEUI app = AppEUI{{0xA2, 0, 0, 0, 0, 0, 0, 1}}) {
  protocol::ActivationMetadata a;
  auto& l = a.MutableLoRaWAN();
  l.AppEUI = app;
  l.DevEUI = DevEUI{{0xD2, 0, 0, 0, 0, 0, 0, 1}};
  l.DevAddr = DevAddr{{0x26, 0xAA, 0xBB, 0xCC}};
  return a;
}

// The fields of a confirmed data uplink with FCnt 5, FPort 1 and 3 payload bytes.
const Want kUpFrame = {{"Confirmed", "b:true"}, {"Ack", "b:false"},
                       {"ADR", "b:true"},       {"ADRAckReq", "b:false"},
                       {"FPending", "b:false"}, {"DevAddr", "s:26012345"},
                       {"FPort", "i:1"},        {"AppPayloadSize", "i:3"}};
// Expected when a message carries a single reception record; a message with a list of them gets
// the Gateways count instead.
const Want kGateway = {
    {"GatewayID", "s:gw1"}, {"Frequency", "i:868100000"}, {"RSSI", "f:-35.5"}, {"SNR", "f:7.25"}};
// FCnt is missing because each row picks its own counter, and BitRate because Radio() leaves it at
// 0.
const Want kRadio = {{"DataRate", "s:SF7BW125"}, {"CodingRate", "s:4/5"}};

// A later part replaces an earlier value under the same name, as Set does for the real fields. The
// rows below pass parts with disjoint names, so their order has no effect there.
Want Join(std::initializer_list<Want> parts) {
  Want out;
  for (const Want& p : parts) {
    for (const auto& [k, v] : p) out[k] = v;
  }
  return out;
}

// The fields are computed while the table is built, and the message behind them is gone by the
// time the loop compares them. The rows thus depend on ForMessage copying its text.
struct Case {
  const char* name;
  log::Fields fields;
  Want want;
};

TEST(ForMessageTest, FieldsOfEachMessageType) {
  // Only the length reaches the fields, as PayloadSize 12; the byte value is arbitrary.
  const Bytes payload(12, 0xEE);
  const std::vector<Case> cases = {
      {"router uplink: FCnt of the protocol metadata wins over the frame's",
       [&] {
         // The frame step writes FCnt 5 first, then FillRadio replaces it with 70000. That value
         // is above 65535, so the row also shows that a counter wider than 16 bits is kept whole.
         router::UplinkMessage m;
         m.Payload = payload;
         m.Message = Data(MType::CONFIRMED_UP, 5, 1, {1, 2, 3});
         m.ProtocolMetadata = Radio(70000);
         m.GatewayMetadata = Gateway();
         return ForMessage(m);
       }(),
       Join({kUpFrame, kGateway, kRadio, {{"FCnt", "i:70000"}, {"PayloadSize", "i:12"}}})},
      {"router downlink: gateway and protocol configuration",
       [&] {
         // Only the two configurations are taken from Option(), not its gateway ID, so no
         // GatewayID is expected. The frame's FCnt 6 gives way to the configuration's 7.
         router::DownlinkMessage m;
         m.Payload = Bytes(2);
         m.Message = Data(MType::UNCONFIRMED_DOWN, 6, 2, {1, 2});
         m.GatewayConfiguration = Option().GatewayConfiguration;
         m.ProtocolConfiguration = Option().ProtocolConfiguration;
         return ForMessage(m);
       }(),
       Want{{"Confirmed", "b:false"},
            {"Ack", "b:false"},
            {"ADR", "b:true"},
            {"ADRAckReq", "b:false"},
            {"FPending", "b:false"},
            {"DevAddr", "s:26012345"},
            {"FPort", "i:2"},
            {"AppPayloadSize", "i:2"},
            {"FCnt", "i:7"},
            {"Frequency", "i:869525000"},
            {"DataRate", "s:SF9BW125"},
            {"CodingRate", "s:4/6"},
            {"BitRate", "i:50000"},
            {"PayloadSize", "i:2"}}},
      {"router activation: the join request's EUIs win over the message's and the metadata's",
       [&] {
         // All three sources of EUIs are present. They are written in the order message (A0),
         // activation metadata (A2), join request (A1), so A1 remains, while DevAddr from the
         // metadata has no later writer.
         router::DeviceActivationRequest m;
         m.Payload = payload;
         m.Message = JoinRequest(true);
         m.AppEUI = kAppEUI;
         m.DevEUI = kDevEUI;
         m.ProtocolMetadata = Radio(0);
         m.GatewayMetadata = Gateway();
         m.ActivationMetadata = Activation();
         return ForMessage(m);
       }(),
       Join({kGateway,
             kRadio,
             {{"AppEUI", "s:A100000000000001"},
              {"DevEUI", "s:D100000000000001"},
              {"DevAddr", "s:26AABBCC"},
              {"PayloadSize", "i:12"}}})},
      {"broker uplink: identifiers and the number of downlink options",
       [&] {
         // A list of options adds only its size. GatewayID stays gw1 and the radio settings stay
         // those of Radio(), although each option carries its own.
         broker::UplinkMessage m;
         m.Payload = payload;
         m.Message = Data(MType::CONFIRMED_UP, 5, 1, {1, 2, 3});
         m.AppEUI = kAppEUI;
         m.DevEUI = kDevEUI;
         m.AppID = "app";
         m.DevID = "dev";
         m.ProtocolMetadata = Radio(70000);
         m.GatewayMetadata = Gateway();
         m.DownlinkOptions = {Option(), Option()};
         return ForMessage(m);
       }(),
       Join({kUpFrame,
             kGateway,
             kRadio,
             {{"AppID", "s:app"},
              {"DevID", "s:dev"},
              {"AppEUI", "s:A000000000000001"},
              {"DevEUI", "s:D000000000000001"},
              {"FCnt", "i:70000"},
              {"DownlinkOptions", "i:2"},
              {"PayloadSize", "i:12"}}})},
      {"broker downlink: the option's gateway, frequency and radio settings",
       [&] {
         // With a single option its details are written, unlike the list in the row above, and its
         // FCnt 7 replaces the frame's 6.
         broker::DownlinkMessage m;
         m.Payload = Bytes(2);
         m.Message = Data(MType::CONFIRMED_DOWN, 6, 2, {1, 2});
         m.AppEUI = kAppEUI;
         m.DevEUI = kDevEUI;
         m.AppID = "app";
         m.DevID = "dev";
         m.DownlinkOption = Option();
         return ForMessage(m);
       }(),
       Want{{"AppID", "s:app"},
            {"DevID", "s:dev"},
            {"AppEUI", "s:A000000000000001"},
            {"DevEUI", "s:D000000000000001"},
            {"Confirmed", "b:true"},
            {"Ack", "b:false"},
            {"ADR", "b:true"},
            {"ADRAckReq", "b:false"},
            {"FPending", "b:false"},
            {"DevAddr", "s:26012345"},
            {"FPort", "i:2"},
            {"AppPayloadSize", "i:2"},
            {"GatewayID", "s:gw2"},
            {"Frequency", "i:869525000"},
            {"DataRate", "s:SF9BW125"},
            {"CodingRate", "s:4/6"},
            {"BitRate", "i:50000"},
            {"FCnt", "i:7"},
            {"PayloadSize", "i:2"}}},
      {"deduplicated uplink of three gateways: a count, no record's figures",
       [&] {
         // The repeated records take the other branch of ForMessage: Gateways is 3, and GatewayID,
         // Frequency, RSSI and SNR are absent.
         broker::DeduplicatedUplinkMessage m;
         m.Payload = payload;
         m.Message = Data(MType::CONFIRMED_UP, 5, 1, {1, 2, 3});
         m.AppID = "app";
         m.DevID = "dev";
         m.ProtocolMetadata = Radio(70000);
         m.GatewayMetadata = {Gateway(), Gateway(), Gateway()};
         return ForMessage(m);
       }(),
       Join({kUpFrame,
             kRadio,
             {{"AppID", "s:app"},
              {"DevID", "s:dev"},
              {"Gateways", "i:3"},
              {"FCnt", "i:70000"},
              {"PayloadSize", "i:12"}}})},
      {"broker activation: one record and the options' count",
       [&] {
         // The join request has no payload here, so the metadata's A2 and D2 are the last EUIs
         // written, over the message's A0 and D0.
         broker::DeviceActivationRequest m;
         m.Payload = payload;
         m.Message = JoinRequest(false);
         m.AppEUI = kAppEUI;
         m.DevEUI = kDevEUI;
         m.ProtocolMetadata = Radio(0);
         m.GatewayMetadata = Gateway();
         m.ActivationMetadata = Activation();
         m.DownlinkOptions = {Option()};
         return ForMessage(m);
       }(),
       Join({kGateway,
             kRadio,
             {{"AppEUI", "s:A200000000000001"},
              {"DevEUI", "s:D200000000000001"},
              {"DevAddr", "s:26AABBCC"},
              {"DownlinkOptions", "i:1"},
              {"PayloadSize", "i:12"}}})},
      {"deduplicated activation: a zero AppEUI on the message, the metadata's is written",
       [&] {
         // SetID skips the zero AppEUI, so the metadata's A2 is a first write, whereas its D2
         // replaces the D0 already present.
         broker::DeduplicatedDeviceActivationRequest m;
         m.Payload = payload;
         m.Message = JoinRequest(false);
         m.DevEUI = kDevEUI;
         m.AppID = "app";
         m.DevID = "dev";
         m.ProtocolMetadata = Radio(0);
         m.GatewayMetadata = {Gateway(), Gateway()};
         m.ActivationMetadata = Activation();
         return ForMessage(m);
       }(),
       Join({kRadio,
             {{"AppID", "s:app"},
              {"DevID", "s:dev"},
              {"AppEUI", "s:A200000000000001"},
              {"DevEUI", "s:D200000000000001"},
              {"DevAddr", "s:26AABBCC"},
              {"Gateways", "i:2"},
              {"PayloadSize", "i:12"}}})},
      {"announcement: its own ID and service name",
       [] {
         // Description is set to show that a text getter without a step of its own adds nothing.
         discovery::Announcement a;
         a.ID = "r1";
         a.ServiceName = "router";
         a.Description = "not a field";
         return ForMessage(a);
       }(),
       Want{{"ID", "s:r1"}, {"ServiceName", "s:router"}}},
      {"gateway reception record: its own gateway ID", ForMessage(Gateway()),
       Want{{"GatewayID", "s:gw1"}}},
  };
  // EXPECT_EQ does not end the test, so one run reports every failing row, each under its name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(c.fields), c.want);
  }
}

TEST(ForMessageTest, EdgeCases) {
  const std::vector<Case> cases = {
      {"a message without any of the parts", ForMessage(router::SubscribeRequest{}), Want{}},
      {"an empty uplink: only the payload size, also when 0", ForMessage(router::UplinkMessage{}),
       Want{{"PayloadSize", "i:0"}}},
      {"a confirmed uplink without MAC payload: no frame fields",
       [] {
         // Confirmed is written before the check for a MAC payload, so it is the one frame field
         // left.
         router::UplinkMessage m;
         m.Message.emplace().MutableLoRaWAN().MHDR.MType = MType::CONFIRMED_UP;
         return ForMessage(m);
       }(),
       Want{{"Confirmed", "b:true"}, {"PayloadSize", "i:0"}}},
      {"a join request without its payload, and a join accept: nothing from the frame",
       [] {
         router::DeviceActivationRequest m;
         m.Message = JoinRequest(false);
         return ForMessage(m);
       }(),
       Want{{"PayloadSize", "i:0"}}},
      {"join accept",
       [] {
         // A join accept ends in the default case, which returns before Confirmed is written.
         router::DownlinkMessage m;
         m.Message.emplace().MutableLoRaWAN().MHDR.MType = MType::JOIN_ACCEPT;
         return ForMessage(m);
       }(),
       Want{{"PayloadSize", "i:0"}}},
      {"FCnt 0, FPort 0 and an empty frame payload",
       [] {
         // SetInt drops FCnt and FPort at 0, while the sizes and flags go through Set and are
         // written even when 0 or false. An FPort of 0 therefore cannot be told from an unset one
         // in the log.
         router::UplinkMessage m;
         m.Message = Data(MType::UNCONFIRMED_UP, 0, 0, {});
         return ForMessage(m);
       }(),
       Want{{"Confirmed", "b:false"},
            {"Ack", "b:false"},
            {"ADR", "b:true"},
            {"ADRAckReq", "b:false"},
            {"FPending", "b:false"},
            {"DevAddr", "s:26012345"},
            {"AppPayloadSize", "i:0"},
            {"PayloadSize", "i:0"}}},
      {"RSSI 0 and SNR 0.00005 are left out",
       [] {
         // 0.00005 lies between -0.0001 and 0.0001 and counts as not measured; the rest of the
         // record is still written.
         router::UplinkMessage m;
         m.GatewayMetadata = Gateway(0, 0.00005f);
         return ForMessage(m);
       }(),
       Want{{"GatewayID", "s:gw1"}, {"Frequency", "i:868100000"}, {"PayloadSize", "i:0"}}},
      {"RSSI -0.0002 is written",
       [] {
         // -0.0002 is below -0.0001 and passes. As a float it is not exactly that decimal, so the
         // expected text is formatted from the same widened value instead of a literal.
         router::UplinkMessage m;
         m.GatewayMetadata = Gateway(-0.0002f, 0);
         return ForMessage(m);
       }(),
       Want{{"GatewayID", "s:gw1"},
            {"Frequency", "i:868100000"},
            {"RSSI", fmt::format("f:{}", static_cast<double>(-0.0002f))},
            {"PayloadSize", "i:0"}}},
      {"zero identifiers in activation metadata are left out",
       [] {
         // The metadata exists but its EUIs and address are zero. SetID skips them, so they do not
         // wipe out the AppEUI taken from the message.
         broker::DeviceActivationRequest m;
         m.AppEUI = kAppEUI;
         m.ActivationMetadata.emplace().MutableLoRaWAN();
         return ForMessage(m);
       }(),
       Want{{"AppEUI", "s:A000000000000001"}, {"PayloadSize", "i:0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(c.fields), c.want);
  }
}

TEST(ForMessageTest, FieldsOutliveTheMessage) {
  // Declared outside the block so that it is read after the message is destroyed; a field that
  // only pointed at AppID would by then refer to freed memory.
  log::Fields fields;
  {
    broker::UplinkMessage m;
    m.AppID = std::string(40, 'a');  // longer than any short-string buffer
    fields = ForMessage(m);
  }
  // A missing AppID makes operator[] return an empty string, which fails the comparison without
  // throwing.
  EXPECT_EQ(Describe(fields)["AppID"], "s:" + std::string(40, 'a'));
}

}  // namespace
}  // namespace crv::api::logfields

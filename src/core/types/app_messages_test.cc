/*
 * Pins the JSON form of the uplink, downlink, activation and event records in both directions. The
 * writing tests compare whole strings, so a change in member order, number text or escaping shows
 * up as a failure. The reading tests decode into an existing record, where members take effect in
 * document order and a null acts differently by type. FullUplink is shared by the exact-text test
 * and the round trip, so a change to it must be matched in the expected string and may affect the
 * values that change type on the way back.
 */
#include "core/types/app_messages.h"

#include <gtest/gtest.h>

#include <limits>

namespace crv::core::types {
namespace {

// Counts nanoseconds from the Unix epoch: 1'500'000'000 whole seconds come out as
// 2017-07-14T02:40:00Z.
JSONTime At(std::int64_t ns) { return BuildTime(ns); }

// Sets nearly all members to nonzero values so that their keys appear in the output. The gateway's
// longitude stays zero on purpose of contrast: its key is missing from the expected text while
// latitude and altitude are there.
UplinkMessage FullUplink() {
  UplinkMessage up;
  up.AppID = "app";
  up.DevID = "dev";
  up.HardwareSerial = "0102030405060708";
  up.FPort = 1;
  up.FCnt = 42;
  up.Confirmed = true;
  up.IsRetry = true;
  // Four bytes leave one over after a group of three, so the base64 text ends in two padding
  // signs: "AQIDBA==".
  up.PayloadRaw = std::vector<std::uint8_t>{0x01, 0x02, 0x03, 0x04};
  // Built out of order; written sorted.
  up.PayloadFields["temperature"] = 21.5;
  up.PayloadFields["led"] = true;
  up.PayloadFields["name"] = "a<b>&c";
  // The integer 1 prints as 1 but reads back as the double 1.0, which is why the round-trip test
  // replaces this list in its expected record.
  up.PayloadFields["list"] = JSONValue::Array{1, nullptr, "x"};
  // The upper-case key sorts ahead of the lower-case ones because keys are ordered by byte value.
  // The nested object is sorted too, and 1e-7 must print without a padded exponent such as 1e-07.
  up.PayloadFields["Z"] = JSONValue::Object{{"b", 0.1}, {"a", 1e-7}};
  // The 123'000'000 ns fraction prints as .123, with its trailing zeros dropped.
  up.Metadata.Time = At(1'500'000'000'123'000'000);
  // The nearest float is 868.0999755859375, so printing it through a double would spell out those
  // digits; the expected text is 868.1.
  up.Metadata.Frequency = 868.1f;
  up.Metadata.Modulation = "LORA";
  up.Metadata.DataRate = "SF7BW125";
  // A duration is written as a plain integer count of nanoseconds.
  up.Metadata.Airtime = std::chrono::nanoseconds(41'216'000);
  up.Metadata.CodingRate = "4/5";
  GatewayMetadata gw;
  gw.GtwID = "gw";
  gw.GtwTrusted = true;
  gw.Timestamp = 12345;
  gw.FineTimestamp = 99;
  gw.FineTimestampEncrypted = {0xff};
  gw.Time = At(1'500'000'000'000'000'000);
  gw.Antenna = 1;
  gw.Channel = 2;
  gw.RSSI = -35;
  gw.SNR = 5.2f;
  gw.RFChain = 1;
  gw.LocationMetadata.Latitude = 52.37f;
  gw.LocationMetadata.Altitude = 5;
  up.Metadata.Gateways.push_back(gw);
  // The initializers follow the member order latitude, longitude, altitude, accuracy, source. In
  // the output they lie directly in the metadata object, with no object of their own around them.
  up.Metadata.LocationMetadata = {1.5f, 2.25f, 3, 4, "registry"};
  up.Attributes = {{"k2", "v2"}, {"k1", "v1"}};
  return up;
}

// Compares the complete text, because key order is part of the contract here: the struct members
// have a fixed order, while payload fields and attributes come out sorted by key.
TEST(UplinkJSONTest, WritesEveryMemberInOrder) {
  EXPECT_EQ(
      MarshalJSON(FullUplink()),
      R"({"app_id":"app","dev_id":"dev","hardware_serial":"0102030405060708","port":1,)"
      R"("counter":42,"confirmed":true,"is_retry":true,"payload_raw":"AQIDBA==",)"
      R"("payload_fields":{"Z":{"a":1e-7,"b":0.1},"led":true,"list":[1,null,"x"],)"
      R"("name":"a\u003cb\u003e\u0026c","temperature":21.5},)"
      R"("metadata":{"time":"2017-07-14T02:40:00.123Z","frequency":868.1,"modulation":"LORA",)"
      R"("data_rate":"SF7BW125","airtime":41216000,"coding_rate":"4/5","gateways":[)"
      R"({"gtw_id":"gw","gtw_trusted":true,"timestamp":12345,"fine_timestamp":99,)"
      R"("fine_timestamp_encrypted":"/w==","time":"2017-07-14T02:40:00Z","antenna":1,)"
      R"("channel":2,"rssi":-35,"snr":5.2,"rf_chain":1,"latitude":52.37,"altitude":5}],)"
      R"("latitude":1.5,"longitude":2.25,"altitude":3,"location_accuracy":4,)"
      R"("location_source":"registry"},"attributes":{"k1":"v1","k2":"v2"}})");
}

// Separates the members that vanish at their zero value from those that stay. In an uplink, port,
// counter, payload_raw, metadata and its time are written regardless.
TEST(UplinkJSONTest, LeavesOutEmptiesButKeepsTheAlwaysMembers) {
  UplinkMessage up;
  // One default gateway makes the list non-empty, which exposes the gateway members that are kept
  // at zero: time, channel, rssi, snr and rf_chain.
  up.Metadata.Gateways.emplace_back();
  EXPECT_EQ(MarshalJSON(up),
            R"({"port":0,"counter":0,"payload_raw":null,"metadata":{"time":"","gateways":[)"
            R"({"time":"","channel":0,"rssi":0,"snr":0,"rf_chain":0}]}})");
  // An engaged but empty payload is a different state from an unset one: it prints as "" and not
  // as null.
  up.PayloadRaw.emplace();
  up.Metadata.Gateways.clear();
  EXPECT_EQ(MarshalJSON(up), R"({"port":0,"counter":0,"payload_raw":"","metadata":{"time":""}})");
}

// Short texts are escaped in the writer's staging buffer, long ones straight onto the output: both
// the same way.
TEST(UplinkJSONTest, LongTextsAreEscapedAlike) {
  // n is the length of the whole text, with the one character that needs escaping in last place.
  // At 600, for instance, 599 plain characters come before the escape.
  for (const std::size_t n : {10, 84, 85, 86, 600}) {
    UplinkMessage up;
    up.AppID = std::string(n - 1, 'a') + "<";
    // A second text with an escape shows that writing carries on correctly after the first,
    // whichever way that one was handled.
    up.DevID = "d&";
    EXPECT_EQ(MarshalJSON(up), R"({"app_id":")" + std::string(n - 1, 'a') +
                                   R"(\u003c","dev_id":"d\u0026","port":0,"counter":0,)"
                                   R"("payload_raw":null,"metadata":{"time":""}})")
        << n;
  }
}

// JSON has no spelling for NaN or infinity, so null takes their place. The keys of frequency and
// latitude, which a zero would drop, stay because these values are not zero.
TEST(UplinkJSONTest, NonFiniteFloatsAreNull) {
  UplinkMessage up;
  up.PayloadFields["x"] = std::numeric_limits<double>::quiet_NaN();
  up.PayloadFields["y"] = -std::numeric_limits<double>::infinity();
  up.Metadata.Frequency = std::numeric_limits<float>::infinity();
  GatewayMetadata gw;
  gw.RSSI = std::numeric_limits<float>::quiet_NaN();
  gw.LocationMetadata.Latitude = std::numeric_limits<float>::quiet_NaN();
  up.Metadata.Gateways.push_back(gw);
  EXPECT_EQ(MarshalJSON(up),
            R"({"port":0,"counter":0,"payload_raw":null,"payload_fields":{"x":null,"y":null},)"
            R"("metadata":{"time":"","frequency":null,"gateways":[{"time":"","channel":0,)"
            R"("rssi":null,"snr":0,"rf_chain":0,"latitude":null}]}})");
}

// As a double, 27.2f is 27.200000762939453. A JSONValue built from a float must therefore print
// the shortest text that identifies the float, at the top level and inside nested objects alike.
TEST(UplinkJSONTest, SinglePrecisionFieldsKeepTheirOwnShortestText) {
  UplinkMessage up;
  up.PayloadFields["t"] = 27.2f;
  up.PayloadFields["g"] = JSONValue::Object{{"x", -0.02f}, {"y", 1018.0f}};
  up.PayloadFields["n"] = std::numeric_limits<float>::quiet_NaN();
  std::string out;
  // AppendJSON adds to the string it is given, so out has to start empty for the comparison to
  // hold.
  AppendJSON(out, JSONValue(up.PayloadFields));
  EXPECT_EQ(out, R"({"g":{"x":-0.02,"y":1018},"n":null,"t":27.2})");
}

// A zero identifier is written as an empty string and keeps its key, whereas an empty app_id is
// left out.
TEST(ActivationJSONTest, IdentifiersAreAlwaysWritten) {
  Activation a;
  EXPECT_EQ(MarshalJSON(a), R"({"app_eui":"","dev_eui":"","dev_addr":"","metadata":{"time":""}})");
  a.AppID = "app";
  // One nonzero byte is enough to get the full 16 upper-case digits, leading zeros included.
  a.DevEUI.bytes = {0, 0, 0, 0, 0, 0, 0xab, 0x01};
  a.DevAddr.bytes = {0x26, 0x01, 0x02, 0x03};
  EXPECT_EQ(MarshalJSON(a), R"({"app_id":"app","app_eui":"","dev_eui":"000000000000AB01",)"
                            R"("dev_addr":"26010203","metadata":{"time":""}})");
}

TEST(EventJSONTest, DataRecords) {
  DownlinkEventData ack;
  // The message is optional and has to be engaged before its members are set. Unlike an uplink, a
  // downlink leaves out an unset payload_raw, so port is the sole key.
  ack.Message = DownlinkMessage{};
  ack.Message->FPort = 2;
  EXPECT_EQ(MarshalJSON(ack), R"({"message":{"port":2}})");

  DownlinkEventData sent;
  sent.Payload = {1, 2};
  sent.GatewayID = "gw";
  // The third initializer is zero and its key is absent from the text; airtime, counter, frequency
  // and power follow in that order.
  sent.Config = DownlinkEventConfigInfo{"LORA", "SF9BW125",  0, std::chrono::nanoseconds(5),
                                        7,      869'525'000, 14};
  EXPECT_EQ(MarshalJSON(sent),
            R"({"payload":"AQI=","gateway_id":"gw","config":{"modulation":"LORA",)"
            R"("data_rate":"SF9BW125","airtime":5,"counter":7,"frequency":869525000,"power":14}})");

  // The error text lies flat beside the activation's own members and comes first.
  ActivationEventData act;
  act.ErrorEventData.Error = "no <luck>";
  EXPECT_EQ(MarshalJSON(act), R"({"error":"no \u003cluck\u003e","app_eui":"","dev_eui":"",)"
                              R"("dev_addr":"","metadata":{"time":""}})");

  DeviceEventData dev;
  // Here a zero time is written out as year 1, in contrast to the metadata time, which becomes an
  // empty string.
  EXPECT_EQ(MarshalJSON(dev), R"({"update_at":"0001-01-01T00:00:00Z"})");
  // The offset and the fraction of a second must survive as given, without conversion to UTC.
  ASSERT_TRUE(dev.UpdatedAt.UnmarshalText("2018-01-02T03:04:05.25+01:00").ok());
  dev.Altitude = -3;
  EXPECT_EQ(MarshalJSON(dev), R"({"altitude":-3,"update_at":"2018-01-02T03:04:05.25+01:00"})");

  // An event without data prints null, but one that holds an error record with no text prints an
  // empty object. A null record pointer also prints null.
  EXPECT_EQ(MarshalJSON(EventData{}), "null");
  EXPECT_EQ(MarshalJSON(EventData{ErrorEventData{}}), "{}");
  EXPECT_EQ(MarshalJSON(static_cast<const Activation*>(nullptr)), "null");
}

// Checks which alternative an event name selects. Names are matched exactly, so "down/Sent" gets
// index 0, the one for no data, just as "create" and the empty name do.
TEST(EventTest, DataKinds) {
  struct Case {
    const char* event;
    std::size_t index;  // of EventData
  } cases[] = {
      {"up/errors", 1}, {"down/scheduled", 3}, {"down/sent", 3},          {"down/errors", 3},
      {"down/acks", 3}, {"activations", 2},    {"activations/errors", 2}, {"create", 0},
      {"update", 0},    {"delete", 0},         {"down/Sent", 0},          {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Data(c.event).index(), c.index) << c.event;
  EXPECT_EQ(std::get<DownlinkEventData>(Data("down/sent")), DownlinkEventData{});

  // The JSON carries no hint of its kind, so Data picks the alternative first and UnmarshalJSON
  // then fills the one already held.
  EventData d = Data("activations");
  ASSERT_TRUE(UnmarshalJSON(R"({"error":"x","dev_addr":"26010203"})", d).ok());
  EXPECT_EQ(std::get<ActivationEventData>(d).ErrorEventData.Error, "x");
  EXPECT_EQ(std::get<ActivationEventData>(d).DevAddr.String(), "26010203");

  EXPECT_EQ(Right{"gateway:delete"}.String(), kGatewayDeleteRight);
}

TEST(DownlinkJSONTest, Reads) {
  // Keys are matched without regard to case, and an unknown member is skipped together with
  // everything nested in it.
  DownlinkMessage d;
  ASSERT_TRUE(UnmarshalJSON(R"({"App_ID":"app","Port":7,"confirmed":true,"schedule":"first",)"
                            R"("payload_raw":"AQI=","payload_fields":{"n":3,"o":{"x":[1,"a"]}},)"
                            R"("unknown":{"deep":[1,2,3]}})",
                            d)
                  .ok());
  EXPECT_EQ(d.AppID, "app");
  EXPECT_EQ(d.FPort, 7);
  EXPECT_TRUE(d.Confirmed);
  EXPECT_EQ(d.Schedule, "first");
  EXPECT_EQ(d.PayloadRaw, (std::vector<std::uint8_t>{1, 2}));
  // Numbers inside the fields are doubles.
  EXPECT_EQ(d.PayloadFields.at("n"), JSONValue(3.0));
  EXPECT_EQ(d.PayloadFields.at("o"),
            JSONValue(JSONValue::Object{{"x", JSONValue::Array{1.0, "a"}}}));
  EXPECT_TRUE(ValidateDownlink(d).ok());

  // The exact key wins over one that differs in case.
  DownlinkMessage both;
  ASSERT_TRUE(UnmarshalJSON(R"({"PORT":1,"port":2})", both).ok());
  EXPECT_EQ(both.FPort, 2);
}

// Each case lists the port and schedule left after the whole document is read; 0 and "" mean that
// no key matched. A later match overwrites an earlier one whatever its spelling, so "port":1
// followed by "Port":2 gives 2. A null changes nothing, and near misses such as "port " or "sched"
// do not match.
TEST(DownlinkJSONTest, EachMemberIsMatchedOnItsOwnInDocumentOrder) {
  static constexpr struct Case {
    std::string_view json;
    int port;
    std::string_view schedule;
  } cases[] = {
      {R"({"port":1,"Port":2})", 2, ""},
      {R"({"Port":2,"port":1})", 1, ""},
      {R"({"port":1,"port":3})", 3, ""},
      {R"({"port":1,"Port":2,"port":3})", 3, ""},
      {R"({"port":1,"Port":2,"PORT":4})", 4, ""},
      {R"({"port":5,"Port":null})", 5, ""},
      {R"({"SCHEDULE":"first","schedule":"last","sChEdUlE":"replace"})", 0, "replace"},
      // The long s folds onto "s" as a case variant does.
      {"{\"\u017fchedule\":\"first\"}", 0, "first"},
      {"{\"\u017fchedule\":\"first\",\"\u00dfchedule\":\"last\"}", 0, "first"},
      {R"({"port ":9,"sched":"last"})", 0, ""},
  };
  for (const Case& c : cases) {
    DownlinkMessage d;
    ASSERT_TRUE(UnmarshalJSON(c.json, d).ok()) << c.json;
    EXPECT_EQ(d.FPort, c.port) << c.json;
    EXPECT_EQ(d.Schedule, c.schedule) << c.json;
  }
}

TEST(UplinkJSONTest, NullValues) {
  // A null leaves a text or a number as it is, stores an empty text in a text map, and empties
  // bytes, maps and references.
  UplinkMessage up;
  // Each null follows a real value for the same member, so a reset to the default would be
  // noticed.
  ASSERT_TRUE(UnmarshalJSON(R"({"app_id":"app","App_ID":null,"counter":7,"counter":null,)"
                            R"("attributes":{"a":null,"b":"x"}})",
                            up)
                  .ok());
  EXPECT_EQ(up.AppID, "app");
  EXPECT_EQ(up.FCnt, 7u);
  EXPECT_EQ(up.Attributes,
            (std::map<std::string, std::string, std::less<>>{{"a", ""}, {"b", "x"}}));
  // The message names the JSON kind found, the path of the member and the element type of the map.
  EXPECT_EQ(UnmarshalJSON(R"({"attributes":{"a":1}})", up).error().message(),
            "json: cannot unmarshal number into field UplinkMessage.attributes of type string");

  // Fills each member and then nulls it within one document, so there is something to clear. Most
  // of the nulls use another spelling of the key, which checks that folded keys reach the same
  // handling.
  ASSERT_TRUE(UnmarshalJSON(R"({"payload_raw":"AQ==","attributes":{"a":"x"},)"
                            R"("payload_fields":{"n":1},"metadata":{"gateways":[{}]},)"
                            R"("Payload_Raw":null,"Attributes":null,"PAYLOAD_FIELDS":null,)"
                            R"("metadata":{"gateways":null},"metadata":null})",
                            up)
                  .ok());
  EXPECT_FALSE(up.PayloadRaw.has_value());
  EXPECT_TRUE(up.Attributes.empty());
  EXPECT_TRUE(up.PayloadFields.empty());
  EXPECT_TRUE(up.Metadata.Gateways.empty());

  // Null disengages the optional message, while an object with a single member is enough to create
  // the config.
  DownlinkEventData ev;
  ASSERT_TRUE(UnmarshalJSON(R"({"message":{"port":1},"payload":"AQ==","message":null,)"
                            R"("payload":null,"config":{"power":3}})",
                            ev)
                  .ok());
  EXPECT_FALSE(ev.Message.has_value());
  EXPECT_TRUE(ev.Payload.empty());
  ASSERT_TRUE(ev.Config.has_value());
  EXPECT_EQ(ev.Config->Power, 3);
}

TEST(DownlinkJSONTest, RefusesWhatDoesNotFit) {
  // The port must be a whole number that fits one byte, so 256, -1 and 1.5 fail, and a quoted
  // number is not converted. The base64 cases lack padding, contain a foreign character, or
  // continue after the padding. The last two are an unclosed object and a top-level array.
  for (const char* bad : {
           R"({"port":256})",
           R"({"port":-1})",
           R"({"port":1.5})",
           R"({"port":"1"})",
           R"({"confirmed":1})",
           R"({"payload_raw":"AQI"})",
           R"({"payload_raw":"A*I="})",
           R"({"payload_raw":"AQ==AQ=="})",
           R"({"payload_raw":5})",
           R"({"payload_fields":[1]})",
           R"({"app_id":"x")",
           R"([1,2])",
       }) {
    // A fresh record for each text keeps members set before one failure from reaching the next
    // case.
    DownlinkMessage d;
    EXPECT_FALSE(UnmarshalJSON(bad, d).ok()) << bad;
  }
  // Deep nesting from outside is refused, not followed.
  std::string deep =
      R"({"payload_fields":{"a":)" + std::string(500, '[') + std::string(500, ']') + "}}";
  DownlinkMessage d;
  EXPECT_FALSE(UnmarshalJSON(deep, d).ok());
  // A top-level null is accepted, unlike the top-level array above.
  EXPECT_TRUE(UnmarshalJSON("null", d).ok());
}

TEST(DownlinkJSONTest, Validation) {
  DownlinkMessage d;
  // A payload is present during the schedule checks, so the schedule alone decides the result.
  d.PayloadRaw = {1};
  for (const char* s : {"", "replace", "first", "last"}) {
    d.Schedule = s;
    EXPECT_TRUE(ValidateDownlink(d).ok()) << s;
  }
  d.Schedule = "later";
  EXPECT_EQ(ValidateDownlink(d).error().message(), "ScheduleType not valid: unknown");
  d.Schedule = "";
  // With the raw bytes gone and no fields set, there is nothing to send.
  d.PayloadRaw.clear();
  EXPECT_EQ(ValidateDownlink(d).error().message(), "Downlink Payload not valid: empty");
  // Fields alone count as a payload; raw bytes are not required as well.
  d.PayloadFields["x"] = 1;
  EXPECT_TRUE(ValidateDownlink(d).ok());
}

// Writes records and reads them into fresh ones, which must compare equal, then covers texts that
// must be refused and values at the edge of their range.
TEST(UplinkJSONTest, ReadsBackWhatItWrites) {
  UplinkMessage want = FullUplink();
  // Integers in payload fields read back as doubles.
  want.PayloadFields["list"] = JSONValue::Array{1.0, nullptr, "x"};
  UplinkMessage got;
  ASSERT_TRUE(UnmarshalJSON(MarshalJSON(FullUplink()), got).ok());
  EXPECT_EQ(got, want);

  // The null payload has to come back as unset, not as empty bytes, and the empty time text as the
  // zero time.
  UplinkMessage empty;
  ASSERT_TRUE(UnmarshalJSON(MarshalJSON(UplinkMessage{}), empty).ok());
  EXPECT_FALSE(empty.PayloadRaw.has_value());
  EXPECT_TRUE(empty.Metadata.Time.IsZero());

  Activation a;
  a.DevEUI.bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  a.Metadata.Time = At(2'000'000'000);
  Activation back;
  ASSERT_TRUE(UnmarshalJSON(MarshalJSON(a), back).ok());
  EXPECT_EQ(back, a);
  // Two bytes are too few for an eight-byte identifier. Below, 1e39 is a valid double but lies
  // beyond the float maximum of about 3.4e38.
  EXPECT_FALSE(UnmarshalJSON(R"({"dev_eui":"0102"})", back).ok());
  EXPECT_FALSE(UnmarshalJSON(R"({"metadata":{"time":"noon"}})", back).ok());
  EXPECT_FALSE(UnmarshalJSON(R"({"metadata":{"gateways":[{"rssi":1e39}]}})", back).ok());

  // The float maximum is written as a text that reads as a double just above it, and still fits.
  UplinkMessage extreme;
  GatewayMetadata gw;
  // The shortest text is 3.4028235e38, while the exact maximum is nearer 3.40282347e38. Comparing
  // the parsed double directly with the maximum would refuse it.
  gw.RSSI = std::numeric_limits<float>::max();
  gw.SNR = -std::numeric_limits<float>::max();
  extreme.Metadata.Gateways.push_back(gw);
  UplinkMessage extreme_back;
  ASSERT_TRUE(UnmarshalJSON(MarshalJSON(extreme), extreme_back).ok());
  EXPECT_EQ(extreme_back, extreme);

  DownlinkEventData ev;
  ev.Message = DownlinkMessage{"a", "d", 3, false, "", {9}, {}};
  // The reverse of the LORA record tested earlier: the data rate is empty and the third member is
  // set. The power is negative to check that its sign survives.
  ev.Config = DownlinkEventConfigInfo{"FSK", "", 50000, std::chrono::nanoseconds(1), 0, 1, -2};
  DownlinkEventData ev_back;
  ASSERT_TRUE(UnmarshalJSON(MarshalJSON(ev), ev_back).ok());
  EXPECT_EQ(ev_back, ev);

  DeviceEventData dev;
  dev.Latitude = 1.25f;
  ASSERT_TRUE(dev.UpdatedAt.UnmarshalText("2018-01-02T03:04:05-02:00").ok());
  DeviceEventData dev_back;
  ASSERT_TRUE(UnmarshalJSON(MarshalJSON(dev), dev_back).ok());
  EXPECT_EQ(dev_back, dev);
  // dev_back still holds the time from the previous read, so the year 1 text must overwrite it and
  // count as zero.
  ASSERT_TRUE(UnmarshalJSON(MarshalJSON(DeviceEventData{}), dev_back).ok());
  EXPECT_TRUE(dev_back.UpdatedAt.IsZero());
}

}  // namespace
}  // namespace crv::core::types

/*
 * Pins how the gateway records turn into wire bytes, text and JSON, how they are read back, and
 * which errors broken input gives. The builders at the top supply filled records to the getter,
 * operation and fuzz tests, while the tables mostly use small records with one field set, so that
 * each byte can be traced. Expected bytes are spaced hex in which a field opens with the varint of
 * (number << 3 | wire type): 8D 02 is 269, so field 33 with wire type 5, a 32-bit value.
 */
#include "api/gateway/gateway.crv.h"
#include "gtest/gtest.h"
#include "testing/schema/schema.h"

namespace crv::api::gateway {
namespace {

using test::FromHexString;
using test::ToSpacedHex;
using test::schema::DecodeError;

// Encodings and Json spell these values out, so their literals must change with them.
// RSSIStandardDeviation, field 6, stays at its default, which is why the expected bytes jump from
// field 5 to field 7.
RxMetadata_Antenna SampleAntenna() {
  RxMetadata_Antenna a;
  a.Antenna = 1;
  a.Channel = 2;
  a.RSSI = -100;
  a.SNR = 7.25f;
  a.ChannelRSSI = -101;
  a.FrequencyOffset = -5;
  return a;
}

RxMetadata SampleRx() {
  RxMetadata rx;
  rx.GatewayID = "eui-0102030405060708";
  rx.GatewayTrusted = true;
  // Above 2^31 - 1: read as a signed 32-bit number it would come out as -294967296.
  rx.Timestamp = 4000000000u;
  rx.Time = 1700000000000000000;
  rx.EncryptedTime = {1, 2};
  rx.RfChain = 1;
  rx.Channel = 3;
  // The second antenna is all defaults, yet it still takes its place in the list on the wire, as
  // F2 01 00.
  rx.Antennas = {SampleAntenna(), RxMetadata_Antenna{}};
  rx.Frequency = 868100000;
  rx.RSSI = -35;
  rx.SNR = 9.5f;
  auto& loc = rx.Location.emplace();
  loc.Latitude = 52.5f;
  loc.Longitude = 4.25f;
  loc.Altitude = -5;
  loc.Source = LocationMetadata_LocationSource::GPS;
  return rx;
}

Status SampleStatus() {
  Status s;
  s.Timestamp = 1;
  s.Time = -2;
  s.GatewayTrusted = true;
  s.BootTime = 3;
  // The empty first address, like the empty last message below, has to survive as a list entry,
  // although a single text field is left out when empty.
  s.IP = {"", "10.0.0.1"};
  s.Platform = "linux";
  s.ContactEmail = "ops@example.org";
  s.Description = "roof";
  s.FrequencyPlan = "EU_863_870";
  s.Bridge = "udp";
  s.Router = "router-1";
  s.FPGA = 31;
  s.DSP = 40;
  s.HAL = "5.0.1";
  s.Location.emplace().Accuracy = 10;
  s.RTT = 12;
  // Eight different counters in a row, so two mixed-up fields would show as a wrong value.
  s.RxIn = 1;
  s.RxOk = 2;
  s.TxIn = 3;
  s.TxOk = 4;
  s.LmOk = 5;
  s.LmSt = 6;
  s.LmNw = 7;
  s.LPPS = 8;
  auto& os = s.OS.emplace();
  os.Load_1 = 0.5f;
  os.Load_15 = 1.5f;
  os.CPUPercentage = 12.5f;
  os.MemoryPercentage = 50;
  os.Temperature = 41;
  s.Messages = {"started", ""};
  return s;
}

// The records have to be filled before the table, since its initialiser calls Marshal at once.
TEST(GatewaySchemaTest, Encodings) {
  RxMetadata snr;
  snr.SNR = 1.5f;
  RxMetadata empty_location;
  // Present but empty differs from absent: an emplaced location writes its key and a zero length,
  // CA 02 00, where an absent one writes nothing.
  empty_location.Location.emplace();
  Status status_location;
  status_location.Location.emplace();
  Status status_os;
  status_os.OS.emplace();
  Status ips;
  ips.IP = {"", "10.0.0.1"};
  TxConfiguration power;
  // A negative number is sign-extended to 64 bits before it becomes a varint, so -2 takes ten
  // bytes: FE, eight FF and 01.
  power.Power = -2;
  TxConfiguration polarization;
  polarization.PolarizationInversion = true;
  TxConfiguration deviation;
  // 25000 is 40 + 67 * 128 + 1 * 16384, seven bits at a time from the low end; with the
  // continuation bit on all but the last byte that gives A8 C3 01.
  deviation.FrequencyDeviation = 25000;
  LocationMetadata altitude;
  altitude.Altitude = -5;
  LocationMetadata source;
  source.Source = static_cast<LocationMetadata_LocationSource>(9);
  RxMetadata one_empty_antenna;
  one_empty_antenna.Antennas.emplace_back();
  Status_OSMetrics load15;
  load15.Load_15 = 1.5f;

  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"empty RxMetadata", RxMetadata{}.Marshal(), ""},
      {"empty TxConfiguration", TxConfiguration{}.Marshal(), ""},
      {"empty Status", Status{}.Marshal(), ""},
      {"snr", snr.Marshal(), "8D 02 00 00 C0 3F"},
      {"antenna in number order", SampleAntenna().Marshal(),
       "08 01 10 02 1D 00 00 C8 C2 25 00 00 E8 40 2D 00 00 CA C2 38 FB FF FF FF FF FF FF FF FF 01"},
      {"empty location", empty_location.Marshal(), "CA 02 00"},
      {"status empty location", status_location.Marshal(), "AA 01 00"},
      {"status empty os", status_os.Marshal(), "9A 03 00"},
      {"ip list", ips.Marshal(), "5A 00 5A 08 31 30 2E 30 2E 30 2E 31"},
      {"power", power.Marshal(), "B8 01 FE FF FF FF FF FF FF FF FF 01"},
      {"polarization", polarization.Marshal(), "F8 01 01"},
      {"frequency deviation", deviation.Marshal(), "80 02 A8 C3 01"},
      {"altitude", altitude.Marshal(), "20 FB FF FF FF FF FF FF FF FF 01"},
      {"unnamed source", source.Marshal(), "30 09"},
      {"one empty antenna", one_empty_antenna.Marshal(), "F2 01 00"},
      {"load 15", load15.Marshal(), "1D 00 00 C0 3F"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToSpacedHex(c.got), c.want) << c.name;
}

// Each row runs one record's decoder on bytes that must fail and compares the whole message. Keys
// are worked out as for encoding: B9 01 is 185, field 23 with wire type 1, while Power is a
// varint, wire type 0. An error inside a nested record comes out under the nested record's own
// name, without the enclosing one.
TEST(GatewaySchemaTest, DecodeErrors) {
  static constexpr struct Case {
    const char* name;
    // Points at DecodeError for one record type, so rows of different types fit in one constexpr
    // table; the bytes are decoded only in the loop.
    std::string (*decode)(std::string_view);
    const char* hex;
    const char* want;
  } cases[] = {
      {"latitude as varint", DecodeError<LocationMetadata>, "10 00",
       "proto: wrong wireType = 0 for field Latitude"},
      {"rssi deviation as varint", DecodeError<RxMetadata_Antenna>, "30 00",
       "proto: wrong wireType = 0 for field RSSIStandardDeviation"},
      {"load 15 as varint", DecodeError<Status_OSMetrics>, "18 00",
       "proto: wrong wireType = 0 for field Load_15"},
      {"antennas as varint", DecodeError<RxMetadata>, "F0 01 00",
       "proto: wrong wireType = 0 for field Antennas"},
      {"ip as varint", DecodeError<Status>, "58 00", "proto: wrong wireType = 0 for field IP"},
      {"os as fixed32", DecodeError<Status>, "9D 03 00 00 00 00",
       "proto: wrong wireType = 5 for field OS"},
      {"location as varint", DecodeError<RxMetadata>, "C8 02 00",
       "proto: wrong wireType = 0 for field Location"},
      {"power as fixed64", DecodeError<TxConfiguration>, "B9 01 00 00 00 00 00 00 00 00",
       "proto: wrong wireType = 1 for field Power"},
      {"antenna end group", DecodeError<RxMetadata_Antenna>, "0C",
       "proto: Antenna: wiretype end group for non-group"},
      {"os metrics tag 0", DecodeError<Status_OSMetrics>, "00",
       "proto: OSMetrics: illegal tag 0 (wire type 0)"},
      {"antenna tag 0 inside RxMetadata", DecodeError<RxMetadata>, "F2 01 01 00",
       "proto: Antenna: illegal tag 0 (wire type 0)"},
      {"location tag 0 inside Status", DecodeError<Status>, "AA 01 01 00",
       "proto: LocationMetadata: illegal tag 0 (wire type 0)"},
      {"RxMetadata tag 0", DecodeError<RxMetadata>, "00",
       "proto: RxMetadata: illegal tag 0 (wire type 0)"},
      {"TxConfiguration end group", DecodeError<TxConfiguration>, "0C",
       "proto: TxConfiguration: wiretype end group for non-group"},
      {"Status tag 0", DecodeError<Status>, "00", "proto: Status: illegal tag 0 (wire type 0)"},
      {"float cut", DecodeError<RxMetadata>, "8D 02 00 00", "unexpected EOF"},
      {"gateway id past end", DecodeError<RxMetadata>, "0A 04 61", "unexpected EOF"},
  };
  // The last two rows run out of input: the float has two of its four bytes, and the ID announces
  // four bytes with one left.
  for (const auto& c : cases) EXPECT_EQ(c.decode(FromHexString(c.hex)), c.want) << c.name;

  EXPECT_EQ(ErrInvalidLengthGateway().message(),
            "proto: negative length found during unmarshaling");
  EXPECT_EQ(ErrIntOverflowGateway().message(), "proto: integer overflow");
  EXPECT_EQ(ErrUnexpectedEndOfGroupGateway().message(), "proto: unexpected end of group");
  Status s;
  // The length varint has only bit 31 set, which as a signed 32-bit length is -2147483648, hence
  // the negative length error.
  EXPECT_EQ(s.Unmarshal(FromHexString("5A 80 80 80 80 08")).error(), ErrInvalidLengthGateway());
  // The number still continues after its tenth byte, more than a 64-bit varint can have.
  EXPECT_EQ(s.Unmarshal(FromHexString("08 80 80 80 80 80 80 80 80 80 80 01")).error(),
            ErrIntOverflowGateway());
}

TEST(GatewaySchemaTest, Decode) {
  // Present but empty nested messages stay present and encode again the same way.
  for (const char* hex : {"CA 02 00"}) {
    // A new record per input, so nothing decoded from one hex string can show up in the next.
    RxMetadata rx;
    ASSERT_TRUE(rx.Unmarshal(FromHexString(hex)).ok());
    ASSERT_TRUE(rx.Location);
    EXPECT_EQ(ToSpacedHex(rx.Marshal()), hex);
  }
  for (const char* hex : {"AA 01 00", "9A 03 00"}) {
    Status s;
    ASSERT_TRUE(s.Unmarshal(FromHexString(hex)).ok());
    EXPECT_EQ(ToSpacedHex(s.Marshal()), hex);
  }

  Status ips;
  ASSERT_TRUE(ips.Unmarshal(FromHexString("5A 00 5A 08 31 30 2E 30 2E 30 2E 31")).ok());
  EXPECT_EQ(ips.IP, (std::vector<std::string>{"", "10.0.0.1"}));

  // Two location fields merge into one location.
  RxMetadata two;
  // 15 and 1D are the keys of latitude and longitude, fields 2 and 3 as 32-bit values. The first
  // location field carries only 52.5 and the second only 4.25, and the second does not reset the
  // first.
  ASSERT_TRUE(two.Unmarshal(FromHexString("CA 02 05 15 00 00 52 42 CA 02 05 1D 00 00 88 40")).ok());
  ASSERT_TRUE(two.Location);
  EXPECT_EQ(two.Location->Latitude, 52.5f);
  EXPECT_EQ(two.Location->Longitude, 4.25f);

  // Each antenna field is one more antenna decoded from that field alone.
  RxMetadata ants;
  // Three fields of 2, 0 and 2 bytes: antenna 1, an empty antenna and channel 5. The third ends
  // with Antenna 0, so nothing carries over from the first.
  ASSERT_TRUE(ants.Unmarshal(FromHexString("F2 01 02 08 01 F2 01 00 F2 01 02 10 05")).ok());
  ASSERT_EQ(ants.Antennas.size(), 3u);
  EXPECT_EQ(ants.Antennas[0].Antenna, 1u);
  EXPECT_TRUE(ants.Antennas[1].Equal(RxMetadata_Antenna{}));
  EXPECT_EQ(ants.Antennas[2].Channel, 5u);
  EXPECT_EQ(ants.Antennas[2].Antenna, 0u);

  // The antenna decodes its fields in any order; snr lands where it is declared.
  RxMetadata_Antenna a;
  ASSERT_TRUE(a.Unmarshal(SampleAntenna().Marshal()).ok());
  EXPECT_TRUE(a.Equal(SampleAntenna()));

  // An unknown field is skipped and gone after encoding again.
  RxMetadata unknown;
  // 98 06 is 792, field 99 as a varint, which RxMetadata does not declare; its value 07 is stepped
  // over and the SNR behind it is still read.
  ASSERT_TRUE(unknown.Unmarshal(FromHexString("98 06 07 8D 02 00 00 C0 3F")).ok());
  EXPECT_EQ(ToSpacedHex(unknown.Marshal()), "8D 02 00 00 C0 3F");

  // A length keeps only its low 32 bits.
  RxMetadata wide;
  // The length is 3 + 16 * 2^28 = 2^32 + 3, whose low 32 bits are 3, so the three bytes of abc are
  // taken.
  ASSERT_TRUE(wide.Unmarshal(FromHexString("0A 83 80 80 80 10 61 62 63")).ok());
  EXPECT_EQ(wide.GatewayID, "abc");
  // Texts are taken as they come, without a character-set check.
  RxMetadata raw;
  ASSERT_TRUE(raw.Unmarshal(FromHexString("0A 03 FF 00 C3")).ok());
  // The explicit size 3 is needed because the text holds a zero byte, at which a plain literal
  // would end.
  EXPECT_EQ(raw.GatewayID, std::string("\xFF\x00\xC3", 3));
  EXPECT_EQ(ToSpacedHex(raw.Marshal()), "0A 03 FF 00 C3");

  // An unnamed source survives decoding and encoding.
  LocationMetadata src;
  ASSERT_TRUE(src.Unmarshal(FromHexString("30 09")).ok());
  EXPECT_EQ(static_cast<int>(src.Source), 9);
  EXPECT_EQ(ToSpacedHex(src.Marshal()), "30 09");
}

TEST(GatewaySchemaTest, TextForm) {
  LocationMetadata loc;
  loc.Latitude = 52.5f;
  loc.Longitude = 4.25f;
  loc.Source = static_cast<LocationMetadata_LocationSource>(1);
  EXPECT_EQ(loc.String(),
            "&LocationMetadata{Time:0,Latitude:52.5,Longitude:4.25,Altitude:0,Accuracy:0,"
            "Source:GPS,}");
  loc.Source = static_cast<LocationMetadata_LocationSource>(9);
  EXPECT_EQ(loc.String(),
            "&LocationMetadata{Time:0,Latitude:52.5,Longitude:4.25,Altitude:0,Accuracy:0,"
            "Source:9,}");

  RxMetadata_Antenna a;
  a.RSSI = -100;
  a.SNR = 7.25f;
  // Zero fields are printed too, unlike on the wire. The order is that of the field numbers, so
  // SNR stands between RSSI and ChannelRSSI although the record declares it later.
  EXPECT_EQ(a.String(),
            "&RxMetadata_Antenna{Antenna:0,Channel:0,RSSI:-100,SNR:7.25,ChannelRSSI:0,"
            "RSSIStandardDeviation:0,FrequencyOffset:0,EncryptedTime:[],FineTime:0,}");

  RxMetadata rx;
  rx.GatewayID = "gw";
  rx.Antennas = {a};
  // Nested records print in full behind & and their type name, a list opens with its element type,
  // and an absent location prints as nil.
  EXPECT_EQ(rx.String(),
            "&RxMetadata{GatewayID:gw,GatewayTrusted:false,Timestamp:0,Time:0,EncryptedTime:[],"
            "RfChain:0,Channel:0,Antennas:[]*RxMetadata_Antenna{&RxMetadata_Antenna{Antenna:0,"
            "Channel:0,RSSI:-100,SNR:7.25,ChannelRSSI:0,RSSIStandardDeviation:0,FrequencyOffset:0,"
            "EncryptedTime:[],FineTime:0,},},Frequency:0,RSSI:0,SNR:0,Location:nil,}");

  EXPECT_EQ(TxConfiguration{}.String(),
            "&TxConfiguration{Timestamp:0,RfChain:0,Frequency:0,Power:0,"
            "PolarizationInversion:false,FrequencyDeviation:0,}");
  Status s;
  s.IP = {"10.0.0.1", "::1"};
  s.OS.emplace().Load_1 = 0.5f;
  EXPECT_EQ(s.String(),
            "&Status{Timestamp:0,Time:0,GatewayTrusted:false,BootTime:0,IP:[10.0.0.1 ::1],"
            "Platform:,ContactEmail:,Description:,FrequencyPlan:,Bridge:,Router:,FPGA:0,DSP:0,"
            "HAL:,Location:nil,RTT:0,RxIn:0,RxOk:0,TxIn:0,TxOk:0,LmOk:0,LmSt:0,LmNw:0,LPPS:0,"
            "OS:&Status_OSMetrics{Load_1:0.5,Load_5:0,Load_15:0,CPUPercentage:0,"
            "MemoryPercentage:0,Temperature:0,},Messages:[],}");
}

TEST(GatewaySchemaTest, LocationSourceTables) {
  const std::pair<int, const char*> rows[] = {
      {0, "UNKNOWN"}, {1, "GPS"}, {2, "CONFIG"}, {3, "REGISTRY"}, {4, "IP_GEOLOCATION"}};
  // Equal sizes plus a match for each row prove that the tables hold these five entries and no
  // others.
  ASSERT_EQ(LocationMetadata_LocationSource_name.size(), std::size(rows));
  ASSERT_EQ(LocationMetadata_LocationSource_value.size(), std::size(rows));
  for (const auto& [number, name] : rows) {
    EXPECT_EQ(LocationMetadata_LocationSource_name.find(number), name);
    EXPECT_EQ(LocationMetadata_LocationSource_value.find(name), number);
    EXPECT_EQ(String(static_cast<LocationMetadata_LocationSource>(number)), name);
  }
  EXPECT_EQ(String(LocationMetadata_LocationSource::REGISTRY), "REGISTRY");
  // A number without a name prints as its digits, and the lookup by name is case-sensitive, so gps
  // finds nothing.
  EXPECT_EQ(String(static_cast<LocationMetadata_LocationSource>(9)), "9");
  EXPECT_FALSE(LocationMetadata_LocationSource_value.find("gps").has_value());

  auto d = LocationMetadata_LocationSource_EnumDescriptor();
  // The path counts from zero: the first message of the schema, then the first enum inside it.
  EXPECT_EQ(std::vector<int>(d.path.begin(), d.path.end()), (std::vector<int>{0, 0}));
  const auto* e = runtime::Registry::Global().FindEnum("gateway.LocationMetadata_LocationSource");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->values.size(), 5u);
  EXPECT_EQ(runtime::Registry::Global().FindEnum("gateway.LocationMetadata.LocationSource"),
            nullptr);
}

TEST(GatewaySchemaTest, Json) {
  EXPECT_EQ(RxMetadata{}.MarshalJSON(), "{}");
  // Keys come in declaration order, so the antenna's snr follows frequency_offset.
  RxMetadata rx;
  rx.GatewayID = "gw";
  rx.Antennas = {SampleAntenna()};
  rx.Frequency = 868100000;
  rx.Location.emplace().Source = LocationMetadata_LocationSource::CONFIG;
  // Defaults are left out. The 64-bit values frequency and frequency_offset are written as quoted
  // strings, the floats as bare numbers and the enum by its name.
  EXPECT_EQ(rx.MarshalJSON(),
            R"({"gateway_id":"gw","antennas":[{"antenna":1,"channel":2,"rssi":-100,)"
            R"("channel_rssi":-101,"frequency_offset":"-5","snr":7.25}],"frequency":"868100000",)"
            R"("location":{"source":"CONFIG"}})");

  RxMetadata in;
  // Keys are accepted in camel case and with underscores, the unknown key x is ignored, and bytes
  // arrive as base64: AQI= is 01 02.
  ASSERT_TRUE(in.UnmarshalJSON(R"({"gatewayId":"a","rf_chain":1,"encryptedTime":"AQI=",)"
                               R"("antennas":[{"channelRssi":-3.5,"fineTime":"77"}],"x":{}})")
                  .ok());
  EXPECT_EQ(in.GatewayID, "a");
  EXPECT_EQ(in.RfChain, 1u);
  EXPECT_EQ(in.EncryptedTime, (std::vector<std::uint8_t>{1, 2}));
  ASSERT_EQ(in.Antennas.size(), 1u);
  EXPECT_EQ(in.Antennas[0].ChannelRSSI, -3.5f);
  EXPECT_EQ(in.Antennas[0].FineTime, 77);
  Status st;
  ASSERT_TRUE(st.UnmarshalJSON(R"({"l_pps":4,"os":{"load1":0.25,"cpu_percentage":3}})").ok());
  EXPECT_EQ(st.LPPS, 4u);
  ASSERT_TRUE(st.OS);
  EXPECT_EQ(st.OS->Load_1, 0.25f);
  EXPECT_EQ(st.OS->CPUPercentage, 3.0f);
}

TEST(GatewaySchemaTest, Getters) {
  // The free getters accept a null record and return the field's default, or a null pointer for a
  // nested record.
  const RxMetadata* none = nullptr;
  EXPECT_EQ(GetGatewayID(none), "");
  EXPECT_EQ(GetSNR(none), 0.0f);
  EXPECT_TRUE(GetAntennas(none).empty());
  EXPECT_EQ(GetLocation(none), nullptr);
  // A bare nullptr has no record type, so the cast says which record's getter is meant.
  EXPECT_EQ(GetLoad_1(static_cast<const Status_OSMetrics*>(nullptr)), 0.0f);
  EXPECT_EQ(GetOS(static_cast<const Status*>(nullptr)), nullptr);
  EXPECT_EQ(GetSource(static_cast<const LocationMetadata*>(nullptr)),
            LocationMetadata_LocationSource::UNKNOWN);
  EXPECT_EQ(GetPower(static_cast<const TxConfiguration*>(nullptr)), 0);
  EXPECT_EQ(GetFineTime(static_cast<const RxMetadata_Antenna*>(nullptr)), 0);

  const RxMetadata rx = SampleRx();
  EXPECT_EQ(rx.GetRSSI(), -35.0f);
  ASSERT_NE(rx.GetLocation(), nullptr);
  EXPECT_EQ(rx.GetLocation()->GetAltitude(), -5);
  EXPECT_EQ(rx.GetAntennas()[0].GetFrequencyOffset(), -5);
  const Status s = SampleStatus();
  EXPECT_EQ(s.GetRouter(), "router-1");
  EXPECT_TRUE(s.GetGatewayTrusted());
  EXPECT_EQ(s.GetOS()->GetCPUPercentage(), 12.5f);
}

TEST(GatewaySchemaTest, EveryMessageOperation) {
  const RxMetadata rx = SampleRx();
  // The braces give the record's place in the schema, counted from zero: {1} is the second message
  // and {1, 0} the first one nested in it. The sample must have a location, as it is dereferenced
  // here.
  test::schema::CheckOperations(*rx.Location, "LocationMetadata", {0});
  test::schema::CheckOperations(rx, "RxMetadata", {1});
  test::schema::CheckOperations(SampleAntenna(), "RxMetadata_Antenna", {1, 0});
  TxConfiguration tx;
  tx.Timestamp = 5;
  tx.RfChain = 0;
  tx.Frequency = 869525000;
  tx.Power = 27;
  tx.PolarizationInversion = true;
  tx.FrequencyDeviation = 25000;
  test::schema::CheckOperations(tx, "TxConfiguration", {2});
  const Status s = SampleStatus();
  test::schema::CheckOperations(s, "Status", {3});
  test::schema::CheckOperations(*s.OS, "Status_OSMetrics", {3, 0});
  // The schema name joins nested types with a dot, unlike the C++ type name, and kName is only its
  // last part.
  EXPECT_EQ(RxMetadata_Antenna::kFullName, "gateway.RxMetadata.Antenna");
  EXPECT_EQ(Status_OSMetrics::kName, "OSMetrics");
}

TEST(GatewaySchemaTest, Fuzz) {
  TxConfiguration tx;
  tx.Power = -2;
  tx.Frequency = 869525000;
  // The same encodings go to all six decoders, so each is also fed records it was not made for.
  // LocationMetadata and Status_OSMetrics have no seed of their own.
  const std::vector<std::string> seeds = {SampleRx().Marshal(), SampleStatus().Marshal(),
                                          tx.Marshal(), SampleAntenna().Marshal()};
  test::schema::FuzzDecoder<LocationMetadata>(seeds, 51, 1000);
  test::schema::FuzzDecoder<RxMetadata>(seeds, 52);
  test::schema::FuzzDecoder<RxMetadata_Antenna>(seeds, 53, 1000);
  test::schema::FuzzDecoder<TxConfiguration>(seeds, 54, 1000);
  test::schema::FuzzDecoder<Status>(seeds, 55);
  test::schema::FuzzDecoder<Status_OSMetrics>(seeds, 56, 1000);
  test::schema::ExpectListedTypesFuzzed();
}

}  // namespace
}  // namespace crv::api::gateway

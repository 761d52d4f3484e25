/*
 * Tests the discovery messages and service descriptors against fixed wire bytes, texts and JSON.
 * Encoding and decoding are checked apart with hand-written hex, then together by a round trip of
 * SampleAnnouncement, which also supplies the shared operation checks and the fuzz seeds. In the
 * hex, a protobuf key is the field number times 8 plus the wire type, written as a varint.
 */
#include <string>
#include <vector>

#include "api/discovery/discovery.crv.h"
#include "gtest/gtest.h"
#include "testing/schema/schema.h"

namespace crv::api::discovery {
namespace {

using test::FromHexString;
using test::ToSpacedHex;
using test::schema::DecodeError;

// Metadata is a oneof: assigning MetadataChoice selects the case, and an empty id still counts as
// a selected case.
Metadata Gateway(std::string id) {
  Metadata m;
  m.MetadataChoice = Metadata_GatewayID{std::move(id)};
  return m;
}

// Sets the announcement's fields to non-default values and gives its list four entries, one for
// each metadata case, so a field lost in a round trip shows up as a difference.
Announcement SampleAnnouncement() {
  Announcement a;
  a.ID = "broker-1";
  a.ServiceName = "broker";
  a.ServiceVersion = "1.0";
  a.Description = "the broker";
  a.Url = "https://example.org";
  a.Public = true;
  a.NetAddress = "localhost:1902,10.0.0.1:1902";
  a.PublicKey = "-----BEGIN PUBLIC KEY-----";
  a.Certificate = "-----BEGIN CERTIFICATE-----";
  a.ApiAddress = "http://localhost:8080";
  a.MqttAddress = "localhost:1883";
  a.AmqpAddress = "localhost:5672";
  a.Metadata = {Gateway("gw"), Metadata{}};
  a.Metadata[1].MetadataChoice = Metadata_DevAddrPrefix{{0x14, 0x26, 0, 0, 0}};
  a.Metadata.push_back({});
  a.Metadata[2].MetadataChoice = Metadata_AppID{"app"};
  a.Metadata.push_back({});
  a.Metadata[3].MetadataChoice = Metadata_AppEUI{{1, 2, 3, 4, 5, 6, 7, 8}};
  return a;
}

// Keys in the table can be checked by hand: 0A is field 1 with wire type 2 (1 * 8 + 2), and 30 is
// field 6 with wire type 0. Keys above 127 take two bytes: field 30 gives 242, written F2 01.
TEST(DiscoverySchemaTest, Encodings) {
  Announcement r1;
  r1.ID = "r1";
  // Url is field 5, Public 6 and NetAddress 11, so the keys must come out as 2A, 30, 5A.
  Announcement with_public;
  with_public.Url = "u";
  with_public.Public = true;
  with_public.NetAddress = "n";
  // The metadata member is written even without a case: 62 00 is field 12 with length 0.
  MetadataRequest h1;
  h1.ID = "h1";
  GetByAppIDRequest app;
  app.AppID = "x";
  GetByGatewayIDRequest gateway;
  gateway.GatewayID = "x";
  // A selected case is written although its value is empty, as A2 01 00, whereas a Metadata
  // without a case encodes to nothing. A reader can thus tell the two apart.
  Metadata empty_prefix;
  empty_prefix.MetadataChoice = Metadata_DevAddrPrefix{};
  Metadata empty_eui;
  empty_eui.MetadataChoice = Metadata_AppEUI{};
  Metadata app_id;
  app_id.MetadataChoice = Metadata_AppID{"a"};
  AnnouncementsResponse two;
  // The first entry stays empty and must still appear, as 0A 00, or the list would lose an element
  // on the wire.
  two.Services.resize(2);
  two.Services[1].ID = "b";
  GetRequest get;
  get.ID = "i";
  get.ServiceName = "s";
  GetServiceRequest service;
  service.ServiceName = "router";

  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"announcement of r1", r1.Marshal(), "0A 02 72 31"},
      {"empty announcement", Announcement{}.Marshal(), ""},
      {"public between url and net address", with_public.Marshal(), "2A 01 75 30 01 5A 01 6E"},
      {"metadata request of h1", h1.Marshal(), "0A 02 68 31 62 00"},
      {"zero AppEUI", GetByAppEUIRequest{}.Marshal(), "FA 01 08 00 00 00 00 00 00 00 00"},
      {"app id request", app.Marshal(), "F2 01 01 78"},
      {"gateway id request", gateway.Marshal(), "F2 01 01 78"},
      {"no case", Metadata{}.Marshal(), ""},
      {"empty gateway id", Gateway("").Marshal(), "52 00"},
      {"empty prefix", empty_prefix.Marshal(), "A2 01 00"},
      {"empty AppEUI", empty_eui.Marshal(), "FA 01 00"},
      {"app id", app_id.Marshal(), "F2 01 01 61"},
      {"empty list", AnnouncementsResponse{}.Marshal(), ""},
      {"two announcements", two.Marshal(), "0A 00 0A 03 0A 01 62"},
      {"get", get.Marshal(), "0A 01 69 12 01 73"},
      {"get service", service.Marshal(), "0A 06 72 6F 75 74 65 72"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToSpacedHex(c.got), c.want) << c.name;
  // Two key bytes, one length byte and the eight bytes of the EUI, which are written even at the
  // default value.
  EXPECT_EQ(GetByAppEUIRequest{}.Size(), 11u);

  // Fields go out in number order, metadata entries in list order.
  const std::string all = ToSpacedHex(SampleAnnouncement().Marshal());
  // rfind with position 0 tests for a prefix: field 1 with the 8 characters of "broker-1".
  EXPECT_EQ(all.rfind("0A 08 ", 0), 0u);
  // B2 01 is the key of field 22, repeated for each entry. The lengths 04, 08 and 06 cover the
  // gateway, prefix and app ID entries; the searched text stops just before the characters of
  // "app".
  EXPECT_NE(all.find("B2 01 04 52 02 67 77 B2 01 08 A2 01 05 14 26 00 00 00 B2 01 06 F2 01 03"),
            std::string::npos)
      << all;
}

// The inputs break one rule each. 58 is field 11 with wire type 0 where bytes are declared, 32 is
// field 6 with wire type 2 where a varint is declared, and 5C is field 11 with wire type 4, an end
// group that nothing opened. Errors from nested messages come through unwrapped, naming the inner
// type.
TEST(DiscoverySchemaTest, DecodeErrors) {
  // 80 80 80 80 08 is 8 * 2^28 = 2^31, one more than a signed 32-bit length can hold, hence the
  // negative length error. 9B 06 opens a group of the undeclared field 99 and 9C 06 closes it; the
  // second 9C 06 has no partner and fails.
  struct Case {
    const char* name;
    std::string err;
    const char* want;
  } cases[] = {
      {"field 0", DecodeError<Announcement>(FromHexString("02")),
       "proto: Announcement: illegal tag 0 (wire type 2)"},
      {"end group", DecodeError<Announcement>(FromHexString("5C")),
       "proto: Announcement: wiretype end group for non-group"},
      {"net address as varint", DecodeError<Announcement>(FromHexString("58 01")),
       "proto: wrong wireType = 0 for field NetAddress"},
      {"public as bytes", DecodeError<Announcement>(FromHexString("32 00")),
       "proto: wrong wireType = 2 for field Public"},
      {"length past the end", DecodeError<Announcement>(FromHexString("0A 05 61 62")),
       "unexpected EOF"},
      {"key of ten FF", DecodeError<Announcement>(FromHexString("FF FF FF FF FF FF FF FF FF FF")),
       "proto: integer overflow"},
      {"key of ten FF and more",
       DecodeError<Announcement>(FromHexString("FF FF FF FF FF FF FF FF FF FF 01")),
       "proto: integer overflow"},
      {"length of 2^31", DecodeError<Announcement>(FromHexString("0A 80 80 80 80 08")),
       "proto: negative length found during unmarshaling"},
      {"AppEUI of 7 bytes",
       DecodeError<GetByAppEUIRequest>(FromHexString("FA 01 07 01 02 03 04 05 06 07")),
       "crv/core: Invalid length for EUI64"},
      {"gateway id case as varint", DecodeError<Metadata>(FromHexString("50 00")),
       "proto: wrong wireType = 0 for field GatewayID"},
      {"metadata entry fails as it does", DecodeError<Announcement>(FromHexString("B2 01 01 0C")),
       "proto: Metadata: wiretype end group for non-group"},
      {"listed announcement fails as it does",
       DecodeError<AnnouncementsResponse>(FromHexString("0A 01 00")),
       "proto: Announcement: illegal tag 0 (wire type 0)"},
      {"illegal wire type while skipping", DecodeError<Announcement>(FromHexString("9E 06")),
       "proto: illegal wireType 6"},
      {"a skipped group, then an end group",
       DecodeError<GetRequest>(FromHexString("9B 06 9C 06 9C 06")),
       "proto: GetRequest: wiretype end group for non-group"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err, c.want) << c.name;
  EXPECT_EQ(ErrInvalidLengthDiscovery().message(),
            "proto: negative length found during unmarshaling");
  EXPECT_EQ(ErrIntOverflowDiscovery().message(), "proto: integer overflow");
  EXPECT_EQ(ErrUnexpectedEndOfGroupDiscovery().message(), "proto: unexpected end of group");
}

TEST(DiscoverySchemaTest, Decode) {
  // Zero bytes are a valid message with its fields at their defaults.
  Announcement empty;
  ASSERT_TRUE(empty.Unmarshal(FromHexString("")).ok());
  EXPECT_TRUE(empty.Equal(Announcement{}));

  // The last case read wins.
  Metadata m;
  // F2 01 01 61 is the app ID "a" and 52 02 67 77 the gateway ID "gw". The getter of the case that
  // lost gives its default instead of failing.
  ASSERT_TRUE(m.Unmarshal(FromHexString("F2 01 01 61 52 02 67 77")).ok());
  EXPECT_EQ(m.GetGatewayID(), "gw");
  EXPECT_EQ(m.GetAppID(), "");
  EXPECT_TRUE(std::holds_alternative<Metadata_GatewayID>(m.GetMetadata()));

  // A second metadata field of a request decodes into the same Metadata.
  MetadataRequest req;
  // The first entry selects an app ID, the second an empty prefix. The later case replaces the
  // earlier one, and one metadata field is written back.
  ASSERT_TRUE(req.Unmarshal(FromHexString("62 04 F2 01 01 61 62 03 A2 01 00")).ok());
  EXPECT_TRUE(std::holds_alternative<Metadata_DevAddrPrefix>(req.Metadata.GetMetadata()));
  EXPECT_EQ(ToSpacedHex(req.Marshal()), "62 03 A2 01 00");

  // Prefixes and EUIs of any length are carried.
  Metadata odd;
  // Three bytes are accepted because this case holds plain bytes. The AppEUI of GetByAppEUIRequest
  // is a fixed type and rejects a length other than eight.
  ASSERT_TRUE(odd.Unmarshal(FromHexString("FA 01 03 01 02 03")).ok());
  EXPECT_EQ(odd.GetAppEUI(), (std::vector<std::uint8_t>{1, 2, 3}));

  // An undeclared field is skipped and left out when written again.
  Announcement unknown;
  // 98 06 05 is field 99 with the varint 5; the decoder must step over it and still read the ID
  // behind it.
  ASSERT_TRUE(unknown.Unmarshal(FromHexString("98 06 05 0A 02 72 31")).ok());
  EXPECT_EQ(ToSpacedHex(unknown.Marshal()), "0A 02 72 31");

  Announcement back;
  ASSERT_TRUE(back.Unmarshal(SampleAnnouncement().Marshal()).ok());
  EXPECT_TRUE(back.Equal(SampleAnnouncement()));
  // The size is asserted first because the next check indexes the list.
  ASSERT_EQ(back.Metadata.size(), 4u);
  EXPECT_EQ(back.Metadata[1].GetDevAddrPrefix(), (std::vector<std::uint8_t>{0x14, 0x26, 0, 0, 0}));
  GetByAppEUIRequest eui;
  ASSERT_TRUE(eui.Unmarshal(FromHexString("FA 01 08 70 B3 D5 7E D0 00 00 01")).ok());
  // The EUI prints as upper-case hex in wire order, without separators.
  EXPECT_EQ(eui.GetAppEUI().String(), "70B3D57ED0000001");
}

TEST(DiscoverySchemaTest, TextJsonAndGetters) {
  EXPECT_EQ(Gateway("gw").String(), "&Metadata{Metadata:&Metadata_GatewayID{GatewayID:gw,},}");
  EXPECT_EQ(Metadata{}.String(), "&Metadata{Metadata:<nil>,}");
  Announcement a;
  a.ID = "r1";
  a.Metadata = {Gateway("gw")};
  // The text form prints unset fields too, while the JSON below leaves them out.
  EXPECT_EQ(a.String(),
            "&Announcement{ID:r1,ServiceName:,ServiceVersion:,Description:,Url:,Public:false,"
            "NetAddress:,PublicKey:,Certificate:,ApiAddress:,MqttAddress:,AmqpAddress:,"
            "Metadata:[]*Metadata{&Metadata{Metadata:&Metadata_GatewayID{GatewayID:gw,},},},}");
  EXPECT_EQ(a.MarshalJSON(), R"({"id":"r1","metadata":[{"gateway_id":"gw"}]})");
  Announcement in;
  // The input mixes serviceName and appId with net_address: the reader takes both spellings, while
  // the writer above uses gateway_id.
  ASSERT_TRUE(in.UnmarshalJSON(
                    R"({"serviceName":"handler","net_address":"h:1","metadata":[{"appId":"a"}]})")
                  .ok());
  EXPECT_EQ(in.ServiceName, "handler");
  EXPECT_EQ(in.NetAddress, "h:1");
  ASSERT_EQ(in.Metadata.size(), 1u);
  EXPECT_EQ(in.Metadata[0].GetAppID(), "a");
  EXPECT_EQ(GetByAppEUIRequest{}.MarshalJSON(), R"({"app_eui":""})");

  // The free getters accept a null message and give the field's default. The casts are needed
  // because a bare nullptr would not say which message type's overload is meant.
  EXPECT_EQ(GetID(static_cast<const Announcement*>(nullptr)), "");
  EXPECT_TRUE(GetMetadata(static_cast<const Announcement*>(nullptr)).empty());
  EXPECT_TRUE(GetServices(static_cast<const AnnouncementsResponse*>(nullptr)).empty());
  EXPECT_EQ(GetAppEUI(static_cast<const GetByAppEUIRequest*>(nullptr)), core::types::AppEUI{});
  EXPECT_TRUE(GetAppEUI(static_cast<const Metadata*>(nullptr)).empty());
  // A null Metadata reads as one without a case, held as monostate in the variant.
  EXPECT_TRUE(
      std::holds_alternative<std::monostate>(GetMetadata(static_cast<const Metadata*>(nullptr))));
  EXPECT_EQ(SampleAnnouncement().GetNetAddress(), "localhost:1902,10.0.0.1:1902");
}

// Runs the shared operation checks on a filled value of each message type. A new message in the
// schema needs its own call here.
TEST(DiscoverySchemaTest, EveryMessageOperation) {
  test::schema::CheckOperations(Gateway("gw"), "Metadata", {0});
  test::schema::CheckOperations(SampleAnnouncement(), "Announcement", {1});
  GetServiceRequest service;
  service.ServiceName = "router";
  test::schema::CheckOperations(service, "GetServiceRequest", {2});
  GetRequest get;
  get.ID = "r1";
  get.ServiceName = "router";
  test::schema::CheckOperations(get, "GetRequest", {3});
  MetadataRequest req;
  req.ID = "r1";
  req.Metadata = Gateway("gw");
  test::schema::CheckOperations(req, "MetadataRequest", {4});
  AnnouncementsResponse all;
  // A filled entry next to an empty one puts both kinds of list element through the same checks.
  all.Services = {SampleAnnouncement(), Announcement{}};
  test::schema::CheckOperations(all, "AnnouncementsResponse", {5});
  GetByAppIDRequest app;
  app.AppID = "app";
  test::schema::CheckOperations(app, "GetByAppIDRequest", {6});
  GetByGatewayIDRequest gateway;
  gateway.GatewayID = "gw";
  test::schema::CheckOperations(gateway, "GetByGatewayIDRequest", {7});
  GetByAppEUIRequest eui;
  eui.AppEUI = core::types::AppEUI{{1, 2, 3, 4, 5, 6, 7, 8}};
  test::schema::CheckOperations(eui, "GetByAppEUIRequest", {8});
  // Compares pointers, not contents: the registry must hand out the very descriptor bytes that the
  // messages refer to.
  EXPECT_EQ(runtime::Registry::Global().FindFile("api/discovery/discovery.proto").data(),
            Metadata::Descriptor().file.data());
}

TEST(DiscoverySchemaTest, Services) {
  // Listed in the order of the descriptor, since the loop pairs the entries by index.
  const std::pair<const char*, const char*> methods[] = {
      {"Announce", "google.protobuf.Empty"},
      {"GetAll", "discovery.AnnouncementsResponse"},
      {"Get", "discovery.Announcement"},
      {"AddMetadata", "google.protobuf.Empty"},
      {"DeleteMetadata", "google.protobuf.Empty"},
      {"GetByAppID", "discovery.Announcement"},
      {"GetByGatewayID", "discovery.Announcement"},
      {"GetByAppEUI", "discovery.Announcement"},
  };
  // Must be an assertion that stops the test: with fewer methods in the descriptor, the loop would
  // read past its end.
  ASSERT_EQ(kDiscoveryService.methods.size(), std::size(methods));
  for (std::size_t i = 0; i < std::size(methods); ++i) {
    const auto& m = kDiscoveryService.methods[i];
    EXPECT_EQ(m.path, std::string("/discovery.Discovery/") + methods[i].first);
    EXPECT_EQ(m.response, methods[i].second);
    // The methods are unary, with one request and one response.
    EXPECT_FALSE(m.client_streaming || m.server_streaming);
  }
  // Index 3 is AddMetadata, counted from 0.
  EXPECT_EQ(kDiscoveryService.methods[3].request, "discovery.MetadataRequest");
  EXPECT_EQ(kDiscoveryManagerService.name, "discovery.DiscoveryManager");
  EXPECT_TRUE(kDiscoveryManagerService.methods.empty());
}

// Starts from valid encodings of several types and gives the whole set to each decoder, so a
// decoder also meets bytes written for another message, such as an EUI request read as an
// Announcement.
TEST(DiscoverySchemaTest, Fuzz) {
  AnnouncementsResponse all;
  all.Services = {SampleAnnouncement()};
  MetadataRequest req;
  req.Metadata = Gateway("gw");
  const std::vector<std::string> seeds = {SampleAnnouncement().Marshal(), all.Marshal(),
                                          req.Marshal(), GetByAppEUIRequest{}.Marshal()};
  test::schema::FuzzDecoder<Announcement>(seeds, 101);
  test::schema::FuzzDecoder<Metadata>(seeds, 102, 1000);
  test::schema::FuzzDecoder<MetadataRequest>(seeds, 103, 1000);
  test::schema::FuzzDecoder<AnnouncementsResponse>(seeds, 104, 1000);
  test::schema::FuzzDecoder<GetByAppEUIRequest>(seeds, 105, 1000);
  test::schema::ExpectListedTypesFuzzed();
}

}  // namespace
}  // namespace crv::api::discovery

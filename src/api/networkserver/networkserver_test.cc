/*
 * Pins the wire format, text form, getters and service tables of the network server's messages.
 * Messages built by hand or by the two sample functions are marshalled and compared with literal
 * bytes, and literal bytes are decoded and compared with fields or exact error texts. The samples
 * also feed the shared schema helpers, which take them through the general operations and use
 * their encodings as fuzzing seeds. The tests share no mutable state of their own, so their order
 * does not matter.
 */
#include <string>
#include <vector>

#include "api/networkserver/networkserver.crv.h"
#include "gtest/gtest.h"
#include "testing/schema/schema.h"

namespace crv::api::networkserver {
namespace {

using test::FromHexString;
using test::ToSpacedHex;
using test::schema::DecodeError;

// Gives one device with fields set and one left at its defaults, so the repeated field is
// exercised with an element that has nothing but its always-written parts.
DevicesResponse SampleDevices() {
  DevicesResponse r;
  auto& d = r.Results.emplace_back();
  d.AppID = "app";
  d.DevID = "dev";
  d.DevAddr = core::types::DevAddr{{0x26, 0, 0, 1}};
  // One more than 16 bits can hold: a counter cut to 16 bits would come back as 0.
  d.FCntUp = 65536;
  r.Results.emplace_back();
  return r;
}

// System and Component are plain members and exist in every Status; the others are optional and
// have to be emplaced. Downlink is emplaced but left empty, so an operation that confuses
// present-but-empty with absent shows up.
Status SampleStatus() {
  Status s;
  s.System.Load.emplace().Load15 = 2;
  s.Component.Memory.emplace().Heap = 1 << 20;
  s.Uplink.emplace().Rate1 = 1;
  s.Downlink.emplace();
  s.Activations.emplace().Rate5 = 0.5f;
  s.DevicesPerAddress.emplace().Percentile50 = 1;
  return s;
}

TEST(NetworkServerSchemaTest, Encodings) {
  DevicesRequest counter;
  counter.DevAddr = core::types::DevAddr{{0x26, 0x01, 0x02, 0x03}};
  counter.FCnt = 300;
  // Set in the opposite order to the expected bytes: fields are written by number, not by order of
  // assignment. Tag 6A is field 13 (13 * 8 + 2) and AA 01 is field 21 (21 * 8 + 2 = 170).
  Status devices;
  devices.DevicesPerAddress.emplace();
  devices.Activations.emplace();
  DevicesResponse two;
  two.Results.resize(2);

  // The counter 300 is written as AC 02: the low seven bits, 44, with the continuation bit give
  // AC, and 2 * 128 supplies the remaining 256. The zero cases show which fields are written
  // regardless of value: the address and the two plain members of Status are, a zero counter is
  // not.
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"zero address", DevicesRequest{}.Marshal(), "0A 04 00 00 00 00"},
      {"address in display order and counter", counter.Marshal(), "0A 04 26 01 02 03 10 AC 02"},
      {"empty DevicesResponse", DevicesResponse{}.Marshal(), ""},
      {"StatusRequest", StatusRequest{}.Marshal(), ""},
      {"empty Status", Status{}.Marshal(), "0A 00 12 00"},
      {"devices per address last", devices.Marshal(), "0A 00 12 00 6A 00 AA 01 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToSpacedHex(c.got), c.want) << c.name;
  // Each result is a LoRaWAN device, whose two EUIs are always written.
  EXPECT_EQ(ToSpacedHex(two.Marshal()).substr(0, 6), "0A 14 ");
  // Each EUI takes a tag, a length and 8 bytes, so a default device is 20 bytes (hex 14). With its
  // own tag and length it is 22, and two make 44.
  EXPECT_EQ(two.Size(), 44u);
}

// Feeds malformed bytes to each decoder and compares the whole error text, so a changed wording
// fails as well as a wrongly accepted input. A tag is the field number times 8 plus the wire type:
// 14 is field 2 with type 4, an end group, and A8 01 is 168, field 21 as a varint. In 0A 02 0A 07
// the outer length is right, but the inner field asks for 7 bytes where none are left.
TEST(NetworkServerSchemaTest, DecodeErrors) {
  struct Case {
    const char* name;
    // Filled while the table is built: the decoding happens there, and the loop below only
    // compares.
    std::string err;
    const char* want;
  } cases[] = {
      {"address of 3 bytes", DecodeError<DevicesRequest>(FromHexString("0A 03 26 01 02")),
       "crv/core: Invalid length for DevAddr"},
      {"address of 5 bytes", DecodeError<DevicesRequest>(FromHexString("0A 05 26 01 02 03 04")),
       "crv/core: Invalid length for DevAddr"},
      {"address of no bytes", DecodeError<DevicesRequest>(FromHexString("0A 00")),
       "crv/core: Invalid length for DevAddr"},
      {"address as varint", DecodeError<DevicesRequest>(FromHexString("08 00")),
       "proto: wrong wireType = 0 for field DevAddr"},
      {"results as varint", DecodeError<DevicesResponse>(FromHexString("08 00")),
       "proto: wrong wireType = 0 for field Results"},
      {"devices per address as varint", DecodeError<Status>(FromHexString("A8 01 00")),
       "proto: wrong wireType = 0 for field DevicesPerAddress"},
      {"Status tag 0", DecodeError<Status>(FromHexString("00")),
       "proto: Status: illegal tag 0 (wire type 0)"},
      {"request end group", DecodeError<DevicesRequest>(FromHexString("14")),
       "proto: DevicesRequest: wiretype end group for non-group"},
      {"a failing device fails the answer",
       DecodeError<DevicesResponse>(FromHexString("0A 02 0A 07")), "unexpected EOF"},
      {"device of a 7-byte AppEUI",
       DecodeError<DevicesResponse>(FromHexString("0A 09 0A 07 00 00 00 00 00 00 00")),
       "crv/core: Invalid length for EUI64"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err, c.want) << c.name;
  EXPECT_EQ(ErrInvalidLengthNetworkserver().message(),
            "proto: negative length found during unmarshaling");
  EXPECT_EQ(ErrIntOverflowNetworkserver().message(), "proto: integer overflow");
  EXPECT_EQ(ErrUnexpectedEndOfGroupNetworkserver().message(), "proto: unexpected end of group");
}

TEST(NetworkServerSchemaTest, Decode) {
  DevicesRequest none;
  // Only field 2 is sent. An address that is absent leaves the zero address, whereas one sent with
  // length 0 is an error, as DecodeErrors shows.
  ASSERT_TRUE(none.Unmarshal(FromHexString("10 05")).ok());
  EXPECT_EQ(none.DevAddr, core::types::DevAddr{});
  EXPECT_EQ(none.FCnt, 5u);
  DevicesResponse empty;
  ASSERT_TRUE(empty.Unmarshal(FromHexString("")).ok());
  EXPECT_TRUE(empty.Results.empty());
  StatusRequest sr;
  // StatusRequest has no fields, so a varint, a byte string and a group are all skipped as unknown
  // and leave it equal to a default one. The group opens as field 3 (1B) and is closed by an end
  // tag of field 1 (0C), which the decoder accepts.
  ASSERT_TRUE(sr.Unmarshal(FromHexString("08 01 12 01 78 1B 0C")).ok());
  EXPECT_TRUE(sr.Equal(StatusRequest{}));
  Status twice;
  // Field 21 arrives twice, first with Percentile1 = 1.0 and then with Percentile5 = 2.0. The
  // second occurrence is merged into the first; replacing it would lose Percentile1.
  ASSERT_TRUE(
      twice.Unmarshal(FromHexString("AA 01 05 0D 00 00 80 3F AA 01 05 15 00 00 00 40")).ok());
  ASSERT_TRUE(twice.DevicesPerAddress);
  EXPECT_EQ(twice.DevicesPerAddress->Percentile1, 1.0f);
  EXPECT_EQ(twice.DevicesPerAddress->Percentile5, 2.0f);
}

TEST(NetworkServerSchemaTest, TextAndGetters) {
  DevicesRequest r;
  r.DevAddr = core::types::DevAddr{{0x26, 1, 2, 3}};
  r.FCnt = 1;
  EXPECT_EQ(r.String(), "&DevicesRequest{DevAddr:26010203,FCnt:1,}");
  EXPECT_EQ(DevicesResponse{}.String(), "&DevicesResponse{Results:[]*Device{},}");
  EXPECT_EQ(StatusRequest{}.String(), "&StatusRequest{}");
  // The free getters accept a null message and answer with the field's default. The cast gives the
  // null pointer a type, which picks the overload.
  EXPECT_EQ(GetDevAddr(static_cast<const DevicesRequest*>(nullptr)), core::types::DevAddr{});
  EXPECT_EQ(GetComponent(static_cast<const Status*>(nullptr)).Uptime, 0u);
  // An optional submessage has null as its default, while the plain member Component reads as an
  // empty message above.
  EXPECT_EQ(GetDevicesPerAddress(static_cast<const Status*>(nullptr)), nullptr);
  EXPECT_TRUE(GetResults(static_cast<const DevicesResponse*>(nullptr)).empty());
  EXPECT_EQ(r.GetDevAddr(), r.DevAddr);
}

TEST(NetworkServerSchemaTest, EveryMessageOperation) {
  DevicesRequest r;
  r.DevAddr = core::types::DevAddr{{0x26, 1, 2, 3}};
  r.FCnt = 70000;
  test::schema::CheckOperations(r, "DevicesRequest", {0});
  test::schema::CheckOperations(SampleDevices(), "DevicesResponse", {1});
  test::schema::CheckOperations(StatusRequest{}, "StatusRequest", {2});
  test::schema::CheckOperations(SampleStatus(), "Status", {3});
  // Compares addresses, not contents: the registry must hand out the same descriptor bytes that
  // the message type refers to, not an equal copy.
  EXPECT_EQ(runtime::Registry::Global().FindFile("api/networkserver/networkserver.proto").data(),
            Status::Descriptor().file.data());
}

TEST(NetworkServerSchemaTest, Services) {
  const std::pair<const char*, const char*> methods[] = {
      {"/networkserver.NetworkServer/GetDevices", "networkserver.DevicesResponse"},
      {"/networkserver.NetworkServer/PrepareActivation",
       "broker.DeduplicatedDeviceActivationRequest"},
      {"/networkserver.NetworkServer/Activate", "handler.DeviceActivationResponse"},
      {"/networkserver.NetworkServer/Uplink", "broker.DeduplicatedUplinkMessage"},
      {"/networkserver.NetworkServer/Downlink", "broker.DownlinkMessage"},
  };
  // An ASSERT because the loop indexes the service's methods by the size of the expected table; a
  // shorter list would be read past its end.
  ASSERT_EQ(kNetworkServerService.methods.size(), std::size(methods));
  for (std::size_t i = 0; i < std::size(methods); ++i) {
    const auto& m = kNetworkServerService.methods[i];
    EXPECT_EQ(m.path, methods[i].first);
    EXPECT_EQ(m.response, methods[i].second);
    // Every call but the lookup answers with the message it was given.
    if (i > 0) {
      EXPECT_EQ(m.request, m.response);
    }
    EXPECT_FALSE(m.client_streaming || m.server_streaming);
  }
  ASSERT_EQ(kNetworkServerManagerService.methods.size(), 1u);
  EXPECT_EQ(kNetworkServerManagerService.methods[0].path,
            "/networkserver.NetworkServerManager/GetStatus");
}

// Every decoder gets the seeds of all three messages, so each also starts from bytes that are well
// formed but belong to another type.
TEST(NetworkServerSchemaTest, Fuzz) {
  DevicesRequest r;
  r.FCnt = 9;
  const std::vector<std::string> seeds = {SampleDevices().Marshal(), SampleStatus().Marshal(),
                                          r.Marshal()};
  test::schema::FuzzDecoder<DevicesRequest>(seeds, 91, 1000);
  test::schema::FuzzDecoder<DevicesResponse>(seeds, 92);
  test::schema::FuzzDecoder<Status>(seeds, 93, 1000);
  test::schema::ExpectListedTypesFuzzed();
}

}  // namespace
}  // namespace crv::api::networkserver

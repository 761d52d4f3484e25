/*
 * Checks the device address messages against bytes and strings written out by hand: encoding,
 * decoding, error texts, equality, text form, JSON and getters. DefaultPrefixes supplies a filled
 * response for several tests, and the table tests name the failing row through the message
 * attached to the check. The last tests hand the same messages to the shared schema helpers, which
 * work on whole message types, and compare the descriptor with the service. No test depends on
 * another having run.
 */
#include "api/protocol/lorawan/device_address.crv.h"
#include "gtest/gtest.h"
#include "testing/schema/schema.h"

namespace crv::api::protocol::lorawan {
namespace {

using test::FromHexString;
using test::ToSpacedHex;
using test::schema::DecodeError;

// One mapping has six usage words and the other none, so both a filled and an absent list are
// covered. Other tests rely on these counts: two mappings and six words in Getters, and three
// mappings after one more is decoded in Decode.
PrefixesResponse DefaultPrefixes() {
  PrefixesResponse r;
  PrefixesResponse_PrefixMapping m;
  m.Prefix = "26000000/20";
  m.Usage = {"otaa", "abp", "world", "local", "private", "testing"};
  r.Prefixes.push_back(m);
  PrefixesResponse_PrefixMapping other;
  other.Prefix = "26010000/16";
  r.Prefixes.push_back(other);
  return r;
}

TEST(DeviceAddressSchemaTest, Encodings) {
  DevAddrResponse addr;
  addr.DevAddr.bytes = {0x26, 0x01, 0x02, 0x03};
  PrefixesResponse one_empty;
  // An element with default fields is still an element, so it has to appear in the encoding as an
  // entry of length 0.
  one_empty.Prefixes.emplace_back();
  PrefixesResponse empty_word;
  empty_word.Prefixes.emplace_back().Usage = {""};
  DevAddrRequest req_empty_word;
  req_empty_word.Usage = {""};
  DevAddrRequest req;
  req.Usage = {"otaa", "local"};

  // The tag is the field number times 8 plus the wire type: 0A is field 1 with a length (1 * 8 +
  // 2), and 12 is field 2 with a length. An address is written even when it is zero, as 0A 04 and
  // four zero bytes. Empty words in a list are written too, as a tag with length 0; leaving them
  // out would change the number of words.
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"PrefixesRequest", PrefixesRequest{}.Marshal(), ""},
      {"zero address", DevAddrResponse{}.Marshal(), "0A 04 00 00 00 00"},
      {"address", addr.Marshal(), "0A 04 26 01 02 03"},
      {"one empty mapping", one_empty.Marshal(), "0A 00"},
      {"mapping with an empty word", empty_word.Marshal(), "0A 02 12 00"},
      {"request with an empty word", req_empty_word.Marshal(), "0A 00"},
      {"request without usage", DevAddrRequest{}.Marshal(), ""},
      {"request", req.Marshal(), "0A 04 6F 74 61 61 0A 05 6C 6F 63 61 6C"},
      {"empty response", PrefixesResponse{}.Marshal(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ToSpacedHex(c.got), c.want) << c.name;
  // One tag byte, one length byte and four address bytes, the same for a zero address.
  EXPECT_EQ(DevAddrResponse{}.Size(), 6u);
  EXPECT_EQ(addr.Size(), 6u);
}

TEST(DeviceAddressSchemaTest, DecodeErrors) {
  // The decoder is a function pointer, so one table can cover several message types. Tags for the
  // wrong wire type: 08 is field 1 as varint, 0D field 1 as fixed32, 10 field 2 as varint, and 0C
  // ends a group. An error inside a mapping comes out unchanged, without naming the response
  // around it, and the mapping calls itself PrefixMapping there, unlike in its text form. In the
  // last row a skipped field claims 5 bytes but just one follows.
  static constexpr struct Case {
    const char* name;
    std::string (*decode)(std::string_view);
    const char* hex;
    const char* want;
  } cases[] = {
      {"address of 3 bytes", DecodeError<DevAddrResponse>, "0A 03 01 02 03",
       "crv/core: Invalid length for DevAddr"},
      {"address of 0 bytes", DecodeError<DevAddrResponse>, "0A 00",
       "crv/core: Invalid length for DevAddr"},
      {"address as varint", DecodeError<DevAddrResponse>, "08 00",
       "proto: wrong wireType = 0 for field DevAddr"},
      {"prefixes as varint", DecodeError<PrefixesResponse>, "08 00",
       "proto: wrong wireType = 0 for field Prefixes"},
      {"prefix as fixed32", DecodeError<PrefixesResponse_PrefixMapping>, "0D 00 00 00 00",
       "proto: wrong wireType = 5 for field Prefix"},
      {"mapping usage as varint", DecodeError<PrefixesResponse_PrefixMapping>, "10 00",
       "proto: wrong wireType = 0 for field Usage"},
      {"request usage as varint", DecodeError<DevAddrRequest>, "08 00",
       "proto: wrong wireType = 0 for field Usage"},
      {"nested mapping fault", DecodeError<PrefixesResponse>, "0A 02 10 00",
       "proto: wrong wireType = 0 for field Usage"},
      {"nested mapping name", DecodeError<PrefixesResponse>, "0A 01 00",
       "proto: PrefixMapping: illegal tag 0 (wire type 0)"},
      {"PrefixesRequest tag 0", DecodeError<PrefixesRequest>, "00",
       "proto: PrefixesRequest: illegal tag 0 (wire type 0)"},
      {"PrefixesResponse tag 0", DecodeError<PrefixesResponse>, "00",
       "proto: PrefixesResponse: illegal tag 0 (wire type 0)"},
      {"DevAddrRequest end group", DecodeError<DevAddrRequest>, "0C",
       "proto: DevAddrRequest: wiretype end group for non-group"},
      {"DevAddrResponse tag 0", DecodeError<DevAddrResponse>, "00",
       "proto: DevAddrResponse: illegal tag 0 (wire type 0)"},
      {"PrefixesRequest skip cut", DecodeError<PrefixesRequest>, "0A 05 00", "unexpected EOF"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(FromHexString(c.hex)), c.want) << c.name;

  EXPECT_EQ(ErrIntOverflowDeviceAddress().message(), "proto: integer overflow");
  EXPECT_EQ(ErrInvalidLengthDeviceAddress().message(),
            "proto: negative length found during unmarshaling");
  EXPECT_EQ(ErrUnexpectedEndOfGroupDeviceAddress().message(), "proto: unexpected end of group");
  DevAddrRequest r;
  // The length is 0xFFFFFFFF: four bytes with seven one bits each, then 0F shifted left by 28. It
  // is reported as an invalid length and not as input that ends too early.
  EXPECT_EQ(r.Unmarshal(FromHexString("0A FF FF FF FF 0F")).error(),
            ErrInvalidLengthDeviceAddress());
}

TEST(DeviceAddressSchemaTest, Decode) {
  // Any well-formed input is the empty request.
  PrefixesRequest pr;
  // Three unknown fields of different wire types: field 1 as varint, field 2 with two bytes, field
  // 3 as fixed32. They are skipped and leave nothing behind.
  ASSERT_TRUE(pr.Unmarshal(FromHexString("08 01 12 02 AA BB 1D 00 00 00 00")).ok());
  EXPECT_TRUE(pr.Equal(PrefixesRequest{}));

  DevAddrResponse none;
  // A missing address is accepted and stays zero, whereas an address field that is present with
  // length 0 is an error.
  ASSERT_TRUE(none.Unmarshal(std::string_view()).ok());
  EXPECT_EQ(none.DevAddr, core::types::DevAddr{});

  PrefixesResponse one;
  ASSERT_TRUE(one.Unmarshal(FromHexString("0A 00")).ok());
  ASSERT_EQ(one.Prefixes.size(), 1u);
  EXPECT_TRUE(one.Prefixes[0].Equal(PrefixesResponse_PrefixMapping{}));

  PrefixesResponse_PrefixMapping m;
  // The prefix comes twice, "a" and then "b", and the last one wins. The usage words between and
  // after them, "" and "x", are both kept.
  ASSERT_TRUE(m.Unmarshal(FromHexString("0A 01 61 12 00 0A 01 62 12 01 78")).ok());
  EXPECT_EQ(m.Prefix, "b");
  EXPECT_EQ(m.Usage, (std::vector<std::string>{"", "x"}));

  // Each entry is one more mapping, in arrival order.
  PrefixesResponse back;
  ASSERT_TRUE(back.Unmarshal(DefaultPrefixes().Marshal()).ok());
  EXPECT_TRUE(back.Equal(DefaultPrefixes()));
  // Decoding does not clear the message first, so the two mappings already there become three.
  // Reusing an object for a new response needs a fresh message.
  ASSERT_TRUE(back.Unmarshal(FromHexString("0A 00")).ok());
  EXPECT_EQ(back.Prefixes.size(), 3u);
}

TEST(DeviceAddressSchemaTest, EqualityTextJson) {
  PrefixesResponse a = DefaultPrefixes(), b = DefaultPrefixes();
  // The order of the mappings counts for equality, even when the same ones are present.
  std::swap(b.Prefixes[0], b.Prefixes[1]);
  EXPECT_FALSE(a.Equal(b));
  b = DefaultPrefixes();
  b.Prefixes[0].Usage.pop_back();
  EXPECT_FALSE(a.Equal(b));
  EXPECT_TRUE(PrefixesRequest{}.Equal(PrefixesRequest{}));
  EXPECT_FALSE(PrefixesRequest{}.Equal(static_cast<const PrefixesRequest*>(nullptr)));

  EXPECT_EQ(PrefixesRequest{}.String(), "&PrefixesRequest{}");
  DevAddrResponse addr;
  // The last byte shows that the text form pads to two digits and uses capitals: 0A and not a.
  addr.DevAddr.bytes = {0x26, 0, 0, 0x0A};
  EXPECT_EQ(addr.String(), "&DevAddrResponse{DevAddr:2600000A,}");
  DevAddrRequest req;
  req.Usage = {"otaa", "world"};
  EXPECT_EQ(req.String(), "&DevAddrRequest{Usage:[otaa world],}");
  PrefixesResponse_PrefixMapping m;
  m.Prefix = "26000000/20";
  m.Usage = {"local"};
  EXPECT_EQ(m.String(), "&PrefixesResponse_PrefixMapping{Prefix:26000000/20,Usage:[local],}");
  PrefixesResponse r;
  r.Prefixes.push_back(m);
  // Elements of a list end with a comma, the last one included, and a nested message carries the
  // name of its parent.
  EXPECT_EQ(r.String(),
            "&PrefixesResponse{Prefixes:[]*PrefixesResponse_PrefixMapping{&PrefixesResponse_"
            "PrefixMapping{Prefix:26000000/20,Usage:[local],},},}");

  // JSON writes a zero address as an empty string, unlike the wire form with its four zero bytes.
  EXPECT_EQ(DevAddrResponse{}.MarshalJSON(), R"({"dev_addr":""})");
  EXPECT_EQ(addr.MarshalJSON(), R"({"dev_addr":"2600000A"})");
  EXPECT_EQ(r.MarshalJSON(), R"({"prefixes":[{"prefix":"26000000/20","usage":["local"]}]})");
  EXPECT_EQ(PrefixesRequest{}.MarshalJSON(), "{}");
  DevAddrRequest in;
  // The unknown key "other" is ignored and is not an error.
  ASSERT_TRUE(in.UnmarshalJSON(R"({"usage":["a","b"],"other":1})").ok());
  EXPECT_EQ(in.Usage, (std::vector<std::string>{"a", "b"}));
  DevAddrResponse in_addr;
  // Input may use devAddr as well as dev_addr; output uses dev_addr.
  ASSERT_TRUE(in_addr.UnmarshalJSON(R"({"devAddr":"26000001"})").ok());
  EXPECT_EQ(in_addr.DevAddr.bytes[3], 1);
}

TEST(DeviceAddressSchemaTest, Getters) {
  // The free getters accept null and return an empty value. The casts give the null pointer a
  // message type, which GetUsage needs because two message types have that field.
  EXPECT_TRUE(GetPrefixes(static_cast<const PrefixesResponse*>(nullptr)).empty());
  EXPECT_EQ(GetPrefix(static_cast<const PrefixesResponse_PrefixMapping*>(nullptr)), "");
  EXPECT_TRUE(GetUsage(static_cast<const PrefixesResponse_PrefixMapping*>(nullptr)).empty());
  EXPECT_TRUE(GetUsage(static_cast<const DevAddrRequest*>(nullptr)).empty());
  const PrefixesResponse r = DefaultPrefixes();
  EXPECT_EQ(r.GetPrefixes().size(), 2u);
  EXPECT_EQ(r.GetPrefixes()[0].GetUsage().size(), 6u);
  EXPECT_EQ(r.GetPrefixes()[1].GetPrefix(), "26010000/16");
}

TEST(DeviceAddressSchemaTest, EveryMessageOperation) {
  // The empty request has no fields, so its encoding is empty and its text form
  // "&PrefixesRequest{}".
  test::schema::CheckOperations(PrefixesRequest{}, "PrefixesRequest", {0});
  const PrefixesResponse r = DefaultPrefixes();
  test::schema::CheckOperations(r, "PrefixesResponse", {1});
  // The numbers give the place of the type in the schema: the messages at the top level are 0 to
  // 3, and {1, 0} is the first type nested in message 1. They change if messages are reordered.
  test::schema::CheckOperations(r.Prefixes[0], "PrefixesResponse_PrefixMapping", {1, 0});
  DevAddrRequest req;
  req.Usage = {"otaa", "", "abp"};
  test::schema::CheckOperations(req, "DevAddrRequest", {2});
  DevAddrResponse addr;
  addr.DevAddr.bytes = {0x26, 0, 0, 0x0A};
  test::schema::CheckOperations(addr, "DevAddrResponse", {3});
  // The full name separates the nested type with a dot, while the C++ name uses an underscore.
  EXPECT_EQ(PrefixesResponse_PrefixMapping::kFullName, "lorawan.PrefixesResponse.PrefixMapping");
}

TEST(DeviceAddressSchemaTest, DescriptorService) {
  const auto file = test::schema::ParseDescriptor(DevAddrResponse::Descriptor().file);
  EXPECT_EQ(file.name(), "api/protocol/lorawan/device_address.proto");
  // The count is checked fatally before the service is read by index, and the same holds for its
  // methods below.
  ASSERT_EQ(file.service_size(), 1);
  EXPECT_EQ(file.service(0).name(), "DevAddrManager");
  ASSERT_EQ(file.service(0).method_size(), 2);
  EXPECT_EQ(file.service(0).method(0).name(), "GetPrefixes");
  EXPECT_EQ(file.service(0).method(1).name(), "GetDevAddr");
  // The leading dot marks a fully qualified name in a descriptor.
  EXPECT_EQ(file.service(0).method(1).output_type(), ".lorawan.DevAddrResponse");
}

TEST(DeviceAddressSchemaTest, Fuzz) {
  DevAddrRequest req;
  req.Usage = {"otaa", "world"};
  DevAddrResponse addr;
  addr.DevAddr.bytes = {1, 2, 3, 4};
  // The seeds are valid encodings of three message types and go to all five decoders, so a decoder
  // also starts from bytes that belong to another message. They share the tag 0A but differ in
  // what follows it: a mapping, a word or an address.
  const std::vector<std::string> seeds = {DefaultPrefixes().Marshal(), req.Marshal(),
                                          addr.Marshal()};
  test::schema::FuzzDecoder<PrefixesRequest>(seeds, 41, 500);
  test::schema::FuzzDecoder<PrefixesResponse>(seeds, 42);
  test::schema::FuzzDecoder<PrefixesResponse_PrefixMapping>(seeds, 43, 1000);
  test::schema::FuzzDecoder<DevAddrRequest>(seeds, 44, 1000);
  test::schema::FuzzDecoder<DevAddrResponse>(seeds, 45, 1000);
  test::schema::ExpectListedTypesFuzzed();
}

}  // namespace
}  // namespace crv::api::protocol::lorawan

/*
 * Checks the text and protobuf conversions of metadata in both directions, and then the errors for
 * messages that cannot be converted. Most tests walk a table of inputs and expected results, and
 * two small helpers supply the AppEUI and the prefix that several of them share.
 */
#include "core/discovery/announcement/metadata.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace crv::core::discovery::announcement {
namespace {

namespace pb = api::discovery;

types::AppEUI EUI() { return types::AppEUI{{0x70, 0xB3, 0xD5, 0x7E, 0xD0, 0x00, 0x12, 0x34}}; }
types::DevAddrPrefix Prefix2600() { return types::ParseDevAddrPrefix("26000000/20").value(); }

TEST(MetadataTest, TextFormsReadBack) {
  const struct {
    Metadata m;
    std::string text;
  } cases[] = {
      {AppIDMetadata{"smart-meters"}, "AppID smart-meters"},
      {GatewayIDMetadata{"eui-0102030405060708"}, "GatewayID eui-0102030405060708"},
      {PrefixMetadata{Prefix2600()}, "Prefix 26000000/20"},
      {AppEUIMetadata{EUI()}, "AppEUI 70B3D57ED0001234"},
  };
  for (const auto& c : cases) {
    // Comparing with the literal text catches a change of format that would still read back, but
    // would no longer match the texts already stored.
    EXPECT_EQ(MarshalText(c.m), c.text);
    EXPECT_EQ(MetadataFromString(c.text), c.m) << c.text;
  }
}

TEST(MetadataTest, FromStringEdges) {
  // What an unreadable prefix text turns into: the default address with a length of 32.
  types::DevAddrPrefix all_bits;
  all_bits.Length = 32;
  const struct {
    std::string text;
    std::optional<Metadata> want;
  } cases[] = {
      // The value is taken as it stands after the first blank.
      {"AppID  x", AppIDMetadata{" x"}},
      {" AppID\t x", std::nullopt},                 // the first blank comes before the kind word
      {"\tGatewayID gw", GatewayIDMetadata{"gw"}},  // the kind word is trimmed
      {"Prefix nonsense", PrefixMetadata{all_bits}},
      {"AppEUI nonsense", AppEUIMetadata{}},
      {"Handler h1", std::nullopt},
      {"AppID", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(MetadataFromString(c.text), c.want) << c.text;
}

TEST(MetadataTest, ProtoForms) {
  const pb::Metadata prefix = ToProto(PrefixMetadata{Prefix2600()});
  // The length comes first, 0x14 for 20, and the four address bytes follow in order.
  EXPECT_EQ(prefix.GetDevAddrPrefix(), (std::vector<std::uint8_t>{0x14, 0x26, 0, 0, 0}));
  EXPECT_EQ(ToProto(AppEUIMetadata{EUI()}).GetAppEUI(), EUI().Bytes());
  EXPECT_EQ(ToProto(AppIDMetadata{"a"}).GetAppID(), "a");
  EXPECT_EQ(ToProto(GatewayIDMetadata{"g"}).GetGatewayID(), "g");
  for (const Metadata& m : {Metadata{PrefixMetadata{Prefix2600()}}, Metadata{AppEUIMetadata{EUI()}},
                            Metadata{AppIDMetadata{"a"}}, Metadata{GatewayIDMetadata{"g"}}}) {
    EXPECT_EQ(MetadataFromProto(ToProto(m)), m) << MarshalText(m);
  }

  // The address is masked to the length.
  pb::Metadata loose;
  // Length 0x08 is 8 bits, so of the address 26 FF FF FF only the first byte survives.
  loose.MetadataChoice = pb::Metadata_DevAddrPrefix{{0x08, 0x26, 0xFF, 0xFF, 0xFF}};
  types::DevAddrPrefix masked;
  masked.DevAddr = types::DevAddr{{0x26, 0, 0, 0}};
  masked.Length = 8;
  EXPECT_EQ(MetadataFromProto(loose), Metadata{PrefixMetadata{masked}});
}

// Requests that hold no usable case never become metadata: ParseMetadata makes them invalid
// arguments before any store sees them.
TEST(MetadataTest, UnconvertibleRequestsAreInvalidArguments) {
  // Takes any alternative of the choice, so that one table can mix them.
  const auto with = [](auto choice) {
    pb::Metadata m;
    m.MetadataChoice = std::move(choice);
    return m;
  };
  // The first prefix is one byte short (4 of 5) and so is the AppEUI (7 of 8); the others are
  // empty. The first entry is used again by its index below, so it has to stay first.
  const pb::Metadata cases[] = {
      with(pb::Metadata_DevAddrPrefix{{0x14, 0x26, 0, 0}}),
      with(pb::Metadata_DevAddrPrefix{}),
      with(pb::Metadata_AppEUI{{1, 2, 3, 4, 5, 6, 7}}),
      with(pb::Metadata_AppID{""}),
      with(pb::Metadata_GatewayID{""}),
      pb::Metadata{},
  };
  for (const auto& m : cases) {
    EXPECT_EQ(MetadataFromProto(m), std::nullopt) << m.String();
    const auto got = ParseMetadata(m);
    ASSERT_FALSE(got.ok()) << m.String();
    EXPECT_EQ(got.error().type(), utils::errors::Type::kInvalidArgument) << got.error().message();
    EXPECT_EQ(got.error().detail(), "Metadata");
  }
  // The message reports the size that was found, here the 4 bytes of the first case.
  const auto short_prefix = ParseMetadata(cases[0]);
  EXPECT_NE(short_prefix.error().message().find("4 bytes"), std::string::npos)
      << short_prefix.error().message();
  // The counterpart: a usable message comes out as its metadata, so the errors above are not just
  // a parser that refuses everything.
  EXPECT_EQ(ParseMetadata(with(pb::Metadata_AppID{"a"})).value(), Metadata{AppIDMetadata{"a"}});
}

}  // namespace
}  // namespace crv::core::discovery::announcement

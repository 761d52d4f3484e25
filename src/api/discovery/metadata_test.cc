/*
 * Runs hand-built metadata lists through the four extractors and compares all four results for
 * each row, so a value that strays into another list is caught too. Prefixes and EUIs are compared
 * as text, which keeps the table readable.
 */
#include "api/discovery/metadata.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace crv::api::discovery {
namespace {

using Bytes = std::vector<std::uint8_t>;

Metadata AppID(std::string v) { return Metadata{Metadata_AppID{std::move(v)}}; }
Metadata GatewayID(std::string v) { return Metadata{Metadata_GatewayID{std::move(v)}}; }
Metadata Prefix(Bytes v) { return Metadata{Metadata_DevAddrPrefix{std::move(v)}}; }
Metadata AppEUI(Bytes v) { return Metadata{Metadata_AppEUI{std::move(v)}}; }

// Rendered after decoding, so the text shows the masked address and not the bytes that were put
// in.
std::vector<std::string> PrefixTexts(const Announcement& a) {
  std::vector<std::string> out;
  for (const auto& p : DevAddrPrefixes(a)) out.push_back(p.String());
  return out;
}

std::vector<std::string> EUITexts(const Announcement& a) {
  std::vector<std::string> out;
  for (const auto& e : AppEUIs(a)) out.push_back(e.String());
  return out;
}

TEST(MetadataTest, EachListTakesItsCaseInOrder) {
  // Rows are positional: the four wanted lists follow the metadata in the order of these fields.
  struct Case {
    const char* name;
    std::vector<Metadata> metadata;
    std::vector<std::string> app_ids, gateway_ids, prefixes, app_euis;
  };
  const Bytes eui8{1, 2, 3, 4, 5, 6, 7, 8};
  // In prefix bytes the first is the length and the other four the address. 0x14 is 20, so
  // 26000FFF keeps its first 20 bits, the digits 26000, and reads 26000000/20; 260FFFFF becomes
  // 260FF000/20. With 0x20, which is 32, the address stays whole.
  const std::vector<Case> cases = {
      {"no metadata", {}, {}, {}, {}, {}},
      {"an entry without a case", {Metadata{}}, {}, {}, {}, {}},
      {"empty IDs are passed over, the others kept in order",
       {AppID("x"), GatewayID("g"), AppID(""), GatewayID(""), AppID("y")},
       {"x", "y"},
       {"g"},
       {},
       {}},
      {"duplicates stay", {AppID("x"), AppID("x")}, {"x", "x"}, {}, {}, {}},
      {"prefix address masked to its length",
       {Prefix({0x14, 0x26, 0x00, 0x0F, 0xFF}), Prefix({0x14, 0x26, 0x0F, 0xFF, 0xFF})},
       {},
       {},
       {"26000000/20", "260FF000/20"},
       {}},
      {"prefix bytes of any length but 5 are passed over",
       {Prefix({}), Prefix({0x14, 0x26, 0x00, 0x0F}), Prefix({0x14, 0x26, 0, 0, 0, 0}),
        Prefix({0x08, 0x26, 0, 0, 0})},
       {},
       {},
       {"26000000/8"},
       {}},
      {"EUI bytes of any length but 8 are passed over",
       {AppEUI({}), AppEUI({1, 2, 3, 4, 5, 6, 7}), AppEUI(eui8),
        AppEUI({1, 2, 3, 4, 5, 6, 7, 8, 9})},
       {},
       {},
       {},
       {"0102030405060708"}},
      {"each list ignores the other cases",
       {AppEUI(eui8), AppID("a"), Prefix({0x20, 1, 2, 3, 4}), GatewayID("gw")},
       {"a"},
       {"gw"},
       {"01020304/32"},
       {"0102030405060708"}},
  };
  for (const Case& c : cases) {
    // Adds the row's name to failures, which would otherwise all point to the same lines.
    SCOPED_TRACE(c.name);
    Announcement a;
    a.Metadata = c.metadata;
    EXPECT_EQ(AppIDs(a), c.app_ids);
    EXPECT_EQ(GatewayIDs(a), c.gateway_ids);
    EXPECT_EQ(PrefixTexts(a), c.prefixes);
    EXPECT_EQ(EUITexts(a), c.app_euis);
  }
}

}  // namespace
}  // namespace crv::api::discovery

/*
 * Checks the conversion of records to a flat map of text and back. The round-trip tests write a
 * record with ToStringStringMap, compare the whole map, then read it with FromStringStringMap and
 * compare again. Other tests hand the reader maps written by hand, to pin down which bad text it
 * turns into a zero value and which makes the read fail. The last ones cover nested records,
 * writing a selection of fields, and two fields that claim one key.
 */
#include "encoding/string_map.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/types/dev_addr_prefix.h"
#include "core/types/identifiers.h"
#include "core/types/json_time.h"
#include "core/types/rfc3339.h"
#include "encoding/records_test_util.h"
#include "testing/hex.h"

namespace crv::encoding {
namespace {

using namespace std::chrono_literals;
using namespace test_records;

TEST(StringMap, EveryValueKindHasItsText) {
  auto m = ToStringStringMap(Full());
  // ASSERT and not EXPECT: the lines below dereference the result, which needs a successful one.
  ASSERT_TRUE(m.ok()) << m.error().message();
  const StringMap want = FullFields();

  EXPECT_EQ(*m, want);

  // Read back, the record is the same but for what is not stored, and writes the same bytes.
  auto back = FromStringStringMap<Everything>(*m);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, FullReadBack());
  EXPECT_EQ(ToStringStringMap(*back).value(), want);
}

TEST(StringMap, ZeroValues) {
  auto m = ToStringStringMap(Everything{});
  ASSERT_TRUE(m.ok()) << m.error().message();
  // The whole map is compared, so a zero field that should have been left out would fail the test
  // as an extra entry. "counts" and "limit" are optionals: absent they give "", while the empty
  // list "tags" gives "[]".
  const StringMap want = {
      {"on", "false"},
      {"i8", "0"},
      {"i64", "0"},
      {"u8", "0"},
      {"u32", "0"},
      {"u64", "0"},
      {"f32", "0"},
      {"f64", "0"},
      {"text", ""},
      {"dev_eui", ""},
      {"dev_addr", ""},
      {"nwk_s_key", ""},
      {"at", ""},
      {"seen", ""},
      {"prefix", "00000000/0"},
      {"tags", "[]"},
      {"counts", ""},
      {"levels", "{}"},
      {"note", R"({"text":"","Pinned":false})"},
      {"notes", "[]"},
      {"adr.band", ""},
      {"adr.margin", "0"},
      {"adr.sent_initial", "false"},
      {"origin", ""},
      {"blob", R"({"raw":""})"},
      {"limit", ""},
  };
  EXPECT_EQ(*m, want);
  auto back = FromStringStringMap<Everything>(*m);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, Everything{});
  // A missing entry reads as its empty text does.
  EXPECT_EQ(FromStringStringMap<Everything>({}).value(), Everything{});
}

TEST(StringMap, FloatsAndTimesAtTheirEdges) {
  // Both widths are written with as few digits as read back to the same value: 1e-7f gives "1e-7",
  // not the longer digits of its double, while 0.30000000000000004 needs all 17.
  struct Case {
    float f32;
    double f64;
    std::string want32, want64;
  } cases[] = {
      {std::numeric_limits<float>::quiet_NaN(), std::nan(""), "NaN", "NaN"},
      {std::numeric_limits<float>::infinity(), -std::numeric_limits<double>::infinity(), "+Inf",
       "-Inf"},
      {1e-7f, 1e-7, "1e-7", "1e-7"},
      {16777216.0f, 0.30000000000000004, "16777216", "0.30000000000000004"},
      {-0.0f, 123456789.125, "-0", "123456789.125"},
  };
  for (const auto& c : cases) {
    Everything e;
    e.f32 = c.f32;
    e.f64 = c.f64;
    // The selection uses the field names ("F32"), the map the stored names ("f32").
    const StringMap m = ToStringStringMap(e, {"F32", "F64"}).value();
    EXPECT_EQ(m, (StringMap{{"f32", c.want32}, {"f64", c.want64}}));
    const Everything back = FromStringStringMap<Everything>(m).value();
    // Compared as text because NaN is not equal to itself, and because == on floats would not
    // notice a lost sign of -0.
    EXPECT_EQ(ToStringStringMap(back, {"F32", "F64"}).value(), m);
  }

  // Times within the first second of the epoch are stored as "", and any zone is stored as UTC.
  Everything e;
  e.at = At("1970-01-01T00:00:00.5Z");
  e.seen = JSONTime(At("1970-01-01T00:00:00.999Z"));
  EXPECT_EQ(ToStringStringMap(e, {"At", "Seen"}).value(), (StringMap{{"at", ""}, {"seen", ""}}));
  auto read = FromStringStringMap<Everything>({{"at", "2020-08-07T14:00:00+02:00"}});
  ASSERT_TRUE(read.ok());
  // 14:00 at +02:00 is the instant 12:00 UTC; the offset is not kept, so the rewrite below gives
  // the "Z" form.
  EXPECT_EQ(read->at, At("2020-08-07T12:00:00Z"));
  EXPECT_EQ(ToStringStringMap(*read, {"At"}).value(), (StringMap{{"at", "2020-08-07T12:00:00Z"}}));
}

TEST(StringMap, ReadsAreLenientWhereAValueCannotBeWrong) {
  // Text that is no number for its field reads as zero ("12abc", "two", and "-1" or "+7" for
  // unsigned fields), while an integer that is merely too wide keeps its low bits. Keys that no
  // field claims, such as "stranger", are ignored.
  const StringMap stored = {
      {"on", "yes"},     {"i8", "-129"},        {"i64", "12abc"},  {"u8", "300"},
      {"u32", "-1"},     {"u64", "+7"},         {"f32", "3.5e38"}, {"f64", "two"},
      {"limit", "null"}, {"_version", "2.4.1"}, {"stranger", "x"},
  };
  auto e = FromStringStringMap<Everything>(stored);
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_FALSE(e->on);
  // -129 ends in the byte 0x7F, which is 127.
  EXPECT_EQ(e->i8, 127);  // the low bits of -129
  EXPECT_EQ(e->i64, 0);
  // 300 - 256 = 44.
  EXPECT_EQ(e->u8, 44);  // the low bits of 300
  EXPECT_EQ(e->u32, 0u);
  EXPECT_EQ(e->u64, 0u);
  // 3.5e38 lies above the largest float, about 3.4e38, and becomes infinity instead of an error.
  EXPECT_EQ(e->f32, std::numeric_limits<float>::infinity());
  EXPECT_EQ(e->f64, 0);
  EXPECT_FALSE(e->limit.has_value());

  // "T" counts as true, although "yes" above does not.
  EXPECT_TRUE(FromStringStringMap<Everything>({{"on", "T"}}).value().on);
  EXPECT_FALSE(FromStringStringMap<Everything>({{"on", ""}}).value().on);
  // A present optional holding zero is not an absent one.
  EXPECT_EQ(FromStringStringMap<Everything>({{"limit", "0"}}).value().limit, 0);
  // Lists: a missing one and an empty one both read as empty.
  EXPECT_EQ(FromStringStringMap<Everything>({{"tags", ""}}).value().tags.size(), 0u);
  EXPECT_EQ(FromStringStringMap<Everything>({{"tags", "[]"}}).value().tags.size(), 0u);
  EXPECT_EQ(FromStringStringMap<Everything>({{"counts", "null"}}).value().counts, std::nullopt);
  // JSON keys match ignoring case; unknown members and nulls are skipped.
  auto note = FromStringStringMap<Everything>(
      {{"note", R"({"TEXT":"a","pinned":true,"by":null,"other":1,"Hidden":"x"})"}});
  ASSERT_TRUE(note.ok()) << note.error().message();
  // The members not named here stay at their defaults, so equality also shows that the null "by"
  // and the unknown "other" changed nothing.
  EXPECT_EQ(note->note, (Note{.text = "a", .pinned = true}));
}

TEST(StringMap, MalformedValuesFailTheRead) {
  // Each map holds one entry, so a single bad value must fail the whole read. Numbers inside JSON
  // are strict, unlike the plain integers above: 4294967296 is 2^32, one more than 32 bits hold,
  // and is refused instead of wrapped.
  const StringMap cases[] = {
      {{"dev_eui", "XYZ"}},
      {{"dev_eui", "01020304"}},
      {{"at", "yesterday"}},
      {{"seen", "2020-13-01T00:00:00Z"}},
      {{"prefix", "none"}},
      {{"tags", "[1,"}},
      {{"tags", "[1]"}},
      {{"levels", "[]"}},
      {{"notes", R"([{"Count":"3"}])"}},
      {{"note", R"({"count":1.5})"}},
      {{"note", R"({"count":4294967296})"}},
      {{"blob", "nope"}},
  };
  for (const StringMap& m : cases) {
    // With one entry per map, begin() is the offending value, which names the failing case.
    EXPECT_FALSE(FromStringStringMap<Everything>(m).ok()) << m.begin()->second;
  }
  auto e = FromStringStringMap<Everything>({{"tags", "[1,"}});
  // rfind with position 0 looks only at the start, so this tests for the prefix "json: ".
  EXPECT_EQ(e.error().message().rfind("json: ", 0), 0u) << e.error().message();
  EXPECT_EQ(FromStringStringMap<Everything>({{"levels", "[]"}}).error().message(),
            "json: cannot unmarshal array into object");
}

TEST(StringMap, NestedRecords) {
  // With "include" the entries under "adr." are the nested record's; an outer entry of the same
  // short name is not.
  auto e = FromStringStringMap<Everything>({{"adr.margin", "5"}, {"margin", "7"}, {"origin", "x"}});
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->adr, (Settings{.margin = 5}));
  EXPECT_EQ(e->flat.origin, "x");
  // "adrx" begins like "adr." but lacks the dot, so it must not be taken for an entry of the
  // nested record.
  EXPECT_EQ(FromStringStringMap<Everything>({{"margin", "7"}, {"adrx", "1"}}).value().adr,
            Settings{});
}

TEST(StringMap, SelectionWritesOnlyTheNamedFields) {
  const Everything e = Full();
  // "ADR" selects the whole nested record and "ADR.Margin" one member of it. "Flat.Origin" is
  // named by its path through the struct although its key, "origin", has no prefix. Names that
  // match nothing storable give an empty map, not an error.
  const struct {
    std::vector<std::string> names;
    StringMap want;
  } cases[] = {
      {{"Text"}, {{"text", "a \"text\" <b>"}}},
      {{"ADR.Margin"}, {{"adr.margin", "5"}}},
      {{"ADR.Band", "U8"}, {{"adr.band", "EU_863_870"}, {"u8", "255"}}},
      {{"ADR"}, {{"adr.band", "EU_863_870"}, {"adr.margin", "5"}, {"adr.sent_initial", "true"}}},
      {{"Flat.Origin"}, {{"origin", "gps"}}},
      {{"Skipped", "Untagged", "Nothing"}, {}},
  };
  for (const auto& c : cases) {
    auto m = ToStringStringMap(e, c.names);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(*m, c.want) << c.names[0];
  }
  // "omitempty" leaves a zero value out even when it is selected.
  EXPECT_EQ(ToStringStringMap(Everything{}, {"AppEUI"}).value(), StringMap{});
}

TEST(StringMap, TwoFieldsUnderOneNameAreRefused) {
  // Flat is squashed, so its entries get no prefix and its "origin" meets the one claimed by A.
  struct Twice {
    std::string a{}, b{};
    Flat flat;
    static constexpr auto Fields() {
      return std::tuple{F("A", "origin", &Twice::a), F("B", "b", &Twice::b),
                        F("Flat", ",squash", &Twice::flat)};
    }
  };
  auto m = ToStringStringMap(Twice{});
  // Both fields hold the same empty text here, and the write still fails: the clash is one of
  // names, not of values.
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "field names not unique (origin)");
}

}  // namespace
}  // namespace crv::encoding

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
#include "testing/hex.h"

namespace crv::encoding {
namespace {

using core::types::AppEUI;
using core::types::DevAddr;
using core::types::DevAddrPrefix;
using core::types::DevEUI;
using core::types::JSONTime;
using core::types::NwkSKey;
using core::types::SysNanos;
using namespace std::chrono_literals;

SysNanos At(std::string_view rfc3339) { return core::types::ParseRFC3339(rfc3339).value(); }

// Written as one JSON object; keys from the JSON tags, the field's name where there is none.
struct Note {
  std::string text{};
  int count = 0;
  std::optional<std::string> by{};
  bool pinned = false;
  std::string hidden{};
  static constexpr auto Fields() {
    return std::tuple{F("Text", "", &Note::text, "text"),
                      F("Count", "", &Note::count, "count,omitempty"),
                      F("By", "", &Note::by, "by,omitempty"), F("Pinned", "", &Note::pinned),
                      F("Hidden", "", &Note::hidden, "-")};
  }
  friend bool operator==(const Note&, const Note&) = default;
};

struct Settings {
  std::string band{};
  int margin = 0;
  bool sent = false;
  static constexpr auto Fields() {
    return std::tuple{F("Band", "band", &Settings::band), F("Margin", "margin", &Settings::margin),
                      F("Sent", "sent_initial", &Settings::sent)};
  }
  friend bool operator==(const Settings&, const Settings&) = default;
};

struct Flat {
  std::string origin{};
  static constexpr auto Fields() { return std::tuple{F("Origin", "origin", &Flat::origin)}; }
  friend bool operator==(const Flat&, const Flat&) = default;
};

// A type with a JSON form of its own.
struct Blob {
  std::string raw{};
  std::string MarshalJSON() const { return "{\"raw\":\"" + raw + "\"}"; }
  Status UnmarshalJSON(std::string_view s) {
    if (!s.starts_with("{\"raw\":\"") || !s.ends_with("\"}")) return utils::errors::New("bad blob");
    raw = std::string(s.substr(8, s.size() - 10));
    return {};
  }
  friend bool operator==(const Blob&, const Blob&) = default;
};

// One field of every value kind.
struct Everything {
  bool on = false;
  std::int8_t i8 = 0;
  std::int64_t i64 = 0;
  std::uint8_t u8 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  float f32 = 0;
  double f64 = 0;
  std::string text{};
  DevEUI dev_eui{};
  AppEUI app_eui{};
  DevAddr dev_addr{};
  NwkSKey key{};
  SysNanos at{};
  JSONTime seen{};
  DevAddrPrefix prefix{};
  std::vector<std::string> tags{};
  std::optional<std::vector<int>> counts{};
  std::map<std::string, double> levels{};
  Note note;
  std::vector<Note> notes{};
  Settings adr;
  Flat flat;
  Blob blob;
  std::optional<int> limit{};
  std::string skipped{};
  std::string untagged{};
  static constexpr auto Fields() {
    return std::tuple{F("On", "on", &Everything::on),
                      F("I8", "i8", &Everything::i8),
                      F("I64", "i64", &Everything::i64),
                      F("U8", "u8", &Everything::u8),
                      F("U32", "u32", &Everything::u32),
                      F("U64", "u64", &Everything::u64),
                      F("F32", "f32", &Everything::f32),
                      F("F64", "f64", &Everything::f64),
                      F("Text", "text", &Everything::text),
                      F("DevEUI", "dev_eui", &Everything::dev_eui),
                      F("AppEUI", "app_eui,omitempty", &Everything::app_eui),
                      F("DevAddr", "dev_addr", &Everything::dev_addr),
                      F("NwkSKey", "nwk_s_key", &Everything::key),
                      F("At", "at", &Everything::at),
                      F("Seen", "seen", &Everything::seen),
                      F("Prefix", "prefix", &Everything::prefix),
                      F("Tags", "tags", &Everything::tags),
                      F("Counts", "counts", &Everything::counts),
                      F("Levels", "levels", &Everything::levels),
                      F("Note", "note", &Everything::note),
                      F("Notes", "notes", &Everything::notes),
                      F("ADR", "adr,include", &Everything::adr),
                      F("Flat", ",squash", &Everything::flat),
                      F("Blob", "blob", &Everything::blob),
                      F("Limit", "limit", &Everything::limit),
                      F("Skipped", "-", &Everything::skipped),
                      F("Untagged", "", &Everything::untagged)};
  }
  friend bool operator==(const Everything&, const Everything&) = default;
};

Everything Full() {
  Everything e;
  e.on = true;
  e.i8 = -8;
  e.i64 = std::numeric_limits<std::int64_t>::min();
  e.u8 = 255;
  e.u32 = 4000000000u;
  e.u64 = std::numeric_limits<std::uint64_t>::max();
  e.f32 = 0.1f;
  e.f64 = 1e21;
  e.text = "a \"text\" <b>";
  e.dev_eui = test::FromHex<DevEUI>("0102030405060708");
  e.app_eui = test::FromHex<AppEUI>("70B3D57ED0000001");
  e.dev_addr = test::FromHex<DevAddr>("26011B2C");
  e.key = test::FromHex<NwkSKey>("000102030405060708090A0B0C0D0E0F");
  e.at = At("2020-08-07T12:00:00.123456789Z");
  e.seen = JSONTime(At("2020-08-07T14:00:00.5+02:00"), 120min);
  e.prefix = core::types::ParseDevAddrPrefix("26000000/20").value();
  e.tags = {"x", "<y>"};
  e.counts = std::vector<int>{};
  e.levels = {{"b", 2.5}, {"a&", -1}};
  e.note = {.text = "hi", .count = 0, .by = "me", .pinned = true, .hidden = "never stored"};
  e.notes = {Note{.text = "one"}};
  e.adr = {.band = "EU_863_870", .margin = 5, .sent = true};
  e.flat = {.origin = "gps"};
  e.blob = {.raw = "b1"};
  e.limit = 0;
  e.skipped = "not stored";
  e.untagged = "not stored";
  return e;
}

TEST(StringMap, EveryValueKindHasItsText) {
  auto m = ToStringStringMap(Full());
  ASSERT_TRUE(m.ok()) << m.error().message();
  const StringMap want = {
      {"on", "true"},
      {"i8", "-8"},
      {"i64", "-9223372036854775808"},
      {"u8", "255"},
      {"u32", "4000000000"},
      {"u64", "18446744073709551615"},
      {"f32", "0.1"},
      {"f64", "1e+21"},
      {"text", "a \"text\" <b>"},
      {"dev_eui", "0102030405060708"},
      {"app_eui", "70B3D57ED0000001"},
      {"dev_addr", "26011B2C"},
      {"nwk_s_key", "000102030405060708090A0B0C0D0E0F"},
      {"at", "2020-08-07T12:00:00.123456789Z"},
      {"seen", "2020-08-07T12:00:00.5Z"},
      {"prefix", "26000000/20"},
      {"tags", R"(["x","\u003cy\u003e"])"},
      {"counts", "[]"},
      {"levels", R"({"a\u0026":-1,"b":2.5})"},
      {"note", R"({"text":"hi","by":"me","Pinned":true})"},
      {"notes", R"([{"text":"one","Pinned":false}])"},
      {"adr.band", "EU_863_870"},
      {"adr.margin", "5"},
      {"adr.sent_initial", "true"},
      {"origin", "gps"},
      {"blob", R"({"raw":"b1"})"},
      {"limit", "0"},
  };
  EXPECT_EQ(*m, want);

  // Read back, the record is the same but for what is not stored, and writes the same bytes.
  auto back = FromStringStringMap<Everything>(*m);
  ASSERT_TRUE(back.ok()) << back.error().message();
  Everything expected = Full();
  expected.note.hidden.clear();
  expected.skipped.clear();
  expected.untagged.clear();
  expected.seen = JSONTime(expected.seen.time());
  EXPECT_EQ(*back, expected);
  EXPECT_EQ(ToStringStringMap(*back).value(), want);
}

TEST(StringMap, ZeroValues) {
  auto m = ToStringStringMap(Everything{});
  ASSERT_TRUE(m.ok()) << m.error().message();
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
    const StringMap m = ToStringStringMap(e, {"F32", "F64"}).value();
    EXPECT_EQ(m, (StringMap{{"f32", c.want32}, {"f64", c.want64}}));
    const Everything back = FromStringStringMap<Everything>(m).value();
    EXPECT_EQ(ToStringStringMap(back, {"F32", "F64"}).value(), m);
  }

  // Times within the first second of the epoch are stored as "", and any zone is stored as UTC.
  Everything e;
  e.at = At("1970-01-01T00:00:00.5Z");
  e.seen = JSONTime(At("1970-01-01T00:00:00.999Z"));
  EXPECT_EQ(ToStringStringMap(e, {"At", "Seen"}).value(), (StringMap{{"at", ""}, {"seen", ""}}));
  auto read = FromStringStringMap<Everything>({{"at", "2020-08-07T14:00:00+02:00"}});
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->at, At("2020-08-07T12:00:00Z"));
  EXPECT_EQ(ToStringStringMap(*read, {"At"}).value(), (StringMap{{"at", "2020-08-07T12:00:00Z"}}));
}

TEST(StringMap, ReadsAreLenientWhereAValueCannotBeWrong) {
  const StringMap stored = {
      {"on", "yes"},     {"i8", "-129"},        {"i64", "12abc"},  {"u8", "300"},
      {"u32", "-1"},     {"u64", "+7"},         {"f32", "3.5e38"}, {"f64", "two"},
      {"limit", "null"}, {"_version", "2.4.1"}, {"stranger", "x"},
  };
  auto e = FromStringStringMap<Everything>(stored);
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_FALSE(e->on);
  EXPECT_EQ(e->i8, 127);  // the low bits of -129
  EXPECT_EQ(e->i64, 0);
  EXPECT_EQ(e->u8, 44);  // the low bits of 300
  EXPECT_EQ(e->u32, 0u);
  EXPECT_EQ(e->u64, 0u);
  EXPECT_EQ(e->f32, std::numeric_limits<float>::infinity());
  EXPECT_EQ(e->f64, 0);
  EXPECT_FALSE(e->limit.has_value());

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
  EXPECT_EQ(note->note, (Note{.text = "a", .pinned = true}));
}

TEST(StringMap, MalformedValuesFailTheRead) {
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
    EXPECT_FALSE(FromStringStringMap<Everything>(m).ok()) << m.begin()->second;
  }
  auto e = FromStringStringMap<Everything>({{"tags", "[1,"}});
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
  EXPECT_EQ(FromStringStringMap<Everything>({{"margin", "7"}, {"adrx", "1"}}).value().adr,
            Settings{});
}

TEST(StringMap, SelectionWritesOnlyTheNamedFields) {
  const Everything e = Full();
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
  struct Twice {
    std::string a{}, b{};
    Flat flat;
    static constexpr auto Fields() {
      return std::tuple{F("A", "origin", &Twice::a), F("B", "b", &Twice::b),
                        F("Flat", ",squash", &Twice::flat)};
    }
  };
  auto m = ToStringStringMap(Twice{});
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "field names not unique (origin)");
}

}  // namespace
}  // namespace crv::encoding

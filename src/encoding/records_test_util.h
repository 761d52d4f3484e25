/*
 * Supplies a sample record along with the hash fields and the read-back record expected of it, so
 * that different tests can compare against the same data. Full() gives the record to write,
 * FullFields() the texts that writing it should produce, and FullReadBack() the record that
 * reading those texts should give. The three must agree: a stored field added to Everything needs
 * a row in its Fields(), a value in Full() and an entry in FullFields(), and a change in
 * FullReadBack() if its value does not survive storage intact.
 */
#pragma once

// A record with a field of every value kind the encoding knows, for the tests of the encoding and
// of the stores that keep records.

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/types/dev_addr_prefix.h"
#include "core/types/identifiers.h"
#include "core/types/json_time.h"
#include "core/types/rfc3339.h"
#include "encoding/field.h"
#include "testing/hex.h"
#include "utils/errors/result.h"

namespace crv::encoding::test_records {

using core::types::AppEUI;
using core::types::DevAddr;
using core::types::DevAddrPrefix;
using core::types::DevEUI;
using core::types::JSONTime;
using core::types::NwkSKey;
using core::types::SysNanos;

// For well-formed literals only, as the value is taken without looking for an error.
inline SysNanos At(std::string_view rfc3339) { return core::types::ParseRFC3339(rfc3339).value(); }

// Written as one JSON object; keys from the JSON tags, the field's name where there is none.
struct Note {
  std::string text{};
  int count = 0;
  std::optional<std::string> by{};
  // Has neither a JSON key of its own nor omitempty, so a false is written too, as "Pinned":false.
  bool pinned = false;
  std::string hidden{};
  // The empty tags give Note no hash fields of its own; it is stored whole, as the JSON text of
  // one field of the outer record.
  static constexpr auto Fields() {
    return std::tuple{F("Text", "", &Note::text, "text"),
                      F("Count", "", &Note::count, "count,omitempty"),
                      F("By", "", &Note::by, "by,omitempty"), F("Pinned", "", &Note::pinned),
                      F("Hidden", "", &Note::hidden, "-")};
  }
  // Compares unstored members such as hidden as well, so a record read back equals FullReadBack()
  // and not Full().
  friend bool operator==(const Note&, const Note&) = default;
};

// Everything takes this in with "include", so band lands under "adr.band". Selections go by field
// name and keys by tag: selecting "ADR.Sent" writes "adr.sent_initial".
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

// Squashed into the outer record without a prefix, so "origin" must differ from the other hash
// names there or the encoder reports a clash.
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
    // Drops the 8 characters before raw and the 2 after it: {"raw":"b1"} has 12, which leaves b1.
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
  // Optional around a list, to tell an absent list from an empty one, which is stored as [].
  std::optional<std::vector<int>> counts{};
  std::map<std::string, double> levels{};
  Note note;
  std::vector<Note> notes{};
  Settings adr;
  Flat flat;
  Blob blob;
  std::optional<int> limit{};
  // Neither this nor untagged reaches the hash: the name "-" and an empty name both keep a field
  // out.
  std::string skipped{};
  std::string untagged{};
  // Only app_eui has omitempty here, so an all-zero value there gives no entry; Full() sets it to
  // a nonzero one.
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

inline Everything Full() {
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
  // 14:00:00.5 at +02:00 is the instant 12:00:00.5Z, the form FullFields() expects; the 120
  // minutes repeat that offset.
  e.seen = JSONTime(At("2020-08-07T14:00:00.5+02:00"), std::chrono::minutes(120));
  e.prefix = core::types::ParseDevAddrPrefix("26000000/20").value();
  e.tags = {"x", "<y>"};
  e.counts = std::vector<int>{};
  // std::map sorts the keys, so "a&" precedes "b" in the expected JSON whatever the order here.
  e.levels = {{"b", 2.5}, {"a&", -1}};
  // The zero count and hidden are left out of the JSON; text, by and Pinned remain.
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

// The hash fields of Full().
inline std::map<std::string, std::string, std::less<>> FullFields() {
  // Literal texts, so a change in what a codec writes shows as a mismatch.
  return {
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
}

// Full() as it reads back: what is not stored is gone, and times are in UTC.
inline Everything FullReadBack() {
  Everything e = Full();
  e.note.hidden.clear();
  e.skipped.clear();
  e.untagged.clear();
  // Rebuilt from the instant alone, which drops the +02:00 offset that the stored UTC text does
  // not carry.
  e.seen = JSONTime(e.seen.time());
  return e;
}

}  // namespace crv::encoding::test_records

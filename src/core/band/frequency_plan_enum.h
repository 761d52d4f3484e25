#pragma once

// The plan names as the schema enumeration defines them. This stand-in is replaced by the
// generated enumeration; everything else in this folder reaches it only through this header.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace crv::core::band {

namespace schema {

enum class FrequencyPlan : std::int32_t {
  EU_863_870 = 0,
  US_902_928 = 1,
  CN_779_787 = 2,
  EU_433 = 3,
  AU_915_928 = 4,
  CN_470_510 = 5,
  AS_923 = 6,
  AS_920_923 = 61,
  AS_923_925 = 62,
  KR_920_923 = 7,
  IN_865_867 = 8,
  RU_864_870 = 9,
};

inline constexpr std::array<std::pair<std::int32_t, std::string_view>, 12> kFrequencyPlanRows = {{
    {0, "EU_863_870"},
    {1, "US_902_928"},
    {2, "CN_779_787"},
    {3, "EU_433"},
    {4, "AU_915_928"},
    {5, "CN_470_510"},
    {6, "AS_923"},
    {61, "AS_920_923"},
    {62, "AS_923_925"},
    {7, "KR_920_923"},
    {8, "IN_865_867"},
    {9, "RU_864_870"},
}};

// Number -> name.
struct FrequencyPlanNames {
  constexpr std::optional<std::string_view> find(std::int32_t v) const {
    for (const auto& [n, s] : kFrequencyPlanRows) {
      if (n == v) return s;
    }
    return std::nullopt;
  }
};
// Name -> number; names match exactly.
struct FrequencyPlanValues {
  constexpr std::optional<std::int32_t> find(std::string_view name) const {
    for (const auto& [n, s] : kFrequencyPlanRows) {
      if (s == name) return n;
    }
    return std::nullopt;
  }
};

inline constexpr FrequencyPlanNames FrequencyPlan_name;
inline constexpr FrequencyPlanValues FrequencyPlan_value;

// The name, or the number in decimal.
inline std::string String(FrequencyPlan v) {
  if (auto name = FrequencyPlan_name.find(static_cast<std::int32_t>(v))) return std::string(*name);
  return std::to_string(static_cast<std::int32_t>(v));
}

}  // namespace schema

using FrequencyPlanEnum = schema::FrequencyPlan;

}  // namespace crv::core::band

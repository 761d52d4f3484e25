#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace crv::api::runtime {

struct EnumEntry {
  std::int32_t number;
  std::string_view name;
};

// Number-to-name table of an enumeration, constant from the start (no initialisation order).
template <std::size_t N>
struct EnumNames {
  std::array<EnumEntry, N> entries;

  constexpr std::optional<std::string_view> find(std::int32_t number) const {
    for (const auto& e : entries) {
      if (e.number == number) return e.name;
    }
    return std::nullopt;
  }
  constexpr bool contains(std::int32_t number) const { return find(number).has_value(); }
  constexpr std::size_t size() const { return N; }
  constexpr auto begin() const { return entries.begin(); }
  constexpr auto end() const { return entries.end(); }
};

// Name-to-number table of an enumeration; names match exactly, case included.
template <std::size_t N>
struct EnumValues {
  std::array<EnumEntry, N> entries;

  constexpr std::optional<std::int32_t> find(std::string_view name) const {
    for (const auto& e : entries) {
      if (e.name == name) return e.number;
    }
    return std::nullopt;
  }
  constexpr bool contains(std::string_view name) const { return find(name).has_value(); }
  constexpr std::size_t size() const { return N; }
  constexpr auto begin() const { return entries.begin(); }
  constexpr auto end() const { return entries.end(); }
};

// The text of an enumeration value: its name, or its number in decimal.
template <std::size_t N>
std::string EnumString(const EnumNames<N>& names, std::int32_t number) {
  if (auto n = names.find(number)) return std::string(*n);
  return std::to_string(number);
}

}  // namespace crv::api::runtime

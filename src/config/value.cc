/*
 * Turns a stored value into the type a getter asks for. Each To function visits the variant with a
 * set of lambdas: named types are converted, and a generic lambda gives the zero for the rest.
 * Text goes through the parsers here, which return nothing on bad input, and the To functions turn
 * that into zero. Lower gives keys their one spelling for storing and finding.
 */
#include "config/value.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

namespace crv::config {

namespace {

// Joins several lambdas into one visitor. An exact parameter type is preferred to the generic
// const auto&, so the generic one takes just the alternatives that no other lambda names.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::optional<std::int64_t> ParseDecimal(std::string_view s) {
  // from_chars does not accept a leading plus, so one is removed first; "+" alone is then empty
  // and gives nothing.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The end check refuses text that only starts with a number: for "12ab" parsing stops after 12,
  // short of the end.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<bool> ParseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") {
    return false;
  }
  return std::nullopt;
}

std::string ToString(const Value& v) {
  return std::visit(Overload{[](const std::string& s) { return s; },
                             [](std::int64_t n) { return std::to_string(n); },
                             [](bool b) { return std::string(b ? "true" : "false"); },
                             [](const auto&) { return std::string(); }},
                    v);
}

std::int64_t ToInt(const Value& v) {
  return std::visit(
      Overload{[](const std::string& s) { return ParseDecimal(s).value_or(0); },
               [](std::int64_t n) { return n; }, [](bool b) { return std::int64_t{b ? 1 : 0}; },
               [](const auto&) { return std::int64_t{0}; }},
      v);
}

bool ToBool(const Value& v) {
  return std::visit(Overload{[](const std::string& s) { return ParseBool(s).value_or(false); },
                             [](std::int64_t n) { return n != 0; }, [](bool b) { return b; },
                             [](const auto&) { return false; }},
                    v);
}

std::vector<std::string> ToStringSlice(const Value& v) {
  return std::visit(
      Overload{[](const std::string& s) {
                 std::vector<std::string> out;
                 std::size_t i = 0;
                 while (i < s.size()) {
                   while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
                   std::size_t j = i;
                   while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
                   // With blanks at the end, i reaches the end and j equals it, so no empty entry
                   // is added: " a  b " gives "a" and "b".
                   if (j > i) out.emplace_back(s.substr(i, j - i));
                   i = j;
                 }
                 return out;
               },
               [](const std::vector<std::string>& l) { return l; },
               [](const auto&) { return std::vector<std::string>{}; }},
      v);
}

StringMap ToStringMap(const Value& v) {
  return std::visit(
      Overload{[](const std::string& s) {
                 StringMap out;
                 // With exceptions turned off, bad JSON comes back as a discarded value, which is
                 // not an object and so ends as an empty map.
                 const auto j = nlohmann::json::parse(s, nullptr, false);
                 if (!j.is_object()) return out;
                 for (const auto& [k, val] : j.items()) {
                   // A value that is not a string is kept as its JSON text: 5 becomes "5" and true
                   // becomes "true".
                   out[k] = val.is_string() ? val.get<std::string>() : val.dump();
                 }
                 return out;
               },
               [](const StringMap& m) { return m; }, [](const auto&) { return StringMap{}; }},
      v);
}

}  // namespace crv::config

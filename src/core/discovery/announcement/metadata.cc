/*
 * Converts metadata between its variant, the text stored in Redis and the protobuf message. The
 * writers visit the variant; the readers try the kinds one after another. Text is read leniently,
 * so a bad AppEUI or prefix becomes a default, while messages are read strictly, so a bad value
 * gives none. ParseMetadata wraps the strict reader and turns its none into an error that tells
 * the cause. No state is kept between calls.
 */
#include "core/discovery/announcement/metadata.h"

#include <cstdint>
#include <span>
#include <vector>

namespace crv::core::discovery::announcement {

namespace pb = api::discovery;

namespace {

// Joins the call operators of several lambdas into one visitor. A variant kind without a matching
// lambda fails to compile, so a new kind cannot be left out unnoticed.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The result is a view into s and lives only as long as the text behind it.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

}  // namespace

// The kind words must stay equal to those MetadataFromString compares with, or stored texts no
// longer read back.
std::string MarshalText(const Metadata& m) {
  return std::visit(Overloaded{
                        [](const AppEUIMetadata& v) { return "AppEUI " + v.AppEUI.String(); },
                        [](const AppIDMetadata& v) { return "AppID " + v.AppID; },
                        [](const GatewayIDMetadata& v) { return "GatewayID " + v.GatewayID; },
                        [](const PrefixMetadata& v) { return "Prefix " + v.Prefix.String(); },
                    },
                    m);
}

pb::Metadata ToProto(const Metadata& m) {
  pb::Metadata out;
  std::visit(Overloaded{
                 [&](const AppEUIMetadata& v) {
                   out.MetadataChoice = pb::Metadata_AppEUI{v.AppEUI.Bytes()};
                 },
                 [&](const AppIDMetadata& v) { out.MetadataChoice = pb::Metadata_AppID{v.AppID}; },
                 [&](const GatewayIDMetadata& v) {
                   out.MetadataChoice = pb::Metadata_GatewayID{v.GatewayID};
                 },
                 [&](const PrefixMetadata& v) {
                   out.MetadataChoice = pb::Metadata_DevAddrPrefix{v.Prefix.Bytes()};
                 },
             },
             m);
  return out;
}

std::optional<Metadata> MetadataFromString(std::string_view text) {
  const auto blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  // In "AppID  x", with two blanks, the first is at 5: the kind is "AppID" and the value " x"
  // keeps the second blank. A leading blank leaves an empty kind, which matches nothing below.
  const std::string_view kind = Trim(text.substr(0, blank));
  const std::string_view value = text.substr(blank + 1);
  if (kind == "AppEUI") {
    AppEUIMetadata m;
    // The reset gives the zero AppEUI whatever a failed parse left in it.
    if (!m.AppEUI.UnmarshalText(value).ok()) m.AppEUI = {};
    return m;
  }
  if (kind == "AppID") return AppIDMetadata{std::string(value)};
  if (kind == "GatewayID") return GatewayIDMetadata{std::string(value)};
  if (kind == "Prefix") {
    PrefixMetadata m;
    if (auto p = types::ParseDevAddrPrefix(value); p.ok()) {
      m.Prefix = *p;
    } else {
      m.Prefix.Length = 32;
    }
    return m;
  }
  return std::nullopt;
}

std::optional<Metadata> MetadataFromProto(const pb::Metadata& m) {
  if (const auto* c = std::get_if<pb::Metadata_AppEUI>(&m.MetadataChoice)) {
    AppEUIMetadata out;
    if (!out.AppEUI.UnmarshalBinary(c->AppEUI).ok()) return std::nullopt;
    return out;
  }
  // An empty ID counts as no ID and falls through to the none at the end.
  if (const auto* c = std::get_if<pb::Metadata_AppID>(&m.MetadataChoice); c && !c->AppID.empty()) {
    return AppIDMetadata{c->AppID};
  }
  if (const auto* c = std::get_if<pb::Metadata_DevAddrPrefix>(&m.MetadataChoice)) {
    PrefixMetadata out;
    if (!out.Prefix.UnmarshalBinary(c->DevAddrPrefix).ok()) return std::nullopt;
    return out;
  }
  if (const auto* c = std::get_if<pb::Metadata_GatewayID>(&m.MetadataChoice);
      c && !c->GatewayID.empty()) {
    return GatewayIDMetadata{c->GatewayID};
  }
  return std::nullopt;
}

Result<Metadata> ParseMetadata(const pb::Metadata& m) {
  if (auto out = MetadataFromProto(m)) return *std::move(out);
  // Stays the reason for an empty message and for empty IDs; the byte forms replace it with the
  // size found, such as "AppEUI of 7 bytes, not 8".
  std::string reason = "no application ID, AppEUI, gateway ID or prefix";
  if (const auto* c = std::get_if<pb::Metadata_AppEUI>(&m.MetadataChoice)) {
    reason = "AppEUI of " + std::to_string(c->AppEUI.size()) + " bytes, not 8";
  } else if (const auto* p = std::get_if<pb::Metadata_DevAddrPrefix>(&m.MetadataChoice)) {
    reason = "DevAddrPrefix of " + std::to_string(p->DevAddrPrefix.size()) + " bytes, not 5";
  }
  return utils::errors::NewErrInvalidArgument("Metadata", std::move(reason));
}

}  // namespace crv::core::discovery::announcement

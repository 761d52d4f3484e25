#pragma once

// What an announced component serves, kept apart from its announcement: application IDs and
// AppEUIs (handlers), gateway IDs (routers) and device-address prefixes (brokers). The text form
// is a member of the announcement's metadata set in Redis, so equal metadata have equal texts.
//
//   Metadata m = AppIDMetadata{"smart-meters"};
//   std::string text = MarshalText(m);                  // "AppID smart-meters"
//   std::optional<Metadata> back = MetadataFromString(text);

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/discovery/discovery.crv.h"
#include "core/types/dev_addr_prefix.h"
#include "core/types/identifiers.h"
#include "utils/errors/result.h"

namespace crv::core::discovery::announcement {

struct AppEUIMetadata {
  types::AppEUI AppEUI;
  friend bool operator==(const AppEUIMetadata&, const AppEUIMetadata&) = default;
};

struct AppIDMetadata {
  std::string AppID;
  friend bool operator==(const AppIDMetadata&, const AppIDMetadata&) = default;
};

struct GatewayIDMetadata {
  std::string GatewayID;
  friend bool operator==(const GatewayIDMetadata&, const GatewayIDMetadata&) = default;
};

struct PrefixMetadata {
  types::DevAddrPrefix Prefix;
  friend bool operator==(const PrefixMetadata&, const PrefixMetadata&) = default;
};

using Metadata = std::variant<AppEUIMetadata, AppIDMetadata, GatewayIDMetadata, PrefixMetadata>;

// "AppEUI <16 hex digits>", "AppID <id>", "GatewayID <id>" or "Prefix <prefix text>".
std::string MarshalText(const Metadata& m);
api::discovery::Metadata ToProto(const Metadata& m);

// The kind word before the first blank (trimmed) picks the kind; the value after it is taken as
// it is. A value that does not parse gives the zero AppEUI or the prefix 00000000/32; a text
// without a blank or with another kind word gives none.
std::optional<Metadata> MetadataFromString(std::string_view text);

// The case the message holds; none for an empty one, and for an AppEUI that is not 8 bytes or a
// prefix that is not 5 bytes. A prefix's address is masked to its length.
std::optional<Metadata> MetadataFromProto(const api::discovery::Metadata& m);

// As MetadataFromProto, for a request: a message that holds no usable case is an invalid
// argument ("Metadata not valid: ..."), so that it never reaches a store.
Result<Metadata> ParseMetadata(const api::discovery::Metadata& m);

}  // namespace crv::core::discovery::announcement

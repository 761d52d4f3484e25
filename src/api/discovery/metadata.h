#pragma once

// Typed lists of what an announcement's metadata holds, in list order, duplicates kept. The
// discovery client indexes announcements by them and the broker matches applications and
// prefixes against them. Entries of another case, empty IDs and bytes that do not decode are
// passed over: an announcement is what its component sent, so nothing here fails.

#include <string>
#include <vector>

#include "api/discovery/discovery.crv.h"
#include "core/types/dev_addr_prefix.h"
#include "core/types/identifiers.h"

namespace crv::api::discovery {

std::vector<std::string> AppIDs(const Announcement& a);
std::vector<std::string> GatewayIDs(const Announcement& a);
// Each decoded from its 5 bytes with the address masked to the prefix length.
std::vector<core::types::DevAddrPrefix> DevAddrPrefixes(const Announcement& a);
std::vector<core::types::AppEUI> AppEUIs(const Announcement& a);

}  // namespace crv::api::discovery

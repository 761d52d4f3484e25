#pragma once

// The layouts the handler's device hashes have had, and how a stored hash is brought to the
// current one when it is read.

#include <map>
#include <string>
#include <string_view>

#include "core/storage/redis_map_store.h"

namespace crv::core::handler::device {

// The layout that reads bring hashes to.
inline constexpr std::string_view kVersion = "2.4.2";

// From the stored version ("" for a hash without "_version") to its migration, for the store
// under the prefix ("handler"). The step to 2.4.2 moves "next_downlink" to the head of the
// device's queue, in the transaction that writes the hash.
std::map<std::string, storage::MigrateExecFunction> DeviceMigrations(std::string_view prefix);

}  // namespace crv::core::handler::device

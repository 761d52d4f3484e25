#pragma once

// The layouts the network server's device hashes have had, and how a stored hash is brought to
// the current one when it is read.

#include <map>
#include <string>
#include <string_view>

#include "core/storage/redis/client.h"
#include "core/storage/redis_map_store.h"
#include "utils/errors/result.h"

namespace crv::core::networkserver::device::migrate {

// The layout that saves write today.
inline constexpr std::string_view kVersion = "2.4.1";

// From the stored version ("" for a hash without "_version") to its migration, for the store
// under the prefix.
std::map<std::string, storage::MigrateFunction> DeviceMigrations(std::string_view prefix);

// Hashes without a version already have the current layout: they only get the stamp.
Result<std::string> AddVersion(storage::redis::Client& client, std::string_view key,
                               storage::StringMap& fields);

}  // namespace crv::core::networkserver::device::migrate

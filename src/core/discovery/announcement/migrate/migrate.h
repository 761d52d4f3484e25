#pragma once

// The migrations of stored announcement hashes, by the version a hash was found at. Hashes
// written without a version get the present layout's, with their fields unchanged.
//
//   for (auto& [version, fn] : AnnouncementMigrations(prefix)) store.AddMigration(version, fn);

#include <map>
#include <string>
#include <string_view>

#include "core/storage/redis_map_store.h"

namespace crv::core::discovery::announcement::migrate {

// Leaves the fields as they are and reports the version "2.4.1".
storage::MigrateFunction AddVersion(std::string_view prefix);

// Every known migration, built for the store's key prefix.
std::map<std::string, storage::MigrateFunction> AnnouncementMigrations(std::string_view prefix);

}  // namespace crv::core::discovery::announcement::migrate

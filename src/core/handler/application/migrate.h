#pragma once

// The layouts the handler's application hashes have had, and how a stored hash is brought to the
// current one when it is read.

#include <map>
#include <string>
#include <string_view>

#include "core/storage/redis_map_store.h"

namespace crv::core::handler::application {

// The layout that reads bring hashes to.
inline constexpr std::string_view kVersion = "2.6.1";

// From the stored version ("" for a hash without "_version") to its migration. The step to 2.6.1
// renames the four payload functions' fields and marks such an application "custom".
std::map<std::string, storage::MigrateFunction> ApplicationMigrations(std::string_view prefix);

}  // namespace crv::core::handler::application

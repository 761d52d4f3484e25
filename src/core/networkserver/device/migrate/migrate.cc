/*
 * Maps the empty version to a migration that returns the current version and leaves the hash's
 * fields as they are.
 */
#include "core/networkserver/device/migrate/migrate.h"

namespace crv::core::networkserver::device::migrate {

Result<std::string> AddVersion(storage::redis::Client&, std::string_view, storage::StringMap&) {
  return std::string(kVersion);
}

std::map<std::string, storage::MigrateFunction> DeviceMigrations(std::string_view) {
  return {{"", AddVersion}};
}

}  // namespace crv::core::networkserver::device::migrate

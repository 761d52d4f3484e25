/*
 * Builds the table of migrations that the announcement store registers, from a constant list of
 * versions and constructors. Each constructor is called with the store's key prefix and returns
 * the function that upgrades one hash.
 */
#include "core/discovery/announcement/migrate/migrate.h"

#include <array>
#include <utility>

namespace crv::core::discovery::announcement::migrate {

namespace {

using Constructor = storage::MigrateFunction (*)(std::string_view prefix);

// Stored version -> the constructor of its migration. Fixed when the program is built.
constexpr std::array<std::pair<std::string_view, Constructor>, 1> kMigrations{{
    {"", &AddVersion},
}};

}  // namespace

// The returned function touches neither the client nor the fields; its result is the new version.
storage::MigrateFunction AddVersion(std::string_view) {
  return [](storage::redis::Client&, std::string_view, storage::StringMap&) -> Result<std::string> {
    return std::string("2.4.1");
  };
}

std::map<std::string, storage::MigrateFunction> AnnouncementMigrations(std::string_view prefix) {
  std::map<std::string, storage::MigrateFunction> out;
  // A version listed twice would keep its first migration, as emplace does not overwrite.
  for (const auto& [version, make] : kMigrations) out.emplace(version, make(prefix));
  return out;
}

}  // namespace crv::core::discovery::announcement::migrate

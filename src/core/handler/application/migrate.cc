/*
 * Builds the table of migration steps, keyed by the version each one starts from. A step edits the
 * hash's fields in place and returns the version it reached, so a hash without a version passes
 * through 2.4.1 on its way to kVersion.
 */
#include "core/handler/application/migrate.h"

#include <array>
#include <utility>

#include "core/handler/application/application.h"

namespace crv::core::handler::application {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kRenamed{{
    {"decoder", "custom_decoder"},
    {"converter", "custom_converter"},
    {"validator", "custom_validator"},
    {"encoder", "custom_encoder"},
}};

}  // namespace

std::map<std::string, storage::MigrateFunction> ApplicationMigrations(std::string_view) {
  std::map<std::string, storage::MigrateFunction> out;
  // Changes no field: an unversioned hash is laid out like 2.4.1.
  out[""] = [](storage::redis::Client&, std::string_view,
               storage::StringMap&) -> Result<std::string> { return std::string("2.4.1"); };
  out["2.4.1"] = [](storage::redis::Client&, std::string_view,
                    storage::StringMap& fields) -> Result<std::string> {
    bool moved = false;
    for (const auto& [from, to] : kRenamed) {
      const auto it = fields.find(from);
      if (it == fields.end()) continue;
      // Taken out before the erase, which invalidates the iterator.
      std::string value = std::move(it->second);
      fields.erase(it);
      fields.insert_or_assign(std::string(to), std::move(value));
      moved = true;
    }
    // Only after a rename, so a hash with "cayennelpp" and no old function names keeps its format.
    if (moved) fields.insert_or_assign("payload_format", std::string(kPayloadFormatCustom));
    return std::string(kVersion);
  };
  return out;
}

}  // namespace crv::core::handler::application

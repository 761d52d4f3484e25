#include "core/handler/device/migrate.h"

#include "utils/errors/errors.h"

namespace crv::core::handler::device {

std::map<std::string, storage::MigrateExecFunction> DeviceMigrations(std::string_view prefix) {
  std::map<std::string, storage::MigrateExecFunction> out;
  out[""] = [](storage::redis::Client&, std::string_view, storage::StringMap&,
               storage::redis::Pipeline&) -> Result<std::string> { return std::string("2.4.1"); };
  out["2.4.1"] = [hash_prefix = std::string(prefix) + ":device",
                  queue_prefix = std::string(prefix) + ":downlink"](
                     storage::redis::Client& client, std::string_view key,
                     storage::StringMap& fields,
                     storage::redis::Pipeline& exec) -> Result<std::string> {
    const auto it = fields.find("next_downlink");
    if (it == fields.end()) return std::string(kVersion);
    if (!key.starts_with(hash_prefix)) {
      return utils::errors::Errorf("device key outside the store's prefix \"{}\"", hash_prefix);
    }
    const std::string queue = queue_prefix + std::string(key.substr(hash_prefix.size()));
    // EXEC does not undo the hash's rewrite when the push in it fails: a key that would refuse
    // the push fails the migration before anything is written.
    CRV_ASSIGN_OR_RETURN(auto type, client.Do({"TYPE", queue}));
    if (type.str() != "list" && type.str() != "none") {
      return utils::errors::Errorf("{} holds no downlink queue", queue);
    }
    exec.Add({"LPUSH", queue, it->second});
    fields.erase(it);
    return std::string(kVersion);
  };
  return out;
}

}  // namespace crv::core::handler::device

/*
 * Keeps applications as Redis hashes by way of a RedisMapStore, which the constructor equips with
 * a logger, a decoder and the migrations. The reads, the count and the delete pass straight
 * through to it. Set alone adds something: it stamps the times on the caller's record before
 * handing it on.
 */
#include "core/handler/application/redis_application_store.h"

#include <chrono>
#include <utility>

#include "core/handler/application/migrate.h"
#include "encoding/string_map.h"
#include "utils/errors/errors.h"

namespace crv::core::handler::application {

// The key prefix of store_ is built from prefix_, so prefix_ must stay declared before store_ in
// the class.
RedisApplicationStore::RedisApplicationStore(std::shared_ptr<storage::redis::Client> client,
                                             std::string prefix, StoreOptions options)
    : prefix_(prefix.empty() ? std::string("handler") : std::move(prefix)),
      clock_(options.clock != nullptr ? *options.clock : utils::clock::SystemClock()),
      store_(std::move(client), prefix_ + ":application") {
  if (options.logger) store_.SetLogger(std::move(options.logger));
  // The decoder's own text may quote what it could not read, the access key included.
  store_.SetDecoder([](const storage::StringMap& fields) -> Result<Application> {
    auto a = encoding::FromStringStringMap<Application>(fields);
    // One fixed text replaces the decoder's error.
    if (!a.ok()) return utils::errors::New("Database did not return a Application");
    return a;
  });
  for (auto& [version, fn] : ApplicationMigrations(prefix_)) {
    store_.AddMigration(version, std::move(fn));
  }
}

Result<std::uint64_t> RedisApplicationStore::Count() { return store_.Count(""); }

Status RedisApplicationStore::Delete(std::string_view app_id) { return store_.Delete(app_id); }

Result<Application> RedisApplicationStore::Get(std::string_view app_id) {
  return store_.Get(app_id);
}

Result<std::vector<std::optional<Application>>> RedisApplicationStore::List(
    storage::ListOptions* options) {
  return store_.List("", options);
}

Status RedisApplicationStore::Set(Application& app, encoding::FieldNames fields) {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.Wall());
  // Stamped on the caller's object, where it stays even if nothing is written or the write fails.
  app.updated_at = now;
  // No old copy means a new record. A record read back and saved without StartUpdate would
  // therefore get a new creation time; one with an old copy keeps its own.
  if (app.old() == nullptr) app.created_at = now;
  return store_.Set(app.app_id, app, fields);
}

std::shared_ptr<Store> NewRedisApplicationStore(std::shared_ptr<storage::redis::Client> client,
                                                std::string prefix, StoreOptions options) {
  return std::make_shared<RedisApplicationStore>(std::move(client), std::move(prefix),
                                                 std::move(options));
}

}  // namespace crv::core::handler::application

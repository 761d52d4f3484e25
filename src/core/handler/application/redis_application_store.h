#pragma once

// The application store on Redis: handler:application:{AppID}, one hash per application (prefix
// "handler"). Round trips: Get 1 (HGETALL; a hash of an older layout also WATCH, HGETALL and
// EXEC), Set 1 (HSET), nothing when no field changed; Count and List scan every key.

#include <memory>
#include <string>

#include "core/handler/application/store.h"
#include "core/storage/redis/client.h"
#include "core/storage/redis_map_store.h"
#include "log/log.h"
#include "utils/clock/clock.h"

namespace crv::core::handler::application {

struct StoreOptions {
  // Where a failed migration is logged; the process's default logger when null.
  log::InterfacePtr logger = nullptr;
  // Stamps CreatedAt and UpdatedAt; the host's clock when null. It outlives the store.
  utils::clock::Clock* clock = nullptr;
};

class RedisApplicationStore : public Store {
 public:
  // The prefix is "handler" when empty.
  RedisApplicationStore(std::shared_ptr<storage::redis::Client> client, std::string prefix,
                        StoreOptions options = {});

  Result<std::uint64_t> Count() override;
  Status Delete(std::string_view app_id) override;
  Result<Application> Get(std::string_view app_id) override;
  Result<std::vector<std::optional<Application>>> List(storage::ListOptions* options) override;
  Status Set(Application& app, encoding::FieldNames fields = {}) override;

 private:
  std::string prefix_;
  utils::clock::Clock& clock_;
  storage::RedisMapStore<Application> store_;
};

std::shared_ptr<Store> NewRedisApplicationStore(std::shared_ptr<storage::redis::Client> client,
                                                std::string prefix, StoreOptions options = {});

}  // namespace crv::core::handler::application

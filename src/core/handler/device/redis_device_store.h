#pragma once

// The device store on Redis. Keys, with the prefix "handler":
//   handler:device:{AppID}:{DevID}     the hash of one device
//   handler:downlink:{AppID}:{DevID}   its queue of application downlinks, head first, each the
//                                      downlink's JSON
//   handler:_index_:{AppID}            cached keys of the application's devices (300 s)
//   handler:_index_:_all_              cached keys of every device (300 s)
//
// Round trips: Get 1 (HGETALL; a hash of an older layout also WATCH, HGETALL and EXEC), Set 1
// (HSET; a new device 2, the cache sets go), nothing when no field changed; Create 3 (WATCH,
// EXISTS, EXEC) and the cache sets; SetChecked 3 (WATCH, EXISTS and HMGET, EXEC); queue calls 1
// each (a push's script 2 the first time a server runs it).

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/handler/device/store.h"
#include "core/storage/redis/client.h"
#include "core/storage/redis_map_store.h"
#include "core/storage/redis_queue_store.h"
#include "log/log.h"
#include "utils/clock/clock.h"

namespace crv::core::handler::device {

inline constexpr std::chrono::seconds kListCacheTTL{300};

struct StoreOptions {
  // A device's queue refuses a push beyond this many downlinks; 0 is the default.
  std::size_t max_queued_downlinks = 64;
  // Where a failed migration is logged; the process's default logger when null.
  log::InterfacePtr logger = nullptr;
  // Stamps CreatedAt and UpdatedAt; the host's clock when null. It outlives the store.
  utils::clock::Clock* clock = nullptr;
};

// "Downlink queue full": a push refused because the queue holds its maximum.
const Error& ErrQueueFull();

class RedisDeviceStore : public Store {
 public:
  // The prefix is "handler" when empty.
  RedisDeviceStore(std::shared_ptr<storage::redis::Client> client, std::string prefix,
                   StoreOptions options = {});

  void AddBuiltinAttribute(std::span<const std::string> keys) override;
  Result<std::uint64_t> Count() override;
  Result<std::uint64_t> CountForApp(std::string_view app_id) override;
  Status Delete(std::string_view app_id, std::string_view dev_id) override;
  std::unique_ptr<device::DownlinkQueue> DownlinkQueue(std::string_view app_id,
                                                       std::string_view dev_id) override;
  Result<Device> Get(std::string_view app_id, std::string_view dev_id) override;
  Result<std::vector<std::optional<Device>>> List(storage::ListOptions* options) override;
  Result<std::vector<std::optional<Device>>> ListForApp(std::string_view app_id,
                                                        storage::ListOptions* options) override;
  Status Set(Device& device, encoding::FieldNames fields = {}) override;
  Status Create(Device& device) override;
  Status SetChecked(Device& device, encoding::FieldNames reread, const SaveCheck& check) override;

  const std::string& prefix() const { return prefix_; }

 private:
  Status CheckAttributes(const Device& device) const;
  // UpdatedAt (and CreatedAt for a new device) stamped, the attributes checked.
  Status Stamp(Device& device) const;
  std::string AppCacheKey(std::string_view app_id) const;
  std::string AllCacheKey() const;
  Status DropCaches(std::string_view app_id);

  std::shared_ptr<storage::redis::Client> client_;
  std::string prefix_;
  StoreOptions options_;
  utils::clock::Clock& clock_;
  storage::RedisMapStore<Device> devices_;
  std::shared_ptr<const storage::RedisQueueStore> queues_;
  std::vector<std::string> builtin_attributes_;  // sorted
};

// The store as the handler holds it.
std::shared_ptr<Store> NewRedisDeviceStore(std::shared_ptr<storage::redis::Client> client,
                                           std::string prefix, StoreOptions options = {});

}  // namespace crv::core::handler::device

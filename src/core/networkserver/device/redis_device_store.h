#pragma once

// The device store on Redis. Keys, with the prefix "ns":
//   ns:device:{AppEUI}:{DevEUI}   the hash of one device ("_empty_" for an all-zero DevEUI)
//   ns:frames:{AppEUI}:{DevEUI}   its frame history (an all-zero DevEUI leaves the part empty)
//   ns:dev_addr:{DevAddr}         the store keys of the devices that hold the address
//
// Round trips: Get and GetSession 1 (HGETALL), ListForAddress 2 (SMEMBERS, a pipeline of
// HGETALL), Set, SetUplink (clearing the frame history too) and SetDownlink 1 (the script; 2 the
// first time a server runs it), FrameHistory::PushAndGet 1. A hash read for the first time
// without "_version" (written by an older version) costs the migration's writes too.

#include <memory>
#include <string>

#include "core/networkserver/device/store.h"
#include "core/storage/redis/client.h"
#include "core/storage/redis_map_store.h"
#include "core/storage/redis_queue_store.h"
#include "core/storage/redis_set_store.h"
#include "utils/clock/clock.h"

namespace crv::core::networkserver::device {

class RedisDeviceStore : public Store {
 public:
  // The prefix is "ns" when empty. The clock stamps CreatedAt and UpdatedAt.
  RedisDeviceStore(std::shared_ptr<storage::redis::Client> client, std::string prefix,
                   utils::clock::Clock& clock = utils::clock::SystemClock());

  Result<std::uint64_t> Count() override;
  Result<std::int64_t> CountForAddress(const DevAddr& addr) override;
  Status Delete(const AppEUI& app_eui, const DevEUI& dev_eui) override;
  std::unique_ptr<FrameHistory> Frames(const AppEUI& app_eui, const DevEUI& dev_eui) override;
  Result<Device> Get(const AppEUI& app_eui, const DevEUI& dev_eui) override;
  Result<Device> GetSession(const AppEUI& app_eui, const DevEUI& dev_eui) override;
  Result<std::vector<std::optional<Device>>> List(storage::ListOptions* options) override;
  Result<std::vector<std::optional<Device>>> ListForAddress(const DevAddr& addr) override;
  Status Set(Device& device, SetOptions options = {}) override;
  Status SetUplink(Device& device, bool clear_frames) override;
  Status SetDownlink(Device& device, std::uint32_t f_cnt) override;

  const std::string& prefix() const { return prefix_; }

 private:
  SysNanos Now() const;

  std::shared_ptr<storage::redis::Client> client_;
  std::string prefix_;
  utils::clock::Clock& clock_;
  storage::RedisMapStore<Device> devices_;
  std::shared_ptr<const storage::RedisQueueStore> frames_;
  storage::RedisSetStore addresses_;
};

}  // namespace crv::core::networkserver::device

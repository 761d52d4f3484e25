#pragma once

// The broker asks for the devices of an address and then hands over the uplink of the one whose
// MIC matched: two reads of one record, milliseconds apart. The devices an address lookup found
// are kept for `fresh`, and the session read that follows for one of them takes that copy
// instead of reading again, once; a later read goes to the store. A write through this store
// drops the device's copy, and a lookup that raced a write to a device keeps nothing of it. The
// uplink road's save checks on the server what its copy saw, so a copy older than another
// process's save costs a read and a retry, never a lowered counter.
//
//   auto store = NewRecentSessions(std::make_shared<RedisDeviceStore>(client, ""), clock);

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/networkserver/device/store.h"
#include "utils/clock/clock.h"

namespace crv::core::networkserver::device {

inline constexpr std::chrono::seconds kSessionFresh{1};

class RecentSessions final : public Store {
 public:
  RecentSessions(std::shared_ptr<Store> inner, utils::clock::Clock& clock,
                 std::chrono::nanoseconds fresh = kSessionFresh, std::size_t capacity = 10'000);

  Result<std::uint64_t> Count() override { return inner_->Count(); }
  Result<std::int64_t> CountForAddress(const DevAddr& addr) override {
    return inner_->CountForAddress(addr);
  }
  Status Delete(const AppEUI& app_eui, const DevEUI& dev_eui) override;
  std::unique_ptr<FrameHistory> Frames(const AppEUI& app_eui, const DevEUI& dev_eui) override {
    return inner_->Frames(app_eui, dev_eui);
  }
  Result<Device> Get(const AppEUI& app_eui, const DevEUI& dev_eui) override {
    return inner_->Get(app_eui, dev_eui);
  }
  Result<Device> GetSession(const AppEUI& app_eui, const DevEUI& dev_eui) override;
  Result<std::vector<std::optional<Device>>> List(storage::ListOptions* options) override {
    return inner_->List(options);
  }
  Result<std::vector<std::optional<Device>>> ListForAddress(const DevAddr& addr) override;
  Status Set(Device& device, SetOptions options = {}) override;
  Status SetUplink(Device& device, bool clear_frames) override;
  Status SetDownlink(Device& device, std::uint32_t f_cnt) override;

 private:
  struct Key {
    AppEUI app;
    DevEUI dev;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<AppEUI>{}(k.app) * 31 + std::hash<DevEUI>{}(k.dev);
    }
  };
  struct Entry {
    utils::clock::SteadyTime read;
    Device device;
  };
  // Devices spread over shards, so that the workers' lookups and saves seldom meet on a lock.
  struct alignas(64) Shard {
    std::mutex mu;
    std::unordered_map<Key, Entry, KeyHash> entries;
    // Raised by every write to one of the shard's devices: a lookup that began before keeps
    // none of them.
    std::atomic<std::uint64_t> writes{0};
  };
  static constexpr std::size_t kShards = 64;

  static std::size_t ShardIndex(const Key& k) { return KeyHash{}(k) % kShards; }
  Shard& ShardOf(const Key& k) { return shards_[ShardIndex(k)]; }
  void Drop(const AppEUI& app_eui, const DevEUI& dev_eui);

  const std::shared_ptr<Store> inner_;
  utils::clock::Clock& clock_;
  const std::chrono::nanoseconds fresh_;
  const std::size_t shard_capacity_;
  std::array<Shard, kShards> shards_;
};

std::shared_ptr<Store> NewRecentSessions(std::shared_ptr<Store> inner,
                                         utils::clock::Clock& clock);

}  // namespace crv::core::networkserver::device

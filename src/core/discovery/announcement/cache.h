#pragma once

// The announcement store with its reads served from memory: single announcements (by
// service:ID) and whole per-service lists, each in a least-recently-used cache with a lifetime.
// Writes go to the backing store and drop the entries they made stale. Cached records are shared
// by every reader and never change.
//
// A read that misses loads from the backing store; a write that lands while the load is on its
// way (it raises the generation of its service:ID and of its service's list) makes the load store
// nothing, so that an entry never outlives a write that it predates. Whatever a list load brings
// goes into the service cache too, under the same rule.
//
//   auto store = std::make_shared<CachedAnnouncementStore>(redis_store, DefaultCacheOptions());

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/discovery/announcement/lru_cache.h"
#include "core/discovery/announcement/store.h"
#include "utils/clock/clock.h"

namespace crv::core::discovery::announcement {

struct CacheOptions {
  std::size_t service_cache_size = 1000;  // entries; at least 1
  std::chrono::nanoseconds service_cache_expiration = std::chrono::minutes(10);
  std::size_t list_cache_size = 10;  // entries; at least 1
  std::chrono::nanoseconds list_cache_expiration = std::chrono::seconds(10);
};

inline CacheOptions DefaultCacheOptions() { return {}; }

class CachedAnnouncementStore final : public Store {
 public:
  CachedAnnouncementStore(std::shared_ptr<Store> backing, CacheOptions options,
                          utils::clock::Clock& clock = utils::clock::SystemClock());

  // Cached. GetMetadata gives the cached announcement's list, and the backing store's answer
  // when there is no announcement.
  Result<AnnouncementPtr> Get(std::string_view service, std::string_view id) override;
  Result<std::vector<Metadata>> GetMetadata(std::string_view service, std::string_view id) override;
  // The whole list of the service, whatever the options ask.
  Result<std::vector<AnnouncementPtr>> ListService(std::string_view service,
                                                   storage::ListOptions* options) override;
  // The owner from the backing store's index, then its announcement from the cache.
  Result<AnnouncementPtr> GetForAppEUI(const types::AppEUI& app_eui) override;
  Result<AnnouncementPtr> GetForAppID(std::string_view app_id) override;
  Result<AnnouncementPtr> GetForGatewayID(std::string_view gateway_id) override;

  // From memory alone, never waiting on the backing store: none on a miss, which loads nothing.
  std::optional<AnnouncementPtr> Cached(std::string_view service, std::string_view id);
  std::shared_ptr<const std::vector<AnnouncementPtr>> CachedList(std::string_view service);

  // Not cached. List reads every announcement, whatever the options ask.
  Result<std::vector<AnnouncementPtr>> List(storage::ListOptions* options) override;
  Result<Owner> OwnerOfAppEUI(const types::AppEUI& app_eui) override;
  Result<Owner> OwnerOfAppID(std::string_view app_id) override;
  Result<Owner> OwnerOfGatewayID(std::string_view gateway_id) override;

  // The backing store's; when it succeeds, the service:ID entry and the service's list go.
  Status AddMetadata(std::string_view service, std::string_view id,
                     std::span<const Metadata> metadata) override;
  Status Delete(std::string_view service, std::string_view id) override;
  Status RemoveMetadata(std::string_view service, std::string_view id,
                        std::span<const Metadata> metadata) override;
  Status Set(Announcement announcement) override;
  Status Change(std::string_view service, std::string_view id,
                const std::function<void(Announcement&)>& change) override;

 private:
  using ServiceList = std::shared_ptr<const std::vector<AnnouncementPtr>>;

  // The number of the last write per key, for the keys written lately. It stays small: when it
  // grows past its limit it is emptied, and loads that began before that store nothing.
  class Generations {
   public:
    explicit Generations(std::size_t limit) : limit_(limit) {}
    // Whether a load that began after `writes` writes may store its result for the key.
    bool Fresh(const std::string& key, std::uint64_t writes) const;
    // Write number n reached the key; `writes` is the number of writes made so far.
    void Raise(const std::string& key, std::uint64_t n, std::uint64_t writes);

   private:
    std::size_t limit_;
    std::uint64_t floor_ = 0;  // loads that began before this many writes store nothing
    std::unordered_map<std::string, std::uint64_t> last_;
  };

  // Raises the generations and drops the entries; after the backing write succeeded.
  void Written(std::string_view service, std::string_view id);
  Result<AnnouncementPtr> GetOwned(const Result<Owner>& owner);

  std::shared_ptr<Store> backing_;
  // The number of writes so far; a load remembers it when it starts.
  std::atomic<std::uint64_t> writes_{0};

  std::mutex services_mu_;  // guards services_ and service_written_
  LruCache<AnnouncementPtr> services_;
  Generations service_written_;  // by service:ID

  std::mutex lists_mu_;  // guards lists_ and list_written_
  LruCache<ServiceList> lists_;
  Generations list_written_;  // by service name
};

}  // namespace crv::core::discovery::announcement

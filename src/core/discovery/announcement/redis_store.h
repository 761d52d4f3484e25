#pragma once

// Announcements in Redis under a prefix p ("discovery" by default):
//   p:announcement:<service>:<id>   the record's hash
//   p:metadata:<service>:<id>       the set of its metadata texts
//   p:app_id:<id>, p:app_eui:<16 hex digits>, p:gateway_id:<id>
//                                   "<service>:<id>" of the component that claimed it last
// Prefixes have no index: brokers are found by listing them. The store holds no lock; index
// changes are optimistic transactions.

#include <memory>
#include <set>
#include <string>

#include "core/discovery/announcement/store.h"
#include "core/storage/redis/client.h"
#include "core/storage/redis_kv_store.h"
#include "core/storage/redis_map_store.h"
#include "core/storage/redis_set_store.h"
#include "utils/clock/clock.h"

namespace crv::core::discovery::announcement {

class RedisAnnouncementStore final : public Store {
 public:
  // An empty prefix is "discovery". The clock stamps the records' times.
  explicit RedisAnnouncementStore(std::shared_ptr<storage::redis::Client> client,
                                  std::string prefix = "discovery",
                                  utils::clock::Clock& clock = utils::clock::SystemClock());

  Status AddMetadata(std::string_view service, std::string_view id,
                     std::span<const Metadata> metadata) override;
  Status Delete(std::string_view service, std::string_view id) override;
  Result<AnnouncementPtr> Get(std::string_view service, std::string_view id) override;
  Result<AnnouncementPtr> GetForAppEUI(const types::AppEUI& app_eui) override;
  Result<AnnouncementPtr> GetForAppID(std::string_view app_id) override;
  Result<AnnouncementPtr> GetForGatewayID(std::string_view gateway_id) override;
  Result<std::vector<Metadata>> GetMetadata(std::string_view service, std::string_view id) override;
  Result<std::vector<AnnouncementPtr>> List(storage::ListOptions* options) override;
  Result<std::vector<AnnouncementPtr>> ListService(std::string_view service,
                                                   storage::ListOptions* options) override;
  Status RemoveMetadata(std::string_view service, std::string_view id,
                        std::span<const Metadata> metadata) override;
  Status Set(Announcement announcement) override;
  Status Change(std::string_view service, std::string_view id,
                const std::function<void(Announcement&)>& change) override;
  Result<Owner> OwnerOfAppEUI(const types::AppEUI& app_eui) override;
  Result<Owner> OwnerOfAppID(std::string_view app_id) override;
  Result<Owner> OwnerOfGatewayID(std::string_view gateway_id) override;

 private:
  // The index of an application ID, AppEUI or gateway ID, with the entry's key; none for a prefix.
  const storage::RedisKVStore* IndexOf(const Metadata& m, std::string& entry) const;
  // Makes the entry name owner (service:ID) and moves the text into its set.
  Status Claim(const storage::RedisKVStore& index, const std::string& entry,
               const std::string& owner, const std::string& text);
  Result<Owner> OwnerOf(const storage::RedisKVStore& index, std::string_view entry);
  Result<AnnouncementPtr> GetOwned(const Result<Owner>& owner);

  std::shared_ptr<storage::redis::Client> client_;
  utils::clock::Clock& clock_;
  storage::RedisMapStore<Announcement> store_;
  storage::RedisSetStore metadata_;
  storage::RedisKVStore by_app_id_;
  storage::RedisKVStore by_app_eui_;
  storage::RedisKVStore by_gateway_id_;
  std::set<std::string, std::less<>> migrated_versions_;  // versions that have a migration
};

}  // namespace crv::core::discovery::announcement

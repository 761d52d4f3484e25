/*
 * Puts two caches in front of a backing store and keeps slow loads from storing outdated results.
 * Get and ListService look in memory under a mutex, note the write count, read the backing store
 * with no lock held, then store the result if Generations still allows it. The mutating calls go
 * to the backing store first and, on success, through Written, which advances the count, marks the
 * keys and erases their entries. The two mutexes are taken one after the other, never nested.
 */
#include "core/discovery/announcement/cache.h"

#include <algorithm>
#include <utility>

namespace crv::core::discovery::announcement {

namespace {

// Loads and writes must build the same key for a record, such as "router:r1", or a write would
// miss the entry it has to drop.
std::string Join(std::string_view service, std::string_view id) {
  std::string out;
  out.reserve(service.size() + 1 + id.size());
  out.append(service).append(":").append(id);
  return out;
}

}  // namespace

// Callers hold the mutex of the matching cache. If write 5 touched the key, a load that noted 4 is
// refused and one that noted 5 is accepted. A key with no entry passes, because the floor already
// covers forgotten writes.
bool CachedAnnouncementStore::Generations::Fresh(const std::string& key,
                                                 std::uint64_t writes) const {
  if (writes < floor_) return false;
  const auto it = last_.find(key);
  return it == last_.end() || it->second <= writes;
}

void CachedAnnouncementStore::Generations::Raise(const std::string& key, std::uint64_t n,
                                                 std::uint64_t writes) {
  // A key already present adds no entry, so only a new one can force the emptying. The floor then
  // stands in for the forgotten numbers: it also refuses older loads of untouched keys, which
  // costs another read but keeps stale data out.
  if (last_.size() >= limit_ && !last_.contains(key)) {
    last_.clear();
    floor_ = writes;
  }
  last_[key] = n;
}

// The write memories hold at least 1024 keys, or four times the cache size if that is more: the
// defaults give 4000 for 1000 services and 1024 for 10 lists. A larger memory is emptied less
// often, so fewer loads are refused.
CachedAnnouncementStore::CachedAnnouncementStore(std::shared_ptr<Store> backing,
                                                 CacheOptions options, utils::clock::Clock& clock)
    : backing_(std::move(backing)),
      services_(options.service_cache_size, options.service_cache_expiration, clock),
      service_written_(std::max<std::size_t>(1024, 4 * options.service_cache_size)),
      lists_(options.list_cache_size, options.list_cache_expiration, clock),
      list_written_(std::max<std::size_t>(1024, 4 * options.list_cache_size)) {}

Result<AnnouncementPtr> CachedAnnouncementStore::Get(std::string_view service,
                                                     std::string_view id) {
  const std::string key = Join(service, id);
  {
    // Held for the lookup alone, so a slow backing read does not block readers of other entries.
    std::lock_guard lock(services_mu_);
    if (auto hit = services_.Get(key)) return *std::move(hit);
  }
  // Must be noted before the backing read. Noted afterwards, it would include a write that landed
  // during the load, and the old record would pass as fresh.
  const std::uint64_t writes = writes_.load(std::memory_order_acquire);
  CRV_ASSIGN_OR_RETURN(AnnouncementPtr a, backing_->Get(service, id));
  std::lock_guard lock(services_mu_);
  // Check and store share one lock, so Written cannot slip between them. The caller gets the
  // loaded record even when it is not kept.
  if (service_written_.Fresh(key, writes)) services_.Put(key, a);
  return a;
}

std::optional<AnnouncementPtr> CachedAnnouncementStore::Cached(std::string_view service,
                                                               std::string_view id) {
  const std::string key = Join(service, id);
  std::lock_guard lock(services_mu_);
  return services_.Get(key);
}

std::shared_ptr<const std::vector<AnnouncementPtr>> CachedAnnouncementStore::CachedList(
    std::string_view service) {
  const std::string key(service);
  std::lock_guard lock(lists_mu_);
  // Null means a miss; a cached list with no entries is a non-null pointer to an empty vector.
  return lists_.Get(key).value_or(nullptr);
}

Result<std::vector<Metadata>> CachedAnnouncementStore::GetMetadata(std::string_view service,
                                                                   std::string_view id) {
  auto a = Get(service, id);
  // Going through Get means that asking for metadata also fills the service cache.
  if (a.ok()) return (*a)->Metadata;
  // Metadata without an announcement are the backing store's to answer for.
  if (utils::errors::IsNotFound(a.error())) return backing_->GetMetadata(service, id);
  return a.error();
}

Result<std::vector<AnnouncementPtr>> CachedAnnouncementStore::ListService(std::string_view service,
                                                                          storage::ListOptions*) {
  const std::string key(service);
  {
    std::lock_guard lock(lists_mu_);
    // Copies the vector of pointers, not the records, so callers may reorder or trim their list
    // without touching the cached one.
    if (auto hit = lists_.Get(key)) return **hit;
  }
  const std::uint64_t writes = writes_.load(std::memory_order_acquire);
  // The entry is keyed by service alone, so the full list is loaded; a page cut by one caller's
  // options would be served to the next.
  CRV_ASSIGN_OR_RETURN(std::vector<AnnouncementPtr> list, backing_->ListService(service, nullptr));
  {
    std::lock_guard lock(lists_mu_);
    if (list_written_.Fresh(key, writes)) {
      lists_.Put(key, std::make_shared<const std::vector<AnnouncementPtr>>(list));
    }
  }
  // A later Get of a listed announcement needs no read of its own.
  std::lock_guard lock(services_mu_);
  // Each record is checked under its own key: if r1 was written during the load, r1 is left out
  // while r2 is still stored.
  for (const AnnouncementPtr& a : list) {
    const std::string k = Join(a->ServiceName, a->ID);
    if (service_written_.Fresh(k, writes)) services_.Put(k, a);
  }
  return list;
}

// The owner lookup reaches the backing store on every call, and only the record may come from
// memory. A failed lookup is passed on unchanged.
Result<AnnouncementPtr> CachedAnnouncementStore::GetOwned(const Result<Owner>& owner) {
  if (!owner.ok()) return owner.error();
  return Get(owner->service_name, owner->id);
}
Result<AnnouncementPtr> CachedAnnouncementStore::GetForAppEUI(const types::AppEUI& app_eui) {
  return GetOwned(backing_->OwnerOfAppEUI(app_eui));
}
Result<AnnouncementPtr> CachedAnnouncementStore::GetForAppID(std::string_view app_id) {
  return GetOwned(backing_->OwnerOfAppID(app_id));
}
Result<AnnouncementPtr> CachedAnnouncementStore::GetForGatewayID(std::string_view gateway_id) {
  return GetOwned(backing_->OwnerOfGatewayID(gateway_id));
}

Result<std::vector<AnnouncementPtr>> CachedAnnouncementStore::List(storage::ListOptions*) {
  return backing_->List(nullptr);
}
Result<Owner> CachedAnnouncementStore::OwnerOfAppEUI(const types::AppEUI& app_eui) {
  return backing_->OwnerOfAppEUI(app_eui);
}
Result<Owner> CachedAnnouncementStore::OwnerOfAppID(std::string_view app_id) {
  return backing_->OwnerOfAppID(app_id);
}
Result<Owner> CachedAnnouncementStore::OwnerOfGatewayID(std::string_view gateway_id) {
  return backing_->OwnerOfGatewayID(gateway_id);
}

// The write's number is taken after the backing write: a load that began before it started may
// have read either state, and stores nothing; one that began after it read the new state.
void CachedAnnouncementStore::Written(std::string_view service, std::string_view id) {
  // fetch_add gives the count before the addition, so the first write gets number 1.
  const std::uint64_t n = writes_.fetch_add(1, std::memory_order_acq_rel) + 1;
  const std::string key = Join(service, id);
  {
    std::lock_guard lock(services_mu_);
    // The count is read again because other writers may have moved on: if this write is 5 and 6 is
    // already recorded, an emptying now needs a floor of 6 to cover both.
    service_written_.Raise(key, n, writes_.load(std::memory_order_acquire));
    // Removes what a load stored before the mark above; loads still on their way are stopped by
    // the mark.
    services_.Erase(key);
  }
  const std::string list(service);
  std::lock_guard lock(lists_mu_);
  list_written_.Raise(list, n, writes_.load(std::memory_order_acquire));
  // The list holds this record too, so a write to one announcement drops the whole list of its
  // service.
  lists_.Erase(list);
}

Status CachedAnnouncementStore::AddMetadata(std::string_view service, std::string_view id,
                                            std::span<const Metadata> metadata) {
  // A failed backing write returns here, leaving count and entries untouched.
  CRV_RETURN_IF_ERROR(backing_->AddMetadata(service, id, metadata));
  Written(service, id);
  return {};
}

Status CachedAnnouncementStore::Delete(std::string_view service, std::string_view id) {
  CRV_RETURN_IF_ERROR(backing_->Delete(service, id));
  Written(service, id);
  return {};
}

Status CachedAnnouncementStore::RemoveMetadata(std::string_view service, std::string_view id,
                                               std::span<const Metadata> metadata) {
  CRV_RETURN_IF_ERROR(backing_->RemoveMetadata(service, id, metadata));
  Written(service, id);
  return {};
}

Status CachedAnnouncementStore::Set(Announcement announcement) {
  // Copied first, because the record is moved into the backing store and Written needs its key
  // afterwards.
  const std::string service = announcement.ServiceName;
  const std::string id = announcement.ID;
  CRV_RETURN_IF_ERROR(backing_->Set(std::move(announcement)));
  Written(service, id);
  return {};
}

Status CachedAnnouncementStore::Change(std::string_view service, std::string_view id,
                                       const std::function<void(Announcement&)>& change) {
  CRV_RETURN_IF_ERROR(backing_->Change(service, id, change));
  Written(std::string(service), std::string(id));
  return {};
}

}  // namespace crv::core::discovery::announcement

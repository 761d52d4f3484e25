/*
 * Answers reads from a map while an entry is younger than fresh_, and otherwise asks the inner
 * store with the mutex released, so a slow read blocks no other caller. Set and Delete write to
 * the inner store first and then call Drop. mu_ guards both entries_ and writes_.
 */
#include "core/handler/application/cached_store.h"

#include <utility>

namespace crv::core::handler::application {

CachedStore::CachedStore(std::shared_ptr<Store> inner, utils::clock::Clock& clock,
                         std::chrono::nanoseconds fresh, std::size_t capacity)
    : inner_(std::move(inner)), clock_(clock), fresh_(fresh), capacity_(capacity) {}

Result<Application> CachedStore::Get(std::string_view app_id) {
  const utils::clock::SteadyTime now = clock_.Now();
  std::string key(app_id);
  std::uint64_t writes = 0;
  {
    std::lock_guard l(mu_);
    writes = writes_;
    auto it = entries_.find(key);
    if (it != entries_.end() && now - it->second.read < fresh_) return it->second.app;
  }
  Result<Application> got = inner_->Get(app_id);
  if (!got.ok()) return got;
  std::lock_guard l(mu_);
  // A write to any application since the lookup moves the counter, so the value is returned but
  // not kept.
  if (writes_ != writes) return got;
  // A new key at capacity empties the whole map; refreshing a known key does not.
  if (entries_.size() >= capacity_ && !entries_.contains(key)) entries_.clear();
  // The age counts from before the inner read, so a slow read shortens the entry's life.
  entries_.insert_or_assign(std::move(key), Entry{now, *got});
  return got;
}

Status CachedStore::Set(Application& app, encoding::FieldNames fields) {
  Status s = inner_->Set(app, fields);
  // Runs after the inner write, even a failed one: dropped earlier, the old value could be cached
  // again in between.
  Drop(app.app_id);
  return s;
}

Status CachedStore::Delete(std::string_view app_id) {
  Status s = inner_->Delete(app_id);
  Drop(app_id);
  return s;
}

void CachedStore::Drop(std::string_view app_id) {
  std::lock_guard l(mu_);
  ++writes_;
  entries_.erase(std::string(app_id));
}

std::shared_ptr<Store> NewCachedStore(std::shared_ptr<Store> inner, utils::clock::Clock& clock) {
  return std::make_shared<CachedStore>(std::move(inner), clock);
}

}  // namespace crv::core::handler::application

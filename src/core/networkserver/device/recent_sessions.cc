/*
 * Keeps the records an address lookup returned, so that the session read that follows can take one
 * without asking the inner store. ListForAddress fills the shards, GetSession removes what it
 * takes, and the writing methods call Drop once the inner store has answered. A write counter in
 * each shard lets a lookup notice writes that overlapped it.
 */
#include "core/networkserver/device/recent_sessions.h"

#include <algorithm>
#include <utility>

namespace crv::core::networkserver::device {

RecentSessions::RecentSessions(std::shared_ptr<Store> inner, utils::clock::Clock& clock,
                               std::chrono::nanoseconds fresh, std::size_t capacity)
    : inner_(std::move(inner)),
      clock_(clock),
      fresh_(fresh),
      shard_capacity_(std::max<std::size_t>(1, capacity / kShards)) {}

Result<std::vector<std::optional<Device>>> RecentSessions::ListForAddress(const DevAddr& addr) {
  const utils::clock::SteadyTime now = clock_.Now();
  std::array<std::uint64_t, kShards> writes;
  // Must come before the inner read: a write finishing during that read then shows as a changed
  // counter.
  for (std::size_t i = 0; i < kShards; ++i) writes[i] = shards_[i].writes.load();
  auto got = inner_->ListForAddress(addr);
  if (!got.ok()) return got;
  for (const auto& slot : *got) {
    // A template device (no EUIs) has no session to read.
    if (!slot || slot->app_eui.IsEmpty() || slot->dev_eui.IsEmpty()) continue;
    const Key key{slot->app_eui, slot->dev_eui};
    const std::size_t i = ShardIndex(key);
    Shard& s = shards_[i];
    std::lock_guard l(s.mu);
    // The counter covers the whole shard, so a write to another device there also skips this copy,
    // at the cost of one later read.
    if (s.writes.load() != writes[i]) continue;
    // A full shard is emptied whole instead of tracking age; the default capacity gives 10000 / 64
    // = 156 entries each. Replacing a held key needs no room.
    if (s.entries.size() >= shard_capacity_ && !s.entries.contains(key)) s.entries.clear();
    // Stamped with the time before the read, so a slow lookup counts towards the copy's age.
    s.entries.insert_or_assign(key, Entry{now, *slot});
  }
  return got;
}

Result<Device> RecentSessions::GetSession(const AppEUI& app_eui, const DevEUI& dev_eui) {
  const Key key{app_eui, dev_eui};
  Shard& s = ShardOf(key);
  {
    std::lock_guard l(s.mu);
    if (auto it = s.entries.find(key); it != s.entries.end()) {
      Entry e = std::move(it->second);
      // Erased even when too old, so a copy is handed out at most once.
      s.entries.erase(it);
      if (clock_.Now() - e.read < fresh_) return std::move(e.device);
    }
  }
  return inner_->GetSession(app_eui, dev_eui);
}

Status RecentSessions::Set(Device& device, SetOptions options) {
  Status st = inner_->Set(device, options);
  // Dropped after the write, and also when it failed. Dropping first would let a lookup start in
  // between, read the old record and keep it.
  Drop(device.app_eui, device.dev_eui);
  return st;
}

Status RecentSessions::SetUplink(Device& device, bool clear_frames) {
  Status st = inner_->SetUplink(device, clear_frames);
  Drop(device.app_eui, device.dev_eui);
  return st;
}

Status RecentSessions::SetDownlink(Device& device, std::uint32_t f_cnt) {
  Status st = inner_->SetDownlink(device, f_cnt);
  Drop(device.app_eui, device.dev_eui);
  return st;
}

Status RecentSessions::Delete(const AppEUI& app_eui, const DevEUI& dev_eui) {
  Status st = inner_->Delete(app_eui, dev_eui);
  Drop(app_eui, dev_eui);
  return st;
}

void RecentSessions::Drop(const AppEUI& app_eui, const DevEUI& dev_eui) {
  const Key key{app_eui, dev_eui};
  Shard& s = ShardOf(key);
  std::lock_guard l(s.mu);
  // Raised under the lock that ListForAddress holds while it compares and inserts, so a copy is
  // either refused there or erased here.
  s.writes.fetch_add(1);
  s.entries.erase(key);
}

std::shared_ptr<Store> NewRecentSessions(std::shared_ptr<Store> inner,
                                         utils::clock::Clock& clock) {
  return std::make_shared<RecentSessions>(std::move(inner), clock);
}

}  // namespace crv::core::networkserver::device

/*
 * Keeps announcements in Redis as hashes, with a set of metadata texts beside each and index
 * entries that lead from an ID to its owner. Reads by ID go from the index entry to the owner's
 * name and from there to Get. AddMetadata claims indexed metadata one by one in watched
 * transactions, while prefixes go straight into the set. "<service>:<id>" is the one key shared by
 * the hash, the set and the value of an index entry, so these must be built and split alike.
 */
#include "core/discovery/announcement/redis_store.h"

#include <algorithm>
#include <chrono>

#include "core/discovery/announcement/migrate/migrate.h"
#include "core/storage/redis/errors.h"

namespace crv::core::discovery::announcement {

namespace errors = utils::errors;
namespace redis = storage::redis;
using storage::Key;

namespace {

// How often Change reads again after a write came in between.
constexpr int kChangeAttempts = 3;

// Gives "router:r1" for "router" and "r1". OwnerOf splits this form again at the first colon, so a
// service name must not hold one.
std::string Join(std::string_view service, std::string_view id) {
  std::string out;
  out.reserve(service.size() + 1 + id.size());
  out.append(service).append(":").append(id);
  return out;
}

// The store part brings its own leading colon, so an empty prefix with ":metadata" gives
// "discovery:metadata".
std::string Prefixed(std::string_view prefix, std::string_view store) {
  std::string out(prefix.empty() ? std::string_view("discovery") : prefix);
  out.append(store);
  return out;
}

// HGETALL replies with a flat list of field, value, field, value. The bound i + 1 keeps a field
// without a value from being read past the end.
storage::StringMap ToMap(const redis::ReplyView& r) {
  storage::StringMap m;
  for (std::size_t i = 0; i + 1 < r.size(); i += 2) {
    m.emplace_hint(m.end(), std::string(r[i].str()), std::string(r[i + 1].str()));
  }
  return m;
}

// Members that are no metadata text are passed over.
std::vector<Metadata> ToMetadata(std::vector<std::string> texts) {
  // Redis returns set members in no fixed order; sorting the texts makes equal sets give equal
  // metadata lists.
  std::sort(texts.begin(), texts.end());
  std::vector<Metadata> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    if (auto m = MetadataFromString(t)) out.push_back(*std::move(m));
  }
  return out;
}

std::vector<std::string> Members(const redis::ReplyView& r) {
  std::vector<std::string> out;
  out.reserve(r.size());
  for (std::size_t i = 0; i < r.size(); ++i) out.emplace_back(r[i].str());
  return out;
}

}  // namespace

// The client is copied into each member rather than moved, since the later ones still need it.
RedisAnnouncementStore::RedisAnnouncementStore(std::shared_ptr<redis::Client> client,
                                               std::string prefix, utils::clock::Clock& clock)
    : client_(client),
      clock_(clock),
      store_(client, Prefixed(prefix, ":announcement")),
      metadata_(client, Prefixed(prefix, ":metadata")),
      by_app_id_(client, Prefixed(prefix, ":app_id")),
      by_app_eui_(client, Prefixed(prefix, ":app_eui")),
      by_gateway_id_(client, Prefixed(prefix, ":gateway_id")) {
  // Remembers each version that has a migration, so that Get can tell from the fields it has read
  // whether the hash must go through the store. Both lists have to be filled together.
  for (auto& [version, fn] : migrate::AnnouncementMigrations(store_.prefix())) {
    migrated_versions_.insert(version);
    store_.AddMigration(version, std::move(fn));
  }
}

// HGETALL and SMEMBERS in one round trip. A hash of an older layout is read again through the
// store, which migrates it; that happens once per hash.
Result<AnnouncementPtr> RedisAnnouncementStore::Get(std::string_view service, std::string_view id) {
  const std::string key = Join(service, id);
  const std::string hash_key = store_.FullKey(Key(key));
  redis::Pipeline p;
  p.Add({"HGETALL", hash_key}).Add({"SMEMBERS", metadata_.FullKey(Key(key))});
  CRV_ASSIGN_OR_RETURN(auto replies, client_->Pipelined(p));
  // Redis answers HGETALL on a missing key with an empty list and no error, so emptiness is what
  // marks a missing announcement.
  if (replies[0].size() == 0) return errors::NewErrNotFound(hash_key);
  storage::StringMap fields = ToMap(replies[0]);
  const auto version = fields.find("_version");
  Result<Announcement> a =
      migrated_versions_.contains(version == fields.end() ? std::string_view() : version->second)
          ? store_.Get(Key(key))
          : encoding::FromStringStringMap<Announcement>(fields);
  if (!a.ok()) return a.error();
  // The metadata come from the first round trip in both cases.
  a->Metadata = ToMetadata(Members(replies[1]));
  return std::make_shared<const Announcement>(*std::move(a));
}

Result<std::vector<Metadata>> RedisAnnouncementStore::GetMetadata(std::string_view service,
                                                                  std::string_view id) {
  auto texts = metadata_.Get(Key(Join(service, id)));
  if (!texts.ok()) {
    // An announcement without metadata has no set in Redis, so a missing set is an empty list. The
    // same answer is given for an announcement that does not exist.
    if (errors::IsNotFound(texts.error())) return std::vector<Metadata>{};
    return texts.error();
  }
  return ToMetadata(*std::move(texts));
}

// Reads the hashes only, so the Metadata of the results stay empty; slots without a record are
// dropped.
Result<std::vector<AnnouncementPtr>> RedisAnnouncementStore::List(storage::ListOptions* options) {
  CRV_ASSIGN_OR_RETURN(auto slots, store_.List("", options));
  std::vector<AnnouncementPtr> out;
  out.reserve(slots.size());
  for (auto& s : slots) {
    if (s) out.push_back(std::make_shared<const Announcement>(*std::move(s)));
  }
  return out;
}

// The page's hashes in one pipeline and their metadata sets in another.
Result<std::vector<AnnouncementPtr>> RedisAnnouncementStore::ListService(
    std::string_view service, storage::ListOptions* options) {
  // The service name is escaped so that a "*" in it matches only itself: "rout*" must not list the
  // routers.
  const std::string selector = storage::EscapeGlob(service) + ":*";
  CRV_ASSIGN_OR_RETURN(std::vector<std::string> found, store_.Keys(selector, options));
  // The offset and limit are applied to this order, so pages fit together only if it is the same
  // on each call.
  std::sort(found.begin(), found.end());
  std::vector<Key> keys;
  keys.reserve(found.size());
  for (const auto& k : found) keys.push_back(Key::Full(k));
  CRV_ASSIGN_OR_RETURN(auto slots, store_.GetAll(keys, options));

  // GetAll's window over the sorted keys, as it cut the options back.
  std::size_t first = 0;
  // With three keys and an offset of 2, first is 2 and slots[0] belongs to found[2]. An offset of
  // 5 is cut to 3, and no slot is left to pair.
  if (options != nullptr) first = std::min<std::size_t>(options->offset, found.size());
  std::vector<Key> sets;
  sets.reserve(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // Trimming turns the full hash key into "<service>:<id>", which the metadata store then puts
    // under its own prefix. Only slots that hold a record ask for a set.
    if (slots[i]) sets.emplace_back(std::string(store_.TrimPrefix(found[first + i])));
  }
  CRV_ASSIGN_OR_RETURN(auto members, metadata_.GetAll(sets));

  std::vector<AnnouncementPtr> out;
  out.reserve(sets.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) continue;
    const auto m = members.find(std::string(store_.TrimPrefix(found[first + i])));
    // A record whose set was not returned keeps its empty list.
    if (m != members.end()) slots[i]->Metadata = ToMetadata(std::move(m->second));
    out.push_back(std::make_shared<const Announcement>(*std::move(slots[i])));
  }
  return out;
}

// Takes its own copy to stamp the times in; the caller's announcement is not altered.
Status RedisAnnouncementStore::Set(Announcement a) {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.Wall());
  a.UpdatedAt = types::SysNanos(now.time_since_epoch());
  // Without an old copy the record counts as new. One that went through StartUpdate keeps the
  // creation time it has, even if that is unset.
  if (!a.HasOldCopy()) a.CreatedAt = a.UpdatedAt;
  return store_.Set(Key(Join(a.ServiceName, a.ID)), a);
}

// Reads, changes and writes one hash under a watch, starting over when another write came in
// between. The callback can therefore run up to three times, each time on a freshly read
// announcement, and must not gather effects outside it.
Status RedisAnnouncementStore::Change(std::string_view service, std::string_view id,
                                      const std::function<void(Announcement&)>& change) {
  const std::string full = store_.FullKey(Key(Join(service, id)));
  for (int attempt = 1;; ++attempt) {
    const Status st = client_->Watch({full}, [&](redis::Lease& tx) -> Status {
      CRV_ASSIGN_OR_RETURN(auto r, tx.Do({"HGETALL", full}));
      Announcement a;
      // A missing hash leaves the default announcement, so the callback can fill in a new record.
      if (r.size() != 0) {
        CRV_ASSIGN_OR_RETURN(a, encoding::FromStringStringMap<Announcement>(ToMap(r)));
      }
      // Has to come before the callback: ChangedFields compares with the copy taken here.
      a.StartUpdate();
      change(a);
      const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.Wall());
      a.UpdatedAt = types::SysNanos(now.time_since_epoch());
      const std::vector<std::string> changed = a.ChangedFields();
      // Leaves the watch without a transaction, so nothing is written.
      if (changed.empty()) return {};
      CRV_ASSIGN_OR_RETURN(storage::StringMap fields, encoding::ToStringStringMap(a, changed));
      if (fields.empty()) return {};
      redis::Command hset{"HSET", full};
      for (const auto& [k, v] : fields) hset.Arg(k).Arg(v);
      return tx.Exec(redis::Pipeline().Add(hset)).error();
    });
    // Only a failed transaction is worth another try. Success, any other error and the third
    // failure go back to the caller.
    if (st.ok() || !redis::IsTxFailed(st.error()) || attempt == kChangeAttempts) return st;
  }
}

// The returned pointer is to a member and lives as long as this store. For a prefix the entry is
// left as it was.
const storage::RedisKVStore* RedisAnnouncementStore::IndexOf(const Metadata& m,
                                                             std::string& entry) const {
  if (const auto* v = std::get_if<AppIDMetadata>(&m)) {
    entry = v->AppID;
    return &by_app_id_;
  }
  if (const auto* v = std::get_if<AppEUIMetadata>(&m)) {
    entry = v->AppEUI.String();
    return &by_app_eui_;
  }
  if (const auto* v = std::get_if<GatewayIDMetadata>(&m)) {
    entry = v->GatewayID;
    return &by_gateway_id_;
  }
  return nullptr;
}

// Under a watch of the entry and of the claiming announcement, in one transaction and in this
// order: the entry names the new
// owner, the text goes into its set and out of the previous owner's. Nobody sees the text in
// neither set, nor an owner whose set lacks it; a claim that meets another one fails with
// "redis: transaction failed" and changes nothing.
Status RedisAnnouncementStore::Claim(const storage::RedisKVStore& index, const std::string& entry,
                                     const std::string& owner, const std::string& text) {
  const std::string full = index.FullKey(Key(entry));
  const std::string set = metadata_.FullKey(Key(owner));
  const std::string announcement = store_.FullKey(Key(owner));
  // Watching the announcement as well makes the transaction fail if it is deleted after the EXISTS
  // below, and watching the entry does so if another claim changes it after the GET.
  return client_->Watch({full, announcement}, [&](redis::Lease& tx) -> Status {
    // Only an announcement that exists claims: a made-up one would leave a set nobody lists.
    CRV_ASSIGN_OR_RETURN(auto exists, tx.Do({"EXISTS", announcement}));
    if (exists.integer() != 1) return errors::NewErrNotFound(announcement);
    auto cur = tx.Do({"GET", full});
    // Nil only means that nobody has claimed the entry yet; other errors end the claim.
    if (!cur.ok() && !redis::IsNil(cur.error())) return cur.error();
    const std::string_view previous = cur.ok() ? cur->str() : std::string_view();
    // When "router:r2" claims "gw1" from "router:r1", this becomes SET of the entry to
    // "router:r2", SADD to r2's set and SREM from r1's. If r2 owns it already, only the SADD is
    // left, which restores a text missing from its set.
    redis::Pipeline p;
    if (previous != owner) p.Add({"SET", full, owner});
    p.Add({"SADD", set, text});
    if (!previous.empty() && previous != owner) {
      p.Add({"SREM", metadata_.FullKey(Key(previous)), text});
    }
    return tx.Exec(p).error();
  });
}

Status RedisAnnouncementStore::AddMetadata(std::string_view service, std::string_view id,
                                           std::span<const Metadata> metadata) {
  const std::string key = Join(service, id);
  std::vector<std::string> unindexed;
  for (const Metadata& m : metadata) {
    std::string text = MarshalText(m);
    std::string entry;
    const storage::RedisKVStore* index = IndexOf(m, entry);
    if (index == nullptr) {
      unindexed.push_back(std::move(text));
      continue;
    }
    // Each claim is a transaction of its own. The first failure ends the call: claims already made
    // stay, and the prefixes collected so far are not added.
    CRV_RETURN_IF_ERROR(Claim(*index, entry, key, text));
  }
  if (unindexed.empty()) return {};
  return metadata_.Add(Key(key), unindexed);
}

// The index entries go whoever they name; the texts leave this announcement's set only.
Status RedisAnnouncementStore::RemoveMetadata(std::string_view service, std::string_view id,
                                              std::span<const Metadata> metadata) {
  // SREM without members is an error in Redis, so an empty list must not reach it.
  if (metadata.empty()) return {};
  redis::Pipeline p;
  redis::Command srem{"SREM", metadata_.FullKey(Key(Join(service, id)))};
  for (const Metadata& m : metadata) {
    srem.Arg(MarshalText(m));
    std::string entry;
    // A prefix has no index entry, so only its text is removed.
    if (const auto* index = IndexOf(m, entry)) p.Add({"DEL", index->FullKey(Key(entry))});
  }
  p.Add(srem);
  return client_->Pipelined(p).error();
}

Status RedisAnnouncementStore::Delete(std::string_view service, std::string_view id) {
  // The metadata must be read before anything is deleted, since the set is what tells which index
  // entries exist. An error here leaves the record in place.
  CRV_ASSIGN_OR_RETURN(const std::vector<Metadata> metadata, GetMetadata(service, id));
  // The outcome is dropped on purpose: the record is deleted even when its metadata could not be
  // removed.
  if (!metadata.empty()) (void)RemoveMetadata(service, id, metadata);
  return store_.Delete(Key(Join(service, id)));
}

Result<Owner> RedisAnnouncementStore::OwnerOf(const storage::RedisKVStore& index,
                                              std::string_view entry) {
  CRV_ASSIGN_OR_RETURN(const std::string value, index.Get(Key(entry)));
  const auto colon = value.find(':');
  Owner o;
  // For "handler:h1" the colon is at 7, which gives "handler" and "h1". Without a colon the whole
  // value is the service name and the ID stays empty.
  o.service_name = value.substr(0, colon);
  if (colon != std::string::npos) {
    const auto second = value.find(':', colon + 1);
    // The ID ends at a second colon: in "a:b:c" the colons are at 1 and 3, so one character is
    // taken and the ID is "b".
    o.id = value.substr(colon + 1, second == std::string::npos ? second : second - colon - 1);
  }
  return o;
}

Result<Owner> RedisAnnouncementStore::OwnerOfAppEUI(const types::AppEUI& app_eui) {
  // The entry is the AppEUI's hex text, the same form that IndexOf uses when it is claimed.
  return OwnerOf(by_app_eui_, app_eui.String());
}
Result<Owner> RedisAnnouncementStore::OwnerOfAppID(std::string_view app_id) {
  return OwnerOf(by_app_id_, app_id);
}
Result<Owner> RedisAnnouncementStore::OwnerOfGatewayID(std::string_view gateway_id) {
  return OwnerOf(by_gateway_id_, gateway_id);
}

// Takes the lookup's result whole, so an unclaimed entry returns the index's own error. An owner
// whose record is gone gives the error of Get instead, which names the announcement's key.
Result<AnnouncementPtr> RedisAnnouncementStore::GetOwned(const Result<Owner>& owner) {
  if (!owner.ok()) return owner.error();
  return Get(owner->service_name, owner->id);
}
Result<AnnouncementPtr> RedisAnnouncementStore::GetForAppEUI(const types::AppEUI& app_eui) {
  return GetOwned(OwnerOfAppEUI(app_eui));
}
Result<AnnouncementPtr> RedisAnnouncementStore::GetForAppID(std::string_view app_id) {
  return GetOwned(OwnerOfAppID(app_id));
}
Result<AnnouncementPtr> RedisAnnouncementStore::GetForGatewayID(std::string_view gateway_id) {
  return GetOwned(OwnerOfGatewayID(gateway_id));
}

}  // namespace crv::core::discovery::announcement

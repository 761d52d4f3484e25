/*
 * Turns Redis hashes into string maps and back, and brings hashes of older layouts up to date as
 * they are read. Whole-hash reads go through Migrate, which returns the fields untouched unless
 * the migration table has an entry for their stored version; otherwise MigrateWatched reads the
 * hash again, runs the chain and rewrites it in one transaction. GetHashFields and the writing
 * methods bypass that path, so they can meet or leave an old layout. Reads look up the table
 * without a lock, so it has to be filled before the store is shared.
 */
#include "core/storage/redis_map_store.h"

#include <algorithm>
#include <unordered_set>

#include "core/storage/redis/errors.h"
#include "core/storage/redis/script.h"

namespace crv::core::storage {

namespace errors = utils::errors;

namespace {

constexpr std::string_view kVersion = "_version";

// HGETALL answers a flat list of field, value, field, value. The bound i + 1 < size drops an
// unpaired last element, and the end position is only a hint, so replies in another field order
// give the same map.
StringMap ToMap(const redis::ReplyView& r) {
  StringMap m;
  for (std::size_t i = 0; i + 1 < r.size(); i += 2) {
    m.emplace_hint(m.end(), std::string(r[i].str()), std::string(r[i + 1].str()));
  }
  return m;
}

// A hash without the version field and one that stores it empty both give "", so a migration
// registered for "" takes either.
std::string VersionOf(const StringMap& fields) {
  const auto it = fields.find(kVersion);
  return it == fields.end() ? std::string() : it->second;
}

// Redis refuses HSET without pairs, so fields must not be empty: the record store returns before
// it gets here with an empty map, and a migrated hash has at least its version.
redis::Command HSet(const std::string& key, const StringMap& fields) {
  redis::Command c{"HSET", key};
  for (const auto& [k, v] : fields) c.Arg(k).Arg(v);
  return c;
}

}  // namespace

RedisMapStoreBase::RedisMapStoreBase(std::shared_ptr<redis::Client> client, std::string prefix)
    : RedisStore(std::move(client), std::move(prefix)), logger_(log::Default()) {}

void RedisMapStoreBase::AddMigration(std::string version, MigrateFunction fn) {
  // The wrapper lets one table hold both kinds. It drops the pipeline, so what such a migration
  // writes through the client takes effect at once and stays even if the EXEC fails.
  migrations_[std::move(version)] = [fn = std::move(fn)](redis::Client& c, std::string_view key,
                                                         StringMap& fields, redis::Pipeline&) {
    return fn(c, key, fields);
  };
}

void RedisMapStoreBase::AddMigration(std::string version, MigrateExecFunction fn) {
  migrations_[std::move(version)] = std::move(fn);
}

Result<StringMap> RedisMapStoreBase::GetHash(const std::string& key) {
  auto r = client_->Do({"HGETALL", key});
  if (!r.ok()) {
    if (redis::IsNil(r.error())) return errors::NewErrNotFound(key);
    return r.error();
  }
  // Redis answers HGETALL on a missing key with an empty list, not nil, so this is the check that
  // finds a missing record.
  if (r->size() == 0) return errors::NewErrNotFound(key);
  return Migrate(key, ToMap(*r));
}

Result<StringMap> RedisMapStoreBase::GetHashFields(const std::string& key, FieldNames names) {
  redis::Command c{"HMGET", key};
  for (const auto& n : names) c.Arg(n);
  auto r = client_->Do(c);
  if (!r.ok()) {
    if (redis::IsNil(r.error())) return errors::NewErrNotFound(key);
    return r.error();
  }
  StringMap m;
  // HMGET answers in the order of the names, with nil for a field the hash lacks. Only strings are
  // taken, so a missing key gives an empty map here, not an error.
  for (std::size_t i = 0; i < r->size() && i < names.size(); ++i) {
    const redis::ReplyView v = (*r)[i];
    if (v.type() == redis::ReplyType::kString) m[names[i]] = std::string(v.str());
  }
  return m;
}

Result<std::vector<std::optional<StringMap>>> RedisMapStoreBase::GetHashes(
    const std::vector<Key>& keys, ListOptions* options) {
  const std::vector<std::string> window = SelectKeys(keys, options);
  std::vector<std::optional<StringMap>> out(window.size());
  if (window.empty()) return out;
  redis::Pipeline p;
  for (const auto& k : window) p.Add({"HGETALL", k});
  CRV_ASSIGN_OR_RETURN(auto replies, client_->Pipelined(p));
  for (std::size_t i = 0; i < window.size(); ++i) {
    // An empty hash went away after the keys were found: it is neither migrated nor written.
    if (replies[i].size() == 0) continue;
    // The migrations start only after the whole pipeline is answered, so these fields may be stale
    // by now; MigrateWatched replaces them with a fresh read.
    out[i] = Migrate(window[i], ToMap(replies[i]));
  }
  return out;
}

Result<std::vector<std::optional<StringMap>>> RedisMapStoreBase::GetHashesOfSet(
    const std::string& set_full_key) {
  // Pairs of member and hash; the members' keys are built as FullKey builds a relative key.
  static const redis::Script kMembers(R"(
local members = redis.call('SMEMBERS', KEYS[1])
local out = {}
for i = 1, #members do
  out[2 * i - 1] = members[i]
  out[2 * i] = redis.call('HGETALL', ARGV[1] .. members[i])
end
return out)");
  const std::string_view keys[] = {set_full_key};
  const std::string_view args[] = {prefix_};
  CRV_ASSIGN_OR_RETURN(redis::Reply r, kMembers.Run(*client_, keys, args));
  // The script's reply has a member at i and its hash at i + 1, in no set order. Members b, a
  // arrive as b, hash, a, hash; sorting gives (a, 2), (b, 0), so slot 0 takes reply 3.
  std::vector<std::pair<std::string, std::size_t>> order;  // full key, reply index
  order.reserve(r.size() / 2);
  for (std::size_t i = 0; i + 1 < r.size(); i += 2) order.emplace_back(FullKey(Key(r[i].str())), i);
  std::sort(order.begin(), order.end());
  std::vector<std::optional<StringMap>> out(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    const redis::ReplyView fields = r[order[k].second + 1];
    // An empty hash went away after it was indexed: it is neither migrated nor written.
    if (fields.size() == 0) continue;
    out[k] = Migrate(order[k].first, ToMap(fields));
  }
  return out;
}

Status RedisMapStoreBase::SetHash(const std::string& key, const StringMap& fields) {
  return client_->Do(HSet(key, fields)).error();
}

Status RedisMapStoreBase::WriteIfExists(const std::string& key, const StringMap& fields,
                                        bool must_exist) {
  // The watch starts before EXISTS, so a key that appears or goes away between the check and EXEC
  // fails the transaction instead of being written on a wrong answer.
  return client_->Watch({key}, [&](redis::Lease& tx) -> Status {
    CRV_ASSIGN_OR_RETURN(auto exists, tx.Do({"EXISTS", key}));
    if (exists.integer() == 1 && !must_exist) return errors::NewErrAlreadyExists(key);
    if (exists.integer() != 1 && must_exist) return errors::NewErrNotFound(key);
    return tx.Exec(redis::Pipeline().Add(HSet(key, fields))).error();
  });
}

Status RedisMapStoreBase::MigrateKeys(std::string_view selector,
                                      const std::function<Status(const std::string&)>& read) {
  // Only the prefix is escaped: its glob characters must match literally, while the selector stays
  // a pattern.
  const std::string pattern = EscapeGlob(prefix_) + std::string(selector.empty() ? "*" : selector);
  // SCAN may return a key more than once, and a page may be empty before the end; only cursor "0"
  // ends the loop.
  std::unordered_set<std::string> seen;
  std::string cursor = "0";
  do {
    CRV_ASSIGN_OR_RETURN(auto page, client_->Do({"SCAN", cursor, "MATCH", pattern}));
    if (page.size() != 2) return errors::New("redis: SCAN answered no cursor and page");
    cursor = std::string(page[0].str());
    for (std::size_t i = 0; i < page[1].size(); ++i) {
      std::string k(page[1][i].str());
      if (!seen.insert(k).second) continue;
      const Status st = read(k);
      if (!st.ok() && !errors::IsNotFound(st.error()) && !redis::IsTxFailed(st.error())) {
        return st;
      }
    }
  } while (cursor != "0");
  return {};
}

// Cannot fail: an error is logged and the caller gets the fields as the attempt left them, which
// may differ from what Redis holds.
StringMap RedisMapStoreBase::Migrate(const std::string& key, StringMap fields) {
  if (!migrations_.contains(VersionOf(fields))) return fields;
  const Status st = client_->Watch(
      {key}, [&](redis::Lease& tx) -> Status { return MigrateWatched(tx, key, fields); });
  if (!st.ok()) {
    logger_->WithError(st.error())->Warn("Data migration failed", {{"store_key", key}});
  }
  return fields;
}

// The fields are read again under the watch: a rewrite of fields read before it would undo a
// write that came in between. A write after it makes EXEC fail, and the next read tries again.
Status RedisMapStoreBase::MigrateWatched(redis::Lease& tx, const std::string& key,
                                         StringMap& fields) {
  CRV_ASSIGN_OR_RETURN(auto r, tx.Do({"HGETALL", key}));
  // A hash that went away meanwhile reads as it was found, and is not written again.
  if (r.size() == 0) return {};
  fields = ToMap(r);
  // HSET never removes a field, so the names found are kept to tell which ones the migrations
  // dropped.
  std::vector<std::string> before;
  before.reserve(fields.size());
  for (const auto& [k, v] : fields) before.push_back(k);

  std::string version = VersionOf(fields);
  // Another reader may have migrated it first.
  if (!migrations_.contains(version)) return {};
  // The migrations' own writes first, then the hash.
  redis::Pipeline p;
  // A table that leads back to a version already passed would loop for ever.
  std::size_t steps = 0;
  // Each step's version selects the next entry: "" gives "2.4.1", that gives "2.4.2", and the
  // chain ends where no entry exists.
  for (auto it = migrations_.find(version); it != migrations_.end();
       it = migrations_.find(version)) {
    // A path without repeats takes at most one step per entry; with two entries, the third step
    // proves a loop.
    if (++steps > migrations_.size()) {
      return errors::Errorf("migrations loop at version \"{}\"", version);
    }
    // An error returns before Exec, so nothing queued in p is sent.
    CRV_ASSIGN_OR_RETURN(version, it->second(*client_, key, fields, p));
    fields.insert_or_assign(std::string(kVersion), version);
  }

  p.Add(HSet(key, fields));
  redis::Command hdel{"HDEL", key};
  bool dropped = false;
  for (const auto& k : before) {
    if (!fields.contains(k)) {
      hdel.Arg(k);
      dropped = true;
    }
  }
  // Redis refuses HDEL without fields, so it is queued only when a name was dropped.
  if (dropped) p.Add(hdel);
  return tx.Exec(p).error();
}

}  // namespace crv::core::storage

#pragma once

// Records as Redis hashes under a prefix: one hash per record, one hash field per record field
// (encoding/string_map.h), and "_version", the layout the last migration brought the hash to.
// Writes send only the fields that changed; Create and Update check for the key under WATCH; reads
// bring hashes of older layouts up to date through the migrations registered per stored version.
//
//   RedisMapStore<Device> store(client, "ns:device");
//   store.AddMigration("", [](redis::Client&, std::string_view, StringMap& f) ->
//   Result<std::string> {
//     f["f_cnt_up"] = f["fcnt"];
//     f.erase("fcnt");
//     return std::string("2.4.1");
//   });
//   CRV_RETURN_IF_ERROR(store.Create(key, device));
//   CRV_ASSIGN_OR_RETURN(Device d, store.Get(key));
//
// Records that offer ChangedFields() (the names of the fields that differ from the copy they were
// read as) are written with those fields only, and not at all when none changed.

#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/redis_store.h"
#include "encoding/string_map.h"
#include "log/log.h"
#include "utils/errors/result.h"

namespace crv::core::storage {

using encoding::FieldNames;
using encoding::StringMap;

// Brings the fields of one hash (at the full key) from the version it is registered for to the
// returned one; it may change the fields in place and write other keys through the client. Its
// changes to the fields stand even when it fails.
using MigrateFunction =
    std::function<Result<std::string>(redis::Client&, std::string_view key, StringMap& fields)>;
// A migration that moves data to other keys adds its writes to exec: they run in the EXEC that
// writes the migrated hash, so they happen once, and not at all when another writer (or another
// reader migrating the same hash) gets there first.
using MigrateExecFunction = std::function<Result<std::string>(
    redis::Client&, std::string_view key, StringMap& fields, redis::Pipeline& exec)>;

template <class R>
concept ChangedFielder = requires(const R& r) {
  { r.ChangedFields() } -> std::convertible_to<std::vector<std::string>>;
};

// The half of the map store that knows hashes, not records.
class RedisMapStoreBase : public RedisStore {
 public:
  RedisMapStoreBase(std::shared_ptr<redis::Client> client, std::string prefix);

  // For hashes found at version ("" for a hash without "_version"); replaces an earlier one.
  // Migrations are registered while the owner is built, before the store is used.
  void AddMigration(std::string version, MigrateFunction fn);
  void AddMigration(std::string version, MigrateExecFunction fn);
  // Where "Data migration failed" goes; the process's default logger otherwise.
  void SetLogger(log::InterfacePtr logger) { logger_ = std::move(logger); }

 protected:
  // HGETALL, migrated. A missing or empty hash is "<full key> not found".
  Result<StringMap> GetHash(const std::string& key);
  // HMGET: the names whose fields the hash has, not migrated.
  Result<StringMap> GetHashFields(const std::string& key, FieldNames names);
  // One pipeline of HGETALL; an empty slot for a hash that is gone.
  Result<std::vector<std::optional<StringMap>>> GetHashes(const std::vector<Key>& keys,
                                                          ListOptions* options);
  // The hashes of a set's members (keys below this store's prefix), read with the set in one
  // round trip: in the order of their full keys, an empty slot for a member whose hash is gone. A
  // missing set has none.
  Result<std::vector<std::optional<StringMap>>> GetHashesOfSet(const std::string& set_full_key);
  Status SetHash(const std::string& key, const StringMap& fields);
  // Under WATCH: when the key exists (must_exist false) or not (true), the kind's error; else HSET.
  Status WriteIfExists(const std::string& key, const StringMap& fields, bool must_exist);
  // Every key of the selector read with read (which migrates it).
  Status MigrateKeys(std::string_view selector,
                     const std::function<Status(const std::string&)>& read);

 private:
  StringMap Migrate(const std::string& key, StringMap fields);
  Status MigrateWatched(redis::Lease& tx, const std::string& key, StringMap& fields);

  std::map<std::string, MigrateExecFunction, std::less<>> migrations_;
  log::InterfacePtr logger_;
};

template <class R>
class RedisMapStore : public RedisMapStoreBase {
 public:
  using Encoder = std::function<Result<StringMap>(const R&, FieldNames)>;
  using Decoder = std::function<Result<R>(const StringMap&)>;

  // A store of records declared with a table of fields starts with their encoding (SetBase);
  // others need SetEncoder and SetDecoder before use.
  RedisMapStore(std::shared_ptr<redis::Client> client, std::string prefix)
      : RedisMapStoreBase(std::move(client), std::move(prefix)) {
    if constexpr (encoding::Record<R>) SetBase();
  }

  void SetBase() requires encoding::Record<R> {
    encoder_ = [](const R& r, FieldNames names) { return encoding::ToStringStringMap(r, names); };
    decoder_ = [](const StringMap& m) { return encoding::FromStringStringMap<R>(m); };
  }
  void SetEncoder(Encoder e) { encoder_ = std::move(e); }
  void SetDecoder(Decoder d) { decoder_ = std::move(d); }

  Result<R> Get(const Key& key) {
    CRV_ASSIGN_OR_RETURN(StringMap fields, GetHash(FullKey(key)));
    return decoder_(fields);
  }

  // A record with only the named hash fields (storage names) set.
  Result<R> GetFields(const Key& key, FieldNames names) {
    CRV_ASSIGN_OR_RETURN(StringMap fields, GetHashFields(FullKey(key), names));
    return decoder_(fields);
  }

  // A slot per key of the window, in key order; empty where the hash went away after the keys were
  // found or does not decode.
  Result<std::vector<std::optional<R>>> GetAll(const std::vector<Key>& keys,
                                               ListOptions* options = nullptr) {
    CRV_ASSIGN_OR_RETURN(auto hashes, GetHashes(keys, options));
    return Decoded(std::move(hashes));
  }

  // GetAll of the keys that a set (another store's, an index) holds, set and records in one
  // round trip.
  Result<std::vector<std::optional<R>>> GetAllOfSet(const std::string& set_full_key) {
    CRV_ASSIGN_OR_RETURN(auto hashes, GetHashesOfSet(set_full_key));
    return Decoded(std::move(hashes));
  }

  Result<std::vector<std::optional<R>>> List(std::string_view selector,
                                             ListOptions* options = nullptr) {
    CRV_ASSIGN_OR_RETURN(auto keys, FoundKeys(selector, options));
    return GetAll(keys, options);
  }

  // HSET of the selected fields: the names given; else the record's changed fields when it tracks
  // them (none: nothing is sent); else every field.
  Status Set(const Key& key, const R& record, FieldNames names = {}) {
    CRV_ASSIGN_OR_RETURN(StringMap fields, Prepare(record, names));
    if (fields.empty()) return {};
    return SetHash(FullKey(key), fields);
  }
  // As Set, for a key that must not exist yet: "<full key> already exists" when it does.
  Status Create(const Key& key, const R& record, FieldNames names = {}) {
    CRV_ASSIGN_OR_RETURN(StringMap fields, Prepare(record, names));
    if (fields.empty()) return {};
    return WriteIfExists(FullKey(key), fields, false);
  }
  // As Set, for a key that must exist: "<full key> not found" when it does not.
  Status Update(const Key& key, const R& record, FieldNames names = {}) {
    CRV_ASSIGN_OR_RETURN(StringMap fields, Prepare(record, names));
    if (fields.empty()) return {};
    return WriteIfExists(FullKey(key), fields, true);
  }

  // Reads (and so migrates) every record of the selector. Records gone meanwhile and migrations
  // that lost to a concurrent write are passed over.
  Status Migrate(std::string_view selector) {
    return MigrateKeys(selector, [&](const std::string& k) { return Get(Key::Full(k)).error(); });
  }

 private:
  std::vector<std::optional<R>> Decoded(std::vector<std::optional<StringMap>> hashes) const {
    std::vector<std::optional<R>> out(hashes.size());
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      if (!hashes[i]) continue;
      if (auto r = decoder_(*hashes[i]); r.ok()) out[i] = std::move(r).value();
    }
    return out;
  }
  // The fields to write; none when there is nothing to write.
  Result<StringMap> Prepare(const R& record, FieldNames names) {
    if constexpr (ChangedFielder<R>) {
      if (names.empty()) {
        const std::vector<std::string> changed = record.ChangedFields();
        if (changed.empty()) return StringMap{};
        return encoder_(record, changed);
      }
    }
    return encoder_(record, names);
  }

  Encoder encoder_;
  Decoder decoder_;
};

}  // namespace crv::core::storage

/*
 * Maps store calls to server commands on full, prefixed keys. Create and Update share one watched
 * check-then-set, which differs only in whether the key must exist. List finds the keys and hands
 * them to GetAll, which fetches the selected window in one pipeline and strips the prefix from the
 * names it returns.
 */
#include "core/storage/redis_kv_store.h"

#include "core/storage/redis/errors.h"

namespace crv::core::storage {

namespace errors = utils::errors;

Result<std::string> RedisKVStore::Get(const Key& key) const {
  const std::string full = FullKey(key);
  auto r = client_->Do({"GET", full});
  if (!r.ok()) {
    // Nil becomes an error that names the full key; other errors, such as a wrong type, pass
    // unchanged.
    if (redis::IsNil(r.error())) return errors::NewErrNotFound(full);
    return r.error();
  }
  if (r->str().empty()) return errors::NewErrNotFound(full);
  return std::string(r->str());
}

Status RedisKVStore::Set(const Key& key, std::string_view value) const {
  return client_->Do({"SET", FullKey(key), value}).error();
}

Status RedisKVStore::Create(const Key& key, std::string_view value) const {
  return WriteIfExists(key, value, false);
}

Status RedisKVStore::Update(const Key& key, std::string_view value) const {
  return WriteIfExists(key, value, true);
}

Status RedisKVStore::WriteIfExists(const Key& key, std::string_view value, bool must_exist) const {
  const std::string full = FullKey(key);
  // The watch covers the gap between EXISTS and the write: if another client changes the key in
  // between, EXEC answers nil and the SET is not applied.
  return client_->Watch({full}, [&](redis::Lease& tx) -> Status {
    CRV_ASSIGN_OR_RETURN(auto exists, tx.Do({"EXISTS", full}));
    if (exists.integer() == 1 && !must_exist) return errors::NewErrAlreadyExists(full);
    if (exists.integer() != 1 && must_exist) return errors::NewErrNotFound(full);
    return tx.Exec(redis::Pipeline().Add({"SET", full, value})).error();
  });
}

Result<std::map<std::string, std::string>> RedisKVStore::GetAll(const std::vector<Key>& keys,
                                                                ListOptions* options) const {
  const std::vector<std::string> window = SelectKeys(keys, options);
  std::map<std::string, std::string> out;
  // With nothing selected, no round trip is made.
  if (window.empty()) return out;
  redis::Pipeline p;
  for (const auto& k : window) p.Add({"GET", k});
  CRV_ASSIGN_OR_RETURN(auto replies, client_->Pipelined(p));
  for (std::size_t i = 0; i < window.size(); ++i) {
    // Replies come in the order of the GETs, so reply i belongs to window[i].
    out[std::string(TrimPrefix(window[i]))] = std::string(replies[i].str());
  }
  return out;
}

Result<std::map<std::string, std::string>> RedisKVStore::List(std::string_view selector,
                                                              ListOptions* options) const {
  CRV_ASSIGN_OR_RETURN(auto keys, FoundKeys(selector, options));
  return GetAll(keys, options);
}

}  // namespace crv::core::storage

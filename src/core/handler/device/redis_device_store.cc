/*
 * Keeps device records in Redis hashes, with a bounded downlink queue beside each and cached key
 * lists for counting and paging. A record and its queue share the key "app:dev" under two
 * prefixes. Saves go through Stamp, which sets the times and checks the attributes before anything
 * is written, and saves of new devices and deletes then drop the cached lists. SetChecked is the
 * guarded save: it watches the hash, rereads some fields and writes only if the caller's check
 * agrees.
 */
#include "core/handler/device/redis_device_store.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <utility>

#include "core/handler/device/migrate.h"
#include "core/storage/redis/script.h"
#include "encoding/string_map.h"
#include "utils/errors/errors.h"

namespace crv::core::handler::device {

namespace errors = utils::errors;
using storage::Key;
using storage::redis::Pipeline;
using storage::redis::Script;

namespace {

// Both limits apply to custom attributes only; the built-in keys are exempt from the count and
// from the length.
constexpr std::size_t kMaxAttributes = 5;
constexpr std::size_t kMaxAttributeLength = 64;

// KEYS[1] the queue; ARGV[1] its maximum, ARGV[2] "first" or "last", ARGV[3] the entry. 0: full.
const Script kBoundedPush(R"lua(
if redis.call('LLEN', KEYS[1]) >= tonumber(ARGV[1]) then return 0 end
if ARGV[2] == 'first' then
  redis.call('LPUSH', KEYS[1], ARGV[3])
else
  redis.call('RPUSH', KEYS[1], ARGV[3])
end
return 1
)lua");

// A handle on one device's queue. It shares the queue store, so it stays usable after the device
// store that made it is gone.
class RedisDownlinkQueue : public DownlinkQueue {
 public:
  RedisDownlinkQueue(std::shared_ptr<const storage::RedisQueueStore> queues, std::string key,
                     std::size_t max)
      : queues_(std::move(queues)), key_(std::move(key)), max_(max) {}

  Result<std::int64_t> Length() override { return queues_->Length(key_); }

  Result<std::optional<DownlinkMessage>> Next() override {
    CRV_ASSIGN_OR_RETURN(std::string entry, queues_->Next(key_));
    // An empty entry means an empty queue, reported as no message and not as an error.
    if (entry.empty()) return std::optional<DownlinkMessage>();
    DownlinkMessage msg;
    CRV_RETURN_IF_ERROR(core::types::UnmarshalJSON(entry, msg));
    return std::optional<DownlinkMessage>(std::move(msg));
  }

  Status PushFirst(const DownlinkMessage& msg) override { return Push("first", msg); }
  Status PushLast(const DownlinkMessage& msg) override { return Push("last", msg); }

  // One transaction: a failed delete pushes nothing, and no push of another caller lands between.
  Status Replace(const DownlinkMessage& msg) override {
    // Commands sent directly to the client need the full key, while the queue store's own methods
    // take the short one.
    const std::string full = queues_->FullKey(key_);
    Pipeline p;
    p.Add({"DEL", full}).Add({"LPUSH", full, core::types::MarshalJSON(msg)});
    // The transaction runs on a single leased connection, as Redis keeps MULTI state per
    // connection.
    CRV_ASSIGN_OR_RETURN(auto lease, queues_->client().Acquire());
    return lease.Exec(p).error();
  }

 private:
  // Length test and push run in one script, which Redis executes atomically, so two callers cannot
  // both take the last place. With a maximum of 64, a queue of 63 accepts the entry and one of 64
  // answers 0, which becomes ErrQueueFull.
  Status Push(std::string_view end, const DownlinkMessage& msg) {
    const std::string full = queues_->FullKey(key_);
    const std::string max = std::to_string(max_);
    const std::string entry = core::types::MarshalJSON(msg);
    // The arrays hold views, so the strings behind them must be named locals that live until Run
    // returns.
    const std::array<std::string_view, 1> keys{full};
    const std::array<std::string_view, 3> args{max, end, entry};
    CRV_ASSIGN_OR_RETURN(auto reply, kBoundedPush.Run(queues_->client(), keys, args));
    if (reply.integer() == 0) return ErrQueueFull();
    return {};
  }

  std::shared_ptr<const storage::RedisQueueStore> queues_;
  std::string key_;
  std::size_t max_;
};

// The separator matters to the listings: "app:*" finds the devices of "app" but not those of
// "app2".
std::string StoreKey(std::string_view app_id, std::string_view dev_id) {
  std::string key(app_id);
  key += ':';
  key += dev_id;
  return key;
}

}  // namespace

const Error& ErrQueueFull() {
  static const Error err = errors::New("Downlink queue full");
  return err;
}

// Members are initialised in the order of their declaration, so client_, prefix_ and options_ must
// be declared before the clock, stores and queues built from them. The built-in attributes are
// written in sorted order because CheckAttributes searches them by halves.
RedisDeviceStore::RedisDeviceStore(std::shared_ptr<storage::redis::Client> client,
                                   std::string prefix, StoreOptions options)
    : client_(std::move(client)),
      prefix_(prefix.empty() ? std::string("handler") : std::move(prefix)),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : utils::clock::SystemClock()),
      devices_(client_, prefix_ + ":device"),
      queues_(std::make_shared<const storage::RedisQueueStore>(client_, prefix_ + ":downlink")),
      builtin_attributes_{"crv-antenna", "crv-brand", "crv-model", "crv-module-type",
                          "crv-version"} {
  // Zero stands for the default of 64, so a queue that accepts nothing cannot be configured.
  if (options_.max_queued_downlinks == 0) options_.max_queued_downlinks = 64;
  if (options_.logger) devices_.SetLogger(options_.logger);
  // The decoder's own text may quote what it could not read, keys included.
  devices_.SetDecoder([](const storage::StringMap& fields) -> Result<Device> {
    auto d = encoding::FromStringStringMap<Device>(fields);
    if (!d.ok()) return errors::New("Database did not return a Device");
    return d;
  });
  // The binding is not const, so that each function can be moved out of the temporary map.
  for (auto& [version, fn] : DeviceMigrations(prefix_)) {
    devices_.AddMigration(version, std::move(fn));
  }
}

void RedisDeviceStore::AddBuiltinAttribute(std::span<const std::string> keys) {
  builtin_attributes_.insert(builtin_attributes_.end(), keys.begin(), keys.end());
  // Sorting again after the append keeps the binary search in CheckAttributes correct; duplicates
  // do no harm.
  std::sort(builtin_attributes_.begin(), builtin_attributes_.end());
}

// The index keys lie outside the ":device" prefix, so they are not taken for device records.
std::string RedisDeviceStore::AppCacheKey(std::string_view app_id) const {
  return prefix_ + ":_index_:" + std::string(app_id);
}

std::string RedisDeviceStore::AllCacheKey() const { return prefix_ + ":_index_:_all_"; }

Result<std::uint64_t> RedisDeviceStore::Count() {
  storage::ListOptions opts;
  opts.UseCache(AllCacheKey(), kListCacheTTL);
  return devices_.Count("", &opts);
}

Result<std::uint64_t> RedisDeviceStore::CountForApp(std::string_view app_id) {
  storage::ListOptions opts;
  opts.UseCache(AppCacheKey(app_id), kListCacheTTL);
  // Escaping makes a "*" or "?" in the application ID match only itself.
  return devices_.Count(storage::EscapeGlob(app_id) + ":*", &opts);
}

// A device is in its application's list and in the overall one, so both go. The result is success
// even when Redis fails here, because the write before it has already been made.
Status RedisDeviceStore::DropCaches(std::string_view app_id) {
  // A cache that outlives this only lists too much or too little until it expires.
  (void)client_->Do({"DEL", AppCacheKey(app_id), AllCacheKey()});
  return {};
}

Status RedisDeviceStore::Delete(std::string_view app_id, std::string_view dev_id) {
  const std::string key = StoreKey(app_id, dev_id);
  // The queue goes first: if this fails, the record is still there and the delete can be repeated,
  // whereas the other order could leave a queue without a device. The caches come last, so that a
  // list rebuilt in between is dropped as well.
  CRV_RETURN_IF_ERROR(queues_->Delete(key));
  CRV_RETURN_IF_ERROR(devices_.Delete(key));
  return DropCaches(app_id);
}

std::unique_ptr<DownlinkQueue> RedisDeviceStore::DownlinkQueue(std::string_view app_id,
                                                               std::string_view dev_id) {
  // Nothing is sent to Redis here, so a queue is handed out even for a device that does not exist.
  return std::make_unique<RedisDownlinkQueue>(queues_, StoreKey(app_id, dev_id),
                                              options_.max_queued_downlinks);
}

Result<Device> RedisDeviceStore::Get(std::string_view app_id, std::string_view dev_id) {
  return devices_.Get(StoreKey(app_id, dev_id));
}

Result<std::vector<std::optional<Device>>> RedisDeviceStore::List(storage::ListOptions* options) {
  // Stands in for null options, so that the cache is used in either case; it must live until List
  // returns.
  storage::ListOptions fresh;
  if (options == nullptr) options = &fresh;
  options->UseCache(AllCacheKey(), kListCacheTTL);
  return devices_.List("", options);
}

Result<std::vector<std::optional<Device>>> RedisDeviceStore::ListForApp(
    std::string_view app_id, storage::ListOptions* options) {
  storage::ListOptions fresh;
  if (options == nullptr) options = &fresh;
  options->UseCache(AppCacheKey(app_id), kListCacheTTL);
  return devices_.List(storage::EscapeGlob(app_id) + ":*", options);
}

Status RedisDeviceStore::CheckAttributes(const Device& device) const {
  // Counts only keys that are not built in. Five pass and the sixth fails; a key or value of 64
  // bytes passes and one of 65 fails. Sizes are bytes, not characters.
  std::size_t custom = 0;
  for (const auto& [k, v] : device.attributes) {
    if (std::binary_search(builtin_attributes_.begin(), builtin_attributes_.end(), k)) continue;
    if (k.size() > kMaxAttributeLength) {
      return errors::Errorf("Attribute key \"{}\" exceeds maximum length ({})", k,
                            kMaxAttributeLength);
    }
    if (v.size() > kMaxAttributeLength) {
      return errors::Errorf("Attribute value for key \"{}\" exceeds maximum length ({})", k,
                            kMaxAttributeLength);
    }
    if (++custom > kMaxAttributes) {
      return errors::Errorf("Maximum number of custom attributes ({}) exceeded", kMaxAttributes);
    }
  }
  return {};
}

Status RedisDeviceStore::Stamp(Device& device) const {
  const SysNanos now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.Wall());
  device.updated_at = now;
  // The old copy is what tells an update from a new device. A record that was read but never given
  // StartUpdate gets a new creation time.
  if (device.old() == nullptr) device.created_at = now;
  return CheckAttributes(device);
}

Status RedisDeviceStore::Set(Device& device, encoding::FieldNames fields) {
  const bool created = device.old() == nullptr;
  CRV_RETURN_IF_ERROR(Stamp(device));
  CRV_RETURN_IF_ERROR(devices_.Set(StoreKey(device.app_id, device.dev_id), device, fields));
  // Only a new device changes the lists, so an ordinary update leaves the caches in place.
  if (created) return DropCaches(device.app_id);
  return {};
}

Status RedisDeviceStore::Create(Device& device) {
  CRV_RETURN_IF_ERROR(Stamp(device));
  CRV_RETURN_IF_ERROR(devices_.Create(StoreKey(device.app_id, device.dev_id), device));
  // Reached only when the create succeeded; after a failure the cached lists are still right.
  return DropCaches(device.app_id);
}

Status RedisDeviceStore::SetChecked(Device& device, encoding::FieldNames reread,
                                    const SaveCheck& check) {
  const std::string key = devices_.FullKey(StoreKey(device.app_id, device.dev_id));
  // With the key watched, Redis refuses the EXEC if another client changes the hash after this
  // point, so the check and the write see the same record.
  return client_->Watch({key}, [&](storage::redis::Lease& tx) -> Status {
    storage::redis::Command hmget{"HMGET", key};
    for (const std::string& name : reread) hmget.Arg(name);
    Pipeline p;
    // EXISTS is needed because HMGET answers nil for a missing key just as it does for a missing
    // field.
    p.Add({"EXISTS", key}).Add(hmget);
    CRV_ASSIGN_OR_RETURN(auto replies, tx.Pipelined(p));
    // A save now would leave a hash of the changed fields alone.
    if (replies[0].integer() != 1) return errors::NewErrNotFound(key);
    storage::StringMap fields;
    // HMGET answers in the order of its arguments, so reply i belongs to reread[i]. Nil replies
    // are left out of the map.
    for (std::size_t i = 0; i < replies[1].size() && i < reread.size(); ++i) {
      const storage::redis::ReplyView v = replies[1][i];
      if (v.type() == storage::redis::ReplyType::kString) fields[reread[i]] = std::string(v.str());
    }
    auto stored = encoding::FromStringStringMap<Device>(fields);
    if (!stored.ok()) return errors::New("Database did not return a Device");
    // The stored device was built from the reread fields alone, so the check can rely on no
    // others. Its error ends the save before anything is written.
    CRV_RETURN_IF_ERROR(check(*stored, device));
    CRV_RETURN_IF_ERROR(Stamp(device));
    // Taken after Stamp, so the new UpdatedAt is written along with real changes. With nothing
    // else changed the list is empty and no transaction is sent.
    const std::vector<std::string> changed = device.ChangedFields();
    if (changed.empty()) return {};
    CRV_ASSIGN_OR_RETURN(storage::StringMap write, encoding::ToStringStringMap(device, changed));
    storage::redis::Command hset{"HSET", key};
    for (const auto& [k, v] : write) hset.Arg(k).Arg(v);
    // The hash existed already, so no cached list has to be dropped.
    return tx.Exec(Pipeline().Add(hset)).error();
  });
}

std::shared_ptr<Store> NewRedisDeviceStore(std::shared_ptr<storage::redis::Client> client,
                                           std::string prefix, StoreOptions options) {
  return std::make_shared<RedisDeviceStore>(std::move(client), std::move(prefix),
                                            std::move(options));
}

}  // namespace crv::core::handler::device

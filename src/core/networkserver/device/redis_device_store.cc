#include "core/networkserver/device/redis_device_store.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <utility>

#include "core/networkserver/device/migrate/migrate.h"
#include "core/storage/redis/errors.h"
#include "core/storage/redis/script.h"
#include "encoding/codec.h"
#include "encoding/string_map.h"
#include "utils/errors/errors.h"

namespace crv::core::networkserver::device {

namespace errors = utils::errors;
using storage::Key;
using storage::redis::Command;
using storage::redis::Pipeline;
using storage::redis::Script;

namespace {

// Every save of a record that was read first checks, on the server, that the hash is still the
// one read: the session (address, activation time) and the record (application, device, creation
// time) as the read saw them. KEYS[1] the hash; ARGV[1] to ARGV[5] those texts. 1: the same; 0: the
// hash is gone; -1: it holds another address; -2: a join gave it a new session on the same
// address; -3: it was deleted and made again, or moved to another device.
constexpr std::string_view kGuard = R"lua(
local function guard()
  if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
  local f = redis.call('HMGET', KEYS[1], 'dev_addr', 'activated_at', 'app_id', 'dev_id',
                       'created_at')
  if (f[1] or '') ~= ARGV[1] then return -1 end
  if (f[2] or '') ~= ARGV[2] then return -2 end
  for i = 3, 5 do
    if (f[i] or '') ~= ARGV[i] then return -3 end
  end
  return 1
end
)lua";
constexpr std::size_t kGuardArgs = 5;

Script Guarded(std::string_view body) { return Script(std::string(kGuard) + std::string(body)); }

// The management and join save. ARGV[6] "create" (the hash must not exist; -4 when it does) or
// "update" (guarded), ARGV[7] the address index's key prefix, ARGV[8] the store key, ARGV[9] the
// new address ("" for none), ARGV[10] "1" to delete the frame history at KEYS[2], then field and
// value pairs. The index follows the address the hash holds when the save runs, whatever the copy
// held.
const Script kSave = Guarded(R"lua(
if ARGV[6] == 'create' then
  if redis.call('EXISTS', KEYS[1]) == 1 then return -4 end
else
  local g = guard()
  if g ~= 1 then return g end
end
local stored = redis.call('HGET', KEYS[1], 'dev_addr') or ''
if #ARGV > 10 then redis.call('HSET', KEYS[1], unpack(ARGV, 11)) end
if stored ~= '' and stored ~= ARGV[9] then redis.call('SREM', ARGV[7] .. stored, ARGV[8]) end
if ARGV[9] ~= '' then redis.call('SADD', ARGV[7] .. ARGV[9], ARGV[8]) end
if ARGV[10] == '1' then redis.call('DEL', KEYS[2]) end
return 1
)lua");

// ARGV[6] "raise", "set" or "keep" for f_cnt_up, ARGV[7] the new f_cnt_up, ARGV[8] the f_cnt_up
// that was read ("" to take any), ARGV[9] "1" to delete the frame history at KEYS[2], then field
// and value pairs. -4: the stored counter is another.
const Script kUplinkSave = Guarded(R"lua(
local g = guard()
if g ~= 1 then return g end
if ARGV[8] ~= '' and
   tonumber(redis.call('HGET', KEYS[1], 'f_cnt_up') or '0') ~= tonumber(ARGV[8]) then
  return -4
end
if ARGV[9] == '1' then redis.call('DEL', KEYS[2]) end
if #ARGV > 9 then redis.call('HSET', KEYS[1], unpack(ARGV, 10)) end
if ARGV[6] == 'set' then
  redis.call('HSET', KEYS[1], 'f_cnt_up', ARGV[7])
elseif ARGV[6] == 'raise' then
  local cur = tonumber(redis.call('HGET', KEYS[1], 'f_cnt_up') or '0') or 0
  if cur < tonumber(ARGV[7]) then redis.call('HSET', KEYS[1], 'f_cnt_up', ARGV[7]) end
end
return 1
)lua");

// ARGV[6] the counter the frame was sent under, ARGV[7] the next one, then field and value pairs.
// -4: the stored counter is another.
const Script kDownlinkSave = Guarded(R"lua(
local g = guard()
if g ~= 1 then return g end
if tonumber(redis.call('HGET', KEYS[1], 'f_cnt_down')) ~= tonumber(ARGV[6]) then return -4 end
if #ARGV > 7 then redis.call('HSET', KEYS[1], unpack(ARGV, 8)) end
redis.call('HSET', KEYS[1], 'f_cnt_down', ARGV[7])
return 1
)lua");

// KEYS[1] the hash; ARGV[1] the address index's key prefix, ARGV[2] the store key. One step, so
// that a save moving the device meanwhile cannot leave it in an index without a record.
const Script kDelete(R"lua(
local addr = redis.call('HGET', KEYS[1], 'dev_addr')
if addr and addr ~= '' then redis.call('SREM', ARGV[1] .. addr, ARGV[2]) end
return redis.call('DEL', KEYS[1])
)lua");

constexpr long long kGone = 0, kOtherAddress = -1, kActivatedAgain = -2, kExists = -4,
                    kOtherCounter = -4;

// As the hash holds it: an all-zero address is "".
std::string AddrText(const DevAddr& a) { return a.IsEmpty() ? std::string() : a.String(); }

// The guard's texts of the record as it was read.
Status AppendGuard(const Device& read, std::vector<std::string>& args) {
  args.push_back(AddrText(read.dev_addr));
  // A join on the same address is seen by its time alone.
  CRV_RETURN_IF_ERROR(encoding::Codec<SysNanos>::Write(args.emplace_back(), read.activated_at));
  args.push_back(read.app_id);
  args.push_back(read.dev_id);
  return encoding::Codec<SysNanos>::Write(args.emplace_back(), read.created_at);
}

void AppendFields(encoding::StringMap& values, std::vector<std::string>& args) {
  for (auto& [k, v] : values) {
    args.push_back(k);
    args.push_back(std::move(v));
  }
}

std::string FramesKey(const AppEUI& app_eui, const DevEUI& dev_eui) {
  return app_eui.String() + ":" + dev_eui.String();
}

bool IdentityChanged(const Device& d) {
  const Device* old = d.old();
  return old != nullptr &&
         (old->dev_addr != d.dev_addr || old->dev_eui != d.dev_eui || old->app_eui != d.app_eui);
}

Status CheckSessionEUIs(const AppEUI& app_eui, const DevEUI& dev_eui) {
  if (app_eui.IsEmpty()) return errors::NewErrInvalidArgument("AppEUI", "can not be empty");
  if (dev_eui.IsEmpty()) {
    return errors::NewErrInvalidArgument("DevEUI", "can not be empty (template device)");
  }
  return {};
}

bool Named(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

Result<long long> RunScript(storage::redis::Client& client, const Script& script,
                            std::span<const std::string_view> keys,
                            const std::vector<std::string>& args) {
  std::vector<std::string_view> argv(args.begin(), args.end());
  CRV_ASSIGN_OR_RETURN(auto reply, script.Run(client, keys, argv));
  return reply.integer();
}

// What a road's save answers when the guard found another record or session.
Status RoadConflict(long long code, std::string_view road, const std::string& full) {
  if (code == kGone) return errors::NewErrNotFound(full);
  if (code == kOtherAddress)
    return errors::NewErrInvalidArgument("DevAddr", "changed since the device was read");
  if (code == kActivatedAgain)
    return errors::NewErrInvalidArgument("Device", "activated again since it was read");
  return errors::NewErrInvalidArgument(std::string(road), "device replaced since it was read");
}

}  // namespace

RedisDeviceStore::RedisDeviceStore(std::shared_ptr<storage::redis::Client> client,
                                   std::string prefix, utils::clock::Clock& clock)
    : client_(std::move(client)),
      prefix_(prefix.empty() ? std::string("ns") : std::move(prefix)),
      clock_(clock),
      devices_(client_, prefix_ + ":device"),
      frames_(std::make_shared<const storage::RedisQueueStore>(client_, prefix_ + ":frames")),
      addresses_(client_, prefix_ + ":dev_addr") {
  for (auto& [version, fn] : migrate::DeviceMigrations(prefix_)) {
    devices_.AddMigration(version, std::move(fn));
  }
}

SysNanos RedisDeviceStore::Now() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.Wall());
}

Result<std::uint64_t> RedisDeviceStore::Count() { return devices_.Count(""); }

Result<std::int64_t> RedisDeviceStore::CountForAddress(const DevAddr& addr) {
  return addresses_.Count(addr.String());
}

Status RedisDeviceStore::Delete(const AppEUI& app_eui, const DevEUI& dev_eui) {
  const std::string key = StoreKey(app_eui, dev_eui);
  const std::string full = devices_.FullKey(key);
  const std::array<std::string_view, 1> keys{full};
  return RunScript(*client_, kDelete, keys, {addresses_.prefix(), key}).error();
}

std::unique_ptr<FrameHistory> RedisDeviceStore::Frames(const AppEUI& app_eui,
                                                       const DevEUI& dev_eui) {
  return std::make_unique<RedisFrameHistory>(frames_, FramesKey(app_eui, dev_eui));
}

Result<Device> RedisDeviceStore::Get(const AppEUI& app_eui, const DevEUI& dev_eui) {
  return devices_.Get(StoreKey(app_eui, dev_eui));
}

Result<Device> RedisDeviceStore::GetSession(const AppEUI& app_eui, const DevEUI& dev_eui) {
  CRV_RETURN_IF_ERROR(CheckSessionEUIs(app_eui, dev_eui));
  return Get(app_eui, dev_eui);
}

Result<std::vector<std::optional<Device>>> RedisDeviceStore::List(storage::ListOptions* options) {
  return devices_.List("", options);
}

Result<std::vector<std::optional<Device>>> RedisDeviceStore::ListForAddress(const DevAddr& addr) {
  return devices_.GetAllOfSet(addresses_.FullKey(addr.String()));
}

Status RedisDeviceStore::Set(Device& device, SetOptions options) {
  const Device* old = device.old();
  if (old != nullptr && (old->dev_eui != device.dev_eui || old->app_eui != device.app_eui)) {
    return errors::NewErrInvalidArgument("Device", "a save does not change the EUIs");
  }
  const std::string key = StoreKey(device.app_eui, device.dev_eui);
  const SysNanos now = Now();
  device.updated_at = now;
  if (old == nullptr) device.created_at = now;
  encoding::StringMap values;
  if (!options.fields.empty()) {
    CRV_ASSIGN_OR_RETURN(values, encoding::ToStringStringMap(device, options.fields));
  } else if (const auto changed = device.ChangedFields(); !changed.empty()) {
    CRV_ASSIGN_OR_RETURN(values, encoding::ToStringStringMap(device, changed));
  }
  if (values.empty() && !options.clear_frames) return {};
  // A new record carries its layout: its first read is then no write.
  if (old == nullptr) values.emplace("_version", migrate::kVersion);

  std::vector<std::string> args;
  args.reserve(kGuardArgs + 5 + 2 * values.size());
  if (old != nullptr) {
    CRV_RETURN_IF_ERROR(AppendGuard(*old, args));
  } else {
    args.resize(kGuardArgs);
  }
  args.emplace_back(old == nullptr ? "create" : "update");
  args.push_back(addresses_.prefix());
  args.push_back(key);
  args.push_back(AddrText(device.dev_addr));
  args.emplace_back(options.clear_frames ? "1" : "0");
  AppendFields(values, args);

  const std::string full = devices_.FullKey(key);
  const std::string frames = frames_->FullKey(FramesKey(device.app_eui, device.dev_eui));
  const std::array<std::string_view, 2> keys{full, frames};
  CRV_ASSIGN_OR_RETURN(long long written, RunScript(*client_, kSave, keys, args));
  if (written == 1) return {};
  if (written == kGone) return errors::NewErrNotFound(full);
  if (written == kExists) return errors::NewErrAlreadyExists(full);
  return storage::redis::ErrTxFailed();
}

Status RedisDeviceStore::SetUplink(Device& device, bool clear_frames) {
  CRV_RETURN_IF_ERROR(CheckSessionEUIs(device.app_eui, device.dev_eui));
  if (IdentityChanged(device)) {
    return errors::NewErrInvalidArgument("Device", "an uplink does not change address or EUIs");
  }
  device.updated_at = Now();
  const std::vector<std::string> changed = device.ChangedFields();
  if (changed.empty() && !clear_frames) return {};
  CRV_ASSIGN_OR_RETURN(auto values, encoding::ToStringStringMap(device, changed));
  values.erase("f_cnt_up");

  const Device& read = device.old() != nullptr ? *device.old() : device;
  const bool checked = !device.options.disable_fcnt_check;
  std::vector<std::string> args;
  args.reserve(kGuardArgs + 4 + 2 * values.size());
  CRV_RETURN_IF_ERROR(AppendGuard(read, args));
  if (!Named(changed, "FCntUp")) {
    args.emplace_back("keep");
  } else {
    args.emplace_back(checked ? "raise" : "set");
  }
  args.push_back(std::to_string(device.f_cnt_up));
  // Two roads of one frame both read the counter before it: only the first may raise it.
  const bool raises = checked && device.f_cnt_up > read.f_cnt_up;
  args.push_back(raises ? std::to_string(read.f_cnt_up) : std::string());
  args.emplace_back(clear_frames ? "1" : "0");
  AppendFields(values, args);
  const std::string full = devices_.FullKey(StoreKey(device.app_eui, device.dev_eui));
  const std::string frames = frames_->FullKey(FramesKey(device.app_eui, device.dev_eui));
  const std::array<std::string_view, 2> keys{full, frames};
  CRV_ASSIGN_OR_RETURN(long long written, RunScript(*client_, kUplinkSave, keys, args));
  if (written == 1) return {};
  if (written == kOtherCounter) return storage::redis::ErrTxFailed();
  return RoadConflict(written, "Uplink", full);
}

Status RedisDeviceStore::SetDownlink(Device& device, std::uint32_t f_cnt) {
  CRV_RETURN_IF_ERROR(CheckSessionEUIs(device.app_eui, device.dev_eui));
  if (IdentityChanged(device)) {
    return errors::NewErrInvalidArgument("Device", "a downlink does not change address or EUIs");
  }
  const Device* old = device.old();
  const std::uint32_t read = old != nullptr ? old->f_cnt_down : device.f_cnt_down;
  if (f_cnt != read) {
    return errors::NewErrInvalidArgument("Downlink", "FCnt does not match device");
  }
  device.f_cnt_down = f_cnt + 1;  // wraps as the counter does
  device.updated_at = Now();
  CRV_ASSIGN_OR_RETURN(auto values, encoding::ToStringStringMap(device, device.ChangedFields()));
  values.erase("f_cnt_down");

  std::vector<std::string> args;
  args.reserve(kGuardArgs + 2 + 2 * values.size());
  CRV_RETURN_IF_ERROR(AppendGuard(old != nullptr ? *old : device, args));
  args.push_back(std::to_string(f_cnt));
  args.push_back(std::to_string(device.f_cnt_down));
  AppendFields(values, args);
  const std::string full = devices_.FullKey(StoreKey(device.app_eui, device.dev_eui));
  const std::array<std::string_view, 1> keys{full};
  auto written = RunScript(*client_, kDownlinkSave, keys, args);
  if (written.ok() && *written == 1) return {};
  device.f_cnt_down = f_cnt;  // nothing was stored
  if (!written.ok()) return written.error();
  if (*written == kOtherCounter) {
    return errors::NewErrInvalidArgument("Downlink", "FCnt does not match device");
  }
  return RoadConflict(*written, "Downlink", full);
}

}  // namespace crv::core::networkserver::device

#include "core/networkserver/device/redis_device_store.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <utility>

#include "core/networkserver/device/migrate/migrate.h"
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

// KEYS[1] the hash; ARGV[1] the DevAddr and ARGV[2] the activation time that were read, ARGV[3]
// "raise", "set" or "keep" for f_cnt_up, ARGV[4] the new f_cnt_up, then field and value pairs.
// 0: the hash is gone; -1: it holds another address; -2: a join gave it a new session on the same
// address.
const Script kUplinkSave(R"lua(
local addr = redis.call('HGET', KEYS[1], 'dev_addr')
if not addr then return 0 end
if addr ~= ARGV[1] then return -1 end
if (redis.call('HGET', KEYS[1], 'activated_at') or '') ~= ARGV[2] then return -2 end
if #ARGV > 4 then redis.call('HSET', KEYS[1], unpack(ARGV, 5)) end
if ARGV[3] == 'set' then
  redis.call('HSET', KEYS[1], 'f_cnt_up', ARGV[4])
elseif ARGV[3] == 'raise' then
  local cur = tonumber(redis.call('HGET', KEYS[1], 'f_cnt_up') or '0') or 0
  if cur < tonumber(ARGV[4]) then redis.call('HSET', KEYS[1], 'f_cnt_up', ARGV[4]) end
end
return 1
)lua");

// KEYS[1] the hash; ARGV[1] the counter the frame was sent under, ARGV[2] the next one, then field
// and value pairs. 0: the stored counter is another; -1: the hash is gone.
const Script kDownlinkSave(R"lua(
local cur = redis.call('HGET', KEYS[1], 'f_cnt_down')
if not cur then return -1 end
if tonumber(cur) ~= tonumber(ARGV[1]) then return 0 end
if #ARGV > 2 then redis.call('HSET', KEYS[1], unpack(ARGV, 3)) end
redis.call('HSET', KEYS[1], 'f_cnt_down', ARGV[2])
return 1
)lua");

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
                            const std::string& key, const std::vector<std::string>& args) {
  const std::array<std::string_view, 1> keys{key};
  std::vector<std::string_view> argv(args.begin(), args.end());
  CRV_ASSIGN_OR_RETURN(auto reply, script.Run(client, keys, argv));
  return reply.integer();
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
  static const std::string kAddrField[] = {"dev_addr"};
  CRV_ASSIGN_OR_RETURN(Device stored, devices_.GetFields(key, kAddrField));
  if (!stored.dev_addr.IsEmpty()) {
    CRV_RETURN_IF_ERROR(addresses_.Remove(stored.dev_addr.String(), {&key, 1}));
  }
  return devices_.Delete(key);
}

std::unique_ptr<FrameHistory> RedisDeviceStore::Frames(const AppEUI& app_eui,
                                                       const DevEUI& dev_eui) {
  return std::make_unique<RedisFrameHistory>(frames_, app_eui.String() + ":" + dev_eui.String());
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
  auto members = addresses_.Get(addr.String());
  if (!members.ok()) {
    if (errors::IsNotFound(members.error())) return std::vector<std::optional<Device>>{};
    return members.error();
  }
  std::vector<Key> keys;
  keys.reserve(members->size());
  for (std::string& m : *members) keys.emplace_back(std::move(m));
  return devices_.GetAll(keys);
}

Status RedisDeviceStore::Set(Device& device, encoding::FieldNames fields) {
  const Device* old = device.old();
  const bool moved = IdentityChanged(device);
  const std::string key = StoreKey(device.app_eui, device.dev_eui);

  Pipeline tx;
  if (moved && !old->dev_addr.IsEmpty()) {
    tx.Add(
        {"SREM", addresses_.FullKey(old->dev_addr.String()), StoreKey(old->app_eui, old->dev_eui)});
  }

  const SysNanos now = Now();
  device.updated_at = now;
  if (old == nullptr) device.created_at = now;
  encoding::StringMap values;
  if (!fields.empty()) {
    CRV_ASSIGN_OR_RETURN(values, encoding::ToStringStringMap(device, fields));
  } else if (const auto changed = device.ChangedFields(); !changed.empty()) {
    CRV_ASSIGN_OR_RETURN(values, encoding::ToStringStringMap(device, changed));
  }
  if (!values.empty()) {
    Command hset{"HSET", devices_.FullKey(key)};
    for (const auto& [k, v] : values) hset.Arg(k).Arg(v);
    tx.Add(hset);
  }

  if ((old == nullptr || moved) && !device.dev_addr.IsEmpty()) {
    tx.Add({"SADD", addresses_.FullKey(device.dev_addr.String()), key});
  }
  if (tx.empty()) return {};
  CRV_ASSIGN_OR_RETURN(auto lease, client_->Acquire());
  return lease.Exec(tx).error();
}

Status RedisDeviceStore::SetUplink(Device& device) {
  CRV_RETURN_IF_ERROR(CheckSessionEUIs(device.app_eui, device.dev_eui));
  if (IdentityChanged(device)) {
    return errors::NewErrInvalidArgument("Device", "an uplink does not change address or EUIs");
  }
  device.updated_at = Now();
  const std::vector<std::string> changed = device.ChangedFields();
  if (changed.empty()) return {};
  CRV_ASSIGN_OR_RETURN(auto values, encoding::ToStringStringMap(device, changed));
  values.erase("f_cnt_up");

  const Device& read = device.old() != nullptr ? *device.old() : device;
  std::vector<std::string> args;
  args.reserve(4 + 2 * values.size());
  args.push_back(read.dev_addr.String());
  // As the hash holds it: a join on the same address is seen by its time alone.
  CRV_RETURN_IF_ERROR(encoding::Codec<SysNanos>::Write(args.emplace_back(), read.activated_at));
  if (!Named(changed, "FCntUp")) {
    args.emplace_back("keep");
  } else {
    args.emplace_back(device.options.disable_fcnt_check ? "set" : "raise");
  }
  args.push_back(std::to_string(device.f_cnt_up));
  for (auto& [k, v] : values) {
    args.push_back(k);
    args.push_back(std::move(v));
  }
  const std::string full = devices_.FullKey(StoreKey(device.app_eui, device.dev_eui));
  CRV_ASSIGN_OR_RETURN(long long written, RunScript(*client_, kUplinkSave, full, args));
  if (written == 0) return errors::NewErrNotFound(full);
  if (written == -1) {
    return errors::NewErrInvalidArgument("DevAddr", "changed since the device was read");
  }
  if (written < 0) {
    return errors::NewErrInvalidArgument("Device", "activated again since it was read");
  }
  return {};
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
  args.reserve(2 + 2 * values.size());
  args.push_back(std::to_string(f_cnt));
  args.push_back(std::to_string(device.f_cnt_down));
  for (auto& [k, v] : values) {
    args.push_back(k);
    args.push_back(std::move(v));
  }
  const std::string full = devices_.FullKey(StoreKey(device.app_eui, device.dev_eui));
  auto written = RunScript(*client_, kDownlinkSave, full, args);
  if (written.ok() && *written == 1) return {};
  device.f_cnt_down = f_cnt;  // nothing was stored
  if (!written.ok()) return written.error();
  if (*written < 0) return errors::NewErrNotFound(full);
  return errors::NewErrInvalidArgument("Downlink", "FCnt does not match device");
}

}  // namespace crv::core::networkserver::device

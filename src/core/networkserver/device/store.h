#pragma once

// Where the network server keeps its devices: the session records, each device's frame history and
// the index from device address to the devices that hold it.
//
// Saves write only the fields that changed since StartUpdate. The uplink and downlink roads save
// with SetUplink and SetDownlink, which check on the server what their read saw, so that racing
// roads, deletes and joins never leave a lowered counter, a reused downlink counter, a half record
// or an old session's counters behind. Management calls and joins save with Set.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/networkserver/device/device.h"
#include "core/networkserver/device/frame.h"
#include "core/storage/list_options.h"
#include "encoding/string_map.h"
#include "utils/errors/result.h"

namespace crv::core::networkserver::device {

struct SetOptions {
  encoding::FieldNames fields{};  // none: the changed fields
  bool clear_frames = false;      // the frame history goes in the same step
};

class Store {
 public:
  virtual ~Store() = default;

  // The stored devices (a scan of the keys: for the gauge's refresh, never per request).
  virtual Result<std::uint64_t> Count() = 0;
  // The devices that hold the address.
  virtual Result<std::int64_t> CountForAddress(const DevAddr& addr) = 0;
  // Removes the device from its address's index, then its record; the frame history stays.
  virtual Status Delete(const AppEUI& app_eui, const DevEUI& dev_eui) = 0;
  virtual std::unique_ptr<FrameHistory> Frames(const AppEUI& app_eui, const DevEUI& dev_eui) = 0;
  // The record, migrated to the current layout; kind not found (on the full key) when it is not
  // stored.
  virtual Result<Device> Get(const AppEUI& app_eui, const DevEUI& dev_eui) = 0;
  // The record an uplink or downlink belongs to: Get, refusing an all-zero AppEUI or DevEUI
  // (invalid argument), which names no session (the template device).
  virtual Result<Device> GetSession(const AppEUI& app_eui, const DevEUI& dev_eui) = 0;
  // Every device, paged; an empty slot for a record that cannot be read.
  virtual Result<std::vector<std::optional<Device>>> List(storage::ListOptions* options) = 0;
  // The devices of the address in the order of their store keys, in two round trips; no devices
  // for an address nobody holds, an empty slot (to skip) for a record that cannot be read.
  virtual Result<std::vector<std::optional<Device>>> ListForAddress(const DevAddr& addr) = 0;

  // Stamps UpdatedAt (and CreatedAt for a device without an old copy) and writes, in one script,
  // the named fields (else the changed ones) with the address index, which follows the address the
  // hash holds when the save runs. A device without an old copy is created: already exists when a
  // record is there, and the record carries its layout version. One with an old copy is saved only
  // while the stored record is still the one read (as SetUplink checks it): not found when it is
  // gone, "redis: transaction failed" when it was replaced or given a new session meanwhile (read
  // again and retry). Nothing is half written. The EUIs of a read device must not change.
  virtual Status Set(Device& device, SetOptions options = {}) = 0;
  // The uplink road's save of a device read with GetSession: stamps UpdatedAt and writes the
  // changed fields in one script, only while the stored record still holds the DevAddr and the
  // ActivatedAt that were read (not found when the record is gone, invalid argument when a join
  // gave it a new session, on a new address or on the same one, or replaced it).
  // For a device whose counter check is on, a save that raises FCntUp also needs the stored
  // FCntUp to be still the one read: when another road saved another counter meanwhile, nothing
  // is written and the error is "redis: transaction failed" (storage::redis::IsTxFailed; read
  // again, and the frame is handled already when the stored counter is now its own). FCntUp only
  // goes up, so an older uplink never lowers it; for a device whose counter check is off (its
  // counters restart) it is set as it is, whatever was saved meanwhile. The address and EUIs must
  // not change. clear_frames empties the frame history in the same step, only when the save
  // writes.
  virtual Status SetUplink(Device& device, bool clear_frames) = 0;
  // The downlink road's save of a device read with GetSession, for a frame sent under the counter
  // f_cnt: f_cnt must be the FCntDown that was read and still be the stored one; then FCntDown
  // becomes f_cnt + 1 and the changed fields are written, in one script. Otherwise nothing is
  // written and the error is invalid argument ("Downlink", "FCnt does not match device"); a record
  // that is gone is not found, one given a new session or replaced is invalid argument, as for
  // SetUplink; the copy's FCntDown is then f_cnt again. The address and EUIs must
  // not change.
  virtual Status SetDownlink(Device& device, std::uint32_t f_cnt) = 0;
};

}  // namespace crv::core::networkserver::device

#pragma once

// Where the handler keeps its devices and their downlink queues. Every call blocks on Redis: run
// them on the worker pool.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/handler/device/device.h"
#include "core/storage/list_options.h"
#include "encoding/string_map.h"
#include "utils/errors/result.h"

namespace crv::core::handler::device {

// The application downlinks waiting for one device, head first.
class DownlinkQueue {
 public:
  virtual ~DownlinkQueue() = default;

  virtual Result<std::int64_t> Length() = 0;
  // Takes the head off; none (and no error) when the queue is empty. An entry that does not read
  // is gone all the same, and its error is returned.
  virtual Result<std::optional<DownlinkMessage>> Next() = 0;
  // At the head / the tail; "Downlink queue full" when the queue holds its maximum already.
  virtual Status PushFirst(const DownlinkMessage& msg) = 0;
  virtual Status PushLast(const DownlinkMessage& msg) = 0;
  // The message alone, whatever the queue held.
  virtual Status Replace(const DownlinkMessage& msg) = 0;
};

class Store {
 public:
  virtual ~Store() = default;

  // Attribute keys that the attribute limits leave alone; added while the handler is built.
  virtual void AddBuiltinAttribute(std::span<const std::string> keys) = 0;
  // Scans (or reads the cached key set): for the gauge's refresh and listings, not per uplink.
  virtual Result<std::uint64_t> Count() = 0;
  virtual Result<std::uint64_t> CountForApp(std::string_view app_id) = 0;
  // The queue, then the record.
  virtual Status Delete(std::string_view app_id, std::string_view dev_id) = 0;
  // Never fails: the queue is a handle on the list key.
  virtual std::unique_ptr<device::DownlinkQueue> DownlinkQueue(std::string_view app_id,
                                                               std::string_view dev_id) = 0;
  // Migrated to the current layout; "<full key> not found" when it is not stored, "Database did
  // not return a Device" when it does not read.
  virtual Result<Device> Get(std::string_view app_id, std::string_view dev_id) = 0;
  // Paged; the options (may be null) get the counts. An empty slot for a record that does not
  // read.
  virtual Result<std::vector<std::optional<Device>>> List(storage::ListOptions* options) = 0;
  virtual Result<std::vector<std::optional<Device>>> ListForApp(std::string_view app_id,
                                                                storage::ListOptions* options) = 0;
  // Stamps UpdatedAt (and CreatedAt for a device without an old copy), checks the attributes and
  // writes the named fields, else the changed ones (none: nothing is sent).
  virtual Status Set(Device& device, encoding::FieldNames fields = {}) = 0;

  // Saves of a join, which must not lose a concurrent join's nonces.
  // As Set, for a device not stored yet: "<full key> already exists" when it is.
  virtual Status Create(Device& device) = 0;
  // As Set, under WATCH on the device's hash: the stored fields of reread (storage names) are read
  // again and handed to check, which may refuse or change device; then device's changed fields go
  // in MULTI/EXEC. A write of another caller in between fails it with redis ErrTxFailed; a device
  // gone meanwhile is "<full key> not found".
  using SaveCheck = std::function<Status(const Device& stored, Device& device)>;
  virtual Status SetChecked(Device& device, encoding::FieldNames reread,
                            const SaveCheck& check) = 0;
};

}  // namespace crv::core::handler::device

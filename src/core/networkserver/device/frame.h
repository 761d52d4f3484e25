#pragma once

// The short history of a device's recent uplinks, the input of adaptive data rate: a Redis list of
// JSON frames, newest first, at most kMaxFrames. The history outlives the device's record.

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/storage/redis_queue_store.h"
#include "encoding/field.h"
#include "utils/errors/result.h"

namespace crv::core::networkserver::device {

struct Frame {
  std::uint32_t f_cnt = 0;
  float snr = 0;  // written in its shortest 32-bit form ("7.2", not "7.199999809265137")
  std::uint32_t gateway_count = 0;

  static constexpr auto Fields() {
    using encoding::F;
    return std::tuple{F("FCnt", "", &Frame::f_cnt, "f_cnt"), F("SNR", "", &Frame::snr, "snr"),
                      F("GatewayCount", "", &Frame::gateway_count, "gw_cnt")};
  }
  friend bool operator==(const Frame&, const Frame&) = default;
};

inline constexpr std::int64_t kMaxFrames = 20;

// {"f_cnt":1,"snr":7.2,"gw_cnt":3}
std::string FrameJSON(const Frame& f);
Result<Frame> ParseFrame(std::string_view json);

class FrameHistory {
 public:
  virtual ~FrameHistory() = default;
  // Deletes the list.
  virtual Status Clear() = 0;
  // The newest kMaxFrames, newest first; none for a missing list. The first entry that does not
  // decode fails the call.
  virtual Result<std::vector<Frame>> Get() = 0;
  // Adds the frame at the front and drops what lies beyond kMaxFrames.
  virtual Status Push(const Frame& frame) = 0;
  // Push, then Get, in one round trip: the uplink's history work.
  virtual Result<std::vector<Frame>> PushAndGet(const Frame& frame) = 0;
};

class RedisFrameHistory : public FrameHistory {
 public:
  // key: the device's key below the queue store's prefix.
  RedisFrameHistory(std::shared_ptr<const storage::RedisQueueStore> queue, std::string key)
      : queue_(std::move(queue)), key_(std::move(key)) {}

  Status Clear() override;
  Result<std::vector<Frame>> Get() override;
  Status Push(const Frame& frame) override;
  Result<std::vector<Frame>> PushAndGet(const Frame& frame) override;
  // Keeps the kMaxFrames newest entries.
  Status Trim();

 private:
  std::shared_ptr<const storage::RedisQueueStore> queue_;
  std::string key_;
};

}  // namespace crv::core::networkserver::device

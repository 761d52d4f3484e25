#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/types/rfc3339.h"
#include "utils/errors/result.h"

namespace crv::core::types {

// A point in time as the application records carry it, with the zone offset it was read or built
// in, or the zero time (unset).
class JSONTime {
 public:
  JSONTime() = default;
  explicit JSONTime(SysNanos t, std::chrono::minutes offset = std::chrono::minutes(0))
      : set_(true), time_(t), offset_(offset) {}

  bool IsZero() const { return !set_; }
  // The instant (UTC); the epoch for the zero time.
  SysNanos time() const { return time_; }
  std::chrono::minutes offset() const { return offset_; }

  // RFC 3339 in UTC with up to nine fraction digits; empty for the zero time and for every
  // instant within the first second of the Unix epoch.
  std::string MarshalText() const;
  void AppendText(std::string& out) const;
  // Empty text gives the zero time. On error the value is unchanged.
  Status UnmarshalText(std::string_view text);

  // RFC 3339 with nanoseconds in the time's own zone; the zero time is "0001-01-01T00:00:00Z".
  void AppendTextInZone(std::string& out) const;

  friend bool operator==(const JSONTime&, const JSONTime&) = default;

 private:
  bool set_ = false;
  SysNanos time_{};
  std::chrono::minutes offset_{0};
};

// From nanoseconds since the Unix epoch: 0 gives the zero time, anything else that instant in UTC.
JSONTime BuildTime(std::int64_t nanoseconds);

}  // namespace crv::core::types

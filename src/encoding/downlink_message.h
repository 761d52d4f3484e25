#pragma once

// The application's downlink record as a field value: its own JSON form (core/types), so that a
// stored downlink reads as the queue's entries and the applications' messages do.

#include <string>
#include <string_view>

#include "core/types/app_messages.h"
#include "encoding/codec.h"

namespace crv::encoding {

template <>
struct Codec<core::types::DownlinkMessage> {
  using T = core::types::DownlinkMessage;
  static bool Zero(const T& v) { return v == T{}; }
  static bool JSONEmpty(const T&) { return false; }
  static Status Write(std::string& out, const T& v) {
    core::types::AppendJSON(out, v);
    return {};
  }
  static Status Read(std::string_view s, T& v) { return core::types::UnmarshalJSON(s, v); }
  static void WriteJSON(std::string& out, const T& v) { core::types::AppendJSON(out, v); }
  static Status ReadJSON(json::Node n, T& v) { return core::types::UnmarshalJSON(n.Dump(), v); }
};

}  // namespace crv::encoding

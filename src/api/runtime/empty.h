#pragma once

// google.protobuf.Empty, the well-known message without fields: one type for every schema file
// that uses it (the answer of calls that return nothing). It has the operations of a generated
// message; decoding skips whatever fields the input carries.

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "api/runtime/json.h"
#include "api/runtime/registry.h"
#include "api/runtime/wire.h"
#include "utils/errors/result.h"

namespace crv::api::runtime {

struct Empty {
  static constexpr std::string_view kFullName = "google.protobuf.Empty";
  static constexpr std::string_view kName = "Empty";

  std::size_t Size() const { return 0; }
  std::string Marshal() const { return {}; }
  std::size_t MarshalTo(std::span<std::uint8_t>) const { return 0; }
  std::size_t MarshalToSizedBuffer(std::span<std::uint8_t>) const { return 0; }
  Status Unmarshal(std::span<const std::uint8_t> data);
  Status Unmarshal(std::string_view data);
  bool Equal(const Empty&) const { return true; }
  bool Equal(const Empty* other) const { return other != nullptr; }
  friend bool operator==(const Empty&, const Empty&) { return true; }
  std::string String() const { return "&Empty{}"; }
  std::string MarshalJSON() const { return "{}"; }
  Status UnmarshalJSON(std::string_view json);
  void Reset() {}
  static DescriptorRef Descriptor();

  // Used by enclosing messages.
  std::uint8_t* MarshalBackward(std::uint8_t* end) const { return end; }
  Status MergeWire(const std::uint8_t* p, const std::uint8_t* end, Decoding& d);
  void AppendText(std::string& out, std::string_view name) const;
  void WriteJSON(JsonWriter& w) const;
  Status ReadJSON(const Json& j, int depth);
};

std::string String(const Empty* m);
std::ostream& operator<<(std::ostream& os, const Empty& m);

}  // namespace crv::api::runtime

#pragma once

// Lets gRPC carry generated schema messages with their own encoder and decoder (no libprotobuf):
// include this header where a service or stub uses the messages. Encoding allocates one slice of
// exactly Size() bytes; decoding resets the message first, so a received message holds only what
// its bytes carry. A message that does not decode fails the call with status INTERNAL.

#include <grpcpp/impl/serialization_traits.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <grpcpp/support/status.h>

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "utils/errors/result.h"

namespace crv::api::runtime {

template <typename T>
concept SchemaMessage = requires(const T& c, T& m, std::span<const std::uint8_t> in,
                                 std::span<std::uint8_t> out) {
  { c.Size() } -> std::convertible_to<std::size_t>;
  c.MarshalToSizedBuffer(out);
  { m.Unmarshal(in) } -> std::same_as<Status>;
  m.Reset();
  T::kFullName;
};

}  // namespace crv::api::runtime

namespace grpc {

template <crv::api::runtime::SchemaMessage T>
class SerializationTraits<T, void> {
 public:
  static Status Serialize(const T& msg, ByteBuffer* bb, bool* own_buffer) {
    std::size_t n = msg.Size();
    Slice slice(n);
    msg.MarshalToSizedBuffer({const_cast<std::uint8_t*>(slice.begin()), n});
    ByteBuffer tmp(&slice, 1);
    bb->Swap(&tmp);
    *own_buffer = true;
    return Status::OK;
  }

  static Status Deserialize(ByteBuffer* bb, T* msg) {
    msg->Reset();
    crv::Status st;
    Slice single;
    if (bb->TrySingleSlice(&single).ok()) {
      st = msg->Unmarshal(std::span<const std::uint8_t>(single.begin(), single.size()));
    } else {
      std::vector<Slice> slices;
      Status dumped = bb->Dump(&slices);
      if (!dumped.ok()) return dumped;
      std::string joined;
      joined.reserve(bb->Length());
      for (const Slice& s : slices)
        joined.append(reinterpret_cast<const char*>(s.begin()), s.size());
      st = msg->Unmarshal(std::string_view(joined));
    }
    bb->Clear();
    if (!st.ok()) return Status(StatusCode::INTERNAL, st.error().message());
    return Status::OK;
  }
};

}  // namespace grpc

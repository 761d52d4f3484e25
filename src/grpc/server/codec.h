#pragma once

// Schema messages to and from the framework's byte buffers, with the messages' own encoder and
// decoder. Methods are registered raw (byte buffers both ways) so that a message that does not
// decode is seen here and answered with its decoder's text, never as the framework's own code.

#include <grpcpp/support/byte_buffer.h>

#include "api/runtime/grpc_codec.h"
#include "grpc/server/status.h"
#include "utils/errors/result.h"

namespace crv::rpc::server {

// One slice of exactly m.Size() bytes.
template <api::runtime::SchemaMessage M>
::grpc::ByteBuffer Encode(const M& m) {
  ::grpc::ByteBuffer bb;
  bool own = false;
  (void)::grpc::SerializationTraits<M>::Serialize(m, &bb, &own);
  return bb;
}

// Resets m and decodes bb into it, consuming bb; fails with DecodeError.
template <api::runtime::SchemaMessage M>
Status Decode(::grpc::ByteBuffer& bb, M& m) {
  const ::grpc::Status st = ::grpc::SerializationTraits<M>::Deserialize(&bb, &m);
  if (st.ok()) return Status();
  return DecodeError(utils::errors::New(st.error_message()));
}

}  // namespace crv::rpc::server

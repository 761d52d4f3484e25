/*
 * Wraps an incoming and an outgoing metadata set in one shared, constant block. Each With function
 * copies the side it keeps, moves in the other and builds a new block, so contexts that share the
 * old one see no change.
 */
#include "grpc/crvctx/context.h"

#include <grpcpp/client_context.h>
#include <grpcpp/server_context.h>

namespace crv::rpc::crvctx {

namespace {
// The accessors return references, so a context without a block needs an object that outlives the
// call.
const Metadata kEmpty;
}  // namespace

Context Context::FromServerContext(const grpc::ServerContextBase& server) {
  Metadata md;
  for (const auto& [k, v] : server.client_metadata()) {
    md.Append(std::string_view(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  return Context().WithIncomingMetadata(std::move(md));
}

const Metadata& Context::incoming() const { return data_ ? data_->incoming : kEmpty; }
const Metadata& Context::outgoing() const { return data_ ? data_->outgoing : kEmpty; }

Context Context::WithIncomingMetadata(Metadata md) const {
  return Context(std::make_shared<const Data>(Data{std::move(md), outgoing()}));
}

Context Context::WithOutgoingMetadata(Metadata md) const {
  return Context(std::make_shared<const Data>(Data{incoming(), std::move(md)}));
}

Status Context::AttachTo(grpc::ClientContext* call) const {
  for (const auto& [k, values] : outgoing()) {
    for (const auto& v : values) CRV_RETURN_IF_ERROR(CheckEntry(k, v));
  }
  // Starts only once all entries have passed: adding inside the first loop would leave earlier
  // entries on a refused call.
  for (const auto& [k, values] : outgoing()) {
    for (const auto& v : values) call->AddMetadata(k, v);
  }
  return Status();
}

}  // namespace crv::rpc::crvctx

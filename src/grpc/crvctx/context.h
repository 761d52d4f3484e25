#pragma once

#include <memory>

#include "grpc/crvctx/metadata.h"
#include "utils/errors/result.h"

namespace grpc {
class ClientContext;
class ServerContextBase;
}  // namespace grpc

namespace crv::rpc::crvctx {

// An immutable call context: the metadata of the call being served (incoming) and the metadata
// that calls made with it carry (outgoing). Derived contexts are new values; copies are cheap.
class Context {
 public:
  // The empty background context.
  Context() = default;
  // The incoming metadata of a call being served.
  static Context FromServerContext(const grpc::ServerContextBase& server);

  const Metadata& incoming() const;
  const Metadata& outgoing() const;
  Context WithIncomingMetadata(Metadata md) const;
  Context WithOutgoingMetadata(Metadata md) const;

  // Puts the outgoing metadata on a call about to start. Entries that the RPC framework would
  // end the process on are refused with an invalid-argument error, and then nothing is attached.
  Status AttachTo(grpc::ClientContext* call) const;

 private:
  struct Data {
    Metadata incoming;
    Metadata outgoing;
  };
  explicit Context(std::shared_ptr<const Data> d) : data_(std::move(d)) {}
  std::shared_ptr<const Data> data_;
};

}  // namespace crv::rpc::crvctx

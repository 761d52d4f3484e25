/*
 * Builds one path and one framework method per described method, in the same order, so one index
 * fits both lists and the description. The description is held by pointer and must outlive this
 * object.
 */
#include "grpc/server/client_methods.h"

#include "grpc/server/callback_queue.h"

namespace crv::rpc::server {

ClientMethods::ClientMethods(std::shared_ptr<::grpc::Channel> ch,
                             std::shared_ptr<const ClientChains> ch_chains,
                             const api::runtime::ServiceInfo& svc)
    : channel(std::move(ch)), chains(std::move(ch_chains)), service(&svc) {
  PinCallbackQueue();
  // Each rpc points into its path's characters; growing the vector would move short strings and
  // leave those pointers dangling.
  paths.reserve(svc.methods.size());
  rpcs.reserve(svc.methods.size());
  for (const auto& m : svc.methods) {
    paths.emplace_back(m.path);
    // Streams of every kind run as bidirectional streams, as on the server.
    const bool unary = !m.client_streaming && !m.server_streaming;
    rpcs.emplace_back(paths.back().c_str(),
                      unary ? ::grpc::internal::RpcMethod::NORMAL_RPC
                            : ::grpc::internal::RpcMethod::BIDI_STREAMING,
                      channel);
  }
}

}  // namespace crv::rpc::server

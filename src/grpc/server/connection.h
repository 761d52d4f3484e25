#pragma once

// The client side: a connection (the framework's channel with the runtime's two client chains)
// and, per service, the client that calls its methods on it. Generated clients hold a
// ServiceClient and make one call per method:
//
//   Connection conn(channel, chains);           // channel from auth::Channel::Dial
//   BrokerClient broker(conn);
//   broker.Activate(ctx, request, [](Result<DeviceActivationResponse> r) { ... });
//   CRV_ASSIGN_OR_RETURN(auto up, broker.Associate(ctx));   // Broker_AssociateClient
//
// Unary calls come in a callback form and a waiting form (for threads the caller owns); streams
// open at once and are used through their handles (client_stream.h).

#include <grpcpp/channel.h>

#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "api/runtime/service_info.h"
#include "grpc/server/chain.h"
#include "grpc/server/client_call.h"
#include "grpc/server/client_methods.h"
#include "grpc/server/client_stream.h"
#include "grpc/server/client_unary.h"
#include "grpc/server/codec.h"

namespace crv::rpc::server {

// A client connection. Copies share the channel and the chains (links in order, the first
// outermost).
class Connection {
 public:
  explicit Connection(std::shared_ptr<::grpc::Channel> channel, ClientChains chains = {})
      : channel_(std::move(channel)),
        chains_(std::make_shared<const ClientChains>(std::move(chains))) {}

  const std::shared_ptr<::grpc::Channel>& channel() const { return channel_; }
  const ClientChains& chains() const { return *chains_; }

 private:
  friend class ServiceClient;
  std::shared_ptr<::grpc::Channel> channel_;
  std::shared_ptr<const ClientChains> chains_;
};

// The methods of one service on one connection. Cheap to copy; thread-safe.
class ServiceClient {
 public:
  ServiceClient(const Connection& connection, const api::runtime::ServiceInfo& service)
      : methods_(std::make_shared<const ClientMethods>(connection.channel_, connection.chains_,
                                                       service)) {}

  template <class Req, class Resp>
  void Unary(std::size_t index, const Context& ctx, const Req& request, Callback<Resp> done,
             const CallOptions& options) const {
    auto call = std::make_shared<ClientUnaryCall<Req, Resp>>(methods_, index, ctx, options,
                                                             std::move(done));
    call->Start(request);
  }
  template <class Req, class Resp>
  Result<Resp> Unary(std::size_t index, const Context& ctx, const Req& request,
                     const CallOptions& options) const {
    std::promise<Result<Resp>> p;
    auto call = std::make_shared<ClientUnaryCall<Req, Resp>>(
        methods_, index, ctx, options, [&p](Result<Resp> r) { p.set_value(std::move(r)); });
    call->WaitOnThisThread();
    call->Start(request);
    return p.get_future().get();
  }

  template <class Req, class Resp>
  Result<ClientReaderWriter<Req, Resp>> OpenBidiStream(std::size_t index, const Context& ctx,
                                                       const CallOptions& options) const {
    return ::crv::rpc::server::OpenClientStream<Resp, ClientReaderWriter<Req, Resp>>(
        methods_, index, ctx, options, std::nullopt);
  }
  template <class Req, class Resp>
  Result<ClientWriter<Req, Resp>> OpenClientStream(std::size_t index, const Context& ctx,
                                                   const CallOptions& options) const {
    return ::crv::rpc::server::OpenClientStream<Resp, ClientWriter<Req, Resp>>(
        methods_, index, ctx, options, std::nullopt);
  }
  template <class Req, class Resp>
  Result<ClientReader<Resp>> OpenServerStream(std::size_t index, const Context& ctx,
                                              const Req& request,
                                              const CallOptions& options) const {
    return ::crv::rpc::server::OpenClientStream<Resp, ClientReader<Resp>>(methods_, index, ctx,
                                                                          options, Encode(request));
  }

  const api::runtime::ServiceInfo& service() const { return *methods_->service; }

 private:
  std::shared_ptr<const ClientMethods> methods_;
};

}  // namespace crv::rpc::server

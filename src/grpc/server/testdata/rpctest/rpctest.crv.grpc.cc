// Service code of rpctest/rpctest.proto, written by hand in the shape protoc-gen-crv is to emit.

#include "rpctest/rpctest.crv.grpc.h"

namespace crv::rpctest {

// rpctest.Items

void RegisterItemsServer(::crv::rpc::server::ServerBuilder& builder,
                         ::crv::rpctest::ItemsServer& implementation) {
  // ItemsServer is abstract and cannot be copied, so the service refers to the caller's object,
  // which has to outlive the calls served with it. The pointer given here is also what links see
  // as the call's implementation.
  auto service = builder.AddService(::crv::rpctest::kItemsService, &implementation);
  // The number is the method's place in kItemsService. ItemsClient uses the same numbers, so both
  // sides must change together: Echo is 3 here and in ItemsClient::Echo.
  service.AddUnary(0, implementation, &::crv::rpctest::ItemsServer::Get);
  service.AddClientStream(1, implementation, &::crv::rpctest::ItemsServer::Put);
  service.AddServerStream(2, implementation, &::crv::rpctest::ItemsServer::Watch);
  service.AddBidiStream(3, implementation, &::crv::rpctest::ItemsServer::Echo);
}

// Binds the connection to the same service table the server registers, so the methods below name a
// method by its index alone.
ItemsClient::ItemsClient(const ::crv::rpc::server::Connection& connection)
    : client_(connection, ::crv::rpctest::kItemsService) {}

void ItemsClient::Get(const ::crv::rpc::server::Context& ctx, const ::crv::rpctest::Item& request,
                      ::crv::rpc::server::Callback<::crv::rpctest::Item> done,
                      const ::crv::rpc::server::CallOptions& options) const {
  // The outcome goes to done, which is moved on because this call has no further use for it.
  client_.Unary<::crv::rpctest::Item, ::crv::rpctest::Item>(0, ctx, request, std::move(done),
                                                            options);
}

::crv::Result<::crv::rpctest::Item> ItemsClient::Get(
    const ::crv::rpc::server::Context& ctx, const ::crv::rpctest::Item& request,
    const ::crv::rpc::server::CallOptions& options) const {
  return client_.Unary<::crv::rpctest::Item, ::crv::rpctest::Item>(0, ctx, request, options);
}

::crv::Result<::crv::rpctest::Items_PutClient> ItemsClient::Put(
    const ::crv::rpc::server::Context& ctx, const ::crv::rpc::server::CallOptions& options) const {
  // No request is passed: the messages follow through the returned handle.
  return client_.OpenClientStream<::crv::rpctest::Item, ::crv::api::runtime::Empty>(1, ctx,
                                                                                    options);
}

::crv::Result<::crv::rpctest::Items_WatchClient> ItemsClient::Watch(
    const ::crv::rpc::server::Context& ctx, const ::crv::rpctest::Item& request,
    const ::crv::rpc::server::CallOptions& options) const {
  // The single request goes out with the opening, so the returned handle is left with receiving.
  return client_.OpenServerStream<::crv::rpctest::Item, ::crv::rpctest::Item>(2, ctx, request,
                                                                              options);
}

::crv::Result<::crv::rpctest::Items_EchoClient> ItemsClient::Echo(
    const ::crv::rpc::server::Context& ctx, const ::crv::rpc::server::CallOptions& options) const {
  return client_.OpenBidiStream<::crv::rpctest::Item, ::crv::rpctest::Item>(3, ctx, options);
}

}  // namespace crv::rpctest

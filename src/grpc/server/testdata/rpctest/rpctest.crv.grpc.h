/*
 * Declares both sides of a service that has one method of each gRPC kind. An implementation of the
 * abstract server is tied to a builder by RegisterItemsServer; calls then arrive at its virtual
 * methods, and answers leave through the responder or stream handle passed in. The client turns a
 * connection into calls that give a result, a callback or a stream handle. The handle types come
 * in pairs, so what the server reads in Put the client writes, with the same message types on both
 * sides.
 */
#pragma once

// Service code of rpctest/rpctest.proto, written by hand in exactly the shape protoc-gen-crv is to
// emit for every file with services (src/grpc/server/README.md describes it). Once the generator
// writes it, this file goes.

#include "api/runtime/empty.h"
#include "grpc/server/service.h"
#include "rpctest/rpctest.crv.h"

namespace crv::rpctest {

// rpctest.Items

using Items_PutServer =
    ::crv::rpc::server::ServerReader<::crv::rpctest::Item, ::crv::api::runtime::Empty>;
using Items_WatchServer = ::crv::rpc::server::ServerWriter<::crv::rpctest::Item>;
using Items_EchoServer =
    ::crv::rpc::server::ServerReaderWriter<::crv::rpctest::Item, ::crv::rpctest::Item>;

using Items_PutClient =
    ::crv::rpc::server::ClientWriter<::crv::rpctest::Item, ::crv::api::runtime::Empty>;
using Items_WatchClient = ::crv::rpc::server::ClientReader<::crv::rpctest::Item>;
using Items_EchoClient =
    ::crv::rpc::server::ClientReaderWriter<::crv::rpctest::Item, ::crv::rpctest::Item>;

// Returning from a method does not end its call: the responder or stream does, and it may be kept
// and used later.
class ItemsServer {
 public:
  virtual ~ItemsServer() = default;
  // Both references point into the call object. Once the framework is done with the call and the
  // last responder is gone they dangle, so work that outlasts the responder needs copies.
  virtual void Get(::crv::rpc::server::CallContext& ctx, const ::crv::rpctest::Item& request,
                   ::crv::rpc::server::Responder<::crv::rpctest::Item> responder) = 0;
  virtual void Put(::crv::rpctest::Items_PutServer stream) = 0;
  virtual void Watch(const ::crv::rpctest::Item& request,
                     ::crv::rpctest::Items_WatchServer stream) = 0;
  virtual void Echo(::crv::rpctest::Items_EchoServer stream) = 0;
};

void RegisterItemsServer(::crv::rpc::server::ServerBuilder& builder,
                         ::crv::rpctest::ItemsServer& implementation);

class ItemsClient {
 public:
  explicit ItemsClient(const ::crv::rpc::server::Connection& connection);

  // The overloads differ by done: with it the outcome goes to the callback, without it the outcome
  // is the return value.
  void Get(const ::crv::rpc::server::Context& ctx, const ::crv::rpctest::Item& request,
           ::crv::rpc::server::Callback<::crv::rpctest::Item> done,
           const ::crv::rpc::server::CallOptions& options = {}) const;
  ::crv::Result<::crv::rpctest::Item> Get(
      const ::crv::rpc::server::Context& ctx, const ::crv::rpctest::Item& request,
      const ::crv::rpc::server::CallOptions& options = {}) const;
  ::crv::Result<::crv::rpctest::Items_PutClient> Put(
      const ::crv::rpc::server::Context& ctx,
      const ::crv::rpc::server::CallOptions& options = {}) const;
  ::crv::Result<::crv::rpctest::Items_WatchClient> Watch(
      const ::crv::rpc::server::Context& ctx, const ::crv::rpctest::Item& request,
      const ::crv::rpc::server::CallOptions& options = {}) const;
  ::crv::Result<::crv::rpctest::Items_EchoClient> Echo(
      const ::crv::rpc::server::Context& ctx,
      const ::crv::rpc::server::CallOptions& options = {}) const;

 private:
  ::crv::rpc::server::ServiceClient client_;
};

}  // namespace crv::rpctest

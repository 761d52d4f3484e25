#pragma once

// What every call of one client's service shares: the connection's channel and chains, and the
// service's methods registered with the channel once (the framework then skips per-call lookups
// of the path). Calls keep it, so a client may go away while its calls run.

#include <grpcpp/channel.h>
#include <grpcpp/impl/rpc_method.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "api/runtime/service_info.h"
#include "grpc/server/chain.h"

namespace crv::rpc::server {

struct ClientMethods {
  ClientMethods(std::shared_ptr<::grpc::Channel> channel,
                std::shared_ptr<const ClientChains> chains,
                const api::runtime::ServiceInfo& service);
  ClientMethods(const ClientMethods&) = delete;
  ClientMethods& operator=(const ClientMethods&) = delete;

  const api::runtime::MethodInfo& info(std::size_t index) const { return service->methods[index]; }

  std::shared_ptr<::grpc::Channel> channel;
  std::shared_ptr<const ClientChains> chains;
  const api::runtime::ServiceInfo* service;
  std::vector<std::string> paths;  // the framework keeps pointers to them
  std::vector<::grpc::internal::RpcMethod> rpcs;
};

}  // namespace crv::rpc::server

#pragma once

// Discovery's JSON routes: the two read-only lookups, served through the gateway's router by a
// client on the component's own RPC port.

#include "api/discovery/discovery.crv.grpc.h"
#include "grpc/gateway/router.h"

namespace crv::api::discovery::routes {

// GET /announcements/{service_name} (GetAll) and GET /announcements/{service_name}/{id} (Get).
void RegisterDiscoveryHandlerClient(rpc::gateway::Router& router, const DiscoveryClient& client);

}  // namespace crv::api::discovery::routes

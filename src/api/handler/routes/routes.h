#pragma once

// The application manager's JSON routes: applications and their devices, served through the
// gateway's router by a client on the handler's own RPC port.

#include "api/handler/handler.crv.grpc.h"
#include "grpc/gateway/router.h"

namespace crv::api::handler::routes {

void RegisterApplicationManagerHandlerClient(rpc::gateway::Router& router,
                                             const ApplicationManagerClient& client);

}  // namespace crv::api::handler::routes

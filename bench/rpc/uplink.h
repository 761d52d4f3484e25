#pragma once

// What the rpc benchmarks send: a broker uplink of about 150 bytes as a router forwards it, and
// the description of the one method they serve.

#include "api/broker/broker.crv.h"
#include "api/runtime/service_info.h"

namespace crv::bench::rpc {

api::broker::UplinkMessage MakeUplink();

// broker.Broker with Associate alone: the benchmarks serve nothing else.
extern const api::runtime::ServiceInfo kAssociateOnly;

}  // namespace crv::bench::rpc

#pragma once

// Links that count calls on the RPC metrics (metrics/rpc.h): started and handled calls, the
// latter by the status code of their outcome, and messages received and sent. They go
// outermost, so that they count what the peer sees: a server's error after its conversion, a
// client's as the caller gets it (its kind counts as the kind's code).
//
//   b.AddUnaryLink(rpcmetrics::UnaryServerLink()).AddStreamLink(rpcmetrics::StreamServerLink());
//
// A unary call counts its request and, when it succeeds, its answer as messages, as a stream
// counts each of its messages.

#include <memory>

#include "api/runtime/service_info.h"
#include "grpc/server/chain.h"
#include "metrics/rpc.h"

namespace crv::rpc::rpcmetrics {

std::shared_ptr<server::UnaryServerLink> UnaryServerLink(
    metrics::RPCMetrics& m = metrics::RPCMetrics::Server());
std::shared_ptr<server::StreamServerLink> StreamServerLink(
    metrics::RPCMetrics& m = metrics::RPCMetrics::Server());
std::shared_ptr<server::UnaryClientLink> UnaryClientLink(
    metrics::RPCMetrics& m = metrics::RPCMetrics::Client());
std::shared_ptr<server::StreamClientLink> StreamClientLink(
    metrics::RPCMetrics& m = metrics::RPCMetrics::Client());

// Makes the series of every method of the service exist at zero, every status code included.
void InitMethods(metrics::RPCMetrics& m, const api::runtime::ServiceInfo& service);

}  // namespace crv::rpc::rpcmetrics

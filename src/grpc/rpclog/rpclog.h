#pragma once

// Links that log every call at debug level: one entry per unary call, two per stream (its start
// and its end), with "method", the call's fields (fields.h) and, at the end of a call or a server
// stream, "duration". Nothing about the call changes, its error included.
//
//   server unary   "rpc-server: call done"; "rpc-server: call failed" with the error
//   server stream  "rpc-server: stream starting"; then "rpc-server: stream done",
//                  "rpc-server: stream canceled" (a cancelled call, no error) or
//                  "rpc-server: stream failed" with the error
//   client unary   "rpc-client: call done"; "rpc-client: call failed" with the error
//   client stream  "rpc-client: stream starting"; a refused opening "rpc-client: stream canceled"
//                  or "rpc-client: stream failed" as above; an opened stream "rpc-client: stream
//                  done" when it is over, with its error when it has one
//
// A link given no logger uses the process logger current at each call. When debug entries go
// nowhere a link only passes the call on: it builds no fields and wraps nothing.

#include <memory>

#include "grpc/server/chain.h"
#include "log/log.h"

namespace crv::rpc::rpclog {

std::shared_ptr<server::UnaryServerLink> UnaryServerLink(log::InterfacePtr logger = nullptr);
std::shared_ptr<server::StreamServerLink> StreamServerLink(log::InterfacePtr logger = nullptr);
std::shared_ptr<server::UnaryClientLink> UnaryClientLink(log::InterfacePtr logger = nullptr);
std::shared_ptr<server::StreamClientLink> StreamClientLink(log::InterfacePtr logger = nullptr);

}  // namespace crv::rpc::rpclog

#pragma once

// Links that carry error kinds across a call: a server converts the error its implementation
// returns into a status whose code follows the kind (BuildGRPCError), and a client turns the
// status it gets back into the kind (FromGRPCError). So a not-found raised in a handler is a
// not-found at the caller.
//
//   b.AddUnaryLink(rpcerror::UnaryServerLink()).AddStreamLink(rpcerror::StreamServerLink());
//   ClientChains chains{{rpcerror::UnaryClientLink()}, {rpcerror::StreamClientLink()}};
//
// The converter sees every outcome, success included, so it must map no error to no error. A
// client stream converts only the error of a refused opening: errors that come once the stream
// is open pass unchanged, so their callers still read the status codes they end with.

#include <functional>
#include <memory>

#include "grpc/server/chain.h"
#include "utils/errors/errors.h"

namespace crv::rpc::rpcerror {

using ConvertFunc = std::function<utils::errors::Error(const utils::errors::Error&)>;

std::shared_ptr<server::UnaryServerLink> UnaryServerLink(
    ConvertFunc convert = utils::errors::BuildGRPCError);
std::shared_ptr<server::StreamServerLink> StreamServerLink(
    ConvertFunc convert = utils::errors::BuildGRPCError);
std::shared_ptr<server::UnaryClientLink> UnaryClientLink(
    ConvertFunc convert = utils::errors::FromGRPCError);
std::shared_ptr<server::StreamClientLink> StreamClientLink(
    ConvertFunc convert = utils::errors::FromGRPCError);

}  // namespace crv::rpc::rpcerror

#pragma once

// The client settings of a pool's connections, as a list of options applied in order to fresh
// settings at each dial:
//
//   Pool pool(Context(), DefaultDialOptions(chains));
//   pool.AddDialOption(WithCredentials(token.AsDialOption()));   // start-up, before the first dial

#include <grpcpp/support/channel_arguments.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "grpc/auth/credentials.h"
#include "grpc/server/chain.h"

namespace crv::api::pool {

// What one dial collects from its options.
struct ClientSettings {
  // The links of every call, outermost first.
  rpc::server::ClientChains chains;
  grpc::ChannelArguments args;
  // The tokens every call of the connection carries.
  std::optional<rpc::auth::DialOption> credentials;
  // The deadline of a unary call that brings none of its own; streams get none.
  std::optional<std::chrono::milliseconds> unary_timeout;
};

using ClientOption = std::function<void(ClientSettings&)>;

// Appends the links behind those already there.
ClientOption WithChains(rpc::server::ClientChains chains);

// Pings the server after `time` without activity and drops the connection when a ping is not
// answered within `timeout`. Pings go only while a call is open, and keep going while a stream
// only receives (the framework would otherwise stop after two pings without outgoing data, and a
// receive-only stream never notice a dead peer).
ClientOption WithKeepAlive(std::chrono::milliseconds time, std::chrono::milliseconds timeout);

ClientOption WithCredentials(rpc::auth::DialOption credentials);

ClientOption WithUnaryTimeout(std::chrono::milliseconds timeout);

// The system's client settings: the chains (links outermost first), keep-alive 300 s with a
// 10 s answer time, and 10 s for unary calls without a deadline.
std::vector<ClientOption> DefaultDialOptions(rpc::server::ClientChains chains = {});

}  // namespace crv::api::pool

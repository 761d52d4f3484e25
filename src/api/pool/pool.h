#pragma once

// One client connection per target and security, shared by every user of that target and made at
// the first request. Every component owns a pool whose calls carry its identity and token; the
// process-wide Global() serves the connections made outside a component.
//
//   Pool pool(Context(), DefaultDialOptions(chains));
//   pool.SetContext(identity);                                // start-up, before the first dial
//   CRV_ASSIGN_OR_RETURN(rpc::server::Connection conn, pool.DialSecure("broker:1902"));
//   BrokerClient broker(conn);
//
// Connections are made without I/O (the framework connects, and reconnects, on its own), so a
// dial finishes under the pool's lock: concurrent requests share one connection, and Close never
// meets a dial under way. The lock guards dials only; calls never take it.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/pool/options.h"
#include "api/pool/tls.h"
#include "grpc/crvctx/context.h"
#include "grpc/server/connection.h"
#include "utils/errors/result.h"

namespace crv::api::pool {

class Pool {
 public:
  Pool(rpc::crvctx::Context ctx, std::vector<ClientOption> options);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The outgoing metadata of ctx goes with the calls of later connections that bring none of
  // their own; connections already made keep theirs.
  void SetContext(rpc::crvctx::Context ctx);
  rpc::crvctx::Context context() const;
  // Appended to the options of later dials.
  void AddDialOption(ClientOption option);
  // Adds the readable certificates of pem to the roots of later TLSConfig settings.
  Status AddRootCAs(std::string_view pem);

  // TLS that expects server_name (empty: the target's host) and trusts RootCAs and what
  // AddRootCAs added, nothing else.
  TLSSettings TLSConfig(std::string server_name) const;

  // TLS: with tls, or TLSConfig of the target's host (empty when the target has no port).
  // Connections are shared by target, TLS settings and lane: a request with other roots or
  // another server name never gets a connection made for different ones. Each lane of a target
  // is a connection of its own, for a caller whose calls are more than one connection carries.
  Result<rpc::server::Connection> DialSecure(const std::string& target,
                                             std::optional<TLSSettings> tls = std::nullopt,
                                             std::size_t lane = 0);
  // Plaintext, or the target's TLS connection of that lane when there is one (never the other
  // way round).
  Result<rpc::server::Connection> DialInsecure(const std::string& target, std::size_t lane = 0);

  // Forgets the connections of these targets (every one without targets); the next request dials
  // anew. A connection closes once its last user has let it go.
  void Close(const std::vector<std::string>& targets = {});
  // Forgets the entry of this connection; nothing when the pool does not hold it.
  void CloseConn(const rpc::server::Connection& conn);

 private:
  struct Entry {
    std::optional<TLSSettings> tls;
    std::size_t lane = 0;
    rpc::server::Connection conn;
  };
  Result<rpc::server::Connection> Get(const std::string& target,
                                      const std::optional<TLSSettings>& tls, std::size_t lane);
  Result<rpc::server::Connection> Make(const std::string& target,
                                       const std::optional<TLSSettings>& tls,
                                       std::size_t lane) const;

  mutable std::mutex mu_;
  rpc::crvctx::Context ctx_;
  std::vector<ClientOption> options_;
  std::string roots_;
  std::unordered_map<std::string, std::vector<Entry>> conns_;
};

// The process-wide pool: the empty context and DefaultDialOptions() with a component's links
// (call counters, error conversion, stream restart, call logging to the process logger). Never
// destroyed, so that its connections outlive every user.
Pool& Global();

}  // namespace crv::api::pool

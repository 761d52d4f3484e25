#include "api/pool/pool.h"

#include <grpcpp/security/credentials.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

#include "api/pool/host_port.h"
#include "api/pool/interceptor.h"
#include "grpc/auth/channel.h"
#include "grpc/restartstream/restartstream.h"
#include "grpc/rpcerror/rpcerror.h"
#include "grpc/rpclog/rpclog.h"
#include "grpc/rpcmetrics/rpcmetrics.h"
#include "utils/timer/timer.h"

namespace crv::api::pool {

namespace {

// The connections of the process-wide pool live until the process ends and keep reconnecting on
// gRPC's own threads, TLS handshakes included; OpenSSL's clean-up at exit would pull its state
// from under such a handshake. Before main, so that it comes ahead of OpenSSL's first use.
[[gnu::constructor]] void KeepOpenSSLUntilTheEnd() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace

Pool::Pool(rpc::crvctx::Context ctx, std::vector<ClientOption> options)
    : ctx_(std::move(ctx)), options_(std::move(options)), roots_(RootCAs()) {}

void Pool::SetContext(rpc::crvctx::Context ctx) {
  std::lock_guard l(mu_);
  ctx_ = std::move(ctx);
}

rpc::crvctx::Context Pool::context() const {
  std::lock_guard l(mu_);
  return ctx_;
}

void Pool::AddDialOption(ClientOption option) {
  std::lock_guard l(mu_);
  options_.push_back(std::move(option));
}

Status Pool::AddRootCAs(std::string_view pem) {
  CRV_ASSIGN_OR_RETURN(std::string certs, ReadCertificates(pem));
  std::lock_guard l(mu_);
  if (!roots_.empty() && roots_.back() != '\n') roots_ += '\n';
  roots_ += certs;
  return Status();
}

TLSSettings Pool::TLSConfig(std::string server_name) const {
  std::lock_guard l(mu_);
  return TLSSettings{std::move(server_name), roots_};
}

Result<rpc::server::Connection> Pool::DialSecure(const std::string& target,
                                                 std::optional<TLSSettings> tls,
                                                 std::size_t lane) {
  if (!tls) {
    Result<HostPort> hp = SplitHostPort(target);
    tls = TLSConfig(hp.ok() ? hp->host : std::string());
  }
  return Get(target, tls, lane);
}

Result<rpc::server::Connection> Pool::DialInsecure(const std::string& target, std::size_t lane) {
  return Get(target, std::nullopt, lane);
}

Result<rpc::server::Connection> Pool::Get(const std::string& target,
                                          const std::optional<TLSSettings>& tls,
                                          std::size_t lane) {
  std::lock_guard l(mu_);
  auto it = conns_.find(target);
  if (it != conns_.end()) {
    for (const Entry& e : it->second) {
      if (e.lane == lane && e.tls == tls) return e.conn;
    }
    if (!tls) {
      for (const Entry& e : it->second) {
        if (e.lane == lane && e.tls) return e.conn;
      }
    }
  }
  // A failed dial is not kept: it fails on the settings alone, which later options may mend.
  CRV_ASSIGN_OR_RETURN(rpc::server::Connection conn, Make(target, tls, lane));
  conns_[target].push_back(Entry{tls, lane, conn});
  return conn;
}

Result<rpc::server::Connection> Pool::Make(const std::string& target,
                                           const std::optional<TLSSettings>& tls,
                                           std::size_t lane) const {
  ClientSettings s;
  for (const ClientOption& o : options_) o(s);
  // Channels of equal arguments share gRPC's one connection to a target: a lane's own argument
  // gives it a connection of its own.
  if (lane != 0) s.args.SetInt("crv.lane", static_cast<int>(lane));
  rpc::auth::TransportSecurity security = rpc::auth::TransportSecurity::Insecure();
  if (tls) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = tls->root_certs;
    security = rpc::auth::TransportSecurity::TLS(std::move(ssl));
    if (!tls->server_name.empty()) s.args.SetSslTargetNameOverride(tls->server_name);
  }
  rpc::auth::InterceptorFactories interceptors;
  interceptors.push_back(NewInterceptorFactory(ctx_, s.unary_timeout));
  CRV_ASSIGN_OR_RETURN(
      rpc::auth::Channel ch,
      rpc::auth::Channel::Dial(target, security, s.credentials, s.args, std::move(interceptors)));
  // Connecting starts now rather than at the first call; it runs on the framework's threads.
  ch.get()->GetState(true);
  return rpc::server::Connection(ch.get(), std::move(s.chains));
}

void Pool::Close(const std::vector<std::string>& targets) {
  // Connections are let go after the lock: the last reference may take a while to drop.
  std::unordered_map<std::string, std::vector<Entry>> gone;
  std::lock_guard l(mu_);
  if (targets.empty()) {
    gone.swap(conns_);
    return;
  }
  for (const std::string& t : targets) {
    if (auto node = conns_.extract(t)) gone.insert(std::move(node));
  }
}

void Pool::CloseConn(const rpc::server::Connection& conn) {
  std::optional<Entry> gone;
  std::lock_guard l(mu_);
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    auto& entries = it->second;
    auto e = std::find_if(entries.begin(), entries.end(),
                          [&](const Entry& x) { return x.conn.channel() == conn.channel(); });
    if (e == entries.end()) continue;
    gone.emplace(std::move(*e));
    entries.erase(e);
    if (entries.empty()) conns_.erase(it);
    return;
  }
}

namespace {

// The links of a component's pool, logging to the process logger. The streams' waits run on a
// timer service of their own that, like the pool, lives as long as the process.
rpc::server::ClientChains GlobalChains() {
  static utils::timer::Service* const timers =
      new utils::timer::Service(utils::clock::SystemClock());
  return {{rpc::rpcmetrics::UnaryClientLink(), rpc::rpcerror::UnaryClientLink(),
           rpc::rpclog::UnaryClientLink()},
          {rpc::rpcmetrics::StreamClientLink(), rpc::rpcerror::StreamClientLink(),
           std::make_shared<rpc::restartstream::Link>(*timers), rpc::rpclog::StreamClientLink()}};
}

}  // namespace

Pool& Global() {
  static Pool* const global = new Pool(rpc::crvctx::Context(), DefaultDialOptions(GlobalChains()));
  return *global;
}

}  // namespace crv::api::pool

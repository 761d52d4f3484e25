/*
 * Builds the base that a server process stands on: identity, keys, token checks, outgoing
 * connections, status and metrics. New reads the settings, runs the registered start-up steps,
 * sets up authentication, and then creates the discovery and monitor clients, which rely on what
 * came before. Afterwards ServerOptions and RegisterRPC attach the component to a gRPC server.
 * Incoming calls from other components are checked against the caller's announced public key, and
 * user tokens against the account servers' keys. Timers and a worker pool carry the waits and
 * lookups that must not block a caller, and both are used by tasks that point back to the
 * component.
 */
#include "core/component/component.h"

#include <grpcpp/security/server_credentials.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <chrono>
#include <utility>

#include "account/cache/cache.h"
#include "account/keys/keys.h"
#include "api/pool/options.h"
#include "api/trace/trace.h"
#include "grpc/auth/credentials.h"
#include "grpc/crvctx/crvctx.h"
#include "grpc/gateway/http_server.h"
#include "grpc/gateway/router.h"
#include "grpc/restartstream/restartstream.h"
#include "grpc/rpcerror/rpcerror.h"
#include "grpc/rpclog/rpclog.h"
#include "grpc/rpcmetrics/rpcmetrics.h"
#include "metrics/metrics.h"
#include "utils/encoding/hex.h"
#include "utils/errors/errors.h"
#include "utils/security/cert.h"
#include "utils/security/files.h"
#include "utils/security/jwt.h"
#include "utils/security/keys.h"

namespace crv::core::component {
namespace {

namespace errors = utils::errors;
namespace security = utils::security;
using namespace std::chrono_literals;

constexpr std::string_view kStatusName = "crv";
// How long a failed network check waits before its caller hears of it; see Refuse.
constexpr auto kRefusalPause = 1s;
// Lifetime of the tokens signed with the component's own key, both for calls through the pool and
// in BuildJWT. It is short because a new token is signed whenever one is asked for.
constexpr auto kNetworkTokenExpiry = 20s;

// Gauges shared by the components of the process. Label values are passed by position, so callers
// of WithLabelValues must keep the order of the names listed here.
struct Metrics {
  std::shared_ptr<metrics::GaugeVec> info = std::make_shared<metrics::GaugeVec>(
      metrics::Opts{"crv", "", "info", "Information about the CRV environment."},
      std::vector<std::string>{"build_date", "git_commit", "id", "version"});
  std::shared_ptr<metrics::GaugeVec> token_expiry = std::make_shared<metrics::GaugeVec>(
      metrics::Opts{"crv", "", "token_expiry_seconds",
                    "Expiry date of the component access token."},
      std::vector<std::string>{"service_name", "service_id"});
  std::shared_ptr<metrics::GaugeVec> cert_expiry = std::make_shared<metrics::GaugeVec>(
      metrics::Opts{"tls", "", "certificate_expiry_seconds",
                    "Expiry date of the component certificate."},
      std::vector<std::string>{"fingerprint"});

  Metrics() {
    metrics::DefaultRegistry().MustRegister(info);
    metrics::DefaultRegistry().MustRegister(token_expiry);
    metrics::DefaultRegistry().MustRegister(cert_expiry);
  }
};

// Created and registered on first use, and left allocated on purpose: code that runs during
// process exit can still reach the gauges.
Metrics& M() {
  static Metrics* m = new Metrics;
  return *m;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The certificate's SHA-1 fingerprint and end of validity, when it parses.
struct CertInfo {
  std::string fingerprint;
  int64_t not_after = 0;
};
// Reads the first certificate in the PEM text and gives nothing if there is none. A date that
// can't be converted leaves not_after at 0.
std::optional<CertInfo> ReadCert(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return std::nullopt;
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (x == nullptr) return std::nullopt;
  CertInfo info;
  unsigned char md[SHA_DIGEST_LENGTH];
  unsigned int len = 0;
  if (X509_digest(x, EVP_sha1(), md, &len) == 1) {
    info.fingerprint = utils::encoding::HexEncode(std::span<const std::uint8_t>(md, len));
  }
  struct tm t = {};
  // ASN1_TIME_to_tm gives UTC, hence timegm; mktime would shift the result by the local time zone.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(x), &t) == 1) info.not_after = timegm(&t);
  X509_free(x);
  return info;
}

// Compares the key with the first certificate in the text, so in a chain the component's own
// certificate has to come first.
Status CheckCertKey(std::string_view cert_pem, const security::PrivateKey& key) {
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  if (bio) BIO_free(bio);
  if (x == nullptr) return errors::New("tls: failed to find any PEM data in certificate input");
  const bool ok = X509_check_private_key(x, key.get()) == 1;
  X509_free(x);
  if (!ok) return errors::New("tls: private key does not match public key");
  return {};
}

}  // namespace

Config ConfigFromSettings(const config::Reader& settings) {
  Config c;
  for (auto& [id, url] : settings.GetStringMap("auth-servers")) c.AuthServers[id] = url;
  c.KeyDir = settings.GetString("key-dir");
  c.UseTLS = settings.GetBool("tls");
  c.MinTLSVersion = settings.GetString("min-tls-version");
  return c;
}

// The start-up steps of every component of the process. gRPC's own request tracing stays off:
// gRPC C++ traces only what GRPC_TRACE names, and nothing here sets it.
struct Component::InitFuncs {
  // Guards by_priority. The map is sorted by key, so steps with a lower number run earlier, and
  // those with equal numbers in the order of registration.
  std::mutex mu;
  std::map<int, std::vector<InitFunc>> by_priority;
};

// Built on first use, so that RegisterInitFunc also works from static initialisers in other source
// files, whatever their order. The two built-in steps are entered here and therefore precede
// others of priority 0; a negative priority still runs before them.
Component::InitFuncs& Component::Registry() {
  static InitFuncs* funcs = [] {
    auto* f = new InitFuncs;
    f->by_priority[0].push_back([](Component& c, const config::Reader&) -> Status {
      // Reads identity_, which New fills before it runs the steps.
      api::trace::SetComponent(c.identity_.ServiceName, c.identity_.ID);
      return {};
    });
    f->by_priority[0].push_back([](Component& c, const config::Reader& settings) -> Status {
      c.InitStatus(settings);
      return {};
    });
    return f;
  }();
  return *funcs;
}

// Affects components created afterwards: a run already under way works on its own copy of the
// list.
void Component::RegisterInitFunc(int priority, InitFunc f) {
  InitFuncs& r = Registry();
  std::lock_guard l(r.mu);
  r.by_priority[priority].push_back(std::move(f));
}

// Stops at the first step that fails, and New then fails with that error. A step registered during
// the run waits for the next component.
Status Component::RunInitFuncs(Component& c, const config::Reader& settings) {
  // A copy, so that the steps run without the lock: one may register another.
  std::vector<InitFunc> ordered;
  {
    InitFuncs& r = Registry();
    std::lock_guard l(r.mu);
    for (const auto& [priority, funcs] : r.by_priority) {
      ordered.insert(ordered.end(), funcs.begin(), funcs.end());
    }
  }
  for (const InitFunc& f : ordered) CRV_RETURN_IF_ERROR(f(c, settings));
  return {};
}

// A missing logger or clock is replaced by the process default. The clock is used by reference, so
// one passed in has to outlive the component.
Component::Component(Config config, log::InterfacePtr logger, Options options)
    : config_(std::move(config)),
      logger_(logger ? std::move(logger) : log::Default()),
      clock_(options.clock ? options.clock : &utils::clock::SystemClock()),
      timers_(*clock_),
      workers_(utils::workers::Options{options.worker_threads, options.worker_queue}) {}

// The order matters. The status server's health handler uses this object, so it goes first; then
// the workers, whose tasks do the same. The restart link is shared with streams and may live on,
// so it is told to stop before timers_ is destroyed.
Component::~Component() {
  status_server_.reset();
  workers_.Stop();
  // Streams through the pool may outlive the component, its timers not.
  if (restart_) restart_->Stop();
}

// Each stage needs the ones before it: the steps read identity_, InitAuth adds credentials to
// pool_, and the discovery client is given an identity that by then holds the public key and
// certificate. Start-up steps run before InitAuth, so they find no keys and no discovery client.
// On an error the half-built component is destroyed on return.
Result<std::unique_ptr<Component>> Component::New(const config::Reader& settings,
                                                  log::InterfacePtr logger,
                                                  std::string service_name, std::string address,
                                                  Options options) {
  std::unique_ptr<Component> c(
      new Component(ConfigFromSettings(settings), std::move(logger), options));
  const std::string id = settings.GetString("id");
  const std::string version = settings.GetString("version");
  const std::string commit = settings.GetString("gitCommit");
  const std::string build_date = settings.GetString("buildDate");
  c->identity_.ID = id;
  c->identity_.Description = settings.GetString("description");
  c->identity_.ServiceName = service_name;
  // Version 1.2, commit abc and build date D give "1.2-abc (D)".
  c->identity_.ServiceVersion = version + "-" + commit + " (" + build_date + ")";
  c->identity_.NetAddress = std::move(address);
  c->identity_.Public = settings.GetBool("public");
  c->access_token_ = settings.GetString("auth-token");
  // Kept as a member as well as in the stream chain, so that the destructor can stop it.
  c->restart_ = std::make_shared<rpc::restartstream::Link>(
      c->timers_, rpc::restartstream::DefaultSettings(), c->logger_);
  rpc::server::ClientChains chains{
      {rpc::rpcmetrics::UnaryClientLink(), rpc::rpcerror::UnaryClientLink(),
       rpc::rpclog::UnaryClientLink(c->logger_)},
      // Streams come back after a break; their waits run on the component's timers.
      {rpc::rpcmetrics::StreamClientLink(), rpc::rpcerror::StreamClientLink(), c->restart_,
       rpc::rpclog::StreamClientLink(c->logger_)}};
  c->pool_ = std::make_unique<api::pool::Pool>(rpc::crvctx::Context(),
                                               api::pool::DefaultDialOptions(chains));

  // The value is constant; the information is in the labels.
  M().info->WithLabelValues(build_date, commit, id, version).Set(1);
  CRV_RETURN_IF_ERROR(RunInitFuncs(*c, settings));
  CRV_RETURN_IF_ERROR(c->InitAuth());
  c->SetExpiryGauges();

  // These two services run without a discovery client. For them Discover and Announce return
  // errors, and ValidateNetworkContext refuses its callers.
  if (service_name != "discovery" && service_name != "networkserver") {
    api::discovery::discoveryclient::Options o;
    o.clock = c->clock_;
    // A plain pointer is enough: moving the unique_ptr out to the caller doesn't move the object.
    Component* self = c.get();
    o.runner = [self](std::function<void()> task) {
      // Tells the client whether the task was accepted; a full or stopped pool is reported as
      // false rather than waited for.
      return self->workers_.TrySubmit(std::move(task)).ok();
    };
    CRV_ASSIGN_OR_RETURN(
        c->discovery_,
        api::discovery::discoveryclient::Client::New(
            settings.GetString("discovery-address"), c->identity_,
            [self] { return self->BuildJWT().value_or(std::string()); }, std::move(o)));
  }

  std::vector<api::monitor::monitorclient::MonitorOption> monitors;
  for (auto& [name, target] : settings.GetStringMap("monitor-servers")) {
    monitors.push_back(api::monitor::monitorclient::WithServer(name, target));
  }
  c->monitor_ = std::make_unique<api::monitor::monitorclient::MonitorClient>(c->timers_, monitors);
  return c;
}

// Runs once, from New. The sections depend on their order: identity_ gets its public key before it
// is announced, and the key pair must be loaded before the TLS section compares it with the
// certificate. The first error ends start-up.
Status Component::InitAuth() {
  // 1. Account servers: their keys come from a file read now, or over HTTP when first needed.
  std::map<std::string, std::string> http_servers;
  std::map<std::string, account::tokenkey::TokenFunc> funcs;
  for (const auto& [id, url] : config_.AuthServers) {
    if (StartsWith(url, "file://")) {
      CRV_ASSIGN_OR_RETURN(std::string pem, security::ReadFile(security::CleanPath(url.substr(7))));
      // The key text is held in the function and the renew flag is ignored, so a changed file
      // takes effect at the next start.
      funcs[id] = [pem](bool) { return account::tokenkey::TokenKey{"ES256", pem}; };
      continue;
    }
    CRV_ASSIGN_OR_RETURN(utils::httpclient::URLParts parts, utils::httpclient::SplitURL(url));
    http_servers[id] = parts.Base();
  }
  if (!http_servers.empty()) {
    // One provider serves the HTTP account servers together, and the functions below pick their
    // key from it by id.
    auto http = account::tokenkey::HTTPProvider(
        http_servers, account::cache::WriteThroughCacheWithFormat(config_.KeyDir, "auth-%s.pub"),
        {}, *clock_);
    for (const auto& [id, base] : http_servers) {
      // The id is copied into the function, because the map it comes from ends with this method.
      funcs[id] = [http, id = id](bool renew) { return http->Get(id, renew); };
    }
  }
  keys_ = account::tokenkey::FuncProvider(std::move(funcs));
  // Shares keys_ with UpdateTokenKey, so keys refreshed there are the ones tokens are checked
  // with.
  parser_ = std::make_unique<account::claims::Parser>(keys_, *clock_);
  // Made now so that a plain http:// account server is warned about at start-up.
  account::Options account_options;
  account_options.logger = logger_;
  account_options.clock = clock_;
  exchange_ = std::make_unique<account::KeyExchange>(
      config_.AuthServers, access_token_, std::make_shared<account::cache::MemoryCache>(),
      account_options);

  // 2. Key pair, and the network token of every call through the pool.
  CRV_ASSIGN_OR_RETURN(private_key_, security::LoadKeypair(config_.KeyDir));
  // PublicPEM exports the public half alone; the private key stays out of the identity handed to
  // discovery.
  CRV_ASSIGN_OR_RETURN(identity_.PublicKey, security::PublicPEM(private_key_));
  // The function holds copies, not the component: connections may outlive it.
  auto creds = rpc::auth::TokenCredentials::WithTokenFunc(
      "target-id", [id = identity_.ID, key = private_key_](std::string_view) {
        return security::BuildJWT(id, kNetworkTokenExpiry, key).value_or(std::string());
      });
  pool_->AddDialOption(api::pool::WithCredentials(creds.AsDialOption()));

  // 3. Extra roots.
  const std::string ca_path = security::KeyDirPath(config_.KeyDir, "ca.cert");
  // The file is optional: if it can't be read, start-up goes on without extra roots. If it is read
  // but its content can't be added, start-up fails.
  if (Result<std::string> ca = security::ReadFile(ca_path); ca.ok()) {
    // Trusted by the component's calls and by those outside it (discovery, among others).
    if (!pool_->AddRootCAs(*ca).ok() || !api::pool::Global().AddRootCAs(*ca).ok()) {
      return errors::Errorf("Could not add root certificates from {}", ca_path);
    }
  }

  // 4. Background context.
  context_ = rpc::crvctx::OutgoingContextWithMergedMetadata(rpc::crvctx::Context(),
                                                            {{"id", identity_.ID}});
  context_ = rpc::crvctx::OutgoingContextWithServiceInfo(
      context_, identity_.ServiceName, identity_.ServiceVersion, identity_.NetAddress);
  pool_->SetContext(context_);

  // 5. TLS.
  if (config_.UseTLS) {
    CRV_ASSIGN_OR_RETURN(cert_pem_, security::LoadCert(config_.KeyDir));
    // Finds a certificate that doesn't belong to the key now, at start-up, rather than at the
    // first handshake.
    CRV_RETURN_IF_ERROR(CheckCertKey(cert_pem_, private_key_));
    CRV_ASSIGN_OR_RETURN(key_pem_, security::PrivatePEM(private_key_));
    // SetExpiryGauges and the discovery client read the certificate from the identity, so it must
    // be set before New goes on.
    identity_.Certificate = cert_pem_;
    // The setting leads to warnings and nothing more: "1.0" and "1.1" get the first, an unknown
    // value such as "abc" the second, and an empty value or "1.2" none.
    const std::string& v = config_.MinTLSVersion;
    if (v == "1.0" || v == "1.1") {
      // gRPC 1.51 offers no setting for it and never goes below 1.2.
      logger_->Warnf("TLS {} is not served: the minimum TLS version is 1.2", v);
    } else if (!v.empty() && v != "1.2") {
      logger_->Warnf("Could not recognize TLS version {}", v);
    }
  }
  return {};
}

// Publishes expiry times as seconds since the epoch, not as time left. A token or certificate that
// can't be read leaves its gauge unset and doesn't stop start-up.
void Component::SetExpiryGauges() {
  if (Result<account::claims::Claims> c = parser_->FromToken(access_token_); c.ok()) {
    M().token_expiry->WithLabelValues(identity_.ServiceName, identity_.ID)
        .Set(static_cast<double>(c->ExpiresAt));
  }
  if (!identity_.Certificate.empty()) {
    if (std::optional<CertInfo> info = ReadCert(identity_.Certificate)) {
      M().cert_expiry->WithLabelValues(info->fingerprint).Set(static_cast<double>(info->not_after));
    }
  }
}

// Runs as a start-up step, so the component reports unhealthy until SetStatus says otherwise. A
// port of zero or less means no status server. Failing to listen is logged, and the component
// starts without one.
void Component::InitStatus(const config::Reader& settings) {
  SetStatus(kUnhealthy);
  const int64_t port = settings.GetInt("health-port");
  if (port <= 0) return;
  std::string host = settings.GetString("health-host");
  // Without a configured host the server listens on all IPv4 interfaces.
  if (host.empty()) host = "0.0.0.0";
  auto routes = std::make_shared<rpc::gateway::Router>();
  // Uses the component on the server's threads, which is why the destructor takes the status
  // server down first.
  auto health = [this](rpc::gateway::Request&, const rpc::gateway::PathValues&,
                       rpc::gateway::Response& r) {
    if (GetStatus() == kHealthy) {
      r.Text(200, "Status is HEALTHY");
    } else {
      r.Text(503, "Status is UNHEALTHY");
    }
  };
  auto exposition = [](rpc::gateway::Request&, const rpc::gateway::PathValues&,
                       rpc::gateway::Response& r) {
    r.status = 200;
    r.content_type = std::string(metrics::kTextContentType);
    r.body = metrics::DefaultRegistry().Gather();
  };
  for (const char* method : {"GET", "HEAD"}) {
    (void)routes->Handle(method, "/healthz", health);
    (void)routes->Handle(method, "/metrics", exposition);
  }
  rpc::gateway::HttpServerOptions o;
  o.threads = 2;
  // Captures a copy of the logger instead of the component, so the callback doesn't depend on its
  // lifetime.
  o.on_failure = [logger = logger_](const utils::errors::Error& e) {
    logger->Error("Status server exited", {{"error", e.message()}});
  };
  status_server_ = std::make_unique<rpc::gateway::HttpServer>(
      [routes](rpc::gateway::Request& q, rpc::gateway::Response& r) { routes->Serve(q, r); },
      std::move(o));
  if (Result<int> bound = status_server_->Listen(host, static_cast<int>(port)); !bound.ok()) {
    logger_->Error("Status server exited", {{"error", bound.error().message()}});
    status_server_.reset();
  }
}

// May be called before there is a gRPC server: the value is kept, and RegisterRPC publishes it
// later.
void Component::SetStatus(int status) {
  std::lock_guard l(status_mu_);
  status_ = status;
  status_set_ = true;
  PublishStatusLocked();
}

// The caller must hold status_mu_. Does nothing until both a health service and a status exist. A
// status other than the two constants leaves the published value as it was.
void Component::PublishStatusLocked() {
  if (health_ == nullptr || !status_set_) return;
  if (status_ == kHealthy) health_->Set(std::string(kStatusName), true);
  if (status_ == kUnhealthy) health_->Set(std::string(kStatusName), false);
}

// Counts as unhealthy as long as no status was set.
int Component::GetStatus() const {
  std::lock_guard l(status_mu_);
  return status_set_ ? status_ : kUnhealthy;
}

// Reads the certificate and key that InitAuth loaded. Unary and stream calls get the same three
// links in the same order: metrics, error conversion, log.
void Component::ServerOptions(rpc::server::ServerBuilder& b, const std::string& listen,
                              int* selected_port) const {
  ::grpc::ServerBuilder& g = b.grpc();
  g.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, 65535);
  b.AddUnaryLink(rpc::rpcmetrics::UnaryServerLink())
      .AddUnaryLink(rpc::rpcerror::UnaryServerLink(errors::BuildGRPCError))
      .AddUnaryLink(rpc::rpclog::UnaryServerLink(logger_));
  b.AddStreamLink(rpc::rpcmetrics::StreamServerLink())
      .AddStreamLink(rpc::rpcerror::StreamServerLink(errors::BuildGRPCError))
      .AddStreamLink(rpc::rpclog::StreamServerLink(logger_));
  // Clients ping every 300 s: pings 30 s apart and pings without calls are allowed.
  g.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 30000);
  g.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // A connection without calls is closed after five minutes, even if its client still pings.
  g.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, 300000);
  // After 30 s of silence the server pings, and it closes the connection if no answer comes within
  // 10 s. A dead peer is thus noticed after about 40 s.
  g.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 30000);
  g.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
  // Without it the server stops pinging an idle client after two pings.
  g.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // Plain text unless a certificate was loaded.
  std::shared_ptr<::grpc::ServerCredentials> creds = ::grpc::InsecureServerCredentials();
  if (!cert_pem_.empty()) {
    ::grpc::SslServerCredentialsOptions o;
    // The client is not asked for a certificate. Callers identify themselves by the token in the
    // metadata instead.
    o.pem_key_cert_pairs.push_back({key_pem_, cert_pem_});
    creds = ::grpc::SslServerCredentials(o);
  }
  b.AddListeningPort(listen, creds, selected_port);
}

void Component::RegisterRPC(rpc::server::Server& server) {
  {
    // Setting health_ and publishing under one lock keeps a concurrent SetStatus from falling
    // between the two and being lost.
    std::lock_guard l(status_mu_);
    health_ = server.health();
    PublishStatusLocked();
  }
  for (const api::runtime::ServiceInfo* s : server.services()) {
    rpc::rpcmetrics::InitMethods(metrics::RPCMetrics::Server(), *s);
  }
}

// Without a private key the result is an empty token and no error. The expiry is counted from the
// component's clock.
Result<std::string> Component::BuildJWT() const {
  if (!private_key_) return std::string();
  return security::BuildJWT(identity_.ID, kNetworkTokenExpiry, private_key_, clock_->Wall());
}

// An empty token means the component's own: a network token signed for this call. If signing
// fails, the context carries an empty one.
rpc::crvctx::Context Component::GetContext(std::string_view token) const {
  // Declared outside the branch because token is a view and must still point to live text at the
  // return.
  std::string own;
  if (token.empty()) {
    own = BuildJWT().value_or(std::string());
    token = own;
  }
  return rpc::crvctx::OutgoingContextWithToken(context_, token);
}

// Returns a copy of the announcement, so the caller may change it without touching the client's
// shared one.
Result<Component::Announcement> Component::Discover(std::string_view service_name,
                                                    std::string_view id) {
  if (!discovery_) return errors::NewErrInternal("No discovery client: this component finds none");
  Result<api::discovery::discoveryclient::AnnouncementPtr> a = discovery_->Get(service_name, id);
  if (!a.ok()) {
    return errors::Wrapf(errors::FromGRPCError(a.error()), "Failed to discover {}/{}", service_name,
                         id);
  }
  return **a;
}

// Sends the configured access token, not the short-lived network token. An empty ID is refused
// before anything is sent.
Status Component::Announce() {
  if (identity_.ID.empty())
    return errors::NewErrInvalidArgument("Component ID", "can not be empty");
  if (!discovery_)
    return errors::NewErrInternal("No discovery client: this component announces nothing");
  if (Status s = discovery_->Announce(access_token_); !s.ok()) {
    Error e = errors::FromGRPCError(s.error());
    return errors::Wrapf(e, "Failed to announce this component to CRV discovery: {}", e.message());
  }
  logger_->Info("crv: Announced to CRV discovery");
  return {};
}

// Looks the key up by its PEM text under a shared lock, so that parallel checks don't wait for
// each other. Parsing is done without a lock; if two threads parse the same text, emplace keeps
// the first and both return it. A caller with a new key brings a new text, so entries don't go
// stale. Failures are not stored.
Result<utils::security::PrivateKey> Component::ParsedKey(const std::string& pem) {
  {
    std::shared_lock l(keys_mu_);
    if (auto it = parsed_keys_.find(pem); it != parsed_keys_.end()) return it->second;
  }
  CRV_ASSIGN_OR_RETURN(security::PrivateKey key, security::ParseECPublicKeyPEM(pem));
  std::unique_lock l(keys_mu_);
  return parsed_keys_.emplace(pem, key).first->second;
}

// Checks a caller against its announcement and returns that announcement on success. The announced
// key must verify the token, and the issuer must be the ID the caller claims; otherwise a
// component could use its own valid token under another's name.
Result<Component::AnnouncementPtr> Component::Check(const std::string& id, AnnouncementPtr caller,
                                                    const std::string* token) {
  if (caller->PublicKey.empty()) {
    return errors::NewErrPermissionDenied(fmt::format(
        "{} {} announced no public key to check its token with", caller->ServiceName, id));
  }
  if (token == nullptr) return rpc::crvctx::ErrNoToken;
  CRV_ASSIGN_OR_RETURN(security::PrivateKey key, ParsedKey(caller->PublicKey));
  CRV_ASSIGN_OR_RETURN(security::StandardClaims claims,
                       security::ValidateJWT(*token, key, clock_->Wall()));
  if (claims.Issuer != id) {
    return errors::NewErrPermissionDenied(
        fmt::format("Token was issued by {}, not by {}", claims.Issuer, id));
  }
  // The subject may be empty, the issuer itself, or this component. For a call from "r1" to "b1",
  // the subjects "", "r1" and "b1" pass, while "b2" is refused: that token was meant for another
  // component.
  if (!claims.Subject.empty() && claims.Subject != claims.Issuer &&
      claims.Subject != identity_.ID) {
    return errors::NewErrPermissionDenied(fmt::format(
        "Token was issued to connect with {}, not with {}", claims.Subject, identity_.ID));
  }
  return caller;
}

// Delays the error by kRefusalPause to slow down repeated attempts. The wait is on a timer, so no
// thread is blocked meanwhile.
void Component::Refuse(CheckDone done, Error err) {
  timers_.After(kRefusalPause, [done = std::move(done), err = std::move(err)] { done(err); });
}

// Reports through done, which may run on three different threads: on the caller's, even before
// this method returns, when the announcement is cached; on a worker after a lookup; or from a
// timer after a refusal. Callers must not hold a lock that done needs.
void Component::ValidateNetworkContext(const rpc::crvctx::Context& incoming, CheckDone done) {
  const rpc::crvctx::Metadata& md = incoming.incoming();
  const std::string* id = md.First("id");
  if (id == nullptr) return Refuse(std::move(done), rpc::crvctx::ErrNoID);
  const std::string* name = md.First("service-name");
  if (name == nullptr || name->empty()) {
    return Refuse(std::move(done),
                  errors::NewErrInvalidArgument("Metadata", "service-name missing"));
  }
  if (!discovery_) {
    return Refuse(std::move(done), errors::NewErrPermissionDenied(
                                       "This component takes no calls of other components"));
  }
  // A cached announcement needs no I/O: the check runs here.
  if (std::optional<Result<AnnouncementPtr>> cached = discovery_->TryGet(*name, *id)) {
    Result<AnnouncementPtr> r =
        cached->ok()
            ? Check(*id, std::move(**cached), md.First("token"))
            : Result<AnnouncementPtr>(errors::Wrapf(errors::FromGRPCError(cached->error()),
                                                    "Failed to discover {}/{}", *name, *id));
    if (!r.ok()) return Refuse(std::move(done), r.error());
    return done(std::move(r));
  }
  // Copies the context, because id and name point into the caller's, which may be gone when the
  // task runs. The fields are looked up again in the copy; they were found above, so First can't
  // return null there. done is copied too, as it is still needed if the pool refuses the task.
  auto task = [this, incoming, done]() mutable {
    const rpc::crvctx::Metadata& m = incoming.incoming();
    const std::string& caller_id = *m.First("id");
    const std::string& caller_name = *m.First("service-name");
    Result<AnnouncementPtr> a = discovery_->Get(caller_name, caller_id);
    Result<AnnouncementPtr> r = a.ok() ? Check(caller_id, std::move(*a), m.First("token"))
                                       : Result<AnnouncementPtr>(errors::Wrapf(
                                             errors::FromGRPCError(a.error()),
                                             "Failed to discover {}/{}", caller_name, caller_id));
    if (!r.ok()) return Refuse(std::move(done), r.error());
    done(std::move(r));
  };
  if (Status s = workers_.TrySubmit(std::move(task), [done](const Error& e) { done(e); });
      !s.ok()) {
    // A task the pool won't take is reported at once, without the pause: the fault is this
    // component's load, not the caller's token.
    done(s.error());
  }
}

// For user tokens, which the account servers sign, unlike the network tokens above. The reason a
// token was rejected is kept in the message, but the error becomes a permission error whatever its
// original kind.
Result<account::claims::Claims> Component::ValidateCRVAuthContext(
    const rpc::crvctx::Context& incoming) {
  const std::string* token = incoming.incoming().First("token");
  if (token == nullptr) return rpc::crvctx::ErrNoToken;
  if (!parser_) return errors::NewErrInternal("No token provider configured");
  Result<account::claims::Claims> c = parser_->FromToken(*token);
  if (!c.ok()) return errors::NewErrPermissionDenied(c.error().message());
  return c;
}

Result<std::string> Component::ExchangeAppKeyForToken(std::string_view app_id,
                                                      std::string_view key) {
  return exchange_->Exchange(app_id, key);
}

// A failed refresh is logged and still returns success, so callers can't tell from the status
// whether new keys arrived. An error is returned when there is no provider, that is before
// InitAuth has run.
Status Component::UpdateTokenKey() {
  if (!keys_)
    return errors::NewErrInternal("No public key provider configured for token validation");
  if (Status s = keys_->Update(); !s.ok()) {
    logger_->Warnf("crv: Failed to refresh public keys for token validation: {}",
                   s.error().message());
  } else {
    logger_->Info("crv: Got public keys for token validation");
  }
  return {};
}

}  // namespace crv::core::component

#pragma once
// What every server embeds: its identity (its own announcement), key pair and TLS, the pool its
// calls go through, the discovery and monitor clients, the one worker pool and timer service of the
// process, the status page, the health status and the gRPC server settings; and the checks of
// callers.
//
//   CRV_ASSIGN_OR_RETURN(auto c, Component::New(settings, logger, "broker", "broker:1902"));
//   rpc::server::ServerBuilder b;
//   c->ServerOptions(b, "0.0.0.0:1902");
//   RegisterBrokerServer(b, broker);
//   CRV_ASSIGN_OR_RETURN(auto server, b.BuildAndStart());
//   c->RegisterRPC(*server);
//
// An RPC adapter checks its caller with ValidateNetworkContext and answers from the callback it
// gets: the check never holds the gRPC callback thread. What needs I/O (a first discovery fetch)
// runs on the worker pool, and a refusal is answered 1 s later by the timer service.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "account/account.h"
#include "account/claims/claims.h"
#include "account/tokenkey/tokenkey.h"
#include "api/discovery/discovery.crv.h"
#include "api/discovery/discoveryclient/discoveryclient.h"
#include "api/monitor/monitorclient/monitorclient.h"
#include "api/pool/pool.h"
#include "config/reader.h"
#include "grpc/crvctx/context.h"
#include "grpc/server/server_builder.h"
#include "log/log.h"
#include "utils/clock/clock.h"
#include "utils/errors/result.h"
#include "utils/security/key.h"
#include "utils/timer/timer.h"
#include "utils/workers/workers.h"

namespace crv::rpc::gateway {
class HttpServer;
}  // namespace crv::rpc::gateway

namespace crv::rpc::restartstream {
class Link;
}  // namespace crv::rpc::restartstream

namespace crv::core::component {

struct Config {
  std::map<std::string, std::string> AuthServers;  // "auth-servers"
  std::string KeyDir;                              // "key-dir"
  bool UseTLS = false;                             // "tls"
  std::string MinTLSVersion;                       // "min-tls-version"
};
Config ConfigFromSettings(const config::Reader& settings);

// 0 healthy, 1 unhealthy; a status never set reads as unhealthy.
enum Health : int { kHealthy = 0, kUnhealthy = 1 };

struct Options {
  // The worker pool's threads; 0: twice the processors.
  std::size_t worker_threads = 0;
  // Tasks admitted at once; 0: the pool's default.
  std::size_t worker_queue = 0;
  // The host's clock when null; it must outlive the component.
  utils::clock::Clock* clock = nullptr;
};

class Component {
 public:
  using Announcement = api::discovery::Announcement;
  using AnnouncementPtr = api::discovery::discoveryclient::AnnouncementPtr;
  using CheckDone = std::function<void(Result<AnnouncementPtr>)>;
  // A start-up step of every component, given the settings New was given; its error fails New.
  using InitFunc = std::function<Status(Component&, const config::Reader&)>;

  // Adds f to the steps that every later New runs before the authentication set-up: lower
  // priorities first, in the order of registration within one. Two come with the process, at
  // priority 0: the trace identity, then the status page.
  static void RegisterInitFunc(int priority, InitFunc f);

  // service_name: "router", "broker", "networkserver", "handler" or "discovery"; address: the
  // host and port that other components dial.
  static Result<std::unique_ptr<Component>> New(const config::Reader& settings,
                                                log::InterfacePtr logger, std::string service_name,
                                                std::string address, Options options = {});
  ~Component();
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  const Config& config() const { return config_; }
  // The component's own announcement; servers add their addresses and metadata before
  // announcing, at start-up.
  Announcement& Identity() { return identity_; }
  const Announcement& Identity() const { return identity_; }
  api::pool::Pool& Pool() { return *pool_; }
  // Null for "discovery" and "networkserver".
  api::discovery::discoveryclient::Client* Discovery() { return discovery_.get(); }
  // One server per entry of "monitor-servers"; none without.
  api::monitor::monitorclient::MonitorClient& Monitor() { return *monitor_; }
  log::Interface& Ctx() const { return *logger_; }
  const log::InterfacePtr& Logger() const { return logger_; }
  // The background call context: "id", "service-name", "service-version", "net-address".
  const rpc::crvctx::Context& Context() const { return context_; }
  const std::string& AccessToken() const { return access_token_; }
  std::shared_ptr<const account::tokenkey::Provider> TokenKeyProvider() const { return keys_; }
  utils::workers::Pool& Workers() { return workers_; }
  utils::timer::Service& Timers() { return timers_; }

  void SetStatus(int status);
  int GetStatus() const;

  // The server's links (metrics, error conversion, logging), stream limit, keep-alive, and a
  // listening port with TLS when "tls" is on.
  void ServerOptions(rpc::server::ServerBuilder& b, const std::string& listen,
                     int* selected_port = nullptr) const;
  // After BuildAndStart: the health service answers for "crv" with the current status, and
  // every method's call counters start at zero.
  void RegisterRPC(rpc::server::Server& server);

  // A network token for the component's own calls; empty without a key.
  Result<std::string> BuildJWT() const;
  // The background context with "token" in front: the given one, else a fresh network token.
  rpc::crvctx::Context GetContext(std::string_view token) const;

  // The caller's announcement, blocking: its first lookup of a kind asks discovery.
  Result<Announcement> Discover(std::string_view service_name, std::string_view id);
  Status Announce();

  // Checks a call made by another component and calls done once, with the caller's announcement
  // at once or a refusal 1 s later; UNAVAILABLE at once when the worker pool is full. done runs on
  // the calling thread, a worker or the timer thread, and must not block.
  void ValidateNetworkContext(const rpc::crvctx::Context& incoming, CheckDone done);
  // Checks an account server's token; blocks when its issuer's key is not known yet.
  Result<account::claims::Claims> ValidateCRVAuthContext(const rpc::crvctx::Context& incoming);
  Result<std::string> ExchangeAppKeyForToken(std::string_view app_id, std::string_view key);
  // Fetches the account servers' keys anew; a failure is logged, never returned.
  Status UpdateTokenKey();

 private:
  Component(Config config, log::InterfacePtr logger, Options options);
  struct InitFuncs;
  static InitFuncs& Registry();
  static Status RunInitFuncs(Component& c, const config::Reader& settings);
  Status InitAuth();
  void InitStatus(const config::Reader& settings);
  void SetExpiryGauges();
  void PublishStatusLocked();
  // The check with the caller's announcement known, or why not: no I/O.
  Result<AnnouncementPtr> Check(const std::string& id, AnnouncementPtr caller,
                                const std::string* token);
  Result<utils::security::PrivateKey> ParsedKey(const std::string& pem);
  void Refuse(CheckDone done, Error err);

  Config config_;
  log::InterfacePtr logger_;
  utils::clock::Clock* clock_;
  // First, so that they go last: the pool's streams, the discovery client and the monitor client
  // schedule on them. The destructor drains the workers and ends the streams' waits before the
  // members go.
  utils::timer::Service timers_;
  utils::workers::Pool workers_;
  Announcement identity_;
  std::string access_token_;
  rpc::crvctx::Context context_;
  std::shared_ptr<rpc::restartstream::Link> restart_;
  std::unique_ptr<api::pool::Pool> pool_;
  utils::security::PrivateKey private_key_;
  std::string cert_pem_;
  std::string key_pem_;
  std::shared_ptr<const account::tokenkey::Provider> keys_;
  std::unique_ptr<account::claims::Parser> parser_;
  std::unique_ptr<account::KeyExchange> exchange_;
  std::shared_ptr<api::discovery::discoveryclient::Client> discovery_;

  mutable std::mutex status_mu_;
  int status_ = kUnhealthy;
  bool status_set_ = false;
  std::shared_ptr<rpc::server::HealthStatus> health_;  // the server's, usable after it went

  std::shared_mutex keys_mu_;
  std::map<std::string, utils::security::PrivateKey, std::less<>> parsed_keys_;

  std::unique_ptr<rpc::gateway::HttpServer> status_server_;

  std::unique_ptr<api::monitor::monitorclient::MonitorClient> monitor_;
};

}  // namespace crv::core::component

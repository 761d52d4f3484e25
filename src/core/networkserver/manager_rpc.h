#pragma once

// The management services: DeviceManager (the handler's device calls, which the broker forwards
// with the user's token), DevAddrManager (open: a broker asks for the prefixes with its own token)
// and NetworkServerManager (status, for any valid account token). Token checks may fetch an
// account server's key and device checks read Redis, so both run on the worker pool; a caller
// over its rate waits on the timer service, never on a thread. The registered-devices gauge is
// refreshed on the pool at start and every minute, so that a scrape never touches Redis.
//
//   ManagerRPC m(ns, pool, key_provider, timers, {.gauge = &gauge});
//   m.RegisterRPC(builder);

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "account/claims/claims.h"
#include "account/tokenkey/tokenkey.h"
#include "api/networkserver/networkserver.crv.grpc.h"
#include "api/protocol/lorawan/device.crv.grpc.h"
#include "api/protocol/lorawan/device_address.crv.grpc.h"
#include "api/ratelimit/ratelimit.h"
#include "core/networkserver/device/gauge.h"
#include "core/networkserver/networkserver.h"
#include "grpc/server/service.h"
#include "utils/timer/timer.h"
#include "utils/tracker.h"
#include "utils/workers/workers.h"

namespace crv::core::networkserver {

struct ManagerOptions {
  device::DeviceGauge* gauge = nullptr;  // null: no gauge to refresh
};

class ManagerRPC final : public lorawan_api::DeviceManagerServer,
                         public lorawan_api::DevAddrManagerServer,
                         public api::networkserver::NetworkServerManagerServer {
 public:
  static constexpr std::int64_t kClientRate = 5;  // calls per second per token subject
  static constexpr std::chrono::milliseconds kMaxRateWait{500};
  static constexpr std::chrono::minutes kGaugeRefresh{1};

  // provider: the account servers' token keys; null refuses every token as internal. The rate
  // limit and the token times run on the timer service's clock.
  ManagerRPC(NetworkServer& ns, utils::workers::Pool& pool,
             std::shared_ptr<const account::tokenkey::Provider> provider,
             utils::timer::Service& timers, ManagerOptions options = {});
  ~ManagerRPC();
  ManagerRPC(const ManagerRPC&) = delete;
  ManagerRPC& operator=(const ManagerRPC&) = delete;

  void RegisterRPC(rpc::server::ServerBuilder& builder);
  // After the server stopped taking calls: no gauge refresh starts after it (one under way ends on
  // the pool), callers waiting for their rate are answered, and the calls under way end.
  void Stop() {
    refresh_.Cancel();
    tracker_.Close();
  }

  void GetDevice(rpc::server::CallContext& ctx, const lorawan_api::DeviceIdentifier& req,
                 rpc::server::Responder<lorawan_api::Device> r) override;
  void SetDevice(rpc::server::CallContext& ctx, const lorawan_api::Device& req,
                 rpc::server::Responder<api::runtime::Empty> r) override;
  void DeleteDevice(rpc::server::CallContext& ctx, const lorawan_api::DeviceIdentifier& req,
                    rpc::server::Responder<api::runtime::Empty> r) override;
  void GetPrefixes(rpc::server::CallContext& ctx, const lorawan_api::PrefixesRequest& req,
                   rpc::server::Responder<lorawan_api::PrefixesResponse> r) override;
  void GetDevAddr(rpc::server::CallContext& ctx, const lorawan_api::DevAddrRequest& req,
                  rpc::server::Responder<lorawan_api::DevAddrResponse> r) override;
  void GetStatus(rpc::server::CallContext& ctx, const api::networkserver::StatusRequest& req,
                 rpc::server::Responder<api::networkserver::Status> r) override;

 private:
  using Fail = std::function<void(Error)>;

  // The account-server claims of the call's token.
  Result<account::claims::Claims> Authorize(const Result<std::string>& token) const;
  // Runs fn on the pool, or fails at once when the pool is full.
  void Run(std::function<void()> fn, const Fail& fail);
  // Takes a token of the subject's bucket, waiting on the timer for it when it comes in time, then
  // runs next on the pool.
  void Limited(const std::string& subject, std::function<void()> next, Fail fail);
  // After the limit: the stored device, and the right on its application.
  Result<lorawan_api::Device> StoredDevice(const account::claims::Claims& claims,
                                           const lorawan_api::DeviceIdentifier& id);
  // The claims checks of getDevice, then done(claims) on the pool after the rate limit.
  void CheckDevice(const rpc::server::CallContext& ctx,
                   std::function<Status(const account::claims::Claims&)> before,
                   std::function<void(account::claims::Claims)> done, Fail fail);

  NetworkServer& ns_;
  utils::workers::Pool& pool_;
  const bool has_provider_;
  const account::claims::Parser parser_;
  utils::timer::Service& timers_;
  api::ratelimit::Registry client_rate_;
  ManagerOptions options_;
  utils::timer::Timer refresh_;
  // Last: it goes first, waiting for the tasks and timers that use the members above.
  utils::Tracker tracker_;
};

// Nil when the claims grant the right on the application.
Status CheckAppRights(const account::claims::Claims& claims, std::string_view app_id,
                      std::string_view right);

}  // namespace crv::core::networkserver

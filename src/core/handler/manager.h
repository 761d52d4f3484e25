#pragma once

// The application manager: applications and their devices managed by their owners, over gRPC
// and the JSON gateway, with the dry runs of payload functions and simulated uplinks. Every call
// acts for one application and is checked first: a limit per caller address, the caller's token
// (or an application access key exchanged for one), limits per token subject and per
// application, then the rights the call needs.
//
// Nothing here blocks a gRPC thread: the key exchange, the token check (which may fetch an
// account server's key), Redis and the payload functions run on the component's workers; the
// waits of the limits and of slow integrations are timers; the broker is called with the
// callback forms and its answers go on on the workers.
//
//   handler.RegisterManager(builder);   // after Init
//   HttpServer http(handler.GatewayFront(router.AsHandler()), options);

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "account/claims/claims.h"
#include "api/handler/handler.crv.grpc.h"
#include "api/protocol/lorawan/device_address.crv.grpc.h"
#include "api/ratelimit/ratelimit.h"
#include "core/handler/fields/fields.h"
#include "core/handler/functions/limiter.h"
#include "core/handler/handler.h"
#include "grpc/server/service.h"
#include "utils/tracker.h"

namespace crv::core::handler {

namespace lorawan_api = ::crv::api::protocol::lorawan;

// The metadata the JSON gateway adds: the HTTP client's address, and the manager's secret that
// makes the address count.
inline constexpr std::string_view kClientAddressKey = "crv-client-address";
inline constexpr std::string_view kGatewaySecretKey = "crv-gateway-secret";

class Manager final : public api::handler::ApplicationManagerServer,
                      public lorawan_api::DevAddrManagerServer,
                      public std::enable_shared_from_this<Manager> {
 public:
  static constexpr std::int64_t kClientRate = 5;       // per second and token subject
  static constexpr std::int64_t kApplicationRate = 5;  // per second and application
  static constexpr std::chrono::milliseconds kMaxRateWait{500};
  static constexpr std::chrono::milliseconds kSlowIntegrationDelay{500};

  // After the handler's Init: it uses the handler's component, stores, broker link and fan-out.
  Manager(Handler& handler, const ManagerOptions& options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void Register(rpc::server::ServerBuilder& builder);
  // Waiting callers are answered and the calls under way end; no new work starts.
  void Stop() { tracker_.Close(); }
  rpc::gateway::Handler GatewayFront(rpc::gateway::Handler next) const;

  using CallContext = rpc::server::CallContext;
  template <class T>
  using Responder = rpc::server::Responder<T>;
  using Empty = api::runtime::Empty;

  void RegisterApplication(CallContext& ctx, const api::handler::ApplicationIdentifier& req,
                           Responder<Empty> r) override;
  void GetApplication(CallContext& ctx, const api::handler::ApplicationIdentifier& req,
                      Responder<api::handler::Application> r) override;
  void SetApplication(CallContext& ctx, const api::handler::Application& req,
                      Responder<Empty> r) override;
  void DeleteApplication(CallContext& ctx, const api::handler::ApplicationIdentifier& req,
                         Responder<Empty> r) override;
  void GetDevice(CallContext& ctx, const api::handler::DeviceIdentifier& req,
                 Responder<api::handler::Device> r) override;
  void SetDevice(CallContext& ctx, const api::handler::Device& req, Responder<Empty> r) override;
  void DeleteDevice(CallContext& ctx, const api::handler::DeviceIdentifier& req,
                    Responder<Empty> r) override;
  void GetDevicesForApplication(CallContext& ctx, const api::handler::ApplicationIdentifier& req,
                                Responder<api::handler::DeviceList> r) override;
  void DryDownlink(CallContext& ctx, const api::handler::DryDownlinkMessage& req,
                   Responder<api::handler::DryDownlinkResult> r) override;
  void DryUplink(CallContext& ctx, const api::handler::DryUplinkMessage& req,
                 Responder<api::handler::DryUplinkResult> r) override;
  void SimulateUplink(CallContext& ctx, const api::handler::SimulatedUplinkMessage& req,
                      Responder<Empty> r) override;
  void GetPrefixes(CallContext& ctx, const lorawan_api::PrefixesRequest& req,
                   Responder<lorawan_api::PrefixesResponse> r) override;
  void GetDevAddr(CallContext& ctx, const lorawan_api::DevAddrRequest& req,
                  Responder<lorawan_api::DevAddrResponse> r) override;

 private:
  using Fail = std::function<void(Error)>;
  // A checked caller: the call's context with the token it was let in with, and its claims.
  struct Access {
    rpc::crvctx::Context ctx;
    account::claims::Claims claims;
    std::string token;
    // The context of broker calls made for the caller: its token goes along.
    rpc::crvctx::Context Outgoing() const;
  };
  using Next = std::function<void(Access)>;

  // fn on the workers, now or after d; fail hears a refusal or a shutdown.
  void Run(std::function<void()> fn, const Fail& fail);
  void After(std::chrono::nanoseconds d, std::function<void()> fn, const Fail& fail);
  // Takes a slot of key's bucket, waiting on a timer when it comes in time, then next on the
  // workers; else code 8 with "Rate limit for <what> "<key>" reached".
  void Limited(api::ratelimit::Registry& rate, std::string_view what, const std::string& key,
               std::function<void()> next, const Fail& fail);
  // The access check for app_id, then the right; next runs on the workers.
  void Check(const CallContext& ctx, std::string app_id, std::string_view right, Next next,
             Fail fail);
  // After the limit per address, on the workers: the token or the exchanged key, its claims,
  // then the limits of the subject and the application.
  void Authenticate(rpc::crvctx::Context ctx, std::string app_id, Next next, const Fail& fail);
  // The key of the caller-address limit: the gateway's client when the gateway says so.
  std::string PeerKey(const CallContext& ctx) const;
  // The opening of the application calls: the ID (invalid makes its error), then the check.
  void OpenApplication(const CallContext& ctx, const std::string& app_id,
                       const std::function<Error(const Error&)>& invalid, std::string_view right,
                       Next next, Fail fail);
  // The opening of the device calls: the check with "devices", then the registered application.
  void OpenDevice(const CallContext& ctx, const std::string& app_id, Next next, Fail fail);

  // Then the identified device from the store.
  void OpenStoredDevice(const CallContext& ctx, const api::handler::DeviceIdentifier& req,
                        std::function<void(Access, device::Device)> next, Fail fail);

  // The device calls' steps after the opening, on the workers.
  void SetDeviceChecked(Access a, api::handler::Device req, Responder<Empty> r);
  void SaveDevice(Access a, device::Device dev, std::string event, Responder<Empty> r);
  struct DeleteRun;
  void DeleteNextDevice(std::shared_ptr<DeleteRun> run);
  // Waits until the fan-out takes the event, then answers.
  void PutEvent(types::DeviceEvent event, Responder<Empty> r);

  Handler& h_;
  component::Component& c_;
  const bool registrations_disabled_;
  const std::string gateway_secret_;
  api::ratelimit::Registry peer_rate_;
  api::ratelimit::Registry client_rate_;
  api::ratelimit::Registry application_rate_;
  functions::RunLimiter limiter_;
  fields::FieldProcessors fields_;
  lorawan_api::DevAddrManagerClient dev_addr_;
  // Last: it goes first, waiting for the tasks and timers that use the members above.
  utils::Tracker tracker_;
};

// Nil when the claims grant the right on the application.
Status CheckAppRights(const account::claims::Claims& claims, std::string_view app_id,
                      std::string_view right);

// The registration-on-join key as a caller without the right "devices" sees it.
std::string MaskAccessKey(std::string_view key);

}  // namespace crv::core::handler

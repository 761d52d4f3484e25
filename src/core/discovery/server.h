#pragma once

// The gRPC service "discovery.Discovery" over a Discovery, and who may change what: announcing
// takes a component token of a master auth server whose subject and type are the announcement's;
// metadata take the rights of their kind. Reads are open. A read that the cache answers from
// memory is answered on the gRPC callback thread; everything else (token checks, Redis) runs on
// the component's worker pool, which answers the call. Discovery::Init makes the one server.
//
//   discovery::Server server(d, component);
//   server.RegisterRPC(builder);

#include <string>

#include "account/claims/claims.h"
#include "api/discovery/discovery.crv.grpc.h"
#include "core/component/component.h"
#include "core/discovery/discovery.h"
#include "grpc/crvctx/context.h"
#include "grpc/server/service.h"
#include "utils/errors/result.h"
#include "utils/tracker.h"

namespace crv::core::discovery {

class Server final : public api::discovery::DiscoveryServer {
 public:
  // Both outlive the server.
  Server(Discovery& discovery, component::Component& component);

  // The largest request the service reads: an announcement with the metadata of many thousand
  // applications. The framework refuses a larger one before it is read whole.
  static constexpr int kMaxRequestBytes = 1024 * 1024;

  // The service, with the request size limit.
  void RegisterRPC(rpc::server::ServerBuilder& builder);
  // After the gRPC server stopped taking calls: waits for the calls under way on the pool.
  void Stop() { tracker_.Close(); }

  void Announce(rpc::server::CallContext& ctx, const api::discovery::Announcement& request,
                rpc::server::Responder<api::runtime::Empty> responder) override;
  void GetAll(rpc::server::CallContext& ctx, const api::discovery::GetServiceRequest& request,
              rpc::server::Responder<api::discovery::AnnouncementsResponse> responder) override;
  void Get(rpc::server::CallContext& ctx, const api::discovery::GetRequest& request,
           rpc::server::Responder<api::discovery::Announcement> responder) override;
  void AddMetadata(rpc::server::CallContext& ctx, const api::discovery::MetadataRequest& request,
                   rpc::server::Responder<api::runtime::Empty> responder) override;
  void DeleteMetadata(rpc::server::CallContext& ctx, const api::discovery::MetadataRequest& request,
                      rpc::server::Responder<api::runtime::Empty> responder) override;
  void GetByAppID(rpc::server::CallContext& ctx, const api::discovery::GetByAppIDRequest& request,
                  rpc::server::Responder<api::discovery::Announcement> responder) override;
  void GetByGatewayID(rpc::server::CallContext& ctx,
                      const api::discovery::GetByGatewayIDRequest& request,
                      rpc::server::Responder<api::discovery::Announcement> responder) override;
  void GetByAppEUI(rpc::server::CallContext& ctx, const api::discovery::GetByAppEUIRequest& request,
                   rpc::server::Responder<api::discovery::Announcement> responder) override;

 private:
  // The claims of the call's account-server token, by the component's check: on the pool, since
  // an issuer's key may have to be fetched.
  Result<account::claims::Claims> ClaimsOf(const rpc::crvctx::Context& incoming) const;
  Status AnnounceChecks(const account::claims::Claims& c,
                        const api::discovery::Announcement& a) const;
  Status MetadataChecks(const account::claims::Claims& c,
                        const api::discovery::MetadataRequest& r) const;
  // Runs fn on the pool and answers with its result; a full pool answers unavailable at once.
  template <class Resp, class Fn>
  void OnPool(const rpc::server::Responder<Resp>& responder, Fn fn);

  Discovery& discovery_;
  component::Component& component_;
  // Last: it goes first, waiting for the tasks that use the members above.
  utils::Tracker tracker_;
};

}  // namespace crv::core::discovery

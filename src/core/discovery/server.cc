/*
 * Turns each gRPC call into a call on the Discovery and answers it through the call's responder,
 * either at once on the calling thread or from a pool task. Writes go through three steps, the
 * token's claims, the rules for that kind of write and then the change, and the first error ends
 * the chain and becomes the answer. GetAll and Get try the cache before they take a worker; the
 * lookups by metadata go to the pool.
 */
#include "core/discovery/server.h"

#include <utility>

#include "grpc/crvctx/crvctx.h"

namespace crv::core::discovery {

namespace {

using api::discovery::Metadata_AppEUI;
using api::discovery::Metadata_AppID;
using api::discovery::Metadata_DevAddrPrefix;
using api::discovery::Metadata_GatewayID;
using utils::errors::NewErrPermissionDenied;

// Builds the permission-denied errors of both check methods. The prefix has no space after its
// colon: Denied("Unknown Metadata type") reads "Discovery:Unknown Metadata type", and clients see
// that text.
template <class... Args>
Error Denied(fmt::format_string<Args...> f, Args&&... args) {
  return NewErrPermissionDenied("Discovery:" + fmt::format(f, std::forward<Args>(args)...));
}

enum class Kind { kNone, kAppEUI, kAppID, kPrefix, kGatewayID };

// An alternative that is set but empty counts as none, so an AppID of "" gives kNone and is
// refused before any right is looked at. The variant holds one alternative at a time, so the order
// of the tests does not matter.
Kind KindOf(const api::discovery::Metadata& m) {
  if (const auto* c = std::get_if<Metadata_AppEUI>(&m.MetadataChoice); c && !c->AppEUI.empty()) {
    return Kind::kAppEUI;
  }
  if (const auto* c = std::get_if<Metadata_AppID>(&m.MetadataChoice); c && !c->AppID.empty()) {
    return Kind::kAppID;
  }
  if (const auto* c = std::get_if<Metadata_DevAddrPrefix>(&m.MetadataChoice);
      c && !c->DevAddrPrefix.empty()) {
    return Kind::kPrefix;
  }
  if (const auto* c = std::get_if<Metadata_GatewayID>(&m.MetadataChoice);
      c && !c->GatewayID.empty()) {
    return Kind::kGatewayID;
  }
  return Kind::kNone;
}

}  // namespace

Server::Server(Discovery& discovery, component::Component& component)
    : discovery_(discovery), component_(component) {}

// The limit is set on the gRPC builder itself, so it holds for every service registered on the
// same server.
void Server::RegisterRPC(rpc::server::ServerBuilder& builder) {
  api::discovery::RegisterDiscoveryServer(builder, *this);
  builder.grpc().SetMaxReceiveMessageSize(kMaxRequestBytes);
}

// The responder is copied into both the task and the error callback, so whichever runs can answer.
// A Submit that fails is answered here, on the calling thread. fn outlives the handler inside the
// task, so it must capture by value, apart from this.
template <class Resp, class Fn>
void Server::OnPool(const rpc::server::Responder<Resp>& responder, Fn fn) {
  Status s = tracker_.Submit(
      component_.Workers(), [responder, fn = std::move(fn)]() mutable { responder.Finish(fn()); },
      [responder](const Error& err) { responder.Finish(err); });
  if (!s.ok()) responder.Finish(s.error());
}

Result<account::claims::Claims> Server::ClaimsOf(const rpc::crvctx::Context& incoming) const {
  return component_.ValidateCRVAuthContext(incoming);
}

// The first mismatch decides the text. A master token with subject h2 and type router, used to
// announce handler h1, is refused for its subject and the type is not reached.
Status Server::AnnounceChecks(const account::claims::Claims& c,
                              const api::discovery::Announcement& a) const {
  if (!discovery_.IsMasterAuthServer(c.Issuer)) {
    return Denied("Token issuer {} is not allowed to make changes to the network settings",
                  c.Issuer);
  }
  // Stands before the comparison with the ID, so a token for "dev" is refused even when the
  // announcement's ID is "dev" too.
  if (c.Subject == "dev")
    return Denied("Can't announce development components to production networks");
  if (c.Subject != a.ID) {
    return Denied("Token subject {} does not correspond with announcement ID {}", c.Subject, a.ID);
  }
  if (c.Type != a.ServiceName) {
    return Denied("Token type {} does not correspond with announcement service type {}", c.Type,
                  a.ServiceName);
  }
  return {};
}

// Works in two stages: the kind must fit the announcement's service, whoever asks, and then the
// token must carry the right for that kind. Adding and deleting both come through here, so they
// ask for the same rights.
Status Server::MetadataChecks(const account::claims::Claims& c,
                              const api::discovery::MetadataRequest& r) const {
  const Kind kind = KindOf(r.Metadata);
  switch (kind) {
    case Kind::kNone:
      return Denied("Unknown Metadata type");
    case Kind::kAppEUI:
    case Kind::kAppID:
      if (r.ServiceName != "handler")
        return Denied("Announcement service type should be \"handler\"");
      break;
    case Kind::kPrefix:
      if (r.ServiceName != "broker")
        return Denied("Announcement service type should be \"broker\"");
      break;
    case Kind::kGatewayID:
      if (r.ServiceName != "router")
        return Denied("Announcement service type should be \"router\"");
      break;
  }
  // These two kinds need a master issuer. An AppEUI gets no further: a token from another issuer
  // fails on the issuer, a master one on the next check.
  if (kind == Kind::kPrefix || kind == Kind::kAppEUI) {
    if (!discovery_.IsMasterAuthServer(c.Issuer)) {
      return Denied("Token issuer \"{}\" is not allowed to make changes to the network settings",
                    c.Issuer);
    }
    if (kind == Kind::kAppEUI) return Denied("Can not announce AppEUIs at this time");
    // The type is compared before the subject, the reverse of AnnounceChecks: a token for b2 of
    // type router, used on broker b1, is refused for its type.
    if (c.Type != r.ServiceName) {
      return Denied("Token type {} does not correspond with announcement service type {}", c.Type,
                    r.ServiceName);
    }
    if (c.Subject != r.ID) {
      return Denied("Token subject {} does not correspond with announcement id {}", c.Subject,
                    r.ID);
    }
  }
  // Neither issuer nor subject is compared for an application: the right to it decides, so a
  // user's token can pass. Adding asks for "delete" as well. std::get cannot throw, since KindOf
  // gives kAppID only when that alternative is held.
  if (kind == Kind::kAppID) {
    const std::string& app_id = std::get<Metadata_AppID>(r.Metadata.MetadataChoice).AppID;
    if (!account::claims::AppRight(&c, app_id, types::Right{"delete"})) {
      return Denied("No \"{}\" rights to Application \"{}\"", "delete", app_id);
    }
  }
  if (kind == Kind::kGatewayID) {
    const std::string& gateway_id =
        std::get<Metadata_GatewayID>(r.Metadata.MetadataChoice).GatewayID;
    // A gateway may act for itself. Its subject is compared with the gateway ID in the metadata
    // and not with r.ID, which names the router.
    const bool own = c.Type == "gateway" && c.Subject == gateway_id;
    if (!own && !account::claims::GatewayRight(&c, gateway_id, types::Right{"gateway:delete"})) {
      return Denied("No \"{}\" rights to Gateway \"{}\"", "gateway:delete", gateway_id);
    }
  }
  return {};
}

void Server::Announce(rpc::server::CallContext& ctx, const api::discovery::Announcement& request,
                      rpc::server::Responder<api::runtime::Empty> responder) {
  // The context and the request are copied into the task, because the handler returns as soon as
  // the task is queued and its references may be gone by the time a worker runs it.
  OnPool(responder, [this, incoming = ctx.Incoming(), request]() -> Result<api::runtime::Empty> {
    CRV_ASSIGN_OR_RETURN(account::claims::Claims c, ClaimsOf(incoming));
    CRV_RETURN_IF_ERROR(AnnounceChecks(c, request));
    CRV_RETURN_IF_ERROR(discovery_.Announce(request));
    return api::runtime::Empty{};
  });
}

void Server::GetAll(rpc::server::CallContext& ctx, const api::discovery::GetServiceRequest& request,
                    rpc::server::Responder<api::discovery::AnnouncementsResponse> responder) {
  // Paging comes in the call's metadata, not in the request. A limit of "x" or an offset of "-1"
  // is answered with an error here, before cache or pool is touched.
  Result<rpc::crvctx::LimitAndOffset> page =
      rpc::crvctx::LimitAndOffsetFromIncomingContext(ctx.Incoming());
  if (!page.ok()) {
    responder.Finish(page.error());
    return;
  }
  // From the cache's memory: no I/O, so the callback thread answers and no thread is woken.
  if (auto cached = discovery_.TryGetAll(request.ServiceName, page->limit, page->offset)) {
    api::discovery::AnnouncementsResponse out;
    out.Services = std::move(*cached);
    responder.Finish(out);
    return;
  }
  // The page is copied out of its Result, which ends with this handler while the task may still be
  // waiting for a worker.
  OnPool(responder,
         [this, page = *page,
          service = request.ServiceName]() -> Result<api::discovery::AnnouncementsResponse> {
           api::discovery::AnnouncementsResponse out;
           CRV_ASSIGN_OR_RETURN(out.Services, discovery_.GetAll(service, page.limit, page.offset));
           return out;
         });
}

void Server::Get(rpc::server::CallContext&, const api::discovery::GetRequest& request,
                 rpc::server::Responder<api::discovery::Announcement> responder) {
  // No value means that memory holds no answer, not that the announcement is missing; the read on
  // the pool settles that.
  if (auto cached = discovery_.TryGet(request.ServiceName, request.ID)) {
    responder.Finish(*cached);
    return;
  }
  OnPool(responder, [this, request] { return discovery_.Get(request.ServiceName, request.ID); });
}

void Server::AddMetadata(rpc::server::CallContext& ctx,
                         const api::discovery::MetadataRequest& request,
                         rpc::server::Responder<api::runtime::Empty> responder) {
  OnPool(responder, [this, incoming = ctx.Incoming(), request]() -> Result<api::runtime::Empty> {
    CRV_ASSIGN_OR_RETURN(account::claims::Claims c, ClaimsOf(incoming));
    CRV_RETURN_IF_ERROR(MetadataChecks(c, request));
    CRV_RETURN_IF_ERROR(discovery_.AddMetadata(request.ServiceName, request.ID, request.Metadata));
    return api::runtime::Empty{};
  });
}

void Server::DeleteMetadata(rpc::server::CallContext& ctx,
                            const api::discovery::MetadataRequest& request,
                            rpc::server::Responder<api::runtime::Empty> responder) {
  OnPool(responder, [this, incoming = ctx.Incoming(), request]() -> Result<api::runtime::Empty> {
    CRV_ASSIGN_OR_RETURN(account::claims::Claims c, ClaimsOf(incoming));
    CRV_RETURN_IF_ERROR(MetadataChecks(c, request));
    CRV_RETURN_IF_ERROR(
        discovery_.DeleteMetadata(request.ServiceName, request.ID, request.Metadata));
    return api::runtime::Empty{};
  });
}

namespace {
// The lookups by metadata answer the owner without its metadata.
Result<api::discovery::Announcement> WithoutMetadata(Result<api::discovery::Announcement> a) {
  // An error passes through unchanged, and the announcement may be touched only when there is one.
  if (a.ok()) a->Metadata.clear();
  return a;
}
}  // namespace

void Server::GetByAppID(rpc::server::CallContext&, const api::discovery::GetByAppIDRequest& request,
                        rpc::server::Responder<api::discovery::Announcement> responder) {
  // The ID is passed on as it came: a malformed one such as "app:x" comes back from the Discovery
  // as an invalid-argument error.
  OnPool(responder,
         [this, id = request.AppID] { return WithoutMetadata(discovery_.GetByAppID(id)); });
}

void Server::GetByGatewayID(rpc::server::CallContext&,
                            const api::discovery::GetByGatewayIDRequest& request,
                            rpc::server::Responder<api::discovery::Announcement> responder) {
  OnPool(responder,
         [this, id = request.GatewayID] { return WithoutMetadata(discovery_.GetByGatewayID(id)); });
}

void Server::GetByAppEUI(rpc::server::CallContext&,
                         const api::discovery::GetByAppEUIRequest& request,
                         rpc::server::Responder<api::discovery::Announcement> responder) {
  // Answered before the pool is asked, so an empty AppEUI takes no worker and reads no store.
  if (request.AppEUI.IsEmpty()) {
    responder.Finish(utils::errors::NewErrInvalidArgument("AppEUI", "empty"));
    return;
  }
  OnPool(responder,
         [this, eui = request.AppEUI] { return WithoutMetadata(discovery_.GetByAppEUI(eui)); });
}

}  // namespace crv::core::discovery

/*
 * Binds two GET patterns to the matching DiscoveryClient methods. For each, UnaryRoute builds a
 * handler that fills request fields from the named path segments and makes the call, and Add
 * registers it with the router.
 */
#include "api/discovery/routes/routes.h"

#include <string_view>

#include "grpc/gateway/unary_route.h"

namespace crv::api::discovery::routes {

namespace {

namespace gw = rpc::gateway;

void Add(gw::Router& router, const char* method, std::string_view pattern,
         gw::RouteHandler handler) {
  router.MustHandle(method, pattern, std::move(handler));
}

}  // namespace

void RegisterDiscoveryHandlerClient(gw::Router& router, const DiscoveryClient& client) {
  Add(router, "GET", "/announcements/{service_name}",
      gw::UnaryRoute<DiscoveryClient, GetServiceRequest, AnnouncementsResponse>(
          client, &DiscoveryClient::GetAll, gw::kNoBody,
          {{"service_name", &GetServiceRequest::ServiceName}}));
  // For example, /announcements/router/r%201 calls Get with ServiceName "router" and ID "r 1".
  Add(router, "GET", "/announcements/{service_name}/{id}",
      gw::UnaryRoute<DiscoveryClient, GetRequest, Announcement>(
          client, &DiscoveryClient::Get, gw::kNoBody,
          {{"service_name", &GetRequest::ServiceName}, {"id", &GetRequest::ID}}));
}

}  // namespace crv::api::discovery::routes

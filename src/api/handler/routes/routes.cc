/*
 * Maps the JSON routes for applications and devices onto unary calls of the application manager
 * client. Each route pairs a method and pattern with a handler that fills a request from the body,
 * the path or both, calls one client method and answers with its response. The path fields are
 * declared first, as pointers to members of the request type, then the handlers that serve two
 * methods, then the table of routes.
 */
#include "api/handler/routes/routes.h"

#include <string_view>

#include "grpc/gateway/unary_route.h"

namespace crv::api::handler::routes {

namespace {

namespace gw = rpc::gateway;
using Client = ApplicationManagerClient;
using runtime::Empty;

// The handler is taken by value, so one handler can be registered under POST and again under PUT:
// the move empties only this call's own parameter.
void Add(gw::Router& router, const char* method, std::string_view pattern,
         gw::RouteHandler handler) {
  router.MustHandle(method, pattern, std::move(handler));
}

}  // namespace

void RegisterApplicationManagerHandlerClient(gw::Router& router, const Client& client) {
  using AppID = ApplicationIdentifier;
  using DevID = DeviceIdentifier;
  const gw::PathField<Application> app_app{"app_id", &Application::AppID};
  const gw::PathField<AppID> app_id{"app_id", &AppID::AppID};
  // The same two path parameters are listed again for Device below, because a member pointer is
  // tied to its request type: get and delete send a DeviceIdentifier, set sends a whole Device.
  const std::vector<gw::PathField<DevID>> dev_ids{{"app_id", &DevID::AppID},
                                                  {"dev_id", &DevID::DevID}};
  const std::vector<gw::PathField<Device>> device_ids{{"app_id", &Device::AppID},
                                                      {"dev_id", &Device::DevID}};
  const gw::PathField<Device> device_app{"app_id", &Device::AppID};

  // With both a body and path fields, the path wins: a POST to /applications/a1 whose body says
  // app_id "other" sets a1.
  auto set_app = gw::UnaryRoute<Client, Application, Empty>(client, &Client::SetApplication,
                                                            gw::kBody, {app_app});
  auto set_device =
      gw::UnaryRoute<Client, Device, Empty>(client, &Client::SetDevice, gw::kBody, device_ids);
  // Only app_id is bound here, since the pattern without {dev_id} leaves the device ID to the
  // body.
  auto set_app_device =
      gw::UnaryRoute<Client, Device, Empty>(client, &Client::SetDevice, gw::kBody, {device_app});

  Add(router, "POST", "/applications",
      gw::UnaryRoute<Client, AppID, Empty>(client, &Client::RegisterApplication, gw::kBody, {}));
  Add(router, "GET", "/applications/{app_id}",
      gw::UnaryRoute<Client, AppID, Application>(client, &Client::GetApplication, gw::kNoBody,
                                                 {app_id}));
  Add(router, "POST", "/applications/{app_id}", set_app);
  Add(router, "PUT", "/applications/{app_id}", set_app);
  Add(router, "DELETE", "/applications/{app_id}",
      gw::UnaryRoute<Client, AppID, Empty>(client, &Client::DeleteApplication, gw::kNoBody,
                                           {app_id}));
  Add(router, "GET", "/applications/{app_id}/devices/{dev_id}",
      gw::UnaryRoute<Client, DevID, Device>(client, &Client::GetDevice, gw::kNoBody, dev_ids));
  Add(router, "POST", "/applications/{app_id}/devices/{dev_id}", set_device);
  Add(router, "PUT", "/applications/{app_id}/devices/{dev_id}", set_device);
  Add(router, "POST", "/applications/{app_id}/devices", set_app_device);
  Add(router, "PUT", "/applications/{app_id}/devices", set_app_device);
  Add(router, "DELETE", "/applications/{app_id}/devices/{dev_id}",
      gw::UnaryRoute<Client, DevID, Empty>(client, &Client::DeleteDevice, gw::kNoBody, dev_ids));
  Add(router, "GET", "/applications/{app_id}/devices",
      gw::UnaryRoute<Client, AppID, DeviceList>(client, &Client::GetDevicesForApplication,
                                                gw::kNoBody, {app_id}));
}

}  // namespace crv::api::handler::routes

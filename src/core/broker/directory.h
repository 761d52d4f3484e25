#pragma once

// What the roads ask of discovery about handlers: which ones announce an application, and a
// connection to one of them for the join challenge. Both may block, so the roads call them on a
// worker; TryHandlersFor never does, and answers only from what discovery told already.
// Production asks the component's discovery client and dials through its pool.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "api/discovery/discovery.crv.h"
#include "api/discovery/discoveryclient/discoveryclient.h"
#include "grpc/server/connection.h"
#include "utils/errors/result.h"

namespace crv::core::component {
class Component;
}  // namespace crv::core::component

namespace crv::core::broker {

using Announcement = api::discovery::Announcement;
using AnnouncementList = api::discovery::discoveryclient::AnnouncementList;

class Directory {
 public:
  virtual ~Directory() = default;
  virtual Result<AnnouncementList> HandlersFor(std::string_view app_id) = 0;
  // HandlersFor when it needs no remote call and no wait; nothing otherwise.
  virtual std::optional<Result<AnnouncementList>> TryHandlersFor(std::string_view app_id) = 0;
  // The connection to the handler, made once per handler ID and kept.
  virtual Result<rpc::server::Connection> DialHandler(const Announcement& handler) = 0;
};

// The component's discovery client and pool; the component must outlive it.
std::shared_ptr<Directory> NewDiscoveryDirectory(component::Component& component);

}  // namespace crv::core::broker

/*
 * Answers handler lookups from the component's discovery client and dials handlers through the
 * component's pool, keeping one connection per handler ID. The lookups take no lock here;
 * DialHandler takes mu_ twice, first to look for a kept connection and then, after the dial, to
 * store the new one.
 */
#include "core/broker/directory.h"

#include "api/pool/announcement.h"
#include "core/component/component.h"
#include "utils/errors/errors.h"

namespace crv::core::broker {

namespace {

class DiscoveryDirectory final : public Directory {
 public:
  explicit DiscoveryDirectory(component::Component& c) : component_(c) {}

  Result<AnnouncementList> HandlersFor(std::string_view app_id) override {
    auto* d = component_.Discovery();
    if (d == nullptr) return utils::errors::NewErrInternal("No discovery client");
    return d->GetAllHandlersForAppID(app_id);
  }

  std::optional<Result<AnnouncementList>> TryHandlersFor(std::string_view app_id) override {
    auto* d = component_.Discovery();
    if (d == nullptr) {
      // A missing client is answered with an error, not with nullopt, which would mean that the
      // lookup needs a remote call or a wait.
      return Result<AnnouncementList>(utils::errors::NewErrInternal("No discovery client"));
    }
    return d->TryGetAllHandlersForAppID(app_id);
  }

  Result<rpc::server::Connection> DialHandler(const Announcement& handler) override {
    {
      std::lock_guard l(mu_);
      if (auto it = conns_.find(handler.ID); it != conns_.end()) return it->second;
    }
    // mu_ is released during the dial, so callers for other handlers need not wait for it. A
    // failed dial returns here and stores nothing, so the next call dials again.
    CRV_ASSIGN_OR_RETURN(rpc::server::Connection conn,
                         api::pool::DialAnnouncement(handler, &component_.Pool()));
    std::lock_guard l(mu_);
    // A dial that raced another keeps the first: a handler's connection is never replaced.
    return conns_.emplace(handler.ID, std::move(conn)).first->second;
  }

 private:
  component::Component& component_;
  std::mutex mu_;
  std::unordered_map<std::string, rpc::server::Connection> conns_;
};

}  // namespace

std::shared_ptr<Directory> NewDiscoveryDirectory(component::Component& component) {
  return std::make_shared<DiscoveryDirectory>(component);
}

}  // namespace crv::core::broker

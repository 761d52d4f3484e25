#pragma once

// A gateway's last status report. The stored status is shared and never changed, so readers keep
// it as long as they like without a lock.

#include <memory>
#include <mutex>

#include "api/gateway/gateway.crv.h"

namespace crv::core::router::gateway {

class StatusStore {
 public:
  using StatusPtr = std::shared_ptr<const api::gateway::Status>;

  void Update(StatusPtr status) {
    std::lock_guard l(mu_);
    last_ = std::move(status);
  }
  // The last status, or an empty one when none came yet; never null.
  StatusPtr Get() const {
    static const StatusPtr kEmpty = std::make_shared<const api::gateway::Status>();
    std::lock_guard l(mu_);
    return last_ ? last_ : kEmpty;
  }

 private:
  mutable std::mutex mu_;
  StatusPtr last_;
};

}  // namespace crv::core::router::gateway

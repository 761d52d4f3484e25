/*
 * Runs the monitor service on a loopback server and lets a test read, or wait for, what its
 * streams recorded. Stream handlers change the records through Note, which wakes WaitFor once mu_
 * is free again.
 */
#include "testing/monitor/stand_in.h"

namespace crv::test {

MonitorStandIn::MonitorStandIn()
    : server_(std::make_unique<Loopback>([this](rpc::server::ServerBuilder& b) {
        api::monitor::RegisterMonitorServer(b, *this);
      })) {}

MonitorStandIn::~MonitorStandIn() { server_.reset(); }

void MonitorStandIn::Set(Behaviour b) {
  std::lock_guard l(mu_);
  behaviour_ = std::move(b);
}

std::vector<std::string> MonitorStandIn::Got(std::string_view method) const {
  std::lock_guard l(mu_);
  auto it = got_.find(method);
  return it == got_.end() ? std::vector<std::string>{} : it->second;
}

int MonitorStandIn::Opened(std::string_view method) const {
  std::lock_guard l(mu_);
  auto it = opened_.find(method);
  return it == opened_.end() ? 0 : it->second;
}

bool MonitorStandIn::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds d) const {
  auto until = std::chrono::steady_clock::now() + d;
  std::unique_lock l(mu_);
  while (true) {
    // pred runs unlocked because it may call Got or Opened, which lock mu_ themselves.
    l.unlock();
    bool ok = pred();
    l.lock();
    if (ok) return true;
    // A change that lands between pred and the relock notifies nobody, so a wait lasts at most 20
    // ms before pred is asked again.
    if (cv_.wait_until(
            l, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= until) {
      return pred();
    }
  }
}

void MonitorStandIn::Note(const std::function<void()>& change) {
  {
    std::lock_guard l(mu_);
    change();
  }
  cv_.notify_all();
}

}  // namespace crv::test

#pragma once

// The counters of each method a link meets, found through the method's description: the label
// lookups happen once per counter, on its first use, and a call then only bumps counters it
// already holds. Series appear as they are first counted, as the metrics library's own
// instrumentation does.

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

#include "api/runtime/service_info.h"
#include "metrics/rpc.h"

namespace crv::rpc::rpcmetrics {

metrics::RPCType TypeOf(const api::runtime::MethodInfo& method);

class MethodCounters {
 public:
  MethodCounters() = default;
  MethodCounters(const MethodCounters&) = delete;
  MethodCounters& operator=(const MethodCounters&) = delete;

  void Reset(metrics::RPCMetrics& m, std::string_view service, const api::runtime::MethodInfo& mi);

  metrics::Counter& started() { return Get(started_, *m_->started()); }
  metrics::Counter& received() { return Get(received_, *m_->msg_received()); }
  metrics::Counter& sent() { return Get(sent_, *m_->msg_sent()); }
  metrics::Counter& handled(utils::errors::Code code);

 private:
  static constexpr int kCodes = static_cast<int>(utils::errors::Code::kUnauthenticated) + 1;

  metrics::Counter& Get(std::atomic<metrics::Counter*>& slot, metrics::CounterVec& vec) {
    metrics::Counter* c = slot.load(std::memory_order_acquire);
    if (c == nullptr) {
      c = &vec.WithLabelValues(metrics::RPCTypeName(type_), service_, method_);
      slot.store(c, std::memory_order_release);  // a second resolution finds the same child
    }
    return *c;
  }

  metrics::RPCMetrics* m_ = nullptr;
  metrics::RPCType type_ = metrics::RPCType::kUnary;
  std::string_view service_, method_;  // the description's constants
  std::atomic<metrics::Counter*> started_{nullptr}, received_{nullptr}, sent_{nullptr};
  std::array<std::atomic<metrics::Counter*>, kCodes> handled_{};
};

// The counters of every method of the services a link has met.
class CounterCache {
 public:
  explicit CounterCache(metrics::RPCMetrics& m) : m_(&m) {}
  ~CounterCache();
  CounterCache(const CounterCache&) = delete;
  CounterCache& operator=(const CounterCache&) = delete;

  // method is one of service.methods. Takes no lock once the service is known.
  MethodCounters& For(const api::runtime::ServiceInfo& service,
                      const api::runtime::MethodInfo& method);

 private:
  struct Service {
    const api::runtime::ServiceInfo* info;
    std::unique_ptr<MethodCounters[]> methods;
    Service* next;
  };

  metrics::RPCMetrics* m_;
  std::atomic<Service*> head_{nullptr};  // a list that only grows: readers need no lock
  std::mutex mu_;                        // for writers
};

}  // namespace crv::rpc::rpcmetrics

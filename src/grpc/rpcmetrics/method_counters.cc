/*
 * Resolves the labelled counters of RPC methods once and keeps pointers to them, so that later
 * calls need no label lookup. CounterCache::For finds a service's block of MethodCounters by the
 * address of its description, adding it to a linked list on first sight, and handled then fills
 * one slot per status code as codes occur. Readers go through atomics alone, while the mutex keeps
 * two writers from adding the same service twice.
 */
#include "grpc/rpcmetrics/method_counters.h"

namespace crv::rpc::rpcmetrics {

metrics::RPCType TypeOf(const api::runtime::MethodInfo& method) {
  // Both flags have to be tested first, as either of the next two checks would also match a
  // bidirectional method.
  if (method.client_streaming && method.server_streaming) return metrics::RPCType::kBidiStream;
  if (method.client_streaming) return metrics::RPCType::kClientStream;
  if (method.server_streaming) return metrics::RPCType::kServerStream;
  return metrics::RPCType::kUnary;
}

void MethodCounters::Reset(metrics::RPCMetrics& m, std::string_view service,
                           const api::runtime::MethodInfo& mi) {
  m_ = &m;
  type_ = TypeOf(mi);
  // Held as views, so the description has to outlive these counters.
  service_ = service;
  method_ = mi.name;
}

metrics::Counter& MethodCounters::handled(utils::errors::Code code) {
  const int n = static_cast<int>(code);
  if (n < 0 || n >= kCodes) {
    // A code of the peer's own: rare enough for a lookup.
    return m_->handled()->WithLabelValues(metrics::RPCTypeName(type_), service_, method_,
                                          utils::errors::CodeName(code));
  }
  // The acquire pairs with the release store below, so a thread that sees the pointer also sees
  // the counter behind it.
  metrics::Counter* c = handled_[n].load(std::memory_order_acquire);
  if (c == nullptr) {
    c = &m_->handled()->WithLabelValues(metrics::RPCTypeName(type_), service_, method_,
                                        utils::errors::CodeName(code));
    handled_[n].store(c, std::memory_order_release);
  }
  return *c;
}

// Takes no lock: no call may still use the cache or a counter reference from it.
CounterCache::~CounterCache() {
  for (Service* s = head_.load(); s != nullptr;) {
    Service* next = s->next;
    delete s;
    s = next;
  }
}

MethodCounters& CounterCache::For(const api::runtime::ServiceInfo& service,
                                  const api::runtime::MethodInfo& method) {
  // The method's position comes from its address, so a copy of the description would give a wrong
  // index. The third element of methods gives 2.
  const auto index = static_cast<std::size_t>(&method - service.methods.data());
  for (Service* s = head_.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    if (s->info == &service) return s->methods[index];
  }
  std::lock_guard l(mu_);
  // Another thread may have added the service between the first search and the lock.
  for (Service* s = head_.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    if (s->info == &service) return s->methods[index];
  }
  auto* s = new Service{&service, std::make_unique<MethodCounters[]>(service.methods.size()),
                        head_.load(std::memory_order_relaxed)};
  for (std::size_t i = 0; i < service.methods.size(); ++i) {
    s->methods[i].Reset(*m_, service.name, service.methods[i]);
  }
  // Published last, once all methods are reset, because readers may use the block at once.
  head_.store(s, std::memory_order_release);
  return s->methods[index];
}

}  // namespace crv::rpc::rpcmetrics

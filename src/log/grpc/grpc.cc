/*
 * Feeds the RPC framework's log output to one wrapper at a time. Installing keeps the wrapper
 * alive, publishes its raw pointer atomically and registers a callback that prints through that
 * pointer.
 */
#include "log/grpc/grpc.h"

#include <grpc/support/log.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace crv::log::grpclog {

namespace {

std::atomic<GRPCWrapper*> installed{nullptr};

void FromFramework(gpr_log_func_args* args) {
  GRPCWrapper* w = installed.load(std::memory_order_acquire);
  if (!w || !args || !args->message) return;
  // Debug, info and error alike: the framework's messages are diagnostics of the RPC layer.
  w->Print(args->message);
}

}  // namespace

std::shared_ptr<GRPCWrapper> Wrap(InterfacePtr next) {
  return std::make_shared<GRPCWrapper>(std::move(next));
}

void Install(std::shared_ptr<GRPCWrapper> w) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::shared_ptr<GRPCWrapper>>;
  {
    std::lock_guard lock(mu);
    kept->push_back(w);
  }
  // Comes after the push, so that a pointer the callback loads refers to a wrapper that is already
  // kept.
  installed.store(w.get(), std::memory_order_release);
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
  gpr_set_log_function(&FromFramework);
}

}  // namespace crv::log::grpclog

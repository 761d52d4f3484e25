/*
 * The first call builds the queues and starts their threads; each thread loops on its own queue,
 * casting every tag to `UnaryTag` unchecked and running `Completed` inline, so a slow completion
 * delays the others there.
 */
#include "grpc/server/unary_queues.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace crv::rpc::server {

namespace {

class Queues {
 public:
  Queues() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // 16 cores give 4 queues; 4 cores, or an unknown count, give 2.
    const std::size_t n = std::clamp(cores / 4, 2u, 8u);
    for (std::size_t i = 0; i < n; ++i) {
      queues_.push_back(std::make_unique<::grpc::CompletionQueue>());
      ::grpc::CompletionQueue* cq = queues_.back().get();
      // Captures the queue's own address, which stays put when `queues_` reallocates.
      std::thread t([cq] {
        void* tag = nullptr;
        bool ok = false;
        while (cq->Next(&tag, &ok)) static_cast<UnaryTag*>(tag)->Completed(ok);
      });
      // Must precede `detach()`, after which the handle no longer names the thread.
      pthread_setname_np(t.native_handle(), ("crv-unary-" + std::to_string(i)).c_str());
      t.detach();
    }
  }

  ::grpc::CompletionQueue* Next() {
    // Relaxed is enough: the counter only spreads calls and orders no other data.
    return queues_[next_.fetch_add(1, std::memory_order_relaxed) % queues_.size()].get();
  }

 private:
  std::vector<std::unique_ptr<::grpc::CompletionQueue>> queues_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace

::grpc::CompletionQueue* NextUnaryQueue() {
  // Never released: its threads run for the life of the process.
  static Queues* queues = new Queues();
  return queues->Next();
}

}  // namespace crv::rpc::server

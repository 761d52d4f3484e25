#include "utils/workers/workers.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <mutex>
#include <thread>

namespace crv::utils::workers {

namespace {

std::size_t Threads(const Options& o) {
  if (o.threads > 0) return o.threads;
  return std::max<std::size_t>(2, 2 * std::thread::hardware_concurrency());
}

}  // namespace

struct Pool::Impl {
  explicit Impl(std::size_t threads) : pool(threads) {}
  asio::thread_pool pool;
  std::once_flag joined;
};

Pool::Pool(Options options)
    : threads_(Threads(options)),
      max_pending_(options.max_pending > 0 ? options.max_pending : 64 * threads_),
      impl_(std::make_unique<Impl>(threads_)) {}

Pool::~Pool() { Stop(); }

void Pool::Finished() {
  // Stop waits for the count to reach zero.
  if (pending_.fetch_sub(1) == 1 && stopped_.load()) pending_.notify_all();
}

Status Pool::TrySubmit(std::function<void()> fn) {
  // Admit first, then look at stopped_: with Stop setting stopped_ before it reads the count,
  // either Stop waits for this task or this call sees the pool stopped (both sequentially
  // consistent), so no admitted task is posted to a pool whose threads are gone.
  if (pending_.fetch_add(1) >= max_pending_) {
    Finished();
    return errors::NewErrUnavailable("the worker queue is full");
  }
  if (stopped_.load()) {
    Finished();
    return errors::NewErrUnavailable("the worker pool is stopped");
  }
  asio::post(impl_->pool, [this, fn = std::move(fn)] {
    fn();
    Finished();
  });
  return Status();
}

void Pool::Stop() {
  stopped_.store(true);
  for (std::size_t n = pending_.load(); n != 0; n = pending_.load()) pending_.wait(n);
  std::call_once(impl_->joined, [this] { impl_->pool.join(); });
}

}  // namespace crv::utils::workers

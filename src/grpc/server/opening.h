#pragma once

// Tells a client stream link whether the end its done reports is a refused opening or the end of
// a stream that opened. The runtime refuses an opening on the opener's thread before next
// returns; a stream that opened ends on a framework thread, never inside next.
//
//   auto watch = std::make_shared<OpeningWatch>();
//   next([watch, done](Error err) { if (watch->Refused()) ...; done(err); });
//   watch->Returned();

#include <atomic>
#include <thread>

namespace crv::rpc::server {

class OpeningWatch {
 public:
  OpeningWatch() : opener_(std::this_thread::get_id()) {}

  // Call once next has returned.
  void Returned() { opening_.store(false, std::memory_order_release); }
  // In the done passed to next: whether the stream ended before it opened.
  bool Refused() const {
    return opening_.load(std::memory_order_acquire) && std::this_thread::get_id() == opener_;
  }

 private:
  const std::thread::id opener_;
  std::atomic<bool> opening_{true};
};

}  // namespace crv::rpc::server

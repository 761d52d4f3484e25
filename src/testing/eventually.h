#pragma once
// Waits on the real clock until what another thread does shows.

#include <chrono>
#include <functional>
#include <thread>

namespace crv::test {

// Whether pred came to hold within timeout, asked every 2 ms.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace crv::test

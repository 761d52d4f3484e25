#include "utils/random/random.h"

#include <chrono>

#include "pseudorandom/pseudorandom.h"

namespace crv::utils::random {

std::unique_ptr<CRVRandom> New() {
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return std::make_unique<CRVRandom>(crv::pseudorandom::New(now.count()));
}

std::string String(std::size_t n) {
  static CRVRandom* const global = New().release();  // lives as long as the process
  return global->String(n);
}

}  // namespace crv::utils::random

/*
 * Builds one generator per thread on the first call there, seeded with eight bytes from
 * random::FillBytes, and draws later strings from it.
 */
#include "core/router/gateway/random_id.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "pseudorandom/pseudorandom.h"
#include "random/random.h"

namespace crv::core::router::gateway {

std::string RandomID(std::size_t n) {
  thread_local const std::unique_ptr<random::CRVRandom> source = [] {
    std::array<std::uint8_t, 8> b{};
    random::FillBytes(b);
    std::int64_t seed = 0;
    // Both sides are eight bytes, so the whole seed is filled.
    std::memcpy(&seed, b.data(), b.size());
    return std::make_unique<random::CRVRandom>(pseudorandom::NewSeededSource(seed));
  }();
  return source->String(n);
}

}  // namespace crv::core::router::gateway

#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "random/random.h"

namespace crv::pseudorandom {

// A repeatable byte stream: the same seed gives the same bytes, however they are split into reads.
// Not for secrets. Not safe to share on its own.
std::unique_ptr<random::Source> NewSeededSource(std::int64_t seed);

// A seeded source that serialises every call, so one may be shared by all threads.
class CRVRandom : public random::Interface {
 public:
  explicit CRVRandom(std::int64_t seed);

  std::vector<std::uint8_t> Bytes(std::size_t n) override;
  void FillBytes(std::span<std::uint8_t> out) override;
  Result<std::int64_t> Intn(std::int64_t n) override;
  std::string String(std::size_t n) override;

 private:
  std::mutex mu_;
  random::CRVRandom inner_;  // guarded by mu_
};

std::unique_ptr<random::Interface> New(std::int64_t seed);

// The operations of the process-wide source, seeded from the clock when first used.
void FillBytes(std::span<std::uint8_t> out);
Result<std::int64_t> Intn(std::int64_t n);

}  // namespace crv::pseudorandom

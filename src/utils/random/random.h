#pragma once

#include <memory>
#include <string>

#include "random/random.h"

namespace crv::utils::random {

// A shareable pseudo-random source seeded from the clock, for identifiers that need to be unique
// rather than secret (client IDs, subscription IDs).
class CRVRandom : public crv::random::Interface {
 public:
  explicit CRVRandom(std::unique_ptr<crv::random::Interface> inner) : inner_(std::move(inner)) {}

  std::vector<std::uint8_t> Bytes(std::size_t n) override { return inner_->Bytes(n); }
  void FillBytes(std::span<std::uint8_t> out) override { inner_->FillBytes(out); }
  Result<std::int64_t> Intn(std::int64_t n) override { return inner_->Intn(n); }
  std::string String(std::size_t n) override { return inner_->String(n); }

 private:
  std::unique_ptr<crv::random::Interface> inner_;
};

// A CRVRandom seeded with the current time in nanoseconds.
std::unique_ptr<CRVRandom> New();

// String of the process-wide source: n URL-safe characters (n - 1 when n leaves 1 divided by 4).
std::string String(std::size_t n);

}  // namespace crv::utils::random

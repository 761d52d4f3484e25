#include "pseudorandom/pseudorandom.h"

#include <chrono>
#include <random>

namespace crv::pseudorandom {

namespace {

// 64-bit Mersenne Twister words, written little-endian; bytes left over from a word are kept for
// the next read, so the stream does not depend on how reads are sized.
class SeededSource : public random::Source {
 public:
  explicit SeededSource(std::int64_t seed) : engine_(static_cast<std::uint64_t>(seed)) {}

  Status Read(std::span<std::uint8_t> out) override {
    for (std::uint8_t& b : out) {
      if (left_ == 0) {
        word_ = engine_();
        left_ = 8;
      }
      b = static_cast<std::uint8_t>(word_);
      word_ >>= 8;
      --left_;
    }
    return {};
  }

 private:
  std::mt19937_64 engine_;
  std::uint64_t word_ = 0;
  int left_ = 0;
};

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

CRVRandom& Global() {
  static CRVRandom* const global = new CRVRandom(NowNanos());  // lives as long as the process
  return *global;
}

}  // namespace

std::unique_ptr<random::Source> NewSeededSource(std::int64_t seed) {
  return std::make_unique<SeededSource>(seed);
}

CRVRandom::CRVRandom(std::int64_t seed) : inner_(NewSeededSource(seed)) {}

std::vector<std::uint8_t> CRVRandom::Bytes(std::size_t n) {
  std::lock_guard lock(mu_);
  return inner_.Bytes(n);
}

void CRVRandom::FillBytes(std::span<std::uint8_t> out) {
  std::lock_guard lock(mu_);
  inner_.FillBytes(out);
}

Result<std::int64_t> CRVRandom::Intn(std::int64_t n) {
  std::lock_guard lock(mu_);
  return inner_.Intn(n);
}

std::string CRVRandom::String(std::size_t n) {
  std::lock_guard lock(mu_);
  return inner_.String(n);
}

std::unique_ptr<random::Interface> New(std::int64_t seed) {
  return std::make_unique<CRVRandom>(seed);
}

void FillBytes(std::span<std::uint8_t> out) { Global().FillBytes(out); }
Result<std::int64_t> Intn(std::int64_t n) { return Global().Intn(n); }

}  // namespace crv::pseudorandom

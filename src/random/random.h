#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "utils/errors/result.h"

namespace crv::random {

// A source of random values.
class Interface {
 public:
  virtual ~Interface() = default;

  // n random bytes.
  virtual std::vector<std::uint8_t> Bytes(std::size_t n) = 0;
  // Fills out with random bytes.
  virtual void FillBytes(std::span<std::uint8_t> out) = 0;
  // Uniform in [0, n); n below 1 is an invalid-argument error.
  virtual Result<std::int64_t> Intn(std::int64_t n) = 0;
  // n characters of unpadded URL-safe Base64 made of 6n/8 random bytes; n - 1 characters when n
  // leaves 1 divided by 4 (so 0 and 1 give empty text).
  virtual std::string String(std::size_t n) = 0;
};

// Where CRVRandom reads its bytes. A failed read is fatal to the process.
class Source {
 public:
  virtual ~Source() = default;
  virtual Status Read(std::span<std::uint8_t> out) = 0;
};

// The system's cryptographic random generator; may be shared by any number of threads.
std::unique_ptr<Source> NewCryptoSource();

// Random values drawn from a Source. As safe to share between threads as its Source is.
class CRVRandom : public Interface {
 public:
  explicit CRVRandom(std::unique_ptr<Source> source) : source_(std::move(source)) {}

  std::vector<std::uint8_t> Bytes(std::size_t n) override;
  void FillBytes(std::span<std::uint8_t> out) override;
  Result<std::int64_t> Intn(std::int64_t n) override;
  std::string String(std::size_t n) override;

 private:
  std::unique_ptr<Source> source_;
};

// A CRVRandom over the cryptographic source.
std::unique_ptr<CRVRandom> New();

// FillBytes of the process-wide cryptographic source.
void FillBytes(std::span<std::uint8_t> out);

}  // namespace crv::random

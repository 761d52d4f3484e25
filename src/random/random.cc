/*
 * Draws random bytes, bounded integers and text from a Source. Bytes, Intn and String get their
 * bytes through CRVRandom::FillBytes, which ends the process when the source fails, so callers
 * never see a partly filled buffer. The free FillBytes uses one process-wide generator over
 * OpenSSL.
 */
#include "random/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "utils/encoding/base64.h"
#include "utils/errors/errors.h"

namespace crv::random {

namespace {

class CryptoSource : public Source {
 public:
  Status Read(std::span<std::uint8_t> out) override {
    while (!out.empty()) {
      // RAND_bytes takes an int length, so a span longer than INT_MAX is filled in several calls.
      int chunk = static_cast<int>(std::min<std::size_t>(out.size(), INT_MAX));
      if (RAND_bytes(out.data(), chunk) != 1) {
        char buf[256];
        ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
        return utils::errors::Errorf("cryptographic random generator failed: {}", buf);
      }
      out = out.subspan(static_cast<std::size_t>(chunk));
    }
    return {};
  }
};

// Nothing random can be trusted after a source failed; stopping is the only safe answer.
[[noreturn]] void Fatal(const Error& err) {
  std::fprintf(stderr, "random.Bytes: %s\n", err.message().c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

std::unique_ptr<Source> NewCryptoSource() { return std::make_unique<CryptoSource>(); }

void CRVRandom::FillBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (Status st = source_->Read(out); !st.ok()) Fatal(st.error());
}

std::vector<std::uint8_t> CRVRandom::Bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  FillBytes(out);
  return out;
}

Result<std::int64_t> CRVRandom::Intn(std::int64_t n) {
  if (n < 1) {
    return utils::errors::NewErrInvalidArgument("Intn bound", fmt::format("{} is below 1", n));
  }
  if (n == 1) return 0;
  // Rejection sampling over the fewest whole bytes that hold n - 1, surplus high bits cleared.
  const auto max = static_cast<std::uint64_t>(n - 1);
  // For n = 300, max is 299: 9 bits, 2 bytes and a mask of 0xFF >> 7 = 1. max has at most 63 bits,
  // so 8 bytes are enough.
  const int bits = static_cast<int>(std::bit_width(max));
  const int nbytes = (bits + 7) / 8;
  const auto first_mask = static_cast<std::uint8_t>(0xFF >> (8 * nbytes - bits));
  std::uint8_t buf[8];
  for (;;) {
    FillBytes(std::span(buf, static_cast<std::size_t>(nbytes)));
    buf[0] &= first_mask;
    std::uint64_t v = 0;
    for (int i = 0; i < nbytes; ++i) v = v << 8 | buf[i];
    // A remainder would favour small values, so a draw that is too large is thrown away. n is
    // above half of the masked range, so fewer than two rounds are needed on average.
    if (v < static_cast<std::uint64_t>(n)) return static_cast<std::int64_t>(v);
  }
}

std::string CRVRandom::String(std::size_t n) {
  // This is 6n/8 rounded down, split so that 6n cannot overflow. n = 9 gives 6 + 0 = 6 bytes,
  // hence 8 characters.
  std::vector<std::uint8_t> raw = Bytes(n / 8 * 6 + n % 8 * 6 / 8);
  return utils::encoding::Base64Encode(raw, utils::encoding::kRawURLBase64);
}

std::unique_ptr<CRVRandom> New() { return std::make_unique<CRVRandom>(NewCryptoSource()); }

void FillBytes(std::span<std::uint8_t> out) {
  // The pointer is released and never deleted, so code that runs during process exit can still
  // draw bytes.
  static CRVRandom* const global = New().release();  // lives as long as the process
  global->FillBytes(out);
}

}  // namespace crv::random

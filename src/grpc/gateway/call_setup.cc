/*
 * Turns the headers of a gateway request into call metadata and a deadline. FromHeaders goes
 * through the headers once: a timeout goes to ParseTimeout and is added to now, a prefixed header
 * becomes a checked metadata entry, and other headers are skipped. The first bad header ends the
 * work with an error, so a partly filled setup is not returned.
 */
#include "grpc/gateway/call_setup.h"

#include <cstdint>
#include <limits>
#include <string>

#include "utils/encoding/base64.h"
#include "utils/errors/errors.h"

namespace crv::rpc::gateway {

namespace {

constexpr std::string_view kMetadataPrefix = "Grpc-Metadata-";

Error Invalid(std::string text) {
  return errors::NewStatus(errors::Code::kInvalidArgument, std::move(text));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseTimeout(std::string_view text) {
  auto bad = [&] {
    return Result<std::chrono::nanoseconds>(Invalid("invalid grpc-timeout: " + std::string(text)));
  };
  // At least one digit and the unit are needed; this also keeps back() off an empty text.
  if (text.size() < 2) return bad();
  std::int64_t unit = 0;
  switch (text.back()) {
    case 'H':
      unit = 3'600'000'000'000;
      break;
    case 'M':
      unit = 60'000'000'000;
      break;
    case 'S':
      unit = 1'000'000'000;
      break;
    case 'm':
      unit = 1'000'000;
      break;
    case 'u':
      unit = 1'000;
      break;
    case 'n':
      unit = 1;
      break;
    default:
      return bad();
  }
  std::int64_t n = 0;
  for (char c : text.substr(0, text.size() - 1)) {
    if (c < '0' || c > '9') return bad();
    // The builtins report overflow instead of wrapping, which for signed integers would be
    // undefined behaviour.
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n)) return bad();
  }
  std::int64_t ns = 0;
  // The digits may fit while the product does not: "2562047H" is about 9.2233692e18 ns and fits,
  // "2562048H" is 9.2233728e18 and exceeds the limit of about 9.2233720e18.
  if (__builtin_mul_overflow(n, unit, &ns)) return bad();
  return std::chrono::nanoseconds(ns);
}

Result<CallSetup> FromHeaders(const Request& request, std::chrono::system_clock::time_point now) {
  CallSetup setup;
  for (const auto& [name, value] : request.headers) {
    if (EqualFold(name, "Grpc-Timeout")) {
      CRV_ASSIGN_OR_RETURN(std::chrono::nanoseconds d, ParseTimeout(value));
      // A deadline past what the clock holds is no deadline a call can keep either.
      const auto since =
          std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
      std::int64_t end = 0;
      if (__builtin_add_overflow(since.count(), d.count(), &end)) {
        return Result<CallSetup>(Invalid("invalid grpc-timeout: " + value));
      }
      // The cast goes to the clock's own tick, which may be coarser than a nanosecond. If the
      // header is repeated, the last one sets the deadline.
      setup.deadline = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
      continue;
    }
    if (name.size() < kMetadataPrefix.size() ||
        !EqualFold(std::string_view(name).substr(0, kMetadataPrefix.size()), kMetadataPrefix)) {
      continue;
    }
    // Header names come in any case, but CheckEntry refuses capitals. A name that is just the
    // prefix gives an empty key, which is refused too.
    std::string key = Lower(std::string_view(name).substr(kMetadataPrefix.size()));
    std::string entry = value;
    if (key.size() > 4 && key.ends_with("-bin")) {
      auto bytes = utils::encoding::Base64Decode(value, utils::encoding::kBase64Lenient);
      if (!bytes.ok()) {
        return Result<CallSetup>(
            Invalid("invalid binary header " + name + ": " + bytes.error().message()));
      }
      entry.assign(bytes->begin(), bytes->end());
    }
    // Runs after decoding, so it sees the bytes that will be stored.
    if (Status st = crvctx::CheckEntry(key, entry); !st.ok()) {
      return Result<CallSetup>(Invalid("invalid header " + name + ": " + st.error().message()));
    }
    // Repeated headers add up as several values of one key, in header order.
    setup.metadata.Append(key, std::move(entry));
  }
  return setup;
}

}  // namespace crv::rpc::gateway

/*
 * Builds request handlers by wrapping: each function takes the next handler, moves it into a
 * lambda and returns that lambda. A request passes from the outermost wrapper inwards, and what
 * one wrapper writes into the request's headers is there for the handlers after it. Only the
 * paging wrapper can end the chain early, by filling the response and returning without a call to
 * next. The order of wrapping therefore decides whether a refused request is logged.
 */
#include "core/proxy/proxy.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "utils/encoding/json_string.h"

namespace crv::core::proxy {

namespace {

using rpc::gateway::EqualFold;
using rpc::gateway::Request;
using rpc::gateway::Response;

// The size test comes first, so a text shorter than the prefix is no match.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// An optional sign, then decimal digits, in 64 bits.
bool ParseInt(std::string_view text, std::int64_t& out, std::string& why) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Signs are gone by now, so a second sign, a blank, a point or an empty rest is a syntax error,
  // as in "1.5" or "+".
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    why = "invalid syntax";
    return false;
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The negative side reaches one further: 9223372036854775808 is accepted with a minus and out of
  // range without it.
  const std::uint64_t limit = negative ? std::uint64_t(INT64_MAX) + 1 : std::uint64_t(INT64_MAX);
  if (ec != std::errc() || end != digits.data() + digits.size() || magnitude > limit) {
    why = "value out of range";
    return false;
  }
  // The subtraction is done unsigned, where wrapping is defined: for "-5" it gives 2^64 - 5, which
  // converts to -5. Negating a signed value would overflow for the smallest integer.
  out = negative ? std::int64_t(0 - magnitude) : std::int64_t(magnitude);
  return true;
}

}  // namespace

Handler WithToken(Handler next) {
  return [next = std::move(next)](Request& req, Response& resp) {
    if (const std::string* auth = req.Header("Authorization"); auth != nullptr) {
      // Copied before SetHeader changes the headers that auth points into.
      const std::string value = *auth;
      // The blank belongs to the prefix, so "Bearerabc" does not match, and whatever follows the
      // first blank is kept as it is, further blanks included.
      if (HasPrefixFold(value, "bearer ")) req.SetHeader("Grpc-Metadata-Token", value.substr(7));
      if (HasPrefixFold(value, "key ")) req.SetHeader("Grpc-Metadata-Key", value.substr(4));
    }
    next(req, resp);
  };
}

Handler WithPagination(Handler next) {
  return [next = std::move(next)](Request& req, Response& resp) {
    for (auto [param, header] :
         {std::pair{"offset", "Grpc-Metadata-Offset"}, std::pair{"limit", "Grpc-Metadata-Limit"}}) {
      const std::string* text = req.Query(param);
      if (text == nullptr || text->empty()) continue;
      std::int64_t n = 0;
      std::string why;
      if (!ParseInt(*text, n, why)) {
        // Quoted as JSON, so the answer stays one line whatever the client sent.
        std::string body = std::string(param) + ": parsing ";
        utils::encoding::AppendJSONString(body, *text);
        body += ": " + why + "\n";
        resp.Text(400, std::move(body));
        resp.headers.emplace_back("X-Content-Type-Options", "nosniff");
        return;
      }
      // Zero and negative values set nothing, so a metadata header the client sent itself stays in
      // place.
      if (n > 0) req.SetHeader(header, std::to_string(n));
    }
    next(req, resp);
  };
}

Handler WithLogger(Handler next, log::InterfacePtr logger) {
  return [next = std::move(next), logger = std::move(logger)](Request& req, Response& resp) {
    // Logged before next runs, so the entry is written whatever the answer will be. The target
    // includes the query string; headers are not logged.
    logger->Info(
        "Proxy HTTP request",
        {{"RemoteAddress", req.remote_address}, {"Method", req.method}, {"URI", req.target}});
    next(req, resp);
  };
}

}  // namespace crv::core::proxy

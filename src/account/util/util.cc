/*
 * Sends one authenticated JSON call to the account server and turns the answer into a body or an
 * error. PerformRequestBody builds the request, checks its origin and lets the strategy add
 * credentials; Send repeats it along redirects that stay on the home origin; RoundTrip does a
 * single exchange and logs the server's warning. What comes back up is sorted by status, with
 * ErrorOf reading the answers of 400 and above. Redirects are limited twice: by the count inside
 * Send and by redirects_left for a 307 that names no Location.
 */
#include "account/util/util.h"

#include <nlohmann/json.hpp>

#include "utils/errors/errors.h"

namespace crv::account::util {

namespace {

namespace http = utils::httpclient;
namespace errors = utils::errors;

// The four-iterator form of std::equal also compares lengths, so a name that is a mere prefix of
// the other does not match. The casts keep std::tolower defined for negative chars.
bool SameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// "content-type" as "Content-Type".
std::string Canonical(std::string_view name) {
  std::string out(name);
  bool up = true;
  for (char& c : out) {
    c = static_cast<char>(up ? std::toupper(static_cast<unsigned char>(c))
                             : std::tolower(static_cast<unsigned char>(c)));
    up = c == '-';
  }
  return out;
}

bool IsRedirect(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// The extra headers, the exchange, and the server's warning.
Result<http::Response> RoundTrip(const Client& client, http::Request request) {
  for (const auto& [name, value] : client.headers) {
    // Skipped in whatever case it is written, because SetHeader would otherwise run after
    // DecorateRequest and could displace the strategy's credentials.
    if (SameName(name, "authorization")) continue;
    http::SetHeader(request.headers, Canonical(name), value);
  }
  CRV_ASSIGN_OR_RETURN(http::Response answer, http::Do(request, client.options));
  const std::string_view warning = http::HeaderValue(answer.headers, "Warning");
  // Seven characters precede the text and one quote follows it, hence the minimum of 8. For 299 -
  // "Hi", ten characters long, substr(7, 2) gives Hi.
  if (warning.size() >= 8 && client.logger != nullptr) {
    // "299 - \"text\"": the code, and the text without its quotes.
    client.logger->Warn(
        "Got server warning. Make sure the client is up to date.",
        {{"code", warning.substr(0, 3)}, {"message", warning.substr(7, warning.size() - 8)}});
  }
  return answer;
}

// The exchange with the redirects the HTTP client would follow on its own: 301 to 303 as GET
// without a body, 307 and 308 as they were, with the previous request's Authorization. requests
// counts those made so far, as the redirect limit counts them.
Result<http::Response> Send(const Client& client, const http::Origin& home, http::Request request) {
  for (int requests = 0;; ++requests) {
    CRV_ASSIGN_OR_RETURN(http::Response answer, RoundTrip(client, request));
    const std::string location(http::HeaderValue(answer.headers, "Location"));
    if (!IsRedirect(answer.status) || location.empty()) return answer;
    auto next = http::Resolve(request.url, location);
    auto origin = next.ok() ? http::OriginOf(*next) : Result<http::Origin>(next.error());
    // An unresolvable Location is refused just like a foreign one, and before the request, which
    // already carries credentials, is sent again. The message quotes the Location as received.
    if (!origin.ok() || *origin != home) {
      return errors::Errorf("Unexpected {} redirection to {}", answer.status, location);
    }
    // On the fifth redirect requests is 4 and 5 > 5 is false, so it is followed; the sixth gives 6
    // > 5 and fails after six requests.
    if (requests + 1 > kMaxRedirects) return errors::New("Maximum number of redirects reached");
    request.url = *next;
    if (answer.status <= 303) {
      request.method = "GET";
      request.body.clear();
    }
    http::SetHeader(request.headers, "Accept", "application/json");
    http::SetHeader(request.headers, "Content-Type", "application/json");
  }
}

}  // namespace

Error MakeError(const HTTPError& e) { return errors::New(e.message); }

Error ErrorOf(const http::Response& answer) {
  HTTPError e;
  // With exceptions off, text that is not JSON yields a discarded value, for which is_object() is
  // false.
  const nlohmann::json body = nlohmann::json::parse(answer.body, nullptr, false);
  bool read = body.is_object();
  if (read) {
    auto code = body.find("code");
    auto text = body.find("error");
    if (code != body.end() && !code->is_null()) {
      read = code->is_number_integer();
      if (read) e.code = code->get<int>();
    }
    if (read && text != body.end() && !text->is_null()) {
      read = text->is_string();
      if (read) e.message = text->get<std::string>();
    }
  }
  // A field of the wrong type discards the whole record: {"code":7,"error":[]} has already set
  // code to 7, yet the status and reason phrase are used instead.
  if (!read) e = {};
  if (e.code == 0) e.code = answer.status;
  if (e.message.empty()) e.message = answer.reason;
  return MakeError(e);
}

Result<std::string> PerformRequestBody(const Client& client, std::string_view server,
                                       const auth::Strategy& strategy, std::string_view method,
                                       std::string_view uri, std::string_view body,
                                       int redirects_left) {
  CRV_ASSIGN_OR_RETURN(http::Origin home, http::OriginOf(server));
  std::string uri_now(uri);
  for (;;) {
    http::Request request{
        .method = std::string(method),
        .url = std::string(server) + uri_now,
        .headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}},
        .body = std::string(body)};
    // The URL is built from text, so check where it really goes before credentials are added.
    auto origin = http::OriginOf(request.url);
    if (!origin.ok()) return origin.error();
    if (*origin != home) {
      return errors::Errorf("Unexpected 307 redirection to {}", uri_now);
    }
    strategy.DecorateRequest(request);
    CRV_ASSIGN_OR_RETURN(http::Response answer, Send(client, home, std::move(request)));
    const int s = answer.status;
    // Tested ahead of ErrorOf, so the body of a 410 plays no part in the message.
    if (s == 410) {
      return errors::New("API deprecated by Corvane account server, please update your client");
    }
    if (s < 300) return std::move(answer.body);
    if (s == 307) {
      // Only a 307 without a Location gets here: the client follows the others.
      if (redirects_left <= 0) return errors::New("Reached maximum number of redirects");
      --redirects_left;
      // The Location is empty here, so the next round goes to the bare server URL and not to the
      // original uri. The loop rebuilds the request with its method and body and has it decorated
      // afresh.
      uri_now = std::string(http::HeaderValue(answer.headers, "Location"));
      continue;
    }
    // Left for this branch are 301, 302, 303 and 308 without a Location, and 3xx statuses that
    // IsRedirect does not list.
    if (s < 400) {
      return errors::Errorf("Unexpected {} redirection to {}", s,
                            http::HeaderValue(answer.headers, "Location"));
    }
    return ErrorOf(answer);
  }
}

Result<std::string> POST(const Client& client, std::string_view server,
                         const auth::Strategy& strategy, std::string_view uri,
                         std::string_view body) {
  return PerformRequestBody(client, server, strategy, "POST", uri, body, kMaxRedirects);
}

}  // namespace crv::account::util

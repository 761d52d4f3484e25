#pragma once

// A small blocking HTTP/1.1 client over libcurl for talking to outside servers (account servers,
// key fetches): one exchange per call, http and https only, the system's certificate authorities
// with host checks, a whole-exchange time-out and a cap on the answer's size. It follows no
// redirect by itself: Do answers with the 3xx, so that callers decide where credentials may go;
// Follow adds the usual following for requests that carry none of their own.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/errors/result.h"

namespace crv::utils::httpclient {

// Header names compare without regard to letter case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of the header, or empty text.
std::string_view HeaderValue(const Headers& headers, std::string_view name);
// Replaces every value of the header with this one.
void SetHeader(Headers& headers, std::string_view name, std::string value);
void RemoveHeader(Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url = {};
  Headers headers = {};
  std::string body = {};
};

struct Response {
  int status = 0;
  std::string reason = {};  // the status line's text after the code; empty when there is none
  Headers headers = {};
  std::string body = {};
};

struct Options {
  std::chrono::milliseconds connect_timeout{5000};
  // The whole exchange, from connecting to the answer's last byte.
  std::chrono::milliseconds timeout{10000};
  std::size_t max_body = std::size_t{1} << 20;
  // PEM of the only certificate authorities trusted; the system's when empty.
  std::string ca_pem = {};
  // Ends an exchange that moves fewer than low_speed_bytes a second for low_speed_time; no limit
  // while either is 0.
  std::size_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // Refuses any URL but https, also where Follow is sent.
  bool https_only = false;
};

// One exchange. Fails on a transport error, a time-out or an answer larger than max_body.
Result<Response> Do(const Request& request, const Options& options);

// Do, following 301, 302 and 303 as GET without a body and 307 and 308 as they were, up to
// max_redirects times ("stopped after %d redirects" after that). The Authorization header goes
// only to the scheme, host and port of the request it was given for.
Result<Response> Follow(Request request, const Options& options, int max_redirects = 10);

// The parts of an absolute http or https URL that decide where a request goes; the port is the
// scheme's default when the URL names none. Host names are compared in lower case.
struct Origin {
  std::string scheme;
  std::string host;
  int port = 0;
  friend bool operator==(const Origin&, const Origin&) = default;
};
Result<Origin> OriginOf(std::string_view url);
// The parts of an absolute URL, user information decoded; port is empty when the URL names none.
struct URLParts {
  std::string scheme, user, password, host, port, path;
  bool has_user = false;
  // "scheme://host[:port]": where the URL goes, without user information, path or query.
  std::string Base() const;
};
Result<URLParts> SplitURL(std::string_view url);
// location resolved against base, as a browser resolves a link: absolute, or relative to base.
Result<std::string> Resolve(std::string_view base, std::string_view location);

}  // namespace crv::utils::httpclient

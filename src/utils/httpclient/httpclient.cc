/*
 * Runs one HTTP exchange over libcurl per call and, through Follow, a chain of redirects. Do
 * checks the URL's scheme, sets up a handle and lets libcurl feed the answer through OnHeader and
 * OnBody into an Exchange on its stack, from which the Response is moved out. Follow loops over
 * Do, resolving each Location against the current URL. The URL helpers share ParseURL, so
 * libcurl's own parser decides what a URL means for the checks as well as for the transfer.
 */
#include "utils/httpclient/httpclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "utils/errors/errors.h"

namespace crv::utils::httpclient {

namespace {

// The four-iterator std::equal is false for different lengths, so a prefix does not match. The
// casts matter because tolower is undefined for negative char values.
bool SameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// libcurl wants one initialisation per process before any handle is made.
void InitCurl() {
  // A local static is initialised once, even when several threads make their first call together.
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

// What both callbacks share through libcurl's user pointer; it must outlive curl_easy_perform.
// too_large tells a stop at the size cap from other write errors.
struct Exchange {
  Response response;
  std::size_t max_body = 0;
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * n;
  // The cap is on the running total and may be reached exactly: with max_body 10 and 8 bytes held,
  // a chunk of 2 fits and a chunk of 3 stops the transfer.
  if (x->response.body.size() + len > x->max_body) {
    x->too_large = true;
    return 0;  // makes libcurl stop with a write error
  }
  x->response.body.append(data, len);
  return len;
}

// libcurl hands over one complete header line per call, line ending included. Returning anything
// but len would abort the transfer, so lines that are not understood are passed over.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 100 Continue, say) starts the answer over.
    x->response.headers.clear();
    x->response.reason.clear();
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = Trim(line.substr(sp + 1));
      // For "HTTP/1.1 404 Not Found" rest is "404 Not Found", and the reason starts at position 4.
      // A line that ends after the code leaves the reason empty.
      if (rest.size() > 4 && rest[3] == ' ') x->response.reason = std::string(rest.substr(4));
    }
    return len;
  }
  const size_t colon = line.find(':');
  // The blank line that ends the headers has no colon. Splitting at the first one keeps later
  // colons, such as those of a URL, in the value.
  if (colon != std::string_view::npos) {
    x->response.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                     std::string(Trim(line.substr(colon + 1))));
  }
  return len;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Slist = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// With flags 0 libcurl refuses text without a scheme instead of guessing one. The copy gives the
// view the terminating zero that libcurl needs.
Result<Url> ParseURL(std::string_view url) {
  Url u(curl_url(), curl_url_cleanup);
  if (!u) return errors::New("out of memory");
  const std::string text(url);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return errors::Errorf("parse \"{}\": {}", text, curl_url_strerror(rc));
  }
  return u;
}

// Gives empty text for a part the URL lacks. libcurl allocates the text, so it is copied and then
// released with curl_free.
std::string Part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

// The URL for error texts: without user information, which may hold a password.
std::string Shown(std::string_view url);

}  // namespace

std::string_view HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return v;
  }
  return {};
}

void RemoveHeader(Headers& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return SameName(h.first, name); });
}

void SetHeader(Headers& headers, std::string_view name, std::string value) {
  RemoveHeader(headers, name);
  headers.emplace_back(std::string(name), std::move(value));
}

Result<Origin> OriginOf(std::string_view url) {
  CRV_ASSIGN_OR_RETURN(Url u, ParseURL(url));
  Origin o;
  o.scheme = Part(u.get(), CURLUPART_SCHEME);
  o.host = Part(u.get(), CURLUPART_HOST);
  std::transform(o.host.begin(), o.host.end(), o.host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string port = Part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  o.port = port.empty() ? 0 : std::atoi(port.c_str());
  return o;
}

std::string URLParts::Base() const {
  return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

Result<URLParts> SplitURL(std::string_view url) {
  CRV_ASSIGN_OR_RETURN(Url u, ParseURL(url));
  URLParts p;
  p.scheme = Part(u.get(), CURLUPART_SCHEME);
  char* user = nullptr;
  // Asked for directly because Part's empty text could not tell a missing user from an empty one.
  if (curl_url_get(u.get(), CURLUPART_USER, &user, CURLU_URLDECODE) == CURLUE_OK) {
    p.has_user = true;
    p.user = user;
    curl_free(user);
  }
  p.password = Part(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  p.host = Part(u.get(), CURLUPART_HOST);
  p.port = Part(u.get(), CURLUPART_PORT);
  p.path = Part(u.get(), CURLUPART_PATH);
  return p;
}

Result<std::string> Resolve(std::string_view base, std::string_view location) {
  CRV_ASSIGN_OR_RETURN(Url u, ParseURL(base));
  const std::string loc(location);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, loc.c_str(), 0); rc != CURLUE_OK) {
    return errors::Errorf("parse \"{}\": {}", loc, curl_url_strerror(rc));
  }
  return Part(u.get(), CURLUPART_URL);
}

Result<Response> Do(const Request& request, const Options& options) {
  InitCurl();
  // libcurl would guess a scheme, and so a host, for text that is no absolute URL.
  CRV_ASSIGN_OR_RETURN(Origin origin, OriginOf(request.url));
  if (origin.scheme != "http" && origin.scheme != "https") {
    return errors::Errorf("unsupported protocol scheme \"{}\"", origin.scheme);
  }
  if (options.https_only && origin.scheme != "https") {
    return errors::Errorf("refusing {}: only https is allowed", Shown(request.url));
  }
  Easy easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return errors::New("could not start an HTTP request");
  CURL* c = easy.get();

  Slist list(nullptr, curl_slist_free_all);
  auto add = [&](const std::string& line) {
    // Appending to a list that is not empty returns the same head, so the pointer must be released
    // before the reset, which would otherwise free the list it is about to own.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next != nullptr) {
      (void)list.release();
      list.reset(next);
    }
  };
  for (const auto& [k, v] : request.headers) {
    // A line break in a header would let a value add headers of its own.
    if (k.find_first_of("\r\n:") != std::string::npos ||
        v.find_first_of("\r\n") != std::string::npos) {
      return errors::Errorf("invalid header field {}", k);
    }
    // libcurl takes "Name:" as an order to leave the header out; "Name;" is its form for sending
    // one with an empty value.
    add(v.empty() ? k + ";" : k + ": " + v);
  }
  add("Expect:");  // no 100-continue round trip

  Exchange x;
  x.max_body = options.max_body;
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, options.https_only ? "https" : "http,https");
  if (!options.ca_pem.empty()) {
    curl_blob ca{const_cast<char*>(options.ca_pem.data()), options.ca_pem.size(),
                 CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
    // Without this a default certificate directory could still vouch for a server beside the given
    // PEM.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  if (options.low_speed_bytes > 0 && options.low_speed_time.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.low_speed_bytes));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count()));
  }
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time-outs, which does not work well in a process with
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  // Refuses early when the answer announces its length; OnBody catches the answers that do not.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body));
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // CUSTOMREQUEST changes just the method's word, so libcurl must also be told that no body will
  // follow.
  if (request.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    // libcurl keeps this pointer without copying, so the body must stay unchanged until the
    // transfer ends. The explicit size lets it hold zero bytes. libcurl adds a form Content-Type
    // unless the request's headers name one.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);

  const CURLcode rc = curl_easy_perform(c);
  // Tested before the general failure because a stop by OnBody arrives as a plain write error,
  // whose text would not name the cause.
  if (x.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return errors::Errorf("{} {}: answer larger than {} bytes", request.method, Shown(request.url),
                          options.max_body);
  }
  if (rc != CURLE_OK) {
    return errors::Errorf("{} {}: {}", request.method, Shown(request.url), curl_easy_strerror(rc));
  }
  // libcurl writes through a pointer to long, so an int would not do. A 4xx or 5xx status is still
  // a successful Result; callers must look at it.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  x.response.status = static_cast<int>(status);
  return std::move(x.response);
}

namespace {

// Leaves out the query as well as the user information, and shows a fixed text when the URL does
// not parse.
std::string Shown(std::string_view url) {
  auto parts = SplitURL(url);
  return parts.ok() ? parts->Base() + parts->path : std::string("<url>");
}

}  // namespace

// Takes the request by value because its URL, method, body and headers are rewritten from hop to
// hop.
Result<Response> Follow(Request request, const Options& options, int max_redirects) {
  CRV_ASSIGN_OR_RETURN(Origin first, OriginOf(request.url));
  for (int hops = 0;; ++hops) {
    CRV_ASSIGN_OR_RETURN(Response r, Do(request, options));
    const int s = r.status;
    const std::string_view location = HeaderValue(r.headers, "Location");
    if ((s != 301 && s != 302 && s != 303 && s != 307 && s != 308) || location.empty()) return r;
    // hops counts the redirects already followed: with a limit of 10 the eleventh exchange may
    // still give an answer, but not another redirect. A limit of 0 fails on the first one.
    if (hops == max_redirects) return errors::Errorf("stopped after {} redirects", max_redirects);
    CRV_ASSIGN_OR_RETURN(request.url, Resolve(request.url, location));
    CRV_ASSIGN_OR_RETURN(Origin next, OriginOf(request.url));
    // Compared with the first origin, not the previous hop's. Once removed the header stays away,
    // even if a later hop leads back.
    if (next != first) RemoveHeader(request.headers, "Authorization");
    // After the filter above, 303 and below means 301, 302 or 303. HEAD stays HEAD; Content-Type
    // goes together with the body it described.
    if (s <= 303 && request.method != "GET" && request.method != "HEAD") {
      request.method = "GET";
      request.body.clear();
      RemoveHeader(request.headers, "Content-Type");
    }
  }
}

}  // namespace crv::utils::httpclient

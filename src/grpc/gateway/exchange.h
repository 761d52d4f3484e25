#pragma once

// One HTTP exchange as the gateway sees it, without the HTTP server's types: the request with its
// headers, query and whole body, and the answer being built. Header names match without regard to
// case; readers take the first value.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/errors/result.h"

namespace crv::rpc::gateway {

namespace errors = ::crv::utils::errors;

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // as received, query included
  std::string path;    // decoded, without the query
  Pairs headers;
  Pairs query;  // decoded, in order
  std::string body;
  std::string remote_address;  // "host:port"

  // The first value of the header; null when it is absent.
  const std::string* Header(std::string_view name) const;
  // Replaces every value of the header with this one.
  void SetHeader(std::string_view name, std::string value);
  // The first value of the query parameter; null when it is absent.
  const std::string* Query(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string content_type;
  Pairs headers;
  std::string body;

  void Text(int code, std::string text) {
    status = code;
    content_type = "text/plain; charset=utf-8";
    body = std::move(text);
  }
};

// Serves a request, or hands it on to the handler it wraps.
using Handler = std::function<void(Request&, Response&)>;

bool EqualFold(std::string_view a, std::string_view b);

}  // namespace crv::rpc::gateway

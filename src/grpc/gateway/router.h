#pragma once

// The gateway's router: one list of routes per HTTP method, each a path pattern of literal
// segments and {name} variables (a variable is one whole segment). A request goes to the first
// route of its method whose pattern matches; a path that only another method's route matches gets
// 405, any other 404.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grpc/gateway/exchange.h"
#include "utils/errors/result.h"

namespace crv::rpc::gateway {

// The variables a route matched, by name, in the pattern's order.
class PathValues {
 public:
  void Add(std::string_view name, std::string_view value) { values_.emplace_back(name, value); }
  // Null when the route has no such variable.
  const std::string_view* Get(std::string_view name) const {
    for (const auto& [k, v] : values_) {
      if (k == name) return &v;
    }
    return nullptr;
  }

 private:
  std::vector<std::pair<std::string_view, std::string_view>> values_;
};

using RouteHandler = std::function<void(Request&, const PathValues&, Response&)>;

class Router {
 public:
  // With last_match_wins, a route added later is tried before the earlier ones.
  explicit Router(bool last_match_wins = false) : last_match_wins_(last_match_wins) {}

  // Fails on a pattern that does not start with "/" or has an empty or malformed segment.
  Status Handle(std::string method, std::string_view pattern, RouteHandler handler);
  // Handle for the routes a program builds in: a malformed one is a programming error that ends
  // the process with its reason.
  void MustHandle(std::string method, std::string_view pattern, RouteHandler handler);

  void Serve(Request& request, Response& response) const;
  // The router as a handler; it must outlive the handler.
  Handler AsHandler() const {
    return [this](Request& q, Response& r) { Serve(q, r); };
  }

 private:
  struct Segment {
    std::string text;  // the literal, or the variable's name
    bool variable = false;
  };
  struct Route {
    std::vector<Segment> segments;
    RouteHandler handler;
  };
  static bool Match(const Route& route, const std::vector<std::string_view>& parts,
                    PathValues* values);

  bool last_match_wins_;
  std::map<std::string, std::vector<Route>, std::less<>> routes_;
};

}  // namespace crv::rpc::gateway

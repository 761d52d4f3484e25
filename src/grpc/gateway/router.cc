/*
 * Patterns and request paths are cut at their slashes by the same function, so matching compares
 * two lists position by position. Handle checks a pattern and stores its route under the method;
 * Serve tries that method's routes in stored order and runs the first that fits. The other
 * methods' lists are read only when none did, to choose between 405 and 404. Nothing here locks
 * the route table, so routes must be added before requests are served concurrently.
 */
#include "grpc/gateway/router.h"

#include <cstdio>
#include <cstdlib>

#include "utils/errors/errors.h"

namespace crv::rpc::gateway {

namespace {

// Empty parts are kept: "/a//b" gives "a", "", "b", and "/" gives one empty part. The parts are
// views into path, which must outlive them.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.empty() || path[0] != '/') return parts;
  path.remove_prefix(1);
  while (true) {
    std::size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

}  // namespace

void Router::MustHandle(std::string method, std::string_view pattern, RouteHandler handler) {
  if (Status st = Handle(std::move(method), pattern, std::move(handler)); !st.ok()) {
    std::fprintf(stderr, "Pattern initialization failed: %s\n", st.error().message().c_str());
    std::abort();
  }
}

Status Router::Handle(std::string method, std::string_view pattern, RouteHandler handler) {
  if (pattern.empty() || pattern[0] != '/') {
    return Status(errors::Errorf("pattern {} does not start with /", pattern));
  }
  Route route{.segments = {}, .handler = std::move(handler)};
  for (std::string_view part : Split(pattern)) {
    if (part.empty()) return Status(errors::Errorf("pattern {} has an empty segment", pattern));
    // The length test keeps "{}" from being a variable with no name; the brace check then refuses
    // it. "{a}b}" passes here, but its inner text "a}b" is refused there.
    const bool variable = part.size() >= 3 && part.front() == '{' && part.back() == '}';
    const std::string_view text = variable ? part.substr(1, part.size() - 2) : part;
    if (text.find_first_of("{}") != std::string_view::npos) {
      return Status(errors::Errorf("pattern {} has a malformed segment {}", pattern, part));
    }
    route.segments.push_back(Segment{std::string(text), variable});
  }
  // Reached only once every segment is valid, so a refused pattern leaves the table unchanged.
  auto& list = routes_[method];
  if (last_match_wins_) {
    list.insert(list.begin(), std::move(route));
  } else {
    list.push_back(std::move(route));
  }
  return Status();
}

bool Router::Match(const Route& route, const std::vector<std::string_view>& parts,
                   PathValues* values) {
  if (route.segments.size() != parts.size()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Segment& s = route.segments[i];
    if (s.variable) {
      if (parts[i].empty()) return false;
    } else if (s.text != parts[i]) {
      return false;
    }
  }
  // Filled only after the whole path fits. The names view the route's text and the values view the
  // request's path.
  if (values != nullptr) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (route.segments[i].variable) values->Add(route.segments[i].text, parts[i]);
    }
  }
  return true;
}

void Router::Serve(Request& request, Response& response) const {
  const std::vector<std::string_view> parts = Split(request.path);
  if (auto it = routes_.find(request.method); it != routes_.end()) {
    for (const Route& route : it->second) {
      PathValues values;
      if (Match(route, parts, &values)) {
        route.handler(request, values, response);
        return;
      }
    }
  }
  for (const auto& [method, list] : routes_) {
    if (method == request.method) continue;
    for (const Route& route : list) {
      if (Match(route, parts, nullptr)) {
        response.Text(405, "Method Not Allowed");
        return;
      }
    }
  }
  response.Text(404, "Not Found");
}

}  // namespace crv::rpc::gateway

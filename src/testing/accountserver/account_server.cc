/*
 * Runs an HTTP server on a loopback port that plays an account service for tests. The handler
 * copies each request into a Request and passes it to Handle, which records it and answers from
 * the path's script if there is one, otherwise through Route. Settings, scripts and the record
 * share mu_, so a test can change or read them while requests are running. The constructor returns
 * once the server runs; the destructor stops it and joins its thread.
 */
#include "testing/accountserver/account_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "utils/encoding/base64.h"

namespace crv::test {

namespace {

bool SameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string ErrorBody(int code, std::string_view message) {
  return nlohmann::json{{"code", code}, {"error", message}}.dump();
}

}  // namespace

// Header names are compared without regard to case. The first match wins, and a missing header
// reads the same as an empty one.
std::string AccountServer::Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return v;
  }
  return {};
}

AccountServer::AccountServer() : srv_(std::make_unique<httplib::Server>()) {
  // Several workers let other requests go on while a scripted delay holds one of them.
  srv_->new_task_queue = [] { return new httplib::ThreadPool(4); };
  auto handler = [this](const httplib::Request& in, httplib::Response& out) {
    Request req{in.method, in.path, in.body, {}};
    for (const auto& [k, v] : in.headers) {
      // httplib adds these itself; they are no part of what the client sent.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      req.headers.emplace_back(k, v);
    }
    int status = 200;
    std::string body;
    Headers headers;
    Handle(req, status, body, headers);
    out.status = status;
    for (auto& [k, v] : headers) out.set_header(k, v);
    out.set_content(body, "application/json");
  };
  srv_->Get(".*", handler);
  srv_->Post(".*", handler);
  srv_->Put(".*", handler);
  srv_->Delete(".*", handler);
  // Bound here rather than on the thread, so that port_ is set before the constructor returns and
  // url() can be used at once.
  port_ = srv_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { srv_->listen_after_bind(); });
  // A stop before the server runs would be lost, and the destructor would wait for ever.
  while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

AccountServer::~AccountServer() {
  {
    // Set under the mutex so that a handler about to wait in Handle cannot miss it. Delayed
    // answers are then cut short, and the join need not sit through them.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  srv_->stop();
  thread_.join();
}

std::string AccountServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void AccountServer::SetKey(std::string json) {
  std::lock_guard lock(mu_);
  key_ = std::move(json);
}

void AccountServer::AddApp(std::string app_id, std::string access_key, std::string access_token,
                           long long expires_in) {
  std::lock_guard lock(mu_);
  // Adding an application ID again replaces its key, token and lifetime.
  apps_[std::move(app_id)] = {std::move(access_key), std::move(access_token), expires_in};
}

void AccountServer::RequireBasic(std::string user, std::string password) {
  const std::string pair = user + ":" + password;
  std::lock_guard lock(mu_);
  // Holds the complete header value, ready for a plain comparison. RequireBearer writes the same
  // field, so the later of the two calls decides.
  required_auth_ = "Basic " + utils::encoding::Base64Encode(
                                  {reinterpret_cast<const uint8_t*>(pair.data()), pair.size()});
}

void AccountServer::RequireBearer(std::string token) {
  std::lock_guard lock(mu_);
  required_auth_ = "Bearer " + token;
}

void AccountServer::SetWarning(std::string value) {
  std::lock_guard lock(mu_);
  warning_ = std::move(value);
}

// Answers for one path queue up and are used in order, whatever the request's method. A positive
// times is the number of requests answered before the next entry takes over; with zero or less the
// entry stays in front until ClearScripts.
void AccountServer::Script(std::string path, Answer answer, int times) {
  std::lock_guard lock(mu_);
  scripts_[std::move(path)].push_back({std::move(answer), times});
}

void AccountServer::ClearScripts() {
  std::lock_guard lock(mu_);
  scripts_.clear();
}

// An empty path counts the requests to all paths.
int AccountServer::Count(std::string_view path) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(seen_.begin(), seen_.end(), [&](const Request& r) {
    return path.empty() || r.path == path;
  }));
}

std::vector<AccountServer::Request> AccountServer::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void AccountServer::Handle(const Request& req, int& status, std::string& body, Headers& headers) {
  std::unique_lock lock(mu_);
  // Recorded before any delay, so a test can see with Count that a request has arrived while its
  // answer is still held back.
  seen_.push_back(req);
  auto it = scripts_.find(req.path);
  if (it != scripts_.end() && !it->second.empty()) {
    Scripted& s = it->second.front();
    // A copy, because pop_front may destroy the entry below, and ClearScripts may do so during the
    // wait, which releases the mutex.
    const Answer a = s.answer;
    // With times = 2 the first request leaves 1 and the second reaches 0 and removes the entry. A
    // count that starts at 0 is never decremented.
    if (s.times > 0 && --s.times == 0) it->second.pop_front();
    if (a.delay.count() > 0) stop_cv_.wait_for(lock, a.delay, [&] { return stopping_; });
    status = a.status;
    body = a.body;
    headers = a.headers;
    return;
  }
  Route(req, status, body, headers);
  // Scripted answers have returned by now, so they carry a warning just when their own headers
  // hold one.
  if (!warning_.empty()) headers.emplace_back("Warning", warning_);
}

// Called with mu_ held. status comes in as 200 from the handler, so the branches that succeed set
// the body alone.
void AccountServer::Route(const Request& req, int& status, std::string& body, Headers&) {
  if (req.method == "GET" && req.path == "/key") {
    if (key_.empty()) {
      status = 404;
      body = ErrorBody(404, "no key");
      return;
    }
    body = key_;
    return;
  }
  if (req.method == "POST" && req.path == "/api/v2/applications/token") {
    // Only this route checks the required header; the key and restrict-token routes answer without
    // it.
    if (!required_auth_.empty() && req.Header("Authorization") != required_auth_) {
      status = 401;
      body = ErrorBody(401, "Unauthorized");
      return;
    }
    // With exceptions off, a malformed body gives a discarded value that is not an object. text
    // then returns empty strings, and the request normally ends as a 401 for an unknown
    // application.
    const nlohmann::json in = nlohmann::json::parse(req.body, nullptr, false);
    auto text = [&](const char* name) -> std::string {
      if (!in.is_object() || !in.contains(name) || !in[name].is_string()) return {};
      return in[name].get<std::string>();
    };
    auto app = apps_.find(text("username"));
    if (app == apps_.end() || app->second.access_key != text("password")) {
      status = 401;
      body = ErrorBody(401, "Invalid application credentials");
      return;
    }
    body = nlohmann::json{{"access_token", app->second.access_token},
                          {"expires_in", app->second.expires_in}}
               .dump();
    return;
  }
  if (req.method == "POST" && req.path == "/users/restrict-token") {
    const nlohmann::json in = nlohmann::json::parse(req.body, nullptr, false);
    // The new token shows what it was made from: "Bearer t" with the scope ["a", "b"] gives
    // "Bearer t|a|b". Scope entries that are not strings are skipped, and without a scope array
    // the header value comes back unchanged.
    std::string narrowed = req.Header("Authorization");
    if (in.is_object() && in.contains("scope") && in["scope"].is_array()) {
      for (const auto& s : in["scope"]) {
        if (s.is_string()) narrowed += "|" + s.get<std::string>();
      }
    }
    body = nlohmann::json{{"access_token", narrowed}}.dump();
    return;
  }
  // Also reached by a known path with another method, such as POST on "/key".
  status = 404;
  body = ErrorBody(404, "Not found");
}

}  // namespace crv::test

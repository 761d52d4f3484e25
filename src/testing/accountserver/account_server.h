#pragma once

// A stand-in for an account server on 127.0.0.1, for the tests of the account-server client, the
// token-key providers and what builds on them. It serves the key at "/key", exchanges access keys
// at "/api/v2/applications/token" and narrows tokens at "/users/restrict-token"; any path can be
// scripted to answer otherwise (a status, a redirect, a silence), and every request is recorded.
//
//   crv::test::AccountServer server;
//   server.SetKey(R"({"algorithm":"ES256","key":"..."})");
//   server.Script("/key", {.status = 500});
//   ... server.url() ... EXPECT_EQ(server.Count("/key"), 1);

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace crv::test {

class AccountServer {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // A scripted answer. A delay holds the answer back, for clients that must time out; the
  // server's destructor cuts it short.
  struct Answer {
    int status = 200;
    std::string body = {};
    Headers headers = {};
    std::chrono::milliseconds delay{0};
  };

  struct Request {
    std::string method, path, body;
    Headers headers;
    // The first value of the header (any letter case), or empty text.
    std::string Header(std::string_view name) const;
  };

  AccountServer();
  ~AccountServer();
  AccountServer(const AccountServer&) = delete;
  AccountServer& operator=(const AccountServer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string url() const;
  int port() const { return port_; }

  // What GET /key answers with status 200.
  void SetKey(std::string json);
  // An application whose access key the exchange accepts, and the token it gives for it.
  void AddApp(std::string app_id, std::string access_key, std::string access_token,
              long long expires_in);
  // The credentials the exchange requires: HTTP basic authentication, or a bearer token.
  void RequireBasic(std::string user, std::string password);
  void RequireBearer(std::string token);
  // Adds a "Warning" header to every answer of the routes.
  void SetWarning(std::string value);

  // The next `times` requests for path (any method) get this answer instead of the route's;
  // times < 0 means every request from now on. Scripts of a path are used in the order given.
  void Script(std::string path, Answer answer, int times = -1);
  void ClearScripts();

  // Requests seen so far for the path; all paths when path is empty.
  int Count(std::string_view path = {}) const;
  std::vector<Request> Requests() const;

 private:
  struct Scripted {
    Answer answer;
    int times;
  };
  struct App {
    std::string access_key, access_token;
    long long expires_in;
  };

  void Handle(const Request& req, int& status, std::string& body, Headers& headers);
  void Route(const Request& req, int& status, std::string& body, Headers& headers);

  std::unique_ptr<httplib::Server> srv_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::string key_;
  std::map<std::string, App> apps_;
  std::string required_auth_;  // the whole Authorization value the exchange requires, or empty
  std::string warning_;
  std::map<std::string, std::deque<Scripted>, std::less<>> scripts_;
  std::vector<Request> seen_;
};

}  // namespace crv::test

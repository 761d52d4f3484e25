/*
 * Drives a real HttpServer over loopback connections, each test on a free port of its own. The
 * tests cover what reaches the handler, the body cap and the refusals, the deadlines and the
 * connection limit, stopping, and the report of a broken listening socket. Most of them use Echo
 * as the handler and compare its call count, which tells a request the server refused by itself
 * from one the handler answered. Objects a handler uses are declared before the server, because
 * its destructor waits for the threads that still use them.
 */
#include "grpc/gateway/http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "grpc/gateway/http_test_util.h"
#include "testing/eventually.h"

namespace crv::rpc::gateway {
namespace {

using test::Send;

using namespace std::chrono_literals;

// Answers with what it saw of the request.
struct Echo {
  // Atomic because handler threads raise it while the test thread reads it.
  std::atomic<int> calls{0};
  // Guards paths: several handler threads may append at once.
  std::mutex mu;
  std::vector<std::string> paths;
  Handler handler() {
    // The handler keeps a pointer to this Echo, so the Echo must outlive the server.
    return [this](Request& q, Response& r) {
      ++calls;
      {
        std::lock_guard l(mu);
        paths.push_back(q.path);
      }
      // In order: method, raw target, decoded path, body size, first value of x, header x-h. A "-"
      // stands for a value that is absent.
      r.Text(200, q.method + " " + q.target + " " + q.path + " " + std::to_string(q.body.size()) +
                      " " + (q.Query("x") ? *q.Query("x") : "-") + " " +
                      (q.Header("x-h") ? *q.Header("x-h") : "-"));
    };
  }
};

std::string Chunked(std::size_t total) {
  std::string raw =
      "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  const std::string piece(1000, 'a');
  // Each chunk is 1000 bytes, 3e8 in hex, so the total is rounded up to a whole chunk: 3000 gives
  // three chunks, 3001 would give four.
  for (std::size_t sent = 0; sent < total; sent += piece.size()) raw += "3e8\r\n" + piece + "\r\n";
  // The chunk of size zero ends the body.
  return raw + "0\r\n\r\n";
}

TEST(HttpServerTest, EveryMethodReachesTheHandler) {
  Echo echo;
  HttpServer server(echo.handler());
  auto port = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok()) << port.error().message();

  auto a = Send(*port, "GET", "/a%20b?x=1&x=2", "X-H: v\r\n");
  EXPECT_EQ(a.status, 200);
  // The target keeps %20 while the path has it decoded. The first of the two x values wins, and
  // x-h finds X-H because header names ignore case.
  EXPECT_EQ(a.body, "GET /a%20b?x=1&x=2 /a b 0 1 v");
  for (const char* m : {"POST", "PUT", "PATCH", "DELETE"}) {
    a = Send(*port, m, "/p", "", "{}");
    EXPECT_EQ(a.status, 200) << m;
    EXPECT_EQ(a.body, std::string(m) + " /p /p 2 - -") << m;
  }
  // An answer to HEAD carries no body, so only the status can be checked.
  EXPECT_EQ(Send(*port, "HEAD", "/p").status, 200);
  EXPECT_EQ(Send(*port, "OPTIONS", "/p").body, "OPTIONS /p /p 0 - -");
}

TEST(HttpServerTest, BodiesOverTheCapGet413ChunkedToo) {
  Echo echo;
  HttpServer server(echo.handler());
  auto port = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  const std::size_t cap = std::size_t(4) << 20;

  // A body of exactly the cap, 4194304 bytes, still passes; the server refuses only what is
  // larger.
  EXPECT_EQ(Send(*port, "POST", "/b", "", std::string(cap, 'a')).body, "POST /b /b 4194304 - -");
  auto big = Send(*port, "PUT", "/b", "", std::string(cap + 1, 'a'));
  EXPECT_EQ(big.status, 413);
  // Without a declared length the excess shows only on the way: 4194 chunks make 4194000 bytes,
  // and the next one crosses the cap.
  EXPECT_EQ(test::Exchange(*port, Chunked(cap + 1000)).status, 413);
  // A chunked body under the cap is read whole.
  EXPECT_EQ(test::Exchange(*port, Chunked(3000)).body, "POST /b /b 3000 - -");
  // The two accepted bodies, the one at the cap and the one of 3000 bytes.
  EXPECT_EQ(echo.calls, 2);
}

TEST(HttpServerTest, SmallCapAndMultipart) {
  Echo echo;
  HttpServerOptions small;
  small.max_body = 1024;
  HttpServer server(echo.handler(), small);
  auto port = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  // The second chunk already crosses the cap: 2000 bytes against 1024.
  EXPECT_EQ(test::Exchange(*port, Chunked(3000)).status, 413);
  // This body is well under the cap; its content type alone gets it refused.
  auto m = Send(*port, "POST", "/b", "Content-Type: multipart/form-data; boundary=zz\r\n",
                "--zz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--zz--\r\n");
  EXPECT_EQ(m.status, 400);
  EXPECT_EQ(echo.calls, 0);
  EXPECT_EQ(Send(*port, "GET", "/after").status, 200);
}

// A request the server must refuse, followed on the same connection by a request that a proxy
// in front would have taken as part of the first: the server answers once and closes.
TEST(HttpServerTest, ARefusedRequestEndsItsConnection) {
  Echo echo;
  HttpServerOptions small;
  small.max_body = 1 << 20;
  HttpServer server(echo.handler(), small);
  auto port = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  // The body begins with a complete request and is padded with blanks to 5 MiB. If the server read
  // on after its 413, the handler would be called for /smuggled.
  std::string five_mib = smuggled;
  five_mib.resize(std::size_t(5) << 20, ' ');
  std::string chunked_over = "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 1100 chunks make 1100000 bytes against a cap of 1048576, so the cap is crossed in the 1049th
  // chunk.
  for (int i = 0; i < 1100; ++i) chunked_over += "3e8\r\n" + std::string(1000, 'a') + "\r\n";
  chunked_over += "0\r\n\r\n" + smuggled;
  // In the case of two lengths, a reader that takes 0 sees the second request as a new one, and a
  // reader that takes this length sees it as the body. Begin counts the length headers and not
  // their values, so two equal ones are refused as well.
  const std::string len = std::to_string(smuggled.size());
  struct Case {
    const char* name;
    std::string raw;
    int status;
  } cases[] = {
      {"declared length over the cap",
       "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(five_mib.size()) +
           "\r\n\r\n" + five_mib,
       413},
      {"chunked body growing over the cap", chunked_over, 413},
      {"two lengths",
       "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: " + len + "\r\n\r\n" +
           smuggled,
       400},
      {"the same length twice",
       "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: " + len + "\r\nContent-Length: " + len +
           "\r\n\r\n" + smuggled,
       400},
      {"a length beside chunked",
       "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n" +
           smuggled,
       400},
      {"a length that is no number",
       "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n" + smuggled, 400},
      {"multipart",
       "POST /b HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=z\r\n"
       "Content-Length: 0\r\n\r\n" +
           smuggled,
       400},
  };
  for (const Case& c : cases) {
    // No "Connection: close": the server alone ends the exchange, long before its idle time-out.
    const auto start = std::chrono::steady_clock::now();
    test::RawAnswer a = test::Exchange(*port, c.raw);
    // The idle time-out and the request deadline are both 30 s by default, so an end within 10 s
    // comes from the refusal itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
    EXPECT_EQ(a.status, c.status) << c.name;
    // Answer adds this header when the exchange is marked to close; RefuseMidBody has it in its
    // fixed text.
    EXPECT_NE(a.head.find("Connection: close"), std::string::npos) << c.name;
  }
  // Neither the refused requests nor the ones behind them got to the handler.
  EXPECT_EQ(echo.calls, 0);
  EXPECT_EQ(Send(*port, "GET", "/after").status, 200);
}

// Idle connections and clients that trickle their headers hold no thread: a request beside them
// is answered at once.
TEST(HttpServerTest, IdleAndTricklingClientsDoNotHoldTheServer) {
  Echo echo;
  HttpServer server(echo.handler());
  auto port = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  // Together 220 connections: far more than the 16 default handler threads, yet below the 1024
  // default connection slots, so the limit plays no part.
  std::vector<int> idle, trickling;
  for (int i = 0; i < 200; ++i) idle.push_back(test::Connect(*port));
  for (int i = 0; i < 20; ++i) trickling.push_back(test::Connect(*port));
  // Checked before the thread starts: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  ASSERT_EQ(std::count(idle.begin(), idle.end(), -1), 0);
  ASSERT_EQ(std::count(trickling.begin(), trickling.end(), -1), 0);
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const std::string head = "GET /slow HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    for (std::size_t i = 0; !done; ++i) {
      for (int fd : trickling) {
        // Once the head is sent, the X-Pad value just grows, so these requests never become
        // complete.
        const char c = i < head.size() ? head[i] : 'a';
        ::send(fd, &c, 1, MSG_NOSIGNAL);
      }
      // About two seconds between bytes, slept in short steps so that the thread notices done
      // within roughly 100 ms.
      for (int t = 0; t < 20 && !done; ++t) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(500ms);  // every trickler has begun its request
  std::vector<std::chrono::steady_clock::duration> took;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Send(*port, "GET", "/normal").status, 200);
    took.push_back(std::chrono::steady_clock::now() - start);
  }
  done = true;
  trickle.join();
  std::sort(took.begin(), took.end());
  // The median of five: two slow runs on a busy machine do not fail the test, while the slowest
  // still has to stay under 2 s.
  EXPECT_LT(took[2], 100ms);
  EXPECT_LT(took.back(), 2s);
  // Closed only after the join, since the trickling thread writes to these descriptors.
  for (int fd : idle) ::close(fd);
  for (int fd : trickling) ::close(fd);
  EXPECT_EQ(echo.calls, 5);
}

// Reads until the server ends the connection; false when it is still open at the deadline.
bool EndsWithin(int fd, std::chrono::seconds limit, const std::function<void()>& each = nullptr) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Runs once per round, so while the server is silent the callback is paced by the receive
    // time-out below, about every 100 ms.
    if (each) each();
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly end and other errors, such as a reset, count as an end too. EAGAIN only
    // means that nothing came in this round; received bytes are dropped.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
  }
  return false;
}

TEST(HttpServerTest, ARequestThatTricklesIsCutAtItsDeadline) {
  Echo echo;
  HttpServerOptions o;
  // With 60 s allowed for idling, only the 1 s request deadline can end these connections within
  // the 20 s limit.
  o.request_timeout = 1s;
  o.idle_timeout = 60s;
  HttpServer server(echo.handler(), o);
  auto port = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());

  // Each sends `start` whole, then `rest` a byte at a time, each well within the idle time-out.
  struct Case {
    const char* name;
    std::string start, rest;
  } cases[] = {
      {"headers", "", "GET /slow HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(200, 'a')},
      {"a body", "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 300\r\n\r\n",
       std::string(300, 'a')},
      {"headers after the request line", "GET /line HTTP/1.1\r\nHost: x\r\n",
       std::string(300, 'X')},
  };
  // The first case is still inside its request line when its second runs out: 20 bytes at about
  // 100 ms each take 2 s. The other two have sent that line, so they are cut in the stretch that
  // OnRequestLine started.
  for (const Case& c : cases) {
    const int fd = test::Connect(*port);
    ::send(fd, c.start.data(), c.start.size(), MSG_NOSIGNAL);
    std::size_t sent = 0;
    EXPECT_TRUE(EndsWithin(fd, 20s, [&] {
      // Only a byte that was really sent counts. MSG_NOSIGNAL makes a write to a closed connection
      // fail instead of raising SIGPIPE.
      if (sent < c.rest.size() && ::send(fd, &c.rest[sent], 1, MSG_NOSIGNAL) == 1) ++sent;
    })) << c.name;
    // Bytes left over show that the server cut the request and did not wait for its end.
    EXPECT_LT(sent, c.rest.size()) << c.name;
    ::close(fd);
  }

  // A keep-alive connection gets a fresh stretch for each request.
  const int fd = test::Connect(*port);
  const std::string get = "GET /k HTTP/1.1\r\nHost: x\r\n\r\n";
  // The requests go out at about 400, 800 and 1200 ms. The third comes after the first second, so
  // a deadline counted from the connect alone would have cut it.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(400ms);
    ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
  }
  EXPECT_TRUE(crv::test::Eventually([&] { return echo.calls == 3; }));
  ::close(fd);
  EXPECT_EQ(echo.calls, 3);
}

std::size_t OpenDescriptors() {
  // The count includes "." and ".." and the descriptor of the directory itself, so it is only good
  // for comparing with another count.
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++n;
    ::closedir(dir);
  }
  return n;
}

TEST(HttpServerTest, ConnectionLimitIdleTimeOutAndAThrowingHandler) {
  HttpServerOptions o;
  o.max_connections = 10;
  // Far shorter than the request deadline, so in this test it is the idle time-out that frees the
  // slots.
  o.idle_timeout = 2s;
  o.request_timeout = 60s;
  HttpServer server(
      [](Request& q, Response& r) {
        if (q.path == "/throw") throw std::runtime_error("from a library");
        r.Text(200, "ok");
      },
      o);
  auto port = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  std::vector<int> held;
  for (int i = 0; i < 10; ++i) held.push_back(test::Connect(*port));
  // The eleventh waits in the listen backlog until the idle ones go after their time-out.
  std::atomic<int> over{-1};
  // Needs its own thread because the call blocks until a slot is free.
  std::thread client([&] { over = Send(*port, "GET", "/over").status; });
  std::this_thread::sleep_for(300ms);
  const bool all_held = std::none_of(held.begin(), held.end(), [](int fd) {
    char c;
    // Peeking without waiting gives 0 only when the server has closed the connection; one that is
    // open and silent gives -1.
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  });
  if (all_held) {
    EXPECT_EQ(over, -1);  // unless a stalled machine let the time-out pass already
  }
  for (int fd : held) EXPECT_TRUE(EndsWithin(fd, 20s));
  const auto freed = std::chrono::steady_clock::now();
  client.join();
  EXPECT_EQ(over, 200);
  // Served as the slots free up, not when something else wakes the server.
  EXPECT_LT(std::chrono::steady_clock::now() - freed, 20s);
  for (int fd : held) ::close(fd);
  EXPECT_EQ(Send(*port, "GET", "/x").body, "ok");
  EXPECT_EQ(Send(*port, "GET", "/throw").status, 500);
  // The exception was caught in Work, so its thread lives on and the server still answers.
  EXPECT_EQ(Send(*port, "GET", "/x").body, "ok");
}

TEST(HttpServerTest, DestroyedRightAfterListen) {
  // Counted before the first server exists; a descriptor left open by any round would raise the
  // later count.
  const std::size_t open = OpenDescriptors();
  for (int i = 0; i < 5; ++i) {
    Echo echo;
    const auto start = std::chrono::steady_clock::now();
    {
      HttpServer server(echo.handler());
      ASSERT_TRUE(server.Listen("127.0.0.1", 0).ok());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  EXPECT_EQ(OpenDescriptors(), open);  // the listening socket closed once
}

// A request being handled when the server stops is answered; the server waits for it.
TEST(HttpServerTest, StopFinishesTheRequestsBeingHandled) {
  // entered shows that a handler thread has the request, and release holds it there until the stop
  // is under way.
  std::atomic<bool> entered{false}, release{false};
  auto server = std::make_unique<HttpServer>([&](Request&, Response& r) {
    entered = true;
    while (!release) std::this_thread::sleep_for(1ms);
    r.Text(200, "late");
  });
  auto port = server->Listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  test::RawAnswer answer;
  std::thread client([&] { answer = Send(*port, "GET", "/x"); });
  // Without this wait the stop could come while the request is still queued, and Work would answer
  // it with 503.
  ASSERT_TRUE(crv::test::Eventually([&] { return entered.load(); }));
  // The reset blocks until the handler threads have ended, and the handler waits for release, so
  // it can not run on this thread.
  std::thread stopper([&] { server.reset(); });
  std::this_thread::sleep_for(50ms);
  release = true;
  stopper.join();
  client.join();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "late");
}

// The listening socket of this process bound to port, or -1.
int ListeningSocket(int port) {
  DIR* dir = ::opendir("/proc/self/fd");
  int found = -1;
  while (dirent* e = dir == nullptr ? nullptr : ::readdir(dir)) {
    // The entries "." and ".." give 0 here and are skipped below together with the standard
    // streams.
    const int fd = std::atoi(e->d_name);
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t olen = sizeof listening;
    // getsockname fails for descriptors that are no sockets. Accepted connections share the local
    // port with the listening socket, so SO_ACCEPTCONN is needed to tell them apart.
    if (fd <= 2 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        a.ss_family != AF_INET || ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port) != port ||
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &olen) != 0 || !listening) {
      continue;
    }
    found = fd;
  }
  if (dir != nullptr) ::closedir(dir);
  return found;
}

TEST(HttpServerTest, AServingFailureReachesTheOwner) {
  Echo echo;
  std::mutex mu;
  std::vector<std::string> failures;
  HttpServerOptions o;
  o.on_failure = [&](const errors::Error& e) {
    // The callback runs on the serving thread while the test polls the same vector.
    std::lock_guard l(mu);
    failures.push_back(e.message());
  };
  HttpServer server(echo.handler(), o);
  auto port = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  ASSERT_EQ(Send(*port, "GET", "/before").status, 200);
  const int fd = ListeningSocket(*port);
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_RDWR);  // the socket breaks under the server
  // Listen registers this socket with no events requested, but epoll reports errors and hang-ups
  // regardless, and that wakes Serve.
  EXPECT_TRUE(crv::test::Eventually([&] {
    std::lock_guard l(mu);
    return !failures.empty();
  }));
  std::lock_guard l(mu);
  // Serve returns right after it reports a failure, so there is exactly one.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "http: the listening socket failed");
}

}  // namespace
}  // namespace crv::rpc::gateway

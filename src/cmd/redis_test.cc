/*
 * Checks the pool's size and the connect loop against a clock that the test moves by hand.
 * ConnectRedis runs on a thread of its own, while the test follows it through the count of
 * warnings and advances the clock to end each wait. A relay opened late on a port that was closed
 * so far plays the server that comes up during the retries.
 */
#include "cmd/redis.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "testing/eventually.h"
#include "testing/logcapture/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/process/process.h"
#include "testing/redis_fixture.h"

namespace crv::cmd {
namespace {

namespace redis = core::storage::redis;

// The gaps in the mask tell a count of its set processors from one by the highest number: 0, 3, 5
// and 9 are four processors, so 40 connections, not 100.
TEST(RedisPoolTest, TenPerProcessorOfTheMask) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  for (int cpu : {0, 3, 5, 9}) CPU_SET(cpu, &mask);
  EXPECT_EQ(RedisPoolSize(mask), 40u);
  CPU_ZERO(&mask);
  CPU_SET(1, &mask);
  EXPECT_EQ(RedisPoolSize(mask), 10u);
  // The machine's processor count is unknown here, so only the floor of one processor is checked.
  EXPECT_GE(RedisPoolSize(), 10u);
}

// Nothing is meant to listen on the free port, so a dial fails; the timeout bounds each attempt at
// half a second should no refusal come.
redis::Options Unreachable() {
  redis::Options o;
  o.address = "127.0.0.1:" + std::to_string(test::FreePort());
  o.dial_timeout = std::chrono::milliseconds(500);
  return o;
}

TEST(ConnectRedisTest, RetriesWaitOnTheTimerService) {
  test::ManualClock clock;
  utils::timer::Service timers(clock);
  test::LogCapture logs;
  redis::Client client(Unreachable());
  // The call blocks until the clock moves, so it needs its own thread; the test's thread does the
  // moving.
  auto done = std::async(std::launch::async,
                         [&] { return ConnectRedis(client, timers, *logs.logger(), 3); });
  for (std::size_t warned = 1; warned <= 3; ++warned) {
    ASSERT_TRUE(test::Eventually(
        [&] { return logs.Count("Could not connect to Redis. Retrying...") == warned; }));
    // Without the clock's move the wait does not end.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    // The default delay of one second is split into 999 ms and 1 ms: the first step must leave the
    // wait standing, the second completes it.
    clock.Advance(std::chrono::milliseconds(999));
    EXPECT_EQ(logs.Count("Could not connect to Redis. Retrying..."), warned);
    clock.Advance(std::chrono::milliseconds(1));
  }
  // This returns because the loop also advanced the clock after the third warning: the last
  // failure is followed by a wait too.
  const Status st = done.get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(logs.Count("Could not connect to Redis. Retrying..."), 3u);
  for (const auto& e : logs.With("Could not connect to Redis. Retrying...")) {
    EXPECT_EQ(e.level, log::Level::kWarn);
    EXPECT_TRUE(e.Has("error"));
  }
}

class ConnectRedisServerTest : public test::RedisTest {};

// The clock is never advanced, so a wait anywhere in ConnectRedis would hang the test rather than
// pass it.
TEST_F(ConnectRedisServerTest, AnsweringServerAtOnce) {
  test::ManualClock clock;
  utils::timer::Service timers(clock);
  test::LogCapture logs;
  redis::Options o;
  o.address = address();
  redis::Client client(o);
  EXPECT_TRUE(ConnectRedis(client, timers, *logs.logger()).ok());
  EXPECT_EQ(logs.Entries().size(), 0u);
}

// Listens on port from now on and relays each connection to the real server.
class Relay {
 public:
  // Of target only the port after the last colon is used; the relay connects to the loopback
  // address whatever host it names. The thread starts last, when the listener and to_ are set.
  Relay(int port, const std::string& target) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ok_ = bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
          listen(listener_, 4) == 0;
    const std::size_t colon = target.rfind(':');
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
    thread_ = std::thread([this] { Serve(); });
  }
  // The shutdown wakes a thread still blocked in accept, which close alone need not do on Linux;
  // stop_ ends a relay loop already running. Without both, join could wait forever.
  ~Relay() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  bool ok() const { return ok_; }

 private:
  // Accepts one connection and relays it until either side closes, an error occurs or stop_ is
  // set.
  void Serve() {
    const int in = accept(listener_, nullptr, nullptr);
    if (in < 0) return;
    const int out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(out, reinterpret_cast<const sockaddr*>(&to_), sizeof(to_)) == 0) {
      pollfd fds[2] = {{in, POLLIN, 0}, {out, POLLIN, 0}};
      char buf[4096];
      while (!stop_) {
        // The 50 ms limit lets an idle relay look at stop_ again, so the destructor does not wait
        // on traffic.
        const int ready = poll(fds, 2, 50);
        if (ready < 0) break;
        if (ready == 0) continue;
        // When both sides are ready the client's goes first; the other is still readable at the
        // next poll.
        const int from = (fds[0].revents & (POLLIN | POLLHUP)) ? 0 : 1;
        const ssize_t n = read(fds[from].fd, buf, sizeof(buf));
        if (n <= 0 || write(fds[1 - from].fd, buf, static_cast<std::size_t>(n)) != n) break;
      }
    }
    close(out);
    close(in);
  }

  int listener_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  sockaddr_in to_{};
  std::thread thread_;
};

TEST_F(ConnectRedisServerTest, AServerThatComesUpIsTakenAtTheNextPing) {
  test::ManualClock clock;
  utils::timer::Service timers(clock);
  test::LogCapture logs;
  redis::Options o;
  const int port = test::FreePort();
  o.address = "127.0.0.1:" + std::to_string(port);
  redis::Client client(o);
  auto done = std::async(std::launch::async, [&] { return ConnectRedis(client, timers, *logs.logger()); });
  for (std::size_t warned = 1; warned <= 3; ++warned) {
    ASSERT_TRUE(test::Eventually(
        [&] { return logs.Count("Could not connect to Redis. Retrying...") == warned; }));
    // After the third warning the clock stays put, which holds the retry in its wait until the
    // relay listens.
    if (warned < 3) clock.Advance(std::chrono::seconds(1));
  }
  Relay relay(port, address());
  ASSERT_TRUE(relay.ok());
  // Ends the third wait, so the fourth of the ten default PINGs finds the relay and no fourth
  // warning is logged.
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(done.get().ok());
  EXPECT_EQ(logs.Count("Could not connect to Redis. Retrying..."), 3u);
}

}  // namespace
}  // namespace crv::cmd

#include "core/storage/redis/shared_connection.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/redis/client.h"
#include "core/storage/redis/command.h"
#include "testing/redis_fixture.h"
#include "utils/errors/errors.h"

namespace crv::core::storage::redis {
namespace {

using namespace std::chrono_literals;

class SharedConnectionTest : public test::RedisTest {
 protected:
  std::unique_ptr<SharedConnection> Open(std::chrono::milliseconds timeout) {
    const auto colon = address().rfind(':');
    int port = 0;
    std::from_chars(address().data() + colon + 1, address().data() + address().size(), port);
    redisContext* ctx = redisConnect(address().substr(0, colon).c_str(), port);
    EXPECT_TRUE(ctx != nullptr && ctx->err == 0);
    return std::make_unique<SharedConnection>(ctx, timeout);
  }
  static std::string Wire(std::initializer_list<std::string_view> args) {
    std::string w;
    redis::Command(args).AppendTo(w);
    return w;
  }
};

// Replies reach the caller whose commands they answer, with callers of one command and of a
// pipeline racing on one connection.
TEST_F(SharedConnectionTest, ManyCallersGetTheirOwnReplies) {
  Options o;
  o.address = address();
  o.shared_connections = 1;
  Client client(o);
  constexpr int kThreads = 16, kRounds = 300;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, key = Prefix("n" + std::to_string(t))] {
      for (int i = 1; i <= kRounds; ++i) {
        if (i % 3 == 0) {
          // An error reply, a nil and a value in one pipeline: the caller sees all three.
          auto r = client.PipelinedRaw(Pipeline()
                                           .Add({"INCR", key})
                                           .Add({"GET", key + ":none"})
                                           .Add({"HGET", key, "f"}));
          if (!r.ok() || r->size() != 3 || (*r)[0].integer() != i || !(*r)[1].IsNil() ||
              (*r)[2].type() != ReplyType::kError) {
            ++wrong;
          }
        } else {
          auto r = client.Do({"INCR", key});
          if (!r.ok() || r->integer() != i) ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(client.Dials(), 1u);
}

// Once a caller times out, the replies still to come could be anyone's: every caller waiting
// fails, the connection is closed, and no late reply is handed to a later command.
TEST_F(SharedConnectionTest, ATimeOutFailsEveryWaiterAndClosesTheConnection) {
  auto conn = Open(300ms);
  const std::string key = Prefix("never");
  Result<std::vector<Reply>> blocked = std::vector<Reply>{}, behind = std::vector<Reply>{};
  std::thread a([&] { blocked = conn->RoundTrip(Wire({"BLPOP", key, "5"}), 1); });
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  std::thread b([&] { behind = conn->RoundTrip(Wire({"PING"}), 1); });
  a.join();
  b.join();
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "redis: i/o timeout");
  ASSERT_FALSE(behind.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(conn->Usable());
  Command({"RPUSH", key, "late"});
  auto after = conn->RoundTrip(Wire({"PING"}), 1);
  EXPECT_FALSE(after.ok());
}

// A server that drops the connection fails what waits at once, as unavailable, not at the
// time-out.
TEST_F(SharedConnectionTest, AClosedConnectionFailsItsWaitersAtOnce) {
  auto conn = Open(10s);
  auto id = conn->RoundTrip(Wire({"CLIENT", "ID"}), 1);
  ASSERT_TRUE(id.ok());
  const std::string key = Prefix("never");
  const auto start = std::chrono::steady_clock::now();
  Result<std::vector<Reply>> blocked = std::vector<Reply>{};
  std::thread a([&] { blocked = conn->RoundTrip(Wire({"BLPOP", key, "8"}), 1); });
  std::this_thread::sleep_for(100ms);
  Command({"CLIENT", "KILL", "ID", std::to_string((*id)[0].integer())});
  a.join();
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(utils::errors::BuildGRPCError(blocked.error()).status_code(),
            utils::errors::Code::kUnavailable)
      << blocked.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(conn->Usable());
}

}  // namespace
}  // namespace crv::core::storage::redis

#include "core/storage/redis/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/redis/errors.h"
#include "testing/logcapture/log_capture.h"
#include "testing/redis_fixture.h"

namespace crv::core::storage::redis {
namespace {

using namespace std::chrono_literals;

Options OptionsFor(std::string address, std::size_t shared = 0) {
  Options o;
  o.address = std::move(address);
  o.pool_size = 1;
  o.shared_connections = shared;
  return o;
}

// Every case runs with commands on leased connections and on shared ones.
class ClientTest : public test::RedisTest, public ::testing::WithParamInterface<std::size_t> {
 protected:
  Options Opts() const { return OptionsFor(address(), GetParam()); }
};

// What only leased connections do: transactions and the bounded pool.
class LeaseTest : public test::RedisTest {
 protected:
  Options Opts() const { return OptionsFor(address()); }
};

INSTANTIATE_TEST_SUITE_P(Connections, ClientTest, ::testing::Values(0, 2),
                         [](const auto& p) { return p.param ? "Shared" : "Leased"; });

TEST_P(ClientTest, ArgumentsAreBinarySafe) {
  Client client(Opts());
  const std::string key = Prefix("bin") + " \r\n*1\r\n$4\r\nPING";
  const std::string value("\0\r\n$-1\r\n\xff", 9);
  ASSERT_TRUE(client.Do({"SET", key, value}).ok());
  auto got = client.Do({"GET", key});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->str(), value);
  EXPECT_EQ(Command({"EXISTS", key}).integer, 1);  // the key as given, not split up
}

TEST_P(ClientTest, NilAndErrorRepliesAreErrors) {
  Client client(Opts());
  auto nil = client.Do({"GET", Prefix("missing")});
  ASSERT_FALSE(nil.ok());
  EXPECT_TRUE(IsNil(nil.error()));
  EXPECT_EQ(nil.error().message(), "redis: nil");

  ASSERT_TRUE(client.Do({"SET", Prefix("text"), "abc"}).ok());
  auto bad = client.Do({"INCR", Prefix("text")});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "ERR value is not an integer or out of range");
  // An error reply leaves the connection usable.
  EXPECT_TRUE(client.Do({"PING"}).ok());
  EXPECT_EQ(client.Dials(), 1u);
}

TEST_P(ClientTest, PipelineReportsItsFirstFailure) {
  Client client(Opts());
  ASSERT_TRUE(client.Do({"SET", Prefix("text"), "abc"}).ok());
  Pipeline p;
  p.Add({"SET", Prefix("a"), "1"})
      .Add({"INCR", Prefix("text")})
      .Add({"GET", Prefix("missing")})
      .Add({"SET", Prefix("b"), "2"});
  const auto before = client.RoundTrips();
  auto r = client.Pipelined(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "ERR value is not an integer or out of range");
  EXPECT_EQ(client.RoundTrips() - before, 1u);
  // The server ran every command, and the connection is still in step.
  EXPECT_EQ(Command({"GET", Prefix("b")}).str, "2");
  auto ok = client.Pipelined(Pipeline().Add({"GET", Prefix("a")}).Add({"GET", Prefix("b")}));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ((*ok)[0].str(), "1");
  EXPECT_EQ((*ok)[1].str(), "2");
  EXPECT_EQ(client.Dials(), 1u);

  auto nil = client.Pipelined(Pipeline().Add({"GET", Prefix("a")}).Add({"GET", Prefix("none")}));
  ASSERT_FALSE(nil.ok());
  EXPECT_TRUE(IsNil(nil.error()));
}

TEST_P(ClientTest, RawPipelineHandsBackEveryReply) {
  Client client(Opts());
  ASSERT_TRUE(client.Do({"SET", Prefix("text"), "abc"}).ok());
  auto r = client.PipelinedRaw(Pipeline()
                                   .Add({"INCR", Prefix("text")})
                                   .Add({"GET", Prefix("none")})
                                   .Add({"GET", Prefix("text")}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].type(), ReplyType::kError);
  EXPECT_EQ((*r)[0].str(), "ERR value is not an integer or out of range");
  EXPECT_TRUE((*r)[1].IsNil());
  EXPECT_EQ((*r)[2].str(), "abc");
}

TEST_F(LeaseTest, TransactionWritesOrFailsWhenAWatchedKeyChanged) {
  Client client(Opts());
  const std::string key = Prefix("k");
  auto st = client.Watch({key}, [&](Lease& tx) -> Status {
    return tx.Exec(Pipeline().Add({"SET", key, "mine"}).Add({"INCR", Prefix("n")})).error();
  });
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(Command({"GET", key}).str, "mine");

  st = client.Watch({key}, [&](Lease& tx) -> Status {
    Command({"SET", key, "theirs"});  // another client, between WATCH and EXEC
    return tx.Exec(Pipeline().Add({"SET", key, "mine again"})).error();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(IsTxFailed(st.error()));
  EXPECT_EQ(st.error().message(), "redis: transaction failed");
  EXPECT_EQ(Command({"GET", key}).str, "theirs");

  // A command the server refuses at queueing time aborts the whole transaction.
  st = client.Watch({key}, [&](Lease& tx) -> Status {
    return tx.Exec(Pipeline().Add({"SET", key, "x"}).Add({"SET", key})).error();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(Command({"GET", key}).str, "theirs");
  EXPECT_EQ(client.Dials(), 1u);
}

TEST_F(LeaseTest, AWatchWithoutExecIsClearedBeforeTheConnectionIsReused) {
  Client client(Opts());  // one connection: every lease gets the same one
  const std::string watched = Prefix("watched");
  const std::string other = Prefix("other");
  ASSERT_TRUE(client.Watch({watched}, [](Lease&) { return Status(); }).ok());
  Command({"SET", watched, "changed"});
  // Had the first watch stayed, this EXEC would answer nil.
  auto st = client.Watch({other}, [&](Lease& tx) -> Status {
    return tx.Exec(Pipeline().Add({"SET", other, "1"})).error();
  });
  EXPECT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(client.Dials(), 1u);

  // The same through a plain lease that watched and went back.
  {
    auto lease = client.Acquire();
    ASSERT_TRUE(lease.ok());
    ASSERT_TRUE(lease->Watch({watched}).ok());
  }
  Command({"SET", watched, "changed again"});
  auto lease = client.Acquire();
  ASSERT_TRUE(lease.ok());
  EXPECT_TRUE(lease->Exec(Pipeline().Add({"SET", other, "2"})).ok());
}

TEST_P(ClientTest, AKilledConnectionIsReplaced) {
  Client client(Opts());
  auto id = client.Do({"CLIENT", "ID"});
  ASSERT_TRUE(id.ok());
  // Killed while idle: found closed when next used, and dialled anew.
  ASSERT_EQ(Command({"CLIENT", "KILL", "ID", std::to_string(id->integer())}).integer, 1);
  auto pong = client.Do({"PING"});
  ASSERT_TRUE(pong.ok()) << pong.error().message();
  EXPECT_EQ(client.Dials(), 2u);

  // Killed while leased: the command fails, the connection is not pooled again.
  {
    auto lease = client.Acquire();
    ASSERT_TRUE(lease.ok());
    auto id2 = lease->Do({"CLIENT", "ID"});
    ASSERT_TRUE(id2.ok());
    Command({"CLIENT", "KILL", "ID", std::to_string(id2->integer())});
    auto r = lease->Do({"PING"});
    ASSERT_FALSE(r.ok());
    // Redis out of reach for now, whatever the caller may retry.
    EXPECT_EQ(utils::errors::BuildGRPCError(r.error()).status_code(),
              utils::errors::Code::kUnavailable)
        << r.error().message();
    EXPECT_FALSE(lease->Do({"PING"}).ok());
  }
  pong = client.Do({"PING"});
  ASSERT_TRUE(pong.ok()) << pong.error().message();
  EXPECT_EQ(client.Dials(), 3u);
}

TEST_P(ClientTest, CommandTimeOutIsItsOwnAndRecovered) {
  // A dial time-out far longer than the command time-out: the command must stop at its own.
  Options o = Opts();
  o.dial_timeout = 10s;
  o.command_timeout = 200ms;
  Client client(o);
  ASSERT_TRUE(client.Do({"PING"}).ok());
  const auto start = std::chrono::steady_clock::now();
  auto r = client.Do({"BLPOP", Prefix("never"), "5"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "redis: i/o timeout");
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2s);
  // The late answer of BLPOP must never be read as another command's reply.
  Command({"RPUSH", Prefix("never"), "late"});
  auto pong = client.Do({"PING"});
  ASSERT_TRUE(pong.ok()) << pong.error().message();
  EXPECT_EQ(pong->str(), "PONG");
  EXPECT_EQ(client.Dials(), 2u);
}

TEST_P(ClientTest, SelectsTheDatabaseAndSendsThePassword) {
  Options o = Opts();
  o.db = 3;
  Client client(o);
  const std::string key = Prefix("in-db-3");
  ASSERT_TRUE(client.Do({"SET", key, "x"}).ok());
  EXPECT_FALSE(Exists(key));
  Command({"SELECT", "3"});
  EXPECT_TRUE(Exists(key));
  Command({"DEL", key});
  Command({"SELECT", "0"});

  // The test server has no password: AUTH is refused, so the connection is never handed out.
  o.password = "secret";
  Client with_password(o);
  auto r = with_password.Do({"PING"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("AUTH"), std::string::npos) << r.error().message();
}

TEST_P(ClientTest, AServerOutOfReachIsUnavailableAndItsAddressOnlyLogged) {
  for (const std::string address : {"127.0.0.1:1", "no-port"}) {
    test::LogCapture logs;
    Options o = OptionsFor(address);
    o.logger = logs.logger();
    Client closed(o);
    auto r = closed.Do({"PING"});
    ASSERT_FALSE(r.ok());
    const Error st = utils::errors::BuildGRPCError(r.error());
    EXPECT_EQ(st.status_code(), utils::errors::Code::kUnavailable) << address;
    EXPECT_EQ(st.status_message().find(address), std::string::npos) << st.status_message();
    ASSERT_EQ(logs.Count("redis: could not connect"), 1u) << address;
    EXPECT_EQ(logs.With("redis: could not connect")[0].Field("address"), address);
  }
  // A failed dial gives its slot back.
  Client closed(OptionsFor("127.0.0.1:1"));
  EXPECT_FALSE(closed.Do({"PING"}).ok());
  EXPECT_FALSE(closed.Do({"PING"}).ok());
  EXPECT_EQ(closed.Dials(), 2u);
}

TEST_F(LeaseTest, ThreadsShareTheBoundedPool) {
  Options o = Opts();
  o.pool_size = 3;
  Client client(o);
  const std::string key = Prefix("counter");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (!client.Do({"INCR", key}).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Command({"GET", key}).str, "1600");
  EXPECT_LE(client.Dials(), 3u);
}

TEST_F(LeaseTest, AFullPoolTimesOut) {
  Options o = Opts();
  o.pool_timeout = 100ms;
  Client client(o);
  auto held = client.Acquire();
  ASSERT_TRUE(held.ok());
  Result<Reply> r = Error();
  std::thread other([&] { r = client.Do({"PING"}); });
  other.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "redis: connection pool timeout");

  // A connection that comes back is handed to the waiter.
  std::thread waiter([&] { r = client.Do({"PING"}); });
  std::this_thread::sleep_for(20ms);
  { auto done = std::move(held).value(); }
  waiter.join();
  EXPECT_TRUE(r.ok()) << r.error().message();
}

}  // namespace
}  // namespace crv::core::storage::redis

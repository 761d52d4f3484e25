/*
 * Runs pools against servers on loopback ports and checks which connection a request gets, what
 * its calls carry and how they end. Sharing is judged by comparing channel pointers, and the rest
 * by what the server recorded of the calls that reached it: their metadata, their peer address and
 * whether they came over TLS. Those records follow the order of the calls, so the expected lists
 * depend on the order of the statements before them. Dials do no I/O, so a wrong certificate or a
 * dead port shows up only in a call.
 */
#include "api/pool/pool.h"

#include <arpa/inet.h>
#include <grpc/grpc.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include "api/pool/pool_test_util.h"
#include "grpc/auth/credentials.h"
#include "grpc/crvctx/crvctx.h"

namespace crv::api::pool {
namespace {

using namespace testing;  // NOLINT
using rpc::crvctx::Context;
using rpc::crvctx::Metadata;
using utils::errors::Code;

// For the whole test program (grpc/server/rpc_test_util.h says why).
[[maybe_unused]] ::testing::Environment* const kKeepQueue =
    ::testing::AddGlobalTestEnvironment(new rpc::server::testing::KeepCallbackQueue);

// Trusts this one certificate and nothing else. The empty server name sets no override, so the
// certificate is checked against the target's own host.
TLSSettings Pinned(const std::string& cert) { return TLSSettings{std::string(), cert}; }

TEST(PoolTest, ConcurrentRequestsShareOneConnection) {
  Loopback lb;
  Pool pool(Context(), DefaultDialOptions());
  constexpr int kThreads = 16;
  std::vector<const grpc::Channel*> got(kThreads);
  // Holds every thread until all sixteen exist; otherwise the first could finish its dial before
  // the last one starts, and nothing would be concurrent.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      Result<rpc::server::Connection> c =
          i % 2 == 0 ? pool.DialSecure(lb.tls_target(), Pinned(lb.identity.cert))
                     : pool.DialInsecure(lb.plain_target());
      // Each thread writes only its own element of a vector sized beforehand, so no lock is
      // needed. The bare pointer stays valid because the pool keeps the connection.
      got[i] = c.ok() ? c->channel().get() : nullptr;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_NE(got[i], nullptr);
    // Even threads dialled TLS and odd ones plaintext, so thread 7 is compared with thread 1 and
    // thread 8 with thread 0.
    EXPECT_EQ(got[i], got[i % 2]) << i;
  }
  EXPECT_NE(got[0], got[1]);

  auto tls = pool.DialSecure(lb.tls_target(), Pinned(lb.identity.cert));
  auto plain = pool.DialInsecure(lb.plain_target());
  ASSERT_TRUE(tls.ok() && plain.ok());
  // The second argument comes back as the answer, so a value that matches proves the round trip;
  // the fallback 0 stands for a failed call.
  EXPECT_EQ(Get(*tls, 1).value_or(0), 1u);
  EXPECT_EQ(Get(*plain, 2).value_or(0), 2u);
  EXPECT_EQ(lb.tls(), (std::vector<bool>{true, false}));
}

// A lane is a connection of its own to the same target: the server sees its calls come from
// another address, while the calls of one lane share theirs.
TEST(PoolTest, EachLaneIsAConnectionOfItsOwn) {
  Loopback lb;
  Pool pool(Context(), DefaultDialOptions());
  std::vector<rpc::server::Connection> lanes;
  for (std::size_t lane = 0; lane < 3; ++lane) {
    auto c = pool.DialSecure(lb.tls_target(), Pinned(lb.identity.cert), lane);
    ASSERT_TRUE(c.ok()) << c.error().message();
    lanes.push_back(*c);
  }
  auto again = pool.DialSecure(lb.tls_target(), Pinned(lb.identity.cert), 1);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->channel(), lanes[1].channel());
  // The plaintext port is another target, so the TLS connection of lane 2 cannot stand in for this
  // one.
  auto plain = pool.DialInsecure(lb.plain_target(), 2);
  auto plain0 = pool.DialInsecure(lb.plain_target());
  ASSERT_TRUE(plain.ok() && plain0.ok());

  for (std::uint32_t round = 0; round < 2; ++round) {
    for (std::uint32_t i = 0; i < lanes.size(); ++i) {
      // The numbers sent are 0, 1, 2 and then 10, 11, 12. The fallback is 99 because 0 is a
      // genuine answer here.
      EXPECT_EQ(Get(lanes[i], 10 * round + i).value_or(99), 10 * round + i);
    }
  }
  EXPECT_EQ(Get(*plain, 7).value_or(0), 7u);
  EXPECT_EQ(Get(*plain0, 8).value_or(0), 8u);
  const std::vector<std::string> peers = lb.peers();
  ASSERT_EQ(peers.size(), 8u);
  // Eight calls over three TLS lanes and two plaintext lanes come from five different addresses.
  EXPECT_EQ(std::set<std::string>(peers.begin(), peers.end()).size(), 5u);
  // Calls 0 to 2 are the first round and 3 to 5 the second, so i and i + 3 used the same lane.
  for (std::size_t i = 0; i < lanes.size(); ++i) EXPECT_EQ(peers[i], peers[i + 3]) << i;
  EXPECT_EQ(lb.tls(), (std::vector<bool>{true, true, true, true, true, true, false, false}));
}

TEST(PoolTest, PinnedCertificateConnectsAndNoOtherDoes) {
  Loopback lb;
  Identity other;
  Pool pool(Context(), DefaultDialOptions());
  struct Case {
    const char* name;
    TLSSettings tls;
    bool ok;
  };
  const Case cases[] = {
      {"pinned", Pinned(lb.identity.cert), true},
      {"pinned, server name given", TLSSettings{"127.0.0.1", lb.identity.cert}, true},
      {"another certificate", Pinned(other.cert), false},
      {"pinned, another server name", TLSSettings{"broker.example", lb.identity.cert}, false},
      {"the system's roots", pool.TLSConfig("127.0.0.1"), false},
  };
  // All five cases share a target but differ in TLS settings, so each gets an entry of its own and
  // none can pass on the connection of an earlier case.
  for (const auto& c : cases) {
    auto conn = pool.DialSecure(lb.tls_target(), c.tls);
    // The dial succeeds even for settings the server cannot satisfy: the handshake runs later, and
    // its failure reaches the call as kUnavailable.
    ASSERT_TRUE(conn.ok()) << c.name;
    Result<std::uint32_t> r = Get(*conn, 7);
    EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? "" : r.error().message());
    if (!r.ok()) {
      EXPECT_EQ(r.error().status_code(), Code::kUnavailable) << c.name;
    }
  }
  // Only the first two cases got through the handshake, so the server recorded just their calls.
  EXPECT_EQ(lb.tls(), (std::vector<bool>{true, true}));

  // A certificate added to the pool's roots (a key directory's CA) is trusted beside them.
  Pool with_ca(Context(), DefaultDialOptions());
  // Text that holds no certificate is refused before the pool's roots are touched.
  EXPECT_FALSE(with_ca.AddRootCAs("not a certificate").ok());
  ASSERT_TRUE(with_ca.AddRootCAs(lb.identity.cert).ok());
  // Without settings of its own, the dial takes the host from the target and the roots as they are
  // now, so the certificate has to be added first.
  EXPECT_EQ(Get(*with_ca.DialSecure(lb.tls_target()), 8).value_or(0), 8u);
}

TEST(PoolTest, SecurityIsPartOfTheKey) {
  Loopback lb;
  Pool pool(Context(), DefaultDialOptions());
  const std::string target = lb.tls_target();

  // A plaintext dial first must not hand its connection to a TLS request.
  auto plain = pool.DialInsecure(target);
  auto tls = pool.DialSecure(target, Pinned(lb.identity.cert));
  ASSERT_TRUE(plain.ok() && tls.ok());
  EXPECT_NE(plain->channel(), tls->channel());
  EXPECT_EQ(Get(*tls, 3).value_or(0), 3u);
  // Checked before the plaintext call below, while the TLS call is the only one made.
  EXPECT_EQ(lb.tls(), std::vector<bool>{true});
  EXPECT_FALSE(Get(*plain, 4).ok());  // plaintext to a TLS port

  // Exact matches, and other roots or names get connections of their own.
  EXPECT_EQ(pool.DialInsecure(target)->channel(), plain->channel());
  EXPECT_EQ(pool.DialSecure(target, Pinned(lb.identity.cert))->channel(), tls->channel());
  Identity other;
  // Besides the pinned entry, the target now gets one for each differing setting: other roots, the
  // pool's roots with the host as name, and the name "x".
  EXPECT_NE(pool.DialSecure(target, Pinned(other.cert))->channel(), tls->channel());
  EXPECT_NE(pool.DialSecure(target)->channel(), tls->channel());
  EXPECT_NE(pool.DialSecure(target, TLSSettings{"x", lb.identity.cert})->channel(), tls->channel());

  // A plaintext request may take the TLS connection of a target dialled with TLS only.
  const std::string fresh = "127.0.0.1:1";
  // No server is needed on this port, since only the pool's choice of entry is compared and no
  // call is made.
  auto fresh_tls = pool.DialSecure(fresh, Pinned(lb.identity.cert));
  ASSERT_TRUE(fresh_tls.ok());
  // No plaintext entry exists for this target, so the lookup falls back to the TLS entry of the
  // same lane.
  EXPECT_EQ(pool.DialInsecure(fresh)->channel(), fresh_tls->channel());
}

TEST(PoolTest, TokensThatNeedTLSNeverGoOverPlaintext) {
  Loopback lb;
  const auto secret = rpc::auth::TokenCredentials::WithStaticToken("secret");
  {
    Pool pool(Context(), DefaultDialOptions());
    auto plain = pool.DialInsecure(lb.plain_target());
    auto tls = pool.DialSecure(lb.tls_target(), Pinned(lb.identity.cert));
    ASSERT_TRUE(plain.ok() && tls.ok());
    rpc::server::CallOptions options = Within();
    // The token is attached to the single call here, so the plaintext connection itself can be
    // made and the refusal comes from the call.
    options.credentials = secret.AsCallOption();
    Result<std::uint32_t> r = Get(*plain, 1, Context(), options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status_code(), Code::kUnauthenticated);
    // The call was refused on the client's side: the server has seen nothing, so the token never
    // left in the clear.
    EXPECT_TRUE(lb.seen().empty());
    ASSERT_TRUE(Get(*tls, 2, Context(), options).ok());
    ASSERT_EQ(lb.seen().size(), 1u);
    EXPECT_EQ(*lb.seen().back().Get("token"), Metadata::Values{"secret"});
  }
  // The pool's own credentials: no plaintext connection is made with them.
  Pool pool(Context(), DefaultDialOptions());
  // Options run at each dial, so this one has to be added before the connections it is meant for.
  pool.AddDialOption(WithCredentials(secret.AsDialOption()));
  // Here the dial itself fails. Nothing is kept for the target, so a later request would try
  // again.
  auto refused = pool.DialInsecure(lb.plain_target());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "the credentials require transport level security");
  auto tls = pool.DialSecure(lb.tls_target(), Pinned(lb.identity.cert));
  ASSERT_TRUE(tls.ok());
  ASSERT_TRUE(Get(*tls, 3).ok());
  EXPECT_EQ(*lb.seen().back().Get("token"), Metadata::Values{"secret"});
}

TEST(PoolTest, ItsContextServesCallsMadeWithTheEmptyOne) {
  Loopback lb;
  Pool pool(Context(), DefaultDialOptions());
  // Two layers of outgoing metadata, the id and then the service fields, so that the checks below
  // can tell a full context from one that has only an id.
  pool.SetContext(rpc::crvctx::OutgoingContextWithServiceInfo(
      rpc::crvctx::OutgoingContextWithID(Context(), "router-1"), "router", "v1", "r:1901"));
  // The token function reads what the pool's context put on the call.
  pool.AddDialOption(
      WithCredentials(rpc::auth::TokenCredentials::WithTokenFunc("id", [](std::string_view id) {
                        return "token-of-" + std::string(id);
                      }).AsDialOption()));
  auto conn = pool.DialSecure(lb.tls_target(), Pinned(lb.identity.cert));
  ASSERT_TRUE(conn.ok());

  // The call brings no metadata, so the pool's interceptor copies in its context. It runs ahead of
  // the token function, which therefore finds "router-1" as the id.
  ASSERT_TRUE(Get(*conn, 1).ok());
  Metadata md = lb.seen().back();
  EXPECT_EQ(*md.Get("id"), Metadata::Values{"router-1"});
  EXPECT_EQ(*md.Get("service-name"), Metadata::Values{"router"});
  EXPECT_EQ(*md.Get("token"), Metadata::Values{"token-of-router-1"});

  // A call with metadata of its own carries only that.
  ASSERT_TRUE(Get(*conn, 2, rpc::crvctx::OutgoingContextWithID(Context(), "gw-1")).ok());
  md = lb.seen().back();
  EXPECT_EQ(*md.Get("id"), Metadata::Values{"gw-1"});
  // The pool's context is all or nothing: one entry of the call's own keeps out every pool entry,
  // so the service name is missing rather than merged in. The token is still added, now from the
  // call's id.
  EXPECT_EQ(md.Get("service-name"), nullptr);
  EXPECT_EQ(*md.Get("token"), Metadata::Values{"token-of-gw-1"});

  // Connections already made keep the context they were made with.
  pool.SetContext(rpc::crvctx::OutgoingContextWithID(Context(), "router-2"));
  // The interceptor factory took its copy of the context when the connection was made, so the old
  // id is still sent.
  ASSERT_TRUE(Get(*conn, 3).ok());
  EXPECT_EQ(*lb.seen().back().Get("id"), Metadata::Values{"router-1"});
  // Without this the next dial would find the existing entry, and with it the old context. The
  // connection in conn lives on, because the test still holds it.
  pool.Close();
  ASSERT_TRUE(Get(*pool.DialSecure(lb.tls_target(), Pinned(lb.identity.cert)), 4).ok());
  EXPECT_EQ(*lb.seen().back().Get("id"), Metadata::Values{"router-2"});
}

TEST(PoolTest, UnaryCallsWithoutADeadlineGetOneAndStreamsNone) {
  Loopback lb;
  std::mutex mu;
  // Requests are kept here without an answer, so only a deadline can end the calls.
  std::vector<rpc::server::Responder<Item>> unanswered;
  lb.items.get = [&](rpc::server::CallContext&, const Item&, rpc::server::Responder<Item> r) {
    // The handler runs on the server's side while the test thread goes on, so the list is locked
    // here and at the end.
    std::lock_guard l(mu);
    unanswered.push_back(std::move(r));
  };
  std::promise<::crv::rpctest::Items_WatchServer> watching;
  lb.items.watch = [&](const Item&, ::crv::rpctest::Items_WatchServer s) {
    watching.set_value(std::move(s));
  };
  constexpr auto kTimeout = std::chrono::milliseconds(300);
  // The timeout is the only option, so no other default has a part in the result.
  Pool pool(Context(), {WithUnaryTimeout(kTimeout)});
  auto conn = pool.DialInsecure(lb.plain_target());
  ASSERT_TRUE(conn.ok());
  const auto elapsed = [](auto since) { return std::chrono::steady_clock::now() - since; };

  // Taken before the call, so the measured time can only be longer than the call's own wait and
  // the lower bound below holds.
  auto start = std::chrono::steady_clock::now();
  // Shared with the callback, which may still run after a failed wait has ended the test.
  auto answer = std::make_shared<std::promise<Result<Item>>>();
  ::crv::rpctest::ItemsClient(*conn).Get(Context(), MakeItem("app", 1),
                                         [answer](Result<Item> a) { answer->set_value(a); });
  auto future = answer->get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  Result<Item> first = future.get();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().status_code(), Code::kDeadlineExceeded) << first.error().message();
  EXPECT_GE(elapsed(start), kTimeout);

  // A deadline of the call's own, later than the default, holds.
  start = std::chrono::steady_clock::now();
  // 900 ms is longer than the pool's 300 ms: had the default been applied as well, the call would
  // end too early for the check below.
  Result<std::uint32_t> r = Get(*conn, 2, Context(), Within(std::chrono::milliseconds(900)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status_code(), Code::kDeadlineExceeded);
  EXPECT_GE(elapsed(start), std::chrono::milliseconds(900));

  // A stream outlives the default.
  auto stream = ::crv::rpctest::ItemsClient(*conn).Watch(Context(), MakeItem("app", 3));
  ASSERT_TRUE(stream.ok());
  auto server = watching.get_future().get();
  // Three times the default, 900 ms: a deadline wrongly put on the stream would have ended it by
  // now.
  std::this_thread::sleep_for(3 * kTimeout);
  ASSERT_TRUE(server.Send(MakeItem("app", 4)).ok());
  Result<Item> got = stream->Recv();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->N, 4u);
  // An orderly end by the server reaches the reader as kEOF, which tells it from a deadline or a
  // cancelled stream.
  server.Finish();
  EXPECT_TRUE(stream->Recv().error().Is(utils::errors::Type::kEOF));
  std::lock_guard l(mu);
  // Their clients have long given up; finishing the responders leaves no request open when the
  // server goes.
  for (auto& u : unanswered) u.Finish(Item{});
}

// The connections made outside a component get a component's links: error kinds come back, and
// a stream the server broke opens again.
TEST(PoolTest, TheGlobalPoolConvertsErrorsAndRestartsStreams) {
  Loopback lb;
  lb.items.get = [](rpc::server::CallContext&, const Item&, rpc::server::Responder<Item> r) {
    r.Finish(utils::errors::NewStatus(Code::kNotFound, "device not found"));
  };
  std::atomic<int> watches{0};
  lb.items.watch = [&](const Item&, ::crv::rpctest::Items_WatchServer s) {
    // The first stream breaks before it sends anything, and the second delivers 7 and ends.
    if (++watches == 1) return s.Finish(utils::errors::NewStatus(Code::kUnavailable, "later"));
    (void)s.Send(MakeItem("app", 7));
    s.Finish();
  };
  auto conn = Global().DialInsecure(lb.plain_target());
  ASSERT_TRUE(conn.ok());
  ::crv::rpctest::ItemsClient client(*conn);
  Result<Item> got = client.Get(Context(), MakeItem("app", 1), Within());
  ASSERT_FALSE(got.ok());
  // The server sent a bare status code; the global pool's error link is what turns it back into an
  // error kind.
  EXPECT_TRUE(got.error().root().Is(utils::errors::Type::kNotFound)) << got.error().message();

  auto watch = client.Watch(Context(), MakeItem("app", 2));
  ASSERT_TRUE(watch.ok());
  // The reader gets the item without seeing the break: the restart link opened the second stream
  // beneath it, hence the count of 2.
  Result<Item> item = watch->Recv();
  ASSERT_TRUE(item.ok()) << item.error().message();
  EXPECT_EQ(item->N, 7u);
  EXPECT_EQ(watches.load(), 2);
  // The global pool outlives this test's server, so its entry is dropped rather than left for
  // whoever gets the port next.
  Global().Close({lb.plain_target()});
}

TEST(PoolTest, DefaultDialOptions) {
  ClientSettings s;
  // Applied one after another to fresh settings, as a dial does.
  for (const auto& o : DefaultDialOptions()) o(s);
  EXPECT_EQ(s.unary_timeout, std::chrono::seconds(10));
  EXPECT_FALSE(s.credentials.has_value());
  grpc_channel_args args;
  // Fills args with pointers into s.args, so s must stay alive and unchanged while args is read.
  s.args.SetChannelArgs(&args);
  std::map<std::string, int> got;
  for (size_t i = 0; i < args.num_args; ++i) {
    // Other kinds of argument, such as strings, are passed over: the union member read has to
    // match the type.
    if (args.args[i].type == GRPC_ARG_INTEGER) got[args.args[i].key] = args.args[i].value.integer;
  }
  const std::map<std::string, int> want = {
      {GRPC_ARG_KEEPALIVE_TIME_MS, 300000},
      {GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000},
      {GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0},
      // Pings keep going while a stream only receives.
      {GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0},
  };
  for (const auto& [key, value] : want) {
    ASSERT_TRUE(got.count(key)) << key;
    EXPECT_EQ(got[key], value) << key;
  }

  // The links given come in the order given.
  struct Link final : rpc::server::UnaryClientLink {
    void Handle(const rpc::server::ClientCall&, const rpc::server::MessageRef&,
                rpc::server::Next next, rpc::server::Done done) override {
      // Only passes the call on; the test compares link pointers and never runs them.
      next(std::move(done));
    }
  };
  auto a = std::make_shared<Link>(), b = std::make_shared<Link>();
  ClientSettings with;
  for (const auto& o : DefaultDialOptions({{a, b}, {}})) o(with);
  // Applied to settings that already hold a and b, this appends a behind them, giving a, b, a.
  WithChains({{a}, {}})(with);
  ASSERT_EQ(with.chains.unary.size(), 3u);
  EXPECT_EQ(with.chains.unary[0], a);
  EXPECT_EQ(with.chains.unary[1], b);
}

// A TCP relay on a loopback port of its own to a loopback port. Freeze makes it a peer that died
// without a word: nothing passes any more, and every connection stays open.
class Relay {
 public:
  explicit Relay(int upstream_port) : upstream_(upstream_port) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the system choose a free port, which getsockname reads back below.
    sockaddr_in a = Loopback(0);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(listen_, 4), 0);
    socklen_t len = sizeof(a);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once the listening socket is ready for the thread to use.
    thread_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    stop_ = true;
    // Joined before anything is closed: until then the thread may still use the descriptors. Only
    // the thread touches fds_ while it runs, so the list needs no lock.
    thread_.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_);
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  // Takes effect at the thread's next turn; a turn under way may still pass on what it has read.
  void Freeze() { frozen_ = true; }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  void Run() {
    while (!stop_) {
      if (frozen_) {
        // The sockets are neither read nor closed, so the other ends see silence instead of a
        // reset. The short sleep keeps stop_ checked.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      // The listener takes index 0, so polled[i] belongs to fds_[i - 1].
      std::vector<pollfd> polled{{listen_, POLLIN, 0}};
      for (int fd : fds_) polled.push_back({fd, POLLIN, 0});
      // The 10 ms limit lets the loop notice stop_ and frozen_ on a quiet connection.
      if (::poll(polled.data(), polled.size(), 10) <= 0) continue;
      if (polled[0].revents & POLLIN) {
        const int in = ::accept(listen_, nullptr, nullptr);
        const int out = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = Loopback(upstream_);
        ASSERT_EQ(::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        // Pushed together and in this order, which the pairing below relies on. The new pair is
        // not in polled yet and is first served at the next turn.
        fds_.push_back(in);
        fds_.push_back(out);
      }
      for (size_t i = 1; i < polled.size(); ++i) {
        if (!(polled[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[16384];
        const ssize_t n = ::read(polled[i].fd, buf, sizeof(buf));
        // Flipping the lowest bit finds the other half of a pair: polled index 1 is descriptor 0
        // and its peer is 1, index 2 gives 0, and index 3 gives 3.
        const int peer = fds_[(i - 1) ^ 1];
        // The end of one direction is passed on as a half-close, so the opposite direction can
        // still deliver.
        if (n <= 0) {
          ::shutdown(peer, SHUT_WR);
          continue;
        }
        // A write may take only part of the buffer, so it repeats from where the last one stopped.
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t w = ::write(peer, buf + sent, static_cast<size_t>(n - sent));
          if (w <= 0) break;
          sent += w;
        }
      }
    }
  }

  int upstream_, listen_, port_ = 0;
  std::vector<int> fds_;  // pairs: accepted, then its upstream
  // Set by the test's thread and read by the relay's.
  std::atomic<bool> stop_{false}, frozen_{false};
  std::thread thread_;
};

// A receive-only stream on a quiet connection learns that its peer died: pings go on while
// nothing is sent (the framework's default stops them after two).
TEST(PoolTest, KeepAliveFindsADeadPeerUnderAReceiveOnlyStream) {
  Items items;
  std::promise<::crv::rpctest::Items_WatchServer> watching;
  items.watch = [&](const Item&, ::crv::rpctest::Items_WatchServer s) {
    watching.set_value(std::move(s));
  };
  int port = 0;
  rpc::server::ServerBuilder b;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  // The server lets the pings in, however often they come.
  b.grpc().AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10);
  // Zero lifts the limit on pings that come too often, so the server does not end the connection
  // over them.
  b.grpc().AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  ::crv::rpctest::RegisterItemsServer(b, items);
  auto server = b.BuildAndStart();
  ASSERT_TRUE(server.ok());
  // Stands between pool and server, so the link can fall silent while the server itself keeps
  // running.
  Relay relay(port);

  constexpr auto kPing = std::chrono::milliseconds(200);
  // A ping is due after 200 ms of quiet and may go unanswered for 200 ms, so the 5 s wait below
  // leaves ample room.
  Pool pool(Context(), {WithKeepAlive(kPing, kPing)});
  auto conn = pool.DialInsecure(relay.target());
  ASSERT_TRUE(conn.ok());
  auto stream = ::crv::rpctest::ItemsClient(*conn).Watch(Context(), MakeItem("app", 1));
  ASSERT_TRUE(stream.ok());
  // Waits until the server has the stream, so that the freeze meets an open stream and not one
  // still being set up.
  auto handle = watching.get_future().get();
  // Long enough for the framework's default to have sent its last ping.
  std::this_thread::sleep_for(8 * kPing);
  relay.Freeze();

  auto ended = std::make_shared<std::promise<Error>>();
  // The server never sends an item, so only the loss of the connection can complete this receive.
  stream->Recv([ended](Result<Item> r) { ended->set_value(r.ok() ? Error() : r.error()); });
  auto future = ended->get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const Error err = future.get();
  EXPECT_EQ(err.status_code(), Code::kUnavailable) << err.message();
  handle.Finish();
  (*server)->Shutdown(std::chrono::system_clock::now());
}

TEST(PoolTest, CloseForgetsEntries) {
  Pool pool(Context(), DefaultDialOptions());
  // The result owns its channel. While a and b are held, their addresses cannot be given to a new
  // channel, so unequal pointers do mean another connection.
  const auto channel = [&](const std::string& t) { return pool.DialInsecure(t)->channel(); };
  const auto a = channel("127.0.0.1:1"), b = channel("127.0.0.1:2");
  pool.Close({"127.0.0.1:1"});
  EXPECT_NE(channel("127.0.0.1:1"), a);
  // Closing one target leaves the entries of the others in place.
  EXPECT_EQ(channel("127.0.0.1:2"), b);
  pool.Close();
  EXPECT_NE(channel("127.0.0.1:2"), b);

  // A connection the pool does not hold changes nothing; one it holds is forgotten.
  Pool other(Context(), DefaultDialOptions());
  const auto held = channel("127.0.0.1:3");
  // Same target but another pool's channel: entries are matched by channel, so this pool keeps its
  // own.
  pool.CloseConn(*other.DialInsecure("127.0.0.1:3"));
  EXPECT_EQ(channel("127.0.0.1:3"), held);
  // The dial returns the held connection itself, so this time the entry is found and dropped.
  pool.CloseConn(*pool.DialInsecure("127.0.0.1:3"));
  EXPECT_NE(channel("127.0.0.1:3"), held);
}

}  // namespace
}  // namespace crv::api::pool

/*
 * Tests the plaintext probe and the dialling functions built on it. A loopback server offers a
 * plaintext and a TLS port, a silent socket stands for a server that gives no answer, and a
 * recording logger captures the warnings. Since dialling succeeds whatever the server speaks, the
 * tests make a call or compare channels to learn which security was chosen.
 */
#include "api/pool/dial.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api/pool/pool_test_util.h"
#include "api/pool/probe.h"

namespace crv::api::pool {
namespace {

using namespace testing;  // NOLINT
using rpc::crvctx::Context;

// Keeps the text of every entry.
class Recorder final : public log::Interface {
 public:
  bool Enabled(log::Level) const override { return true; }
  void Log(log::Level l, const log::Message& m, std::span<const log::Field>) override {
    // The text may live in buf, which ends with this call, so the entry keeps a copy.
    std::string buf;
    entries.emplace_back(l, std::string(m.Text(buf)));
  }
  std::shared_ptr<log::Interface> With(std::span<const log::Field>) const override {
    return nullptr;
  }
  std::vector<std::pair<log::Level, std::string>> entries;
};

// A port that listens and never answers: accepted connections stay silent.
struct Silent {
  // The port is left 0, so the kernel picks a free one and getsockname reads it back. The kernel
  // completes connections into the backlog without an accept, so a client connects and then waits
  // for bytes that never come.
  Silent() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    target = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~Silent() { ::close(fd); }
  int fd;
  std::string target;
};

TEST(DialTest, ProbeTellsPlaintextFromTLS) {
  Loopback lb;
  Silent silent;
  auto plain = AnswersInPlaintext(lb.plain_target(), std::chrono::seconds(3));
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_TRUE(*plain);
  auto tls = AnswersInPlaintext(lb.tls_target(), std::chrono::seconds(3));
  ASSERT_TRUE(tls.ok()) << tls.error().message();
  EXPECT_FALSE(*tls);

  // No answer is no verdict, and the deadline holds.
  const auto start = std::chrono::steady_clock::now();
  // Silence until the deadline is an error, not false: callers must be able to tell "speaks TLS"
  // from "unknown". The 2-second bound leaves a slow machine ample room over the 200 ms asked for.
  EXPECT_FALSE(AnswersInPlaintext(silent.target, std::chrono::milliseconds(200)).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(AnswersInPlaintext("127.0.0.1:1", std::chrono::seconds(1)).ok());
  EXPECT_FALSE(AnswersInPlaintext("no-port", std::chrono::seconds(1)).ok());
}

TEST(DialTest, FallsBackToPlaintextOnlyWhenAllowed) {
  Loopback lb;
  Pool pool(Context(), DefaultDialOptions());
  Recorder log;
  const std::string target = lb.plain_target();

  // Not allowed: TLS, whatever the server speaks.
  auto tls = DialTLSFirst(pool, target, false, log);
  ASSERT_TRUE(tls.ok());
  // The dial went through, but the TLS handshake with a plaintext port fails on the first call,
  // and nothing reaches the service.
  EXPECT_FALSE(Get(*tls, 1).ok());
  EXPECT_TRUE(lb.seen().empty());
  EXPECT_TRUE(log.entries.empty());

  // Allowed: the TLS entry goes, a plaintext one comes, with two warnings.
  auto plain = DialTLSFirst(pool, target, true, log);
  ASSERT_TRUE(plain.ok());
  EXPECT_NE(plain->channel(), tls->channel());
  EXPECT_EQ(Get(*plain, 2).value_or(0), 2u);
  EXPECT_EQ(lb.tls(), std::vector<bool>{false});
  const std::vector<std::pair<log::Level, std::string>> want = {
      {log::Level::kWarn, "Could not connect to gRPC server with TLS, will reconnect without TLS"},
      {log::Level::kWarn, "This is a security risk, you should enable TLS on " + target},
  };
  EXPECT_EQ(log.entries, want);

  // A TLS server keeps TLS, allowed or not; so does one that gives no answer.
  Silent silent;
  // The silent target makes the probe wait out its full 3 seconds before TLS is chosen.
  for (const std::string& t : {lb.tls_target(), silent.target}) {
    auto secure = DialTLSFirst(pool, t, true, log);
    ASSERT_TRUE(secure.ok());
    EXPECT_EQ(secure->channel(), pool.DialSecure(t)->channel()) << t;
  }
  // Still the two warnings from the fallback above: keeping TLS logs nothing.
  EXPECT_EQ(log.entries.size(), 2u);
}

TEST(DialTest, DialWithCert) {
  Loopback lb;
  Identity other;
  auto conn = DialWithCert(lb.tls_target(), lb.identity.cert);
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(Get(*conn, 1).value_or(0), 1u);
  auto impostor = DialWithCert(lb.tls_target(), other.cert);
  // The wrong root shows only when a call is made, so the dial itself is expected to succeed.
  ASSERT_TRUE(impostor.ok());
  EXPECT_FALSE(Get(*impostor, 2).ok());
  EXPECT_EQ(lb.seen().size(), 1u);

  // The last text has the PEM frame of a certificate but no certificate inside, so finding the
  // markers is not enough.
  for (const char* pem :
       {"", "garbage", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
    auto bad = DialWithCert(lb.tls_target(), pem);
    ASSERT_FALSE(bad.ok()) << pem;
    EXPECT_EQ(bad.error().message(), "failed to parse root certificate");
  }
}

TEST(DialTest, DialIsTLSWithoutTheSetting) {
  Loopback lb;
  // The setting is process-wide; a test that turned it on and left it on would change what Dial
  // does here.
  ASSERT_FALSE(AllowInsecureFallback());
  auto conn = Dial(lb.plain_target());
  ASSERT_TRUE(conn.ok());
  EXPECT_FALSE(Get(*conn, 1).ok());
  // Dial uses lane 0 of the global pool, so asking that pool directly for TLS must give the same
  // channel.
  EXPECT_EQ(conn->channel(), Global().DialSecure(lb.plain_target())->channel());
}

}  // namespace
}  // namespace crv::api::pool

/*
 * Tests how an announcement becomes TLS settings and a connection, and how host and port are
 * split. Table tests run GetTLSConfig, DialAnnouncement and WithSecure over good, missing and
 * unreadable addresses and certificates. Connections are compared by channel, since the pool
 * returns the same channel for the same target and security, so most cases need no server. One
 * test does make calls to a loopback server, to show that the announced certificate is the one
 * that counts.
 */
#include "api/pool/announcement.h"

#include <gtest/gtest.h>

#include "api/pool/host_port.h"
#include "api/pool/pool_test_util.h"

namespace crv::api::pool {
namespace {

using namespace testing;  // NOLINT
using rpc::crvctx::Context;

discovery::Announcement Announced(std::string net_address, std::string certificate) {
  discovery::Announcement a;
  a.NetAddress = std::move(net_address);
  a.Certificate = std::move(certificate);
  return a;
}

TEST(AnnouncementTest, TLSConfigAndDial) {
  const Identity id;
  // The settings carry the certificates as ReadCertificates returns them, not the announced text.
  // The expected value is therefore read the same way, and the case with text around the
  // certificate must give the same roots.
  const std::string certs = ReadCertificates(id.cert).value();
  const std::string kNoAddress = "No address known for this component";
  const std::string kUnreadable = "Could not read component certificate";
  struct Case {
    const char* name;
    std::string net_address, certificate;
    // GetTLSConfig: its error, or whether it gives settings and their server name.
    std::string config_error;
    bool config = false;
    std::string server_name;
    // DialAnnouncement: its error, or the target and whether it is TLS.
    std::string dial_error;
    std::string target;
    bool tls = false;
  };
  // The server name loses port and brackets, the target keeps both: "[::1]:1903" is dialled whole
  // but verified as "::1". Blanks are kept in both. With neither address nor certificate the two
  // functions differ: GetTLSConfig succeeds with no settings, while DialAnnouncement fails for
  // want of an address.
  const Case cases[] = {
      {"first of two entries", "a:1,b:2", id.cert, "", true, "a", "", "a:1", true},
      {"untrimmed", " a:1,b:2", id.cert, "", true, " a", "", " a:1", true},
      {"no port", "a", id.cert, "", true, "", "", "a", true},
      {"ipv6", "[::1]:1903", id.cert, "", true, "::1", "", "[::1]:1903", true},
      {"text around the certificate", "a:1", "junk\n" + id.cert + "trailer", "", true, "a", "",
       "a:1", true},
      {"plaintext", "a:1", "", "", false, "", "", "a:1", false},
      {"nothing", "", "", "", false, "", kNoAddress, "", false},
      {"certificate without address", "", id.cert, kNoAddress, false, "", kNoAddress, "", false},
      {"not PEM", "a:1", "not a certificate", kUnreadable, false, "", kUnreadable, "", false},
      {"PEM without a certificate", "a:1", "-----BEGIN X-----\nAAAA\n-----END X-----\n",
       kUnreadable, false, "", kUnreadable, "", false},
  };
  for (const auto& c : cases) {
    const discovery::Announcement a = Announced(c.net_address, c.certificate);
    Result<std::optional<TLSSettings>> config = GetTLSConfig(a);
    if (!c.config_error.empty()) {
      ASSERT_FALSE(config.ok()) << c.name;
      EXPECT_EQ(config.error().message(), c.config_error) << c.name;
    } else {
      ASSERT_TRUE(config.ok()) << c.name << ": " << config.error().message();
      // An ASSERT, since the settings are dereferenced below when they are expected.
      ASSERT_EQ(config->has_value(), c.config) << c.name;
      if (c.config) {
        EXPECT_EQ((*config)->server_name, c.server_name) << c.name;
        EXPECT_EQ((*config)->root_certs, certs) << c.name;
      }
    }

    // A new pool for each case: several cases use the target a:1, and a shared pool could return a
    // connection made by an earlier one.
    Pool pool(Context(), DefaultDialOptions());
    Result<rpc::server::Connection> conn = DialAnnouncement(a, &pool);
    if (!c.dial_error.empty()) {
      ASSERT_FALSE(conn.ok()) << c.name;
      EXPECT_EQ(conn.error().message(), c.dial_error) << c.name;
      // A failed dial has no connection to compare.
      continue;
    }
    ASSERT_TRUE(conn.ok()) << c.name << ": " << conn.error().message();
    // The pool holds it under the target and security asked for.
    auto asked = c.tls ? pool.DialSecure(c.target, TLSSettings{c.server_name, certs})
                       : pool.DialInsecure(c.target);
    EXPECT_EQ(asked->channel(), conn->channel()) << c.name;
    if (!c.tls) {
      // The same target over TLS must be another channel, which proves that the first one was
      // plaintext and not merely filed under the same address.
      EXPECT_NE(pool.DialSecure(c.target)->channel(), conn->channel()) << c.name;
    }
  }
}

TEST(AnnouncementTest, WithSecureTrustsNoMoreThanWasAnnounced) {
  const Identity id;
  struct Case {
    const char* name;
    std::string net_address, certificate;
    std::string error, server_name, roots;
  };
  // The third case fails only because the certificate is read before the address is looked at. A
  // readable certificate without an address is no error here: it gives the system's roots and no
  // server name, just as having no certificate does.
  const Case cases[] = {
      {"announced", "a:1,b:2", id.cert, "", "a", ReadCertificates(id.cert).value()},
      {"not PEM", "a:1", "garbage", "Could not read component certificate", "", ""},
      {"not PEM, no address", "", "garbage", "Could not read component certificate", "", ""},
      {"no certificate", "a:1", "", "", "", RootCAs()},
      {"no address", "", id.cert, "", "", RootCAs()},
  };
  for (const auto& c : cases) {
    Result<TLSSettings> tls = WithSecure(Announced(c.net_address, c.certificate));
    if (!c.error.empty()) {
      ASSERT_FALSE(tls.ok()) << c.name;
      EXPECT_EQ(tls.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(tls.ok()) << c.name;
    EXPECT_EQ(tls->server_name, c.server_name) << c.name;
    EXPECT_EQ(tls->root_certs, c.roots) << c.name;
  }
}

TEST(AnnouncementTest, DialsTheAnnouncedCertificateOnly) {
  Loopback lb;
  Identity other;
  const std::string target = lb.tls_target();
  // Dialled without a pool: the process-wide one, which hands out the same connection again.
  auto conn = DialAnnouncement(Announced(target + ",10.0.0.1:1", lb.identity.cert));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  // The first dial had a second entry in its address and this one has not. Getting the same
  // channel shows that only the first entry forms the target.
  EXPECT_EQ(DialAnnouncement(Announced(target, lb.identity.cert))->channel(), conn->channel());
  // The fallback value 0 differs from the 5 sent, so a failed call cannot pass as an answer.
  EXPECT_EQ(Get(*conn, 5).value_or(0), 5u);
  EXPECT_EQ(lb.tls(), std::vector<bool>{true});

  auto impostor = DialAnnouncement(Announced(target, other.cert));
  // Dialling succeeds even with the wrong certificate, because the handshake is not part of it;
  // the mismatch surfaces on the first call.
  ASSERT_TRUE(impostor.ok());
  EXPECT_FALSE(Get(*impostor, 6).ok());
  // Still only the first request: the refused one never reached the service.
  EXPECT_EQ(lb.seen().size(), 1u);
}

// The last colon separates the port, which must be there but may be empty: "a:" splits, "a" does
// not. A host with colons of its own needs brackets, so "::1:80" fails while "[::1]:80" gives
// "::1" and "80". Brackets must be paired and followed directly by the port's colon; a zone such
// as %eth0 stays in the host.
TEST(AnnouncementTest, SplitHostPort) {
  struct Case {
    std::string in, host, port;
    bool ok;
  };
  const Case cases[] = {
      {"a:1", "a", "1", true},
      {" a:1", " a", "1", true},
      {"a:", "a", "", true},
      {":1", "", "1", true},
      {"[::1]:80", "::1", "80", true},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", true},
      {"a", "", "", false},
      {"::1:80", "", "", false},
      {"[::1]", "", "", false},
      {"[::1]80", "", "", false},
      {"[::1]:80:1", "", "", false},
      {"[::1:80", "", "", false},
      {"a]:1", "", "", false},
      {"a[:1", "", "", false},
  };
  for (const auto& c : cases) {
    Result<HostPort> hp = SplitHostPort(c.in);
    ASSERT_EQ(hp.ok(), c.ok) << c.in;
    // After a failure there is no host or port to read.
    if (!c.ok) continue;
    EXPECT_EQ(hp->host, c.host) << c.in;
    EXPECT_EQ(hp->port, c.port) << c.in;
  }
}

}  // namespace
}  // namespace crv::api::pool

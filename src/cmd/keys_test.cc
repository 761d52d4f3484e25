#include "cmd/keys.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "account/claims/claims.h"
#include "cmd/cmd_test_util.h"
#include "utils/encoding/base64.h"
#include "utils/security/jwt.h"

namespace crv::cmd {
namespace {

using crv::test::ReadFile;
using test::Home;

TEST(UniqTest, SortedFirstOfEachRun) {
  EXPECT_EQ(Uniq({"b", "a", "a", "localhost"}),
            (std::vector<std::string>{"a", "b", "localhost"}));
  EXPECT_EQ(Uniq({"b"}), (std::vector<std::string>{"b"}));
  EXPECT_EQ(Uniq({}), (std::vector<std::string>{}));
  EXPECT_EQ(Uniq({"B", "a", "B"}), (std::vector<std::string>{"B", "a"}));
}

// The certificate's subject alternative names as OpenSSL reads them: DNS names as they are,
// IP addresses as "ip:" and the address's bytes in dotted form.
std::vector<std::string> Names(const std::string& pem, std::string* common_name = nullptr) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return {"no certificate"};
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                       ASN1_STRING_length(n->d.dNSName));
    } else if (n->type == GEN_IPADD) {
      const unsigned char* b = ASN1_STRING_get0_data(n->d.iPAddress);
      std::string ip = "ip:";
      for (int j = 0; j < ASN1_STRING_length(n->d.iPAddress); ++j) {
        ip += (j ? "." : "") + std::to_string(b[j]);
      }
      out.push_back(ip);
    }
  }
  GENERAL_NAMES_free(names);
  if (common_name != nullptr) {
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof(buf));
    *common_name = buf;
  }
  X509_free(cert);
  return out;
}

TEST(GenCertTest, HostsFromTheAnnounceSettingAndTheArguments) {
  Home home;
  home.WriteConfig("id: ns-1\n");
  ASSERT_EQ(home.Run({"networkserver", "gen-keypair"}).status, 0);
  auto r = home.Run({"networkserver", "gen-cert", "b", "a", "a", "10.0.0.1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string cn;
  EXPECT_EQ(Names(ReadFile(home.keys() + "/server.cert"), &cn),
            (std::vector<std::string>{"a", "b", "localhost", "ip:10.0.0.1"}));
  EXPECT_EQ(cn, "ns-1 networkserver");

  // Discovery has no announce flag: no host unless the file or environment sets its key.
  ASSERT_EQ(home.Run({"discovery", "gen-cert"}).status, 0);
  EXPECT_EQ(Names(ReadFile(home.keys() + "/server.cert")), std::vector<std::string>{});
  ASSERT_EQ(
      home.Run({"discovery", "gen-cert"}, {{"CRV_DISCOVERY_SERVER_ADDRESS_ANNOUNCE", "d.example"}})
          .status,
      0);
  EXPECT_EQ(Names(ReadFile(home.keys() + "/server.cert")),
            std::vector<std::string>{"d.example"});
}

TEST(GenCertTest, FailuresAreFatal) {
  Home home;
  auto cert = home.Run({"networkserver", "gen-cert"});  // no key pair yet
  EXPECT_EQ(cert.status, 1);
  EXPECT_NE(cert.out.find("Could not generate certificate"), std::string::npos) << cert.out;
  auto keys = home.Run({"discovery", "gen-keypair", "--key-dir", home.Path("none")});
  EXPECT_EQ(keys.status, 1);
  EXPECT_NE(keys.out.find("Could not generate keypair"), std::string::npos) << keys.out;
}

// The token printed between two empty lines.
std::string Token(const std::string& out) {
  const std::size_t start = out.find("\n\n");
  const std::size_t end = out.rfind("\n\n");
  if (start == std::string::npos || end <= start) return "";
  return out.substr(start + 2, end - start - 2);
}

account::claims::ComponentClaims Checked(const std::string& token, const std::string& pub) {
  account::claims::ComponentClaims c;
  auto valid = utils::security::ValidateJWT(token, pub);
  EXPECT_TRUE(valid.ok()) << valid.error().message();
  const std::size_t a = token.find('.'), b = token.rfind('.');
  auto claims = utils::encoding::Base64Decode(token.substr(a + 1, b - a - 1),
                                              utils::encoding::kBase64RawURL);
  EXPECT_TRUE(claims.ok());
  if (claims.ok()) {
    EXPECT_TRUE(c.Read(std::string(claims->begin(), claims->end())).ok());
  }
  return c;
}

TEST(AuthorizeTest, DiscoveryTokens) {
  Home home;
  ASSERT_EQ(home.Run({"discovery", "gen-keypair"}).status, 0);
  const std::string pub = ReadFile(home.keys() + "/server.pub");
  {
    auto r = home.Run({"discovery", "authorize", "broker", "b1", "--valid=2",
                       "--log-file", home.log()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto c = Checked(Token(r.out), pub);
    EXPECT_EQ(c.Issuer, "local");
    EXPECT_EQ(c.Subject, "b1");
    EXPECT_EQ(c.Type, "broker");
    EXPECT_EQ(c.NotBefore, c.IssuedAt);
    EXPECT_EQ(c.ExpiresAt - c.IssuedAt, 2 * 24 * 3600);
    EXPECT_NE(ReadFile(home.log()).find(
                  "{\"fields\":{\"ID\":\"b1\"},\"level\":\"info\""),
              std::string::npos);
  }
  {
    auto r = home.Run({"discovery", "authorize", "router", "r1", "--issuer", "acct"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto c = Checked(Token(r.out), pub);
    EXPECT_EQ(c.Issuer, "acct");
    EXPECT_EQ(c.ExpiresAt, 0);  // no expiry
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"discovery", "authorize", "broker"},
        {"discovery", "authorize", "a", "b", "c"}, {"networkserver", "authorize"}}) {
    auto r = home.Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("authorize"), std::string::npos) << r.err;
    EXPECT_EQ(Token(r.out), "");
  }
  auto bad = home.Run({"discovery", "authorize", "broker", "b1", "--valid=x"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("Could not read TTL"), std::string::npos) << bad.out;
}

TEST(AuthorizeTest, NetworkServerTokenNamesTheBroker) {
  Home home;
  auto nokey = home.Run({"networkserver", "authorize", "b1"});
  EXPECT_EQ(nokey.status, 1);
  EXPECT_NE(nokey.out.find("Could not load security keys"), std::string::npos) << nokey.out;

  ASSERT_EQ(home.Run({"networkserver", "gen-keypair"}).status, 0);
  auto r = home.Run({"networkserver", "authorize", "b1", "--id", "ns1", "--valid", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto c = Checked(Token(r.out), ReadFile(home.keys() + "/server.pub"));
  EXPECT_EQ(c.Issuer, "ns1");
  EXPECT_EQ(c.Subject, "b1");
  EXPECT_EQ(c.Type, "");
  EXPECT_EQ(c.ExpiresAt - c.IssuedAt, 24 * 3600);
}

}  // namespace
}  // namespace crv::cmd

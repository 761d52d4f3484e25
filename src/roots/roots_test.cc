/*
 * Checks that the embedded bundle is complete and that PEM falls back to it. Completeness is
 * judged by comparing two counts: the certificate headers in the text and the certificates that
 * OpenSSL can read.
 */
#include "roots/roots.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <string>

#include "testing/temp_dir.h"

namespace crv::roots {
namespace {

// Every certificate block of the text, as OpenSSL reads them; -1 when a block does not parse.
int ParsedCertificates(std::string_view pem) {
  // The BIO reads the caller's memory without copying it, so pem must stay valid until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int n = 0;
  // Null comes both at the end of the text and at a block that does not parse, so a broken block
  // leaves this count below that of Blocks.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++n;
  }
  BIO_free(bio);
  return n;
}

int Blocks(std::string_view pem) {
  int n = 0;
  for (auto at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++n;
  }
  return n;
}

TEST(RootsTest, EmbeddedCopyHoldsTheWholeBundle) {
  const std::string_view pem = EmbeddedPEM();
  // A cut or mangled copy loses or breaks a certificate on the way.
  EXPECT_GT(Blocks(pem), 100);
  EXPECT_EQ(ParsedCertificates(pem), Blocks(pem));
  EXPECT_TRUE(pem.ends_with("-----END CERTIFICATE-----\n"));
}

TEST(RootsTest, SystemBundleWhenReadableElseEmbedded) {
  test::TempDir dir;
  // sizeof counts the literal's closing zero byte, hence the - 1; the cut includes the newline
  // after the first certificate.
  const std::string first(EmbeddedPEM().substr(0, EmbeddedPEM().find("-----END CERTIFICATE-----") +
                                                      sizeof("-----END CERTIFICATE-----\n") - 1));
  const auto write = [&](const char* name, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(dir.Path(name), std::ios::binary) << text;
    return dir.Path(name);
  };
  const std::string one = write("one.crt", first);
  const std::string empty = write("empty.crt", "");
  const std::string junk = write("junk.crt", "not a certificate\n");

  EXPECT_EQ(PEM(one), first);
  EXPECT_EQ(ParsedCertificates(PEM(one)), 1);
  // A missing file, an empty one, one without a certificate, and a folder.
  for (const std::string& path : {dir.Path("missing.crt"), empty, junk, dir.path()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(PEM(path), EmbeddedPEM());
  }
}

}  // namespace
}  // namespace crv::roots

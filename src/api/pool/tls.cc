/*
 * Filters PEM text down to its readable certificates and hands out the root bundle.
 * ReadCertificates works between two memory BIOs: each block is decoded from one, checked and
 * written afresh to the other, whose contents become the result. RootCAs loads its text on first
 * use and shares it afterwards.
 */
#include "api/pool/tls.h"

#include "roots/roots.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>


namespace crv::api::pool {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

}  // namespace

Result<std::string> ReadCertificates(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  if (!in || !out) return utils::errors::New("tls: out of memory");
  int found = 0;
  for (;;) {
    char *name = nullptr, *header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    std::unique_ptr<char, OpenSSLFree> n(name), h(header);
    std::unique_ptr<unsigned char, OpenSSLFree> d(data);
    if (std::strcmp(name, "CERTIFICATE") != 0 || (header != nullptr && *header != '\0')) continue;
    const unsigned char* p = data;
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, len));
    // d2i_X509 moves p past what it parsed, so a block with bytes trailing the certificate fails
    // this test.
    if (!cert || p != data + len) continue;
    if (PEM_write_bio_X509(out.get(), cert.get()) != 1) {
      return utils::errors::New("tls: could not write a certificate");
    }
    ++found;
  }
  // The reader's end-of-input error (and those of skipped blocks) stays out of later reports.
  ERR_clear_error();
  if (found == 0) return utils::errors::New("tls: no certificate in the PEM text");
  char* bytes = nullptr;
  // The pointer leads into out's own buffer, so the text is copied before out is freed.
  const long n = BIO_get_mem_data(out.get(), &bytes);
  return std::string(bytes, static_cast<size_t>(n));
}

const std::string& RootCAs() {
  // Never deleted, so the reference stays valid even while other statics are destroyed at exit.
  static const std::string* const roots = new std::string(roots::PEM());
  return *roots;
}

}  // namespace crv::api::pool

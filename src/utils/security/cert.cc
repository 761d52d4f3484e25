#include "utils/security/cert.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "utils/security/files.h"
#include "utils/security/keys.h"

namespace crv::utils::security {

namespace {

// Raw address bytes when host is an IPv4 or IPv6 address text; IPv4-mapped IPv6 addresses are
// written in their four-byte form.
std::string IPBytes(const std::string& host) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return std::string(buf, buf + 4);
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped, kMapped + 12, buf)) return std::string(buf + 12, buf + 16);
    return std::string(buf, buf + 16);
  }
  return {};
}

bool AddExt(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool AddSubjectAltNames(X509* x, const std::vector<std::string>& hosts) {
  std::vector<std::string> dns, ips;
  for (const auto& h : hosts) {
    std::string ip = IPBytes(h);
    if (ip.empty()) {
      dns.push_back(h);
    } else {
      ips.push_back(std::move(ip));
    }
  }
  if (dns.empty() && ips.empty()) return true;
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  bool ok = names != nullptr;
  auto add = [&](int type, const std::string& bytes) {
    if (!ok) return;
    ASN1_STRING* s = type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
    GENERAL_NAME* g = GENERAL_NAME_new();
    if (s == nullptr || g == nullptr ||
        ASN1_STRING_set(s, bytes.data(), static_cast<int>(bytes.size())) != 1) {
      ASN1_STRING_free(s);
      GENERAL_NAME_free(g);
      ok = false;
      return;
    }
    GENERAL_NAME_set0_value(g, type, s);
    if (sk_GENERAL_NAME_push(names, g) <= 0) {
      GENERAL_NAME_free(g);
      ok = false;
    }
  };
  for (const auto& d : dns) add(GEN_DNS, d);
  for (const auto& ip : ips) add(GEN_IPADD, ip);
  ok = ok && X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  GENERAL_NAMES_free(names);
  return ok;
}

}  // namespace

Status GenerateCert(std::string_view dir, std::string_view common_name,
                    const std::vector<std::string>& hosts) {
  return GenerateCert(dir, common_name, hosts, std::chrono::system_clock::now());
}

Status GenerateCert(std::string_view dir, std::string_view common_name,
                    const std::vector<std::string>& hosts,
                    std::chrono::system_clock::time_point now) {
  CRV_ASSIGN_OR_RETURN(const PrivateKey key, LoadKeypair(dir));
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free), range(BN_new(), BN_free);
  if (!cert || !serial || !range) return errors::New("could not make certificate");

  const time_t t = std::chrono::system_clock::to_time_t(now);
  bool ok = X509_set_version(cert.get(), X509_VERSION_3) == 1;
  // Serial uniformly in [0, 2^128).
  ok = ok && BN_set_bit(range.get(), 128) == 1 && BN_rand_range(serial.get(), range.get()) == 1 &&
       BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr;

  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok &&
       X509_NAME_add_entry_by_NID(name, NID_organizationName, MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>("Corvane"), -1, -1,
                                  0) == 1 &&
       X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(common_name.data()),
                                  static_cast<int>(common_name.size()), -1, 0) == 1 &&
       X509_set_issuer_name(cert.get(), name) == 1;

  ok = ok && ASN1_TIME_set(X509_getm_notBefore(cert.get()), t) != nullptr &&
       ASN1_TIME_adj(X509_getm_notAfter(cert.get()), t, 365, 0) != nullptr &&
       X509_set_pubkey(cert.get(), key.get()) == 1;

  ok = ok &&
       AddExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign") &&
       AddExt(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth") &&
       AddExt(cert.get(), NID_basic_constraints, "critical,CA:TRUE") &&
       AddSubjectAltNames(cert.get(), hosts);

  ok = ok && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return errors::New(OpenSSLError("could not make certificate"));

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) {
    return errors::New(OpenSSLError("could not encode certificate"));
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return WriteFileAtomic(KeyDirPath(dir, "server.cert"), std::string_view(data, n), 0644);
}

Result<std::string> LoadCert(std::string_view dir) {
  return ReadFile(KeyDirPath(dir, "server.cert"));
}

}  // namespace crv::utils::security

/*
 * Runs AES-128 on single blocks and AES-CMAC through OpenSSL's EVP interface. The algorithm
 * objects are fetched once into function statics, while the cipher and MAC contexts are
 * thread-local and live until their thread ends, so calls take no lock of their own. Both block
 * functions go through RunBlocks and differ in its direction flag; AESCMAC gets its context from
 * ThreadMac, which configures it on first use. The key is set before any data on each call, so a
 * context carries no key over from the call before.
 */
#include "lorawan/aes.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <string>

#include "utils/errors/errors.h"

namespace crv::lorawan {
namespace {

// Takes the oldest error of the thread's OpenSSL queue and empties the rest, so leftovers are not
// blamed on a later call. With an empty queue the text comes from what: "AES-CMAC" gives "lorawan:
// AES-CMAC failed".
Error OpenSSLError(const char* what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return utils::errors::Errorf("lorawan: {} failed", what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return utils::errors::New(buf);
}

const EVP_CIPHER* EcbCipher() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  return cipher;
}

EVP_MAC* CmacMac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  return mac;
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// A CMAC context also needs its block cipher named once; configured records that this was done.
struct MacCtx {
  EVP_MAC_CTX* ctx = nullptr;
  bool configured = false;
  MacCtx() {
    if (EVP_MAC* mac = CmacMac()) ctx = EVP_MAC_CTX_new(mac);
  }
  ~MacCtx() { EVP_MAC_CTX_free(ctx); }
};

EVP_MAC_CTX* ThreadMac() {
  thread_local MacCtx m;
  if (m.ctx != nullptr && !m.configured) {
    // The parameter wants a writable char pointer, hence the local array; length 0 lets OpenSSL
    // measure the string.
    char cipher[] = "AES-128-CBC";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_CTX_set_params(m.ctx, params) != 1) return nullptr;
    // Set only after success, so a failed set-up is tried again on the thread's next call.
    m.configured = true;
  }
  return m.ctx;
}

Status RunBlocks(const AES128Key& key, bool encrypt, std::span<const std::uint8_t> in,
                 std::span<std::uint8_t> out) {
  if (in.size() != out.size() || in.size() % 16 != 0) {
    return utils::errors::New("lorawan: block size of 16 was expected");
  }
  const EVP_CIPHER* cipher = EcbCipher();
  if (cipher == nullptr) return OpenSSLError("AES-128 set-up");
  static const bool block_of_16 = EVP_CIPHER_get_block_size(cipher) == 16;
  if (!block_of_16) return utils::errors::New("lorawan: block size of 16 was expected");
  thread_local CipherCtx c;
  if (c.ctx == nullptr) return OpenSSLError("AES-128 set-up");
  if (EVP_CipherInit_ex2(c.ctx, cipher, key.bytes.data(), nullptr, encrypt ? 1 : 0, nullptr) != 1) {
    return OpenSSLError("AES-128 set-up");
  }
  // With padding on, decryption would hold back the last block and len would fall short of the
  // input size.
  EVP_CIPHER_CTX_set_padding(c.ctx, 0);
  if (in.empty()) return {};
  int len = 0;
  if (EVP_CipherUpdate(c.ctx, out.data(), &len, in.data(), static_cast<int>(in.size())) != 1 ||
      static_cast<std::size_t>(len) != in.size()) {
    return OpenSSLError("AES-128");
  }
  return {};
}

}  // namespace

Status AESCMAC(const AES128Key& key, std::initializer_list<std::span<const std::uint8_t>> parts,
               std::array<std::uint8_t, 16>& tag) {
  EVP_MAC_CTX* ctx = ThreadMac();
  if (ctx == nullptr) return OpenSSLError("AES-CMAC set-up");
  if (EVP_MAC_init(ctx, key.bytes.data(), key.bytes.size(), nullptr) != 1) {
    return OpenSSLError("AES-CMAC set-up");
  }
  for (auto p : parts) {
    // Empty parts add nothing to the message, so an empty list and a list of empty parts give the
    // same tag.
    if (!p.empty() && EVP_MAC_update(ctx, p.data(), p.size()) != 1) {
      return OpenSSLError("AES-CMAC");
    }
  }
  std::size_t len = 0;
  if (EVP_MAC_final(ctx, tag.data(), &len, tag.size()) != 1) return OpenSSLError("AES-CMAC");
  if (len < 4) return utils::errors::New("lorawan: the hash returned less than 4 bytes");
  return {};
}

Status AESEncryptBlocks(const AES128Key& key, std::span<const std::uint8_t> in,
                        std::span<std::uint8_t> out) {
  return RunBlocks(key, true, in, out);
}

Status AESDecryptBlocks(const AES128Key& key, std::span<const std::uint8_t> in,
                        std::span<std::uint8_t> out) {
  return RunBlocks(key, false, in, out);
}

}  // namespace crv::lorawan

#pragma once

#include <openssl/types.h>

#include <memory>

namespace crv::utils::security {

// An EC key pair held by OpenSSL; cheap to copy, shared, and safe to sign with from many threads.
class PrivateKey {
 public:
  PrivateKey() = default;
  // Takes ownership of key.
  explicit PrivateKey(EVP_PKEY* key);

  EVP_PKEY* get() const { return key_.get(); }
  explicit operator bool() const { return key_ != nullptr; }

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace crv::utils::security

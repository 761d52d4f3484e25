#include "utils/security/key.h"

#include <openssl/evp.h>

namespace crv::utils::security {

PrivateKey::PrivateKey(EVP_PKEY* key) : key_(key, EVP_PKEY_free) {}

}  // namespace crv::utils::security

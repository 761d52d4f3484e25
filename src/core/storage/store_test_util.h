#pragma once

// What the store tests share: a client of the test server.

#include <memory>
#include <string>

#include "core/storage/redis/client.h"

namespace crv::core::storage {

inline std::shared_ptr<redis::Client> TestClient(const std::string& address,
                                                 std::size_t pool_size = 4) {
  redis::Options o;
  o.address = address;
  o.pool_size = pool_size;
  return std::make_shared<redis::Client>(o);
}

}  // namespace crv::core::storage

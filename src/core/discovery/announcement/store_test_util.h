#pragma once

// What the store and cache tests share: sample announcements and a store on the test server,
// with or without the cache in front.

#include <memory>
#include <string>

#include "core/discovery/announcement/cache.h"
#include "core/discovery/announcement/redis_store.h"
#include "core/storage/redis/client.h"

namespace crv::core::discovery::announcement {

inline std::shared_ptr<storage::redis::Client> StoreClient(const std::string& address) {
  storage::redis::Options o;
  o.address = address;
  o.pool_size = 4;
  return std::make_shared<storage::redis::Client>(o);
}

inline Announcement Sample(std::string service, std::string id) {
  Announcement a;
  a.ID = std::move(id);
  a.ServiceName = std::move(service);
  a.ServiceVersion = "v2.4.1";
  a.Description = "the " + a.ServiceName + " " + a.ID;
  a.NetAddress = a.ID + ".example:1901";
  a.PublicKey = "-----BEGIN PUBLIC KEY-----\nkey of " + a.ID + "\n-----END PUBLIC KEY-----";
  return a;
}

}  // namespace crv::core::discovery::announcement

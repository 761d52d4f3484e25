#pragma once

// Narrowing an account-server token to one scope, and a store of narrowed tokens.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/errors/result.h"
#include "utils/httpclient/httpclient.h"

namespace crv::account::tokens {

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // The token stored for (parent, scope), or empty text.
  virtual Result<std::string> Get(std::string_view parent, std::string_view scope) const = 0;
  virtual Status Set(std::string_view parent, const std::vector<std::string>& scopes,
                     std::string_view token, std::chrono::seconds ttl) const = 0;
};

// Keeps nothing: Get answers empty text, Set succeeds.
std::shared_ptr<const TokenStore> NullStore();

class Manager {
 public:
  virtual ~Manager() = default;
  virtual Result<std::string> TokenForScope(std::string_view scope) const = 0;
};

// Asks the store first, then the account server, and stores what it got for an hour.
std::shared_ptr<const Manager> HTTPManager(std::string server, std::string token,
                                           std::shared_ptr<const TokenStore> store,
                                           utils::httpclient::Options options = {});

// POST server + "/users/restrict-token" with the scopes, as the bearer of token: the narrowed
// token, or the server's error.
Result<std::string> RestrictScope(std::string_view server, std::string_view token,
                                  const std::vector<std::string>& scopes,
                                  const utils::httpclient::Options& options = {});

}  // namespace crv::account::tokens

#pragma once

// How a request to an account server is authenticated: not at all, with HTTP basic
// authentication, or with a bearer token that may be narrowed to a scope first.

#include <memory>
#include <string>
#include <string_view>

#include "utils/httpclient/httpclient.h"

namespace crv::account::tokens {
class Manager;
}

namespace crv::account::auth {

class Strategy {
 public:
  virtual ~Strategy() = default;
  virtual void DecorateRequest(utils::httpclient::Request& request) const = 0;
  virtual std::shared_ptr<const Strategy> WithScope(std::string_view scope) const = 0;
};

using StrategyPtr = std::shared_ptr<const Strategy>;

// Adds nothing.
StrategyPtr Public();
StrategyPtr BasicAuth(std::string username, std::string password);
// "Authorization: Bearer <token>"; with a scope, the manager's token for it when it has one.
// Without a manager, one with the token, no account-server URL and the null store.
StrategyPtr AccessToken(std::string token);
StrategyPtr AccessToken(std::string token, std::shared_ptr<const tokens::Manager> manager);

}  // namespace crv::account::auth

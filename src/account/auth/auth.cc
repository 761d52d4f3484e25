/*
 * Puts an Authorization header on requests to the account server, or none, by one of three
 * strategies. A caller gets a strategy from the factory functions at the end, may narrow it
 * through WithScope, and then passes each request to DecorateRequest. Strategies do not change
 * once made, so one instance can serve many requests.
 */
#include "account/auth/auth.h"

#include "account/tokens/tokens.h"
#include "utils/encoding/base64.h"

namespace crv::account::auth {

namespace {

using utils::httpclient::Request;
using utils::httpclient::SetHeader;

class PublicStrategy final : public Strategy {
 public:
  void DecorateRequest(Request&) const override {}
  StrategyPtr WithScope(std::string_view) const override { return Public(); }
};

class BasicStrategy final : public Strategy, public std::enable_shared_from_this<BasicStrategy> {
 public:
  BasicStrategy(std::string username, std::string password)
      : username_(std::move(username)), password_(std::move(password)) {}
  void DecorateRequest(Request& r) const override {
    const std::string pair = username_ + ":" + password_;
    SetHeader(r.headers, "Authorization",
              "Basic " + utils::encoding::Base64Encode(
                             {reinterpret_cast<const uint8_t*>(pair.data()), pair.size()}));
  }
  // The scope has no effect on a user and password. shared_from_this needs an object already owned
  // by a shared_ptr, so create this class through BasicAuth.
  StrategyPtr WithScope(std::string_view) const override { return shared_from_this(); }

 private:
  std::string username_, password_;
};

class TokenStrategy final : public Strategy {
 public:
  TokenStrategy(std::string token, std::shared_ptr<const tokens::Manager> manager,
                std::string scope)
      : token_(std::move(token)), manager_(std::move(manager)), scope_(std::move(scope)) {}
  // With no scope or no manager the whole token goes out as it is. Otherwise the manager is asked
  // again on each request, and nothing is kept here between them.
  void DecorateRequest(Request& r) const override {
    std::string token = token_;
    if (!scope_.empty() && manager_ != nullptr) {
      // A narrowed token that cannot be had falls back to the whole one.
      auto narrowed = manager_->TokenForScope(scope_);
      if (narrowed.ok() && !narrowed->empty()) token = *narrowed;
    }
    SetHeader(r.headers, "Authorization", "Bearer " + token);
  }
  // Gives a new strategy and leaves this one as it was. The scope replaces an earlier one and is
  // not added to it.
  StrategyPtr WithScope(std::string_view scope) const override {
    return std::make_shared<TokenStrategy>(token_, manager_, std::string(scope));
  }

 private:
  std::string token_;
  std::shared_ptr<const tokens::Manager> manager_;
  std::string scope_;
};

}  // namespace

// One shared instance is enough, as the strategy holds no data.
StrategyPtr Public() {
  static const StrategyPtr kPublic = std::make_shared<PublicStrategy>();
  return kPublic;
}

StrategyPtr BasicAuth(std::string username, std::string password) {
  return std::make_shared<BasicStrategy>(std::move(username), std::move(password));
}

StrategyPtr AccessToken(std::string token) {
  // Must come before the next line, which moves token away.
  auto manager = tokens::HTTPManager("", token, tokens::NullStore());
  return AccessToken(std::move(token), std::move(manager));
}

StrategyPtr AccessToken(std::string token, std::shared_ptr<const tokens::Manager> manager) {
  return std::make_shared<TokenStrategy>(std::move(token), std::move(manager), "");
}

}  // namespace crv::account::auth

#pragma once

// The account-server client: the exchange of an application's access key for a token, and the
// exchange as a component runs it, with the process's cache of exchanged tokens.
//
//   auto account = Account::New("https://account.example", {}).WithAuth(auth::BasicAuth(u, p));
//   auto token = account.ExchangeAppKeyForToken("my-app", "crv.secret");

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "account/auth/auth.h"
#include "account/cache/cache.h"
#include "account/util/util.h"
#include "log/log.h"
#include "utils/clock/clock.h"
#include "utils/errors/result.h"
#include "utils/httpclient/httpclient.h"

namespace crv::account {

// An OAuth2 access token as the exchange gives it.
struct Token {
  std::string access_token;
  utils::clock::WallTime expiry;
};

struct Options {
  // Gets the server's warnings; null: a console logger on standard output that writes every
  // level.
  log::InterfacePtr logger = nullptr;
  // Token exchange: 10 s in all, 5 s to connect, answers up to 1 MiB.
  utils::httpclient::Options http = {};
  utils::clock::Clock* clock = nullptr;  // the host's clock when null
};

class Account {
 public:
  // server: the base URL, without user information. A plain http:// server is warned about:
  // access keys and passwords would travel in clear.
  static Account New(std::string server, Options options = {});

  // Replaces the strategy (Public at first).
  Account& WithAuth(auth::StrategyPtr strategy);

  Result<Token> ExchangeAppKeyForToken(std::string_view app_id, std::string_view access_key) const;

 private:
  Account(std::string server, Options options);

  std::string server_;
  auth::StrategyPtr auth_;
  util::Client client_;
  utils::clock::Clock* clock_;
};

// The exchange of access keys as a component runs it: the account server that issued the key
// (see keys::ResolveKey), the token kept until a minute before it expires, and the server's
// credentials — the URL's user and password when it has them, else the component's own token.
class KeyExchange {
 public:
  // servers maps account-server IDs to URLs (user information allowed); tokens is the cache of
  // exchanged tokens that the components of a process share.
  KeyExchange(const std::map<std::string, std::string>& servers, std::string component_token,
              std::shared_ptr<cache::Cache> tokens, Options options = {});

  // The access token for the application's key.
  Result<std::string> Exchange(std::string_view app_id, std::string_view access_key) const;

 private:
  struct Server {
    std::string url;
    std::shared_ptr<Account> account;  // null when the URL does not parse
    Error error;
  };
  std::map<std::string, std::string> urls_;
  std::map<std::string, Server, std::less<>> servers_;
  std::shared_ptr<cache::Cache> tokens_;
  utils::clock::Clock* clock_;
};

}  // namespace crv::account

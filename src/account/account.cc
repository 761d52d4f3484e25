/*
 * Trades an application's access key for a token at an account server, and keeps the tokens in a
 * cache between uses. Account makes one POST per call and turns the lifetime in the answer into an
 * absolute expiry. KeyExchange goes ahead of it: it finds the key's issuer, looks in the cache,
 * and asks the issuer's Account only when no token there lasts long enough, then stores the new
 * one. Its server table is filled in the constructor and only read afterwards.
 */
#include "account/account.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "account/keys/keys.h"
#include "account/tokens/tokens.h"
#include "log/adapter/adapter.h"
#include "log/handlers/cli/cli.h"
#include "utils/encoding/json_string.h"
#include "utils/errors/errors.h"

namespace crv::account {

namespace {

namespace http = utils::httpclient;
namespace errors = utils::errors;
using namespace std::chrono_literals;

log::InterfacePtr ConsoleLogger() {
  return log::adapter::Wrap(
      std::make_shared<log::Logger>(log::Level::kDebug, log::handlers::cli::Handler::New(stdout)));
}

// A cached token lasts while its expiry is more than this ahead.
constexpr auto kMargin = 60s;

// The cache holds text, so this and DecodeToken must change together. Expiry is written as whole
// nanoseconds since the epoch: one second after it becomes 1000000000.
std::string EncodeToken(const Token& t) {
  return nlohmann::json{
      {"access_token", t.access_token},
      {"expiry",
       std::chrono::duration_cast<std::chrono::nanoseconds>(t.expiry.time_since_epoch()).count()}}
      .dump();
}

// Parsing runs with exceptions off, so broken text gives a value that is no object and ends in the
// same error as a missing or mistyped field. The checks must come before the reads below, which
// rely on both fields being there with the right type.
Result<Token> DecodeToken(std::string_view text) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("access_token") || !j["access_token"].is_string() ||
      !j.contains("expiry") || !j["expiry"].is_number_integer()) {
    return errors::New("cached access token does not decode");
  }
  return Token{j["access_token"].get<std::string>(),
               utils::clock::WallTime(std::chrono::duration_cast<utils::clock::WallTime::duration>(
                   std::chrono::nanoseconds(j["expiry"].get<int64_t>())))};
}

}  // namespace

Account::Account(std::string server, Options options)
    : server_(std::move(server)),
      auth_(auth::Public()),
      client_{options.logger != nullptr ? options.logger : ConsoleLogger(), {}, options.http},
      clock_(options.clock != nullptr ? options.clock : &utils::clock::SystemClock()) {
  // Reads server_, as the parameter has been moved from by now. A URL that does not parse is
  // passed over here without a warning or an error.
  auto parts = http::SplitURL(server_);
  if (parts.ok() && parts->scheme == "http") {
    client_.logger->Warn(
        "Account server is reached over plain HTTP: access keys and passwords travel unencrypted",
        {{"server", parts->Base()}});
  }
}

Account Account::New(std::string server, Options options) {
  return Account(std::move(server), std::move(options));
}

// The strategy must not be null, since ExchangeAppKeyForToken dereferences it. Nothing guards the
// assignment, so set it before other threads use the account.
Account& Account::WithAuth(auth::StrategyPtr strategy) {
  auth_ = std::move(strategy);
  return *this;
}

Result<Token> Account::ExchangeAppKeyForToken(std::string_view app_id,
                                              std::string_view access_key) const {
  using utils::encoding::AppendJSONString;
  using utils::encoding::JSONEscape;
  // The application ID goes as the username and the key as the password, both escaped as JSON
  // strings, with a newline after the closing brace.
  std::string body = "{\"username\":";
  AppendJSONString(body, app_id, JSONEscape::kHTMLSafe);
  body += ",\"password\":";
  AppendJSONString(body, access_key, JSONEscape::kHTMLSafe);
  body += "}\n";
  CRV_ASSIGN_OR_RETURN(std::string answer,
                       util::POST(client_, server_, *auth_, "/api/v2/applications/token", body));
  const nlohmann::json res = nlohmann::json::parse(answer, nullptr, false);
  if (!res.is_object()) return errors::New("invalid character in token answer");
  Token t;
  // An absent or null field keeps its default, while one of the wrong type is an error. Without
  // expires_in the lifetime is 0, and KeyExchange will not take such a token from its cache.
  if (auto it = res.find("access_token"); it != res.end() && !it->is_null()) {
    if (!it->is_string()) return errors::New("json: access_token of the token answer is no text");
    t.access_token = it->get<std::string>();
  }
  uint64_t expires_in = 0;
  if (auto it = res.find("expires_in"); it != res.end() && !it->is_null()) {
    // Refuses negative numbers and also fractions: 3600 passes, -1 and 3600.0 do not.
    if (!it->is_number_unsigned()) {
      return errors::New("json: expires_in of the token answer is no unsigned integer");
    }
    expires_in = it->get<uint64_t>();
  }
  t.expiry =
      clock_->Wall() +
      std::chrono::seconds(static_cast<int64_t>(std::min<uint64_t>(expires_in, uint64_t{1} << 40)));
  return t;
}

KeyExchange::KeyExchange(const std::map<std::string, std::string>& servers,
                         std::string component_token, std::shared_ptr<cache::Cache> tokens,
                         Options options)
    : urls_(servers),
      tokens_(std::move(tokens)),
      clock_(options.clock != nullptr ? options.clock : &utils::clock::SystemClock()) {
  // One client per server, made once: they hold no state that an exchange changes.
  for (const auto& [id, url] : servers) {
    // The entry is made even for a URL that does not parse. Exchange can then return that parse
    // error instead of "not registered", and the other servers stay usable.
    Server& s = servers_[id];
    s.url = url;
    auto parts = http::SplitURL(url);
    if (!parts.ok()) {
      s.error = parts.error();
      continue;
    }
    const std::string base = parts->Base();
    auth::StrategyPtr strategy =
        parts->has_user ? auth::BasicAuth(parts->user, parts->password)
                        : auth::AccessToken(component_token,
                                            tokens::HTTPManager(base, component_token,
                                                                tokens::NullStore(), options.http));
    s.account = std::make_shared<Account>(Account::New(base, options));
    s.account->WithAuth(std::move(strategy));
  }
}

Result<std::string> KeyExchange::Exchange(std::string_view app_id,
                                          std::string_view access_key) const {
  const keys::IssuedKey key = keys::ResolveKey(access_key, urls_);
  auto server = servers_.find(key.issuer);
  if (server == servers_.end()) {
    return errors::Errorf("Auth server \"{}\" not registered", key.issuer);
  }
  // Uses the resolved key, so "key1" and "crv.key1" share one entry when crv is the only server.
  // The application ID keeps one application's token from answering for another.
  const std::string cache_key = std::string(app_id) + ":" + key.key;
  CRV_ASSIGN_OR_RETURN(std::string cached, tokens_->Get(cache_key));
  if (!cached.empty()) {
    CRV_ASSIGN_OR_RETURN(Token t, DecodeToken(cached));
    // Strictly more than the margin: 61 s left is served from the cache, 60 s is exchanged again.
    if (t.expiry - clock_->Wall() > kMargin) return t.access_token;
  }
  // Checked after the cache, so a token already stored is still served when the server's URL does
  // not parse.
  if (server->second.account == nullptr) return server->second.error;
  CRV_ASSIGN_OR_RETURN(Token t, server->second.account->ExchangeAppKeyForToken(app_id, key.key));
  // A failed write fails the whole call, although the server has already given a token.
  CRV_RETURN_IF_ERROR(tokens_->Set(cache_key, EncodeToken(t)));
  return t.access_token;
}

}  // namespace crv::account

/*
 * Trades an account-server token for one narrowed to given scopes, and keeps the result in a
 * store. The manager looks in the store under its own token and the scope; on empty text it posts
 * the scopes to the server, stores the answer and returns it. An error at any of these steps ends
 * the call and is passed to the caller. The null store answers empty text each time, so a manager
 * using it sends a request per call.
 */
#include "account/tokens/tokens.h"

#include <nlohmann/json.hpp>

#include "account/util/util.h"
#include "utils/encoding/json_string.h"
#include "utils/errors/errors.h"

namespace crv::account::tokens {

namespace {

namespace http = utils::httpclient;
namespace errors = utils::errors;
using namespace std::chrono_literals;

class Null final : public TokenStore {
 public:
  Result<std::string> Get(std::string_view, std::string_view) const override {
    return std::string();
  }
  Status Set(std::string_view, const std::vector<std::string>&, std::string_view,
             std::chrono::seconds) const override {
    return {};
  }
};

class HTTP final : public Manager {
 public:
  HTTP(std::string server, std::string token, std::shared_ptr<const TokenStore> store,
       http::Options options)
      : server_(std::move(server)),
        token_(std::move(token)),
        store_(std::move(store)),
        options_(options) {}

  Result<std::string> TokenForScope(std::string_view scope) const override {
    CRV_ASSIGN_OR_RETURN(std::string stored, store_->Get(token_, scope));
    // Empty text is the store's sign for a miss, so an empty token never counts as a hit.
    if (!stored.empty()) return stored;
    const std::vector<std::string> scopes = {std::string(scope)};
    CRV_ASSIGN_OR_RETURN(std::string narrowed, RestrictScope(server_, token_, scopes, options_));
    // The narrowed token is returned only once it is stored: a failing Set makes the whole call
    // fail.
    CRV_RETURN_IF_ERROR(store_->Set(token_, scopes, narrowed, 1h));
    return narrowed;
  }

 private:
  std::string server_, token_;
  std::shared_ptr<const TokenStore> store_;
  http::Options options_;
};

}  // namespace

std::shared_ptr<const TokenStore> NullStore() {
  // The null store has no state, so one instance, created on the first call, is shared by all
  // callers.
  static const std::shared_ptr<const TokenStore> kNull = std::make_shared<Null>();
  return kNull;
}

std::shared_ptr<const Manager> HTTPManager(std::string server, std::string token,
                                           std::shared_ptr<const TokenStore> store,
                                           http::Options options) {
  return std::make_shared<HTTP>(std::move(server), std::move(token), std::move(store), options);
}

Result<std::string> RestrictScope(std::string_view server, std::string_view token,
                                  const std::vector<std::string>& scopes,
                                  const http::Options& options) {
  // The body is built by hand: scopes "a" and "b" give {"scope":["a","b"]} and a line break, and
  // an empty list gives an empty array.
  std::string body = "{\"scope\":[";
  for (size_t i = 0; i < scopes.size(); ++i) {
    if (i > 0) body += ',';
    utils::encoding::AppendJSONString(body, scopes[i], utils::encoding::JSONEscape::kHTMLSafe);
  }
  body += "]}\n";
  http::Request request{.method = "POST",
                        .url = std::string(server) + "/users/restrict-token",
                        .headers = {{"Accept", "application/json"},
                                    {"Content-Type", "application/json"},
                                    {"Authorization", "Bearer " + std::string(token)}},
                        .body = std::move(body)};
  CRV_ASSIGN_OR_RETURN(http::Response answer, http::Follow(std::move(request), options));
  if (answer.status >= 400) return util::ErrorOf(answer);
  const nlohmann::json res = nlohmann::json::parse(answer.body, nullptr, false);
  // Text that is not JSON parses to a discarded value, which is no object either, so this one
  // check covers both cases.
  if (!res.is_object()) return errors::New("invalid character in restrict-token answer");
  auto it = res.find("access_token");
  // An answer without a token is not an error here; the caller receives empty text.
  if (it == res.end() || it->is_null()) return std::string();
  if (!it->is_string()) return errors::New("access_token of the answer is no text");
  return it->get<std::string>();
}

}  // namespace crv::account::tokens

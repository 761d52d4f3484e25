/*
 * Supplies account servers' public keys as text, and turns PEM text into parsed keys. A lookup
 * first checks that the server ID is configured, then tries the cache, then the remembered
 * failures, and only then sends a request; the bytes found or fetched are parsed as JSON on the
 * way out. Each fetch, whether from a lookup or an update, goes through one function that records
 * or clears the server's failure. A second provider asks a function per server instead, and parsed
 * keys are kept in maps of their own under a reader-writer lock.
 */
#include "account/tokenkey/tokenkey.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "utils/errors/errors.h"

namespace crv::account::tokenkey {

namespace {

namespace http = utils::httpclient;

Error NotRegistered(std::string_view id) {
  return utils::errors::Errorf("Auth server {} not registered", id);
}

class HTTP final : public Provider {
 public:
  HTTP(std::map<std::string, std::string> servers, std::shared_ptr<cache::Cache> cache,
       http::Options options, utils::clock::Clock& clock, std::chrono::nanoseconds backoff)
      : servers_(std::move(servers)),
        cache_(std::move(cache)),
        options_(options),
        clock_(clock),
        backoff_(backoff) {}

  Result<TokenKey> Get(std::string_view id, bool renew) const override {
    auto server = servers_.find(std::string(id));
    if (server == servers_.end()) return NotRegistered(id);
    auto cached = cache_->Get(id);
    // A failed cache read counts as a miss, so it leads to a fetch and not to an error.
    std::string bytes = cached.ok() ? *cached : std::string();
    if (renew || bytes.empty()) {
      // A renewal is held back by a recent failure too. A cached key read without renew skips this
      // check and is still served during the back-off.
      if (auto failed = RecentFailure(server->first)) return *failed;
      CRV_ASSIGN_OR_RETURN(bytes, Fetch(server->first, server->second));
      (void)cache_->Set(id, bytes);
    }
    return ParseTokenKey(bytes);
  }

  Status Update() const override {
    for (const auto& [id, url] : servers_) {
      // Update does not look at remembered failures, so it sends a request even within the
      // back-off; a success then clears the entry for Get.
      CRV_ASSIGN_OR_RETURN(std::string bytes, Fetch(id, url));
      (void)cache_->Set(id, bytes);
    }
    return {};
  }

 private:
  // The failure of the server's last fetch while it is younger than the back-off.
  std::optional<Error> RecentFailure(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = failures_.find(id);
    if (it == failures_.end()) return std::nullopt;
    // With a back-off of 10 s, a failure 9 s old is still answered, while at exactly 10 s it is
    // dropped and the caller may fetch again.
    if (clock_.Now() - it->second.at >= backoff_) {
      failures_.erase(it);
      return std::nullopt;
    }
    return it->second.error;
  }

  Result<std::string> Fetch(const std::string& id, const std::string& url) const {
    // The request runs before the lock is taken, so a slow server does not block lookups of other
    // servers' failures.
    Result<std::string> got = Request(url);
    std::lock_guard lock(mu_);
    if (got.ok()) {
      failures_.erase(id);
    } else {
      // The time is read after the request has ended, so waiting for a timeout does not use up the
      // back-off.
      failures_.insert_or_assign(id, Failure{clock_.Now(), got.error()});
    }
    return got;
  }

  Result<std::string> Request(const std::string& url) const {
    CRV_ASSIGN_OR_RETURN(http::Response answer, http::Follow({.url = url + "/key"}, options_));
    if (answer.status != 200) {
      return utils::errors::Errorf("{} {}", answer.status, answer.reason);
    }
    return std::move(answer.body);
  }

  struct Failure {
    utils::clock::SteadyTime at;
    Error error;
  };

  const std::map<std::string, std::string> servers_;
  const std::shared_ptr<cache::Cache> cache_;
  const http::Options options_;
  // Held by reference: the clock must outlive the provider.
  utils::clock::Clock& clock_;
  const std::chrono::nanoseconds backoff_;
  mutable std::mutex mu_;
  // By server ID: the servers are configured, so it stays as small as their list.
  mutable std::map<std::string, Failure, std::less<>> failures_;
};

class Func final : public Provider {
 public:
  explicit Func(std::map<std::string, TokenFunc> funcs) : funcs_(std::move(funcs)) {}

  Result<TokenKey> Get(std::string_view id, bool renew) const override {
    auto f = funcs_.find(std::string(id));
    if (f == funcs_.end()) return NotRegistered(id);
    return f->second(renew);
  }

  Status Update() const override {
    for (const auto& [id, f] : funcs_) {
      CRV_RETURN_IF_ERROR(f(true));
    }
    return {};
  }

 private:
  const std::map<std::string, TokenFunc> funcs_;
};

}  // namespace

Result<TokenKey> ParseTokenKey(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value, which the next line tests.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return utils::errors::New("invalid token key: not JSON");
  if (!j.is_object()) return utils::errors::New("invalid token key: not a JSON object");
  TokenKey k;
  for (auto [name, out] : {std::pair{"algorithm", &k.algorithm}, std::pair{"key", &k.key}}) {
    auto it = j.find(name);
    // A missing or null member is accepted and leaves its field empty; only a value of another
    // type is an error.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return utils::errors::Errorf("invalid token key: {} is no text", name);
    *out = it->get<std::string>();
  }
  return k;
}

std::shared_ptr<const Provider> HTTPProvider(std::map<std::string, std::string> servers,
                                             std::shared_ptr<cache::Cache> cache,
                                             http::Options options, utils::clock::Clock& clock,
                                             std::chrono::nanoseconds backoff) {
  return std::make_shared<HTTP>(std::move(servers), std::move(cache), options, clock, backoff);
}

std::shared_ptr<const Provider> FuncProvider(std::map<std::string, TokenFunc> funcs) {
  return std::make_shared<Func>(std::move(funcs));
}

Result<utils::security::PrivateKey> ParsedKeys::Get(utils::security::JWSAlgorithm alg,
                                                    std::string_view pem) {
  auto& keys = keys_[alg == utils::security::JWSAlgorithm::kES256 ? 0 : 1];
  {
    std::shared_lock lock(mu_);
    auto it = keys.find(pem);
    if (it != keys.end()) return it->second;
  }
  // Parsed outside the lock: two first uses may both parse, and either result serves.
  CRV_ASSIGN_OR_RETURN(utils::security::PrivateKey key,
                       utils::security::ParseJWSPublicKeyPEM(alg, pem));
  std::unique_lock lock(mu_);
  // If another thread stored the same PEM text meanwhile, emplace keeps that entry and this caller
  // still returns the key it parsed itself.
  keys.emplace(std::string(pem), key);
  return key;
}

}  // namespace crv::account::tokenkey

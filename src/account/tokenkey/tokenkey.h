#pragma once

// The public keys of account servers, by server ID: fetched over HTTP and cached, or given by a
// function per server; and the keys parsed once per PEM text, so that checking a token never
// parses a key again.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "account/cache/cache.h"
#include "utils/clock/clock.h"
#include "utils/errors/result.h"
#include "utils/httpclient/httpclient.h"
#include "utils/security/jws.h"
#include "utils/security/key.h"

namespace crv::account::tokenkey {

// As an account server serves it at "/key": {"algorithm": "ES256" or "RS256", "key": PEM}.
struct TokenKey {
  std::string algorithm;
  std::string key;
};
Result<TokenKey> ParseTokenKey(std::string_view json);

class Provider {
 public:
  virtual ~Provider() = default;
  // The key of the server; renew fetches it anew even when it is cached.
  virtual Result<TokenKey> Get(std::string_view server_id, bool renew) const = 0;
  // Fetches every server's key anew; the first failure stops it.
  virtual Status Update() const = 0;
};

using TokenFunc = std::function<Result<TokenKey>(bool renew)>;

// How long a failed fetch of a server's key is answered again without a request: while an
// account server is down, calls that need its key (unauthenticated ones too) cost no request each.
inline constexpr std::chrono::seconds kFailedFetchBackoff{10};

// servers maps server IDs to base URLs; the cache holds the JSON text as served, under the server
// ID. Only configured IDs reach the cache, so a token's issuer never names a file that is read.
// A fetch that fails (Get's or Update's) is remembered for backoff on the clock's steady time.
std::shared_ptr<const Provider> HTTPProvider(
    std::map<std::string, std::string> servers, std::shared_ptr<cache::Cache> cache,
    utils::httpclient::Options options = {},
    utils::clock::Clock& clock = utils::clock::SystemClock(),
    std::chrono::nanoseconds backoff = kFailedFetchBackoff);
std::shared_ptr<const Provider> FuncProvider(std::map<std::string, TokenFunc> funcs);

// Parsed public keys by algorithm and PEM text. Keys are few and never expire, so entries are
// kept for the life of the cache. Safe for concurrent use.
class ParsedKeys {
 public:
  // The key of the PEM text for alg, parsed at the first call only; a failure is not kept.
  Result<utils::security::PrivateKey> Get(utils::security::JWSAlgorithm alg, std::string_view pem);

 private:
  std::shared_mutex mu_;
  // By algorithm (ES256, RS256), then by PEM text.
  std::map<std::string, utils::security::PrivateKey, std::less<>> keys_[2];
};

}  // namespace crv::account::tokenkey

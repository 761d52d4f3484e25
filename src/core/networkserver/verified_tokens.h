#pragma once

// The broker tokens this server has verified against its own key, so that a call pays one ECDSA
// verify per token and not per call. An entry keeps the token's subject and time claims, which are
// checked again on every hit; the cache is bounded and sharded, so that callers do not meet on
// one lock.
//
//   VerifiedTokens tokens(own_public_key_pem, clock);
//   CRV_ASSIGN_OR_RETURN(std::string subject, tokens.Subject(token));

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "utils/clock/clock.h"
#include "utils/errors/result.h"
#include "utils/security/key.h"

namespace crv::core::networkserver {

class VerifiedTokens {
 public:
  // Entries per shard; a full shard drops an arbitrary entry for the new one.
  static constexpr std::size_t kShardCapacity = 256;

  VerifiedTokens(std::string_view public_key_pem, utils::clock::Clock& clock);
  VerifiedTokens(const VerifiedTokens&) = delete;
  VerifiedTokens& operator=(const VerifiedTokens&) = delete;

  // The subject of the token when it verifies against the key and its times hold now; the
  // verifier's error otherwise.
  Result<std::string> Subject(std::string_view token);

  std::size_t size() const;

 private:
  struct Entry {
    std::string subject;
    std::optional<int64_t> expires_at, issued_at, not_before;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries;
  };

  const std::string pem_;
  const Result<utils::security::PrivateKey> key_;
  utils::clock::Clock& clock_;
  std::array<Shard, kShards> shards_;
};

}  // namespace crv::core::networkserver

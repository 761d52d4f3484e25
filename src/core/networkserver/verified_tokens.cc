/*
 * Answers a token's subject from a sharded cache, or verifies the token and stores the outcome.
 * The lookup holds the shard's lock shared, the verification runs without a lock, and the
 * insertion holds it exclusively. Two callers may thus verify the same new token at once, and the
 * later one overwrites an equal entry. Failures are not stored.
 */
#include "core/networkserver/verified_tokens.h"

#include <chrono>
#include <mutex>

#include "utils/security/jwt.h"
#include "utils/security/keys.h"

namespace crv::core::networkserver {

namespace {

// An absent claim sets no limit, and the bounds are inclusive: an expiry of 100 holds at 100 and
// fails at 101.
bool TimesHold(int64_t now, const std::optional<int64_t>& exp, const std::optional<int64_t>& iat,
               const std::optional<int64_t>& nbf) {
  return !(exp && now > *exp) && !(iat && now < *iat) && !(nbf && now < *nbf);
}

}  // namespace

VerifiedTokens::VerifiedTokens(std::string_view public_key_pem, utils::clock::Clock& clock)
    : pem_(public_key_pem), key_(utils::security::ParseECPublicKeyPEM(pem_)), clock_(clock) {}

Result<std::string> VerifiedTokens::Subject(std::string_view token) {
  const utils::clock::WallTime wall = clock_.Wall();
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
  Shard& shard = shards_[Hash{}(token) % kShards];
  {
    std::shared_lock lock(shard.mu);
    if (auto it = shard.entries.find(token); it != shard.entries.end()) {
      const Entry& e = it->second;
      // A token whose times no longer hold goes through the verifier again for its own error.
      if (TimesHold(now, e.expires_at, e.issued_at, e.not_before)) return e.subject;
    }
  }
  // A key that does not parse fails every token, with the verifier's own words.
  if (!key_.ok()) return utils::security::ValidateJWT(token, pem_, wall).error();
  CRV_ASSIGN_OR_RETURN(utils::security::StandardClaims c,
                       utils::security::ValidateJWT(token, *key_, wall));
  std::unique_lock lock(shard.mu);
  // A token already present is replaced in place, so it pushes out no other entry.
  if (shard.entries.size() >= kShardCapacity && !shard.entries.contains(token)) {
    shard.entries.erase(shard.entries.begin());
  }
  shard.entries.insert_or_assign(std::string(token),
                                 Entry{c.Subject, c.ExpiresAt, c.IssuedAt, c.NotBefore});
  return c.Subject;
}

std::size_t VerifiedTokens::size() const {
  std::size_t n = 0;
  for (const Shard& s : shards_) {
    // Shards are locked in turn, so under concurrent inserts the sum is not a snapshot of one
    // moment.
    std::shared_lock lock(s.mu);
    n += s.entries.size();
  }
  return n;
}

}  // namespace crv::core::networkserver

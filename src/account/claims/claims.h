#pragma once

// The claims of the JSON Web Tokens that account servers issue to users, applications and
// gateways, and that operator commands issue to components: reading and verifying a token with
// its issuer's public key (ES256 or RS256), the rights checks that access control asks, and the
// signing of a claim set.
//
//   claims::Parser parser(component.TokenKeyProvider());
//   auto c = parser.FromToken(token);
//   if (!c.ok() || !c->AppRight(app_id, Right{"settings"})) ...deny...
//
// The token header's algorithm must be the one of the issuer's key before the key is parsed, so
// that a token cannot pick how it is checked ("none", or a key read as another kind).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "account/tokenkey/tokenkey.h"
#include "core/types/app_messages.h"
#include "utils/clock/clock.h"
#include "utils/errors/result.h"
#include "utils/security/jws.h"
#include "utils/security/key.h"

namespace crv::account::claims {

using core::types::Right;
using Rights = std::map<std::string, std::vector<Right>, std::less<>>;

// The registered claims; times in seconds since 1970-01-01 UTC, 0 when absent.
struct StandardClaims {
  std::string Audience;
  int64_t ExpiresAt = 0;
  std::string Id;
  int64_t IssuedAt = 0;
  std::string Issuer;
  int64_t NotBefore = 0;
  std::string Subject;

  // The time claims against now, each only when present, without leeway.
  Status Valid(int64_t now) const;
};

// A claim record that a token fills: the registered claims and what the record adds.
class WithIssuer {
 public:
  virtual ~WithIssuer() = default;
  virtual const std::string& GetIssuer() const = 0;
  virtual Status Valid(int64_t now) const = 0;
  // Fills the record from the claim set, a JSON object's text; a claim of the wrong JSON type
  // fails.
  virtual Status Read(std::string_view claim_set) = 0;
};

struct Name {
  std::string First;
  std::string Last;
};

// Tokens of users and applications.
struct Claims final : StandardClaims, WithIssuer {
  std::string Client;
  std::vector<std::string> Scope;
  std::string Type;
  Rights Apps;
  Rights Gateways;
  Rights Components;
  std::string Username;
  std::string Email;
  claims::Name Name;

  const std::string& GetIssuer() const override { return Issuer; }
  Status Valid(int64_t now) const override { return StandardClaims::Valid(now); }
  Status Read(std::string_view claim_set) override;
};

// Tokens of gateways.
struct GatewayClaims final : StandardClaims, WithIssuer {
  std::string Type;
  bool LocationPublic = false;
  bool StatusPublic = false;

  const std::string& GetIssuer() const override { return Issuer; }
  Status Valid(int64_t now) const override { return StandardClaims::Valid(now); }
  Status Read(std::string_view claim_set) override;
};

// Tokens of components.
struct ComponentClaims final : StandardClaims, WithIssuer {
  std::string Type;

  const std::string& GetIssuer() const override { return Issuer; }
  Status Valid(int64_t now) const override { return StandardClaims::Valid(now); }
  Status Read(std::string_view claim_set) override;
};

// The access checks; each answers false for absent claims (a null pointer).
bool HasScope(const Claims* c, std::string_view scope);
bool AppAccess(const Claims* c, std::string_view app_id);
bool GatewayAccess(const Claims* c, std::string_view gateway_id);
bool ComponentAccess(const Claims* c, std::string_view component_id);
bool AppRight(const Claims* c, std::string_view app_id, const Right& right);
bool GatewayRight(const Claims* c, std::string_view gateway_id, const Right& right);
bool ComponentRight(const Claims* c, std::string_view component_id, const Right& right);
// Exact, case-sensitive membership.
bool Contains(const std::vector<std::string>& list, std::string_view text);

// Verifies tokens with the keys of a token-key provider, parsing each key once. Safe for
// concurrent use.
class Parser {
 public:
  explicit Parser(std::shared_ptr<const tokenkey::Provider> provider,
                  utils::clock::Clock& clock = utils::clock::SystemClock());

  // Reads the token into out and verifies it; failures read "unable to parse token: ...".
  Status Verify(std::string_view token, WithIssuer& out) const;
  Result<Claims> FromToken(std::string_view token) const;
  // A gateway token: its type must be "gateway".
  Result<GatewayClaims> FromGatewayToken(std::string_view token) const;

 private:
  Status Check(std::string_view token, WithIssuer& out) const;

  std::shared_ptr<const tokenkey::Provider> provider_;
  utils::clock::Clock& clock_;
  mutable tokenkey::ParsedKeys keys_;
};

// The JSON claim sets of the records, registered claims left out when empty or zero.
std::string ToJSON(const Claims& c);
std::string ToJSON(const GatewayClaims& c);
std::string ToJSON(const ComponentClaims& c);

// A token of the claim set (a JSON object's text) signed with key for alg.
Result<std::string> Sign(utils::security::JWSAlgorithm alg, std::string_view claim_set,
                         const utils::security::PrivateKey& key);

}  // namespace crv::account::claims

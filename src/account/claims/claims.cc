/*
 * Turns JSON Web Tokens into claim records and back, and answers the rights checks on those
 * records. Verify calls Check, which splits the token, fills the record through its own Read,
 * fetches the issuer's key, compares algorithms, then checks the signature and finally the times.
 * The issuer is needed to find the key, so the record is filled before the signature is checked.
 * The reading helpers skip an absent or null claim and fail on a wrong JSON type. In the other
 * direction, Writer builds the claim set's text for ToJSON, and Sign encodes and signs such a
 * text.
 */
#include "account/claims/claims.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/types/duration.h"
#include "utils/encoding/base64.h"
#include "utils/encoding/json_number.h"
#include "utils/encoding/json_string.h"
#include "utils/errors/errors.h"

namespace crv::account::claims {

namespace {

using json = nlohmann::json;
namespace errors = utils::errors;
namespace security = utils::security;

std::string_view TypeName(const json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

Error WrongType(std::string_view name, const json& v, std::string_view want) {
  return errors::Errorf("json: cannot unmarshal {} into claim \"{}\" of type {}", TypeName(v), name,
                        want);
}

// The claim, or null when the claim set has none.
const json* Find(const json& set, const char* name) {
  auto it = set.find(name);
  // A JSON null counts as absent, so {"exp":null} reads like a set without "exp".
  return it == set.end() || it->is_null() ? nullptr : &*it;
}

Status Text(const json& set, const char* name, std::string& out) {
  const json* v = Find(set, name);
  // An absent claim leaves out as it was, so a record that is read into twice keeps old values;
  // start from a fresh one.
  if (v == nullptr) return {};
  if (!v->is_string()) return WrongType(name, *v, "string");
  out = v->get<std::string>();
  return {};
}

Status Bool(const json& set, const char* name, bool& out) {
  const json* v = Find(set, name);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return WrongType(name, *v, "bool");
  out = v->get<bool>();
  return {};
}

// Whole seconds only: 1.5, 1e3 and values past 64 bits are no time.
Status Seconds(const json& set, const char* name, int64_t& out) {
  const json* v = Find(set, name);
  if (v == nullptr) return {};
  // The parser holds non-negative integers as unsigned, and is_number_integer is true for those
  // too, so this test must come first. 9223372036854775808 (2^63) fits 64 unsigned bits but not
  // int64_t and fails here. 18446744073709551616 (2^64) is parsed as a floating-point number and
  // fails further down.
  if (v->is_number_unsigned()) {
    auto n = utils::encoding::IntegerFromJSON<int64_t>(v->get<uint64_t>());
    if (!n) return errors::Errorf("json: number {} overflows claim \"{}\"", v->dump(), name);
    out = *n;
    return {};
  }
  // Negative integers end up here and always fit.
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number()) {
    return errors::Errorf("json: cannot unmarshal number {} into claim \"{}\" of type int64",
                          v->dump(), name);
  }
  return WrongType(name, *v, "int64");
}

Status Texts(const json& v, const char* name, std::vector<std::string>& out) {
  if (!v.is_array()) return WrongType(name, v, "[]string");
  // The claim replaces the list instead of adding to it. A bad element later on leaves the
  // elements before it in out.
  out.clear();
  for (const auto& e : v) {
    if (!e.is_string()) return WrongType(name, e, "string");
    out.push_back(e.get<std::string>());
  }
  return {};
}

Status RightsOf(const json& set, const char* name, Rights& out) {
  const json* v = Find(set, name);
  if (v == nullptr) return {};
  if (!v->is_object()) return WrongType(name, *v, "map[string][]Right");
  out.clear();
  for (const auto& [id, list] : v->items()) {
    // The entry is made before the list is looked at, so {"a":null} gives "a" with no rights
    // rather than no "a".
    std::vector<Right>& rights = out[id];
    if (list.is_null()) continue;
    std::vector<std::string> texts;
    CRV_RETURN_IF_ERROR(Texts(list, name, texts));
    for (auto& t : texts) rights.push_back(Right{std::move(t)});
  }
  return {};
}

Result<json> ParseSet(std::string_view text) {
  // The false turns exceptions off: bad JSON comes back as a discarded value, which has to be
  // tested before any other use.
  json set = json::parse(text, nullptr, false);
  if (set.is_discarded()) return errors::New("invalid character in token claims");
  if (!set.is_object()) return WrongType("claims", set, "object");
  return set;
}

Status ReadStandard(const json& set, StandardClaims& c) {
  CRV_RETURN_IF_ERROR(Text(set, "aud", c.Audience));
  CRV_RETURN_IF_ERROR(Seconds(set, "exp", c.ExpiresAt));
  CRV_RETURN_IF_ERROR(Text(set, "jti", c.Id));
  CRV_RETURN_IF_ERROR(Seconds(set, "iat", c.IssuedAt));
  CRV_RETURN_IF_ERROR(Text(set, "iss", c.Issuer));
  CRV_RETURN_IF_ERROR(Seconds(set, "nbf", c.NotBefore));
  return Text(set, "sub", c.Subject);
}

bool HasRight(const Rights& rights, std::string_view id, const Right& right) {
  auto it = rights.find(id);
  return it != rights.end() &&
         std::find(it->second.begin(), it->second.end(), right) != it->second.end();
}

bool Prefixed(const Claims* c, std::string_view prefix, std::string_view id) {
  if (c == nullptr) return false;
  return std::any_of(c->Scope.begin(), c->Scope.end(), [&](const std::string& s) {
    // Compares without building prefix + id. For "apps:" and "a" the scope must have 5 + 1 = 6
    // characters, start with "apps:" and end with "a". The length test keeps "apps:xa" from
    // matching through its two ends alone.
    return s.size() == prefix.size() + id.size() && s.starts_with(prefix) && s.ends_with(id);
  });
}

void Base64URL(std::string_view in, std::string& out) {
  // Appends to out, which lets Sign build the token in one string.
  utils::encoding::AppendBase64(out, {reinterpret_cast<const uint8_t*>(in.data()), in.size()},
                                utils::encoding::kRawURLBase64);
}

Result<std::string> UnBase64URL(std::string_view in, std::string_view part) {
  // Trailing padding is tolerated, as token libraries do.
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  // Sized for the longest possible result, then cut to the count the decoder reports.
  std::string out(utils::encoding::Base64DecodedMaxLen(in.size()), '\0');
  auto n = utils::encoding::DecodeBase64To(reinterpret_cast<uint8_t*>(out.data()), in,
                                           utils::encoding::kBase64RawURL);
  if (!n.ok()) return errors::Errorf("illegal base64 data in token {}", part);
  out.resize(*n);
  return out;
}

// The JSON writer of the records: registered claims left out when empty or zero.
struct Writer {
  // Starts with the opening brace, so a size above 1 in Key means that a claim is already there
  // and a comma is due. Each value must therefore follow its own Key call.
  std::string out = "{";
  void Key(std::string_view k) {
    if (out.size() > 1) out += ',';
    utils::encoding::AppendJSONString(out, k);
    out += ':';
  }
  void Text(std::string_view k, std::string_view v) {
    Key(k);
    utils::encoding::AppendJSONString(out, v);
  }
  void Seconds(std::string_view k, int64_t v) {
    Key(k);
    out += std::to_string(v);
  }
  void Texts(std::string_view k, const std::vector<std::string>& v) {
    Key(k);
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      utils::encoding::AppendJSONString(out, v[i]);
    }
    out += ']';
  }
  void RightsOf(std::string_view k, const Rights& r) {
    // An empty map writes not even its key.
    if (r.empty()) return;
    Key(k);
    out += '{';
    bool first = true;
    for (const auto& [id, list] : r) {
      if (!first) out += ',';
      first = false;
      utils::encoding::AppendJSONString(out, id);
      out += ":[";
      for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ',';
        utils::encoding::AppendJSONString(out, list[i].text);
      }
      out += ']';
    }
    out += '}';
  }
  void Standard(const StandardClaims& c) {
    if (!c.Audience.empty()) Text("aud", c.Audience);
    if (c.ExpiresAt != 0) Seconds("exp", c.ExpiresAt);
    if (!c.Id.empty()) Text("jti", c.Id);
    if (c.IssuedAt != 0) Seconds("iat", c.IssuedAt);
    if (!c.Issuer.empty()) Text("iss", c.Issuer);
    if (c.NotBefore != 0) Seconds("nbf", c.NotBefore);
    if (!c.Subject.empty()) Text("sub", c.Subject);
  }
  // Returns a copy with the closing brace and leaves out itself open.
  std::string Done() { return out + "}"; }
};

}  // namespace

Status StandardClaims::Valid(int64_t now) const {
  // Every failing check is looked at and the last one is told, as token libraries do.
  Error err;
  // The expiry second itself still passes: with ExpiresAt 100, now 100 is valid and now 101 is
  // expired by 1s.
  if (ExpiresAt != 0 && now > ExpiresAt) {
    err = errors::Errorf("token is expired by {}",
                         core::types::FormatDuration(std::chrono::seconds(now - ExpiresAt)));
  }
  if (IssuedAt != 0 && now < IssuedAt) err = errors::New("Token used before issued");
  if (NotBefore != 0 && now < NotBefore) err = errors::New("token is not valid yet");
  // An err that no check has set is a success.
  return err;
}

Status Claims::Read(std::string_view claim_set) {
  // Claims are read in the order below and the first bad one ends the reading, leaving the earlier
  // ones in the record. After a failure the record must not be used.
  CRV_ASSIGN_OR_RETURN(json set, ParseSet(claim_set));
  CRV_RETURN_IF_ERROR(ReadStandard(set, *this));
  CRV_RETURN_IF_ERROR(Text(set, "client", Client));
  if (const json* v = Find(set, "scope")) CRV_RETURN_IF_ERROR(Texts(*v, "scope", Scope));
  CRV_RETURN_IF_ERROR(Text(set, "type", Type));
  CRV_RETURN_IF_ERROR(RightsOf(set, "apps", Apps));
  CRV_RETURN_IF_ERROR(RightsOf(set, "gateways", Gateways));
  CRV_RETURN_IF_ERROR(RightsOf(set, "components", Components));
  CRV_RETURN_IF_ERROR(Text(set, "username", Username));
  CRV_RETURN_IF_ERROR(Text(set, "email", Email));
  if (const json* v = Find(set, "name")) {
    // "name" is an object of its own, so its two texts are looked up in *v. Either may be absent.
    if (!v->is_object()) return WrongType("name", *v, "object");
    CRV_RETURN_IF_ERROR(Text(*v, "first", Name.First));
    CRV_RETURN_IF_ERROR(Text(*v, "last", Name.Last));
  }
  return {};
}

Status GatewayClaims::Read(std::string_view claim_set) {
  CRV_ASSIGN_OR_RETURN(json set, ParseSet(claim_set));
  CRV_RETURN_IF_ERROR(ReadStandard(set, *this));
  CRV_RETURN_IF_ERROR(Text(set, "type", Type));
  // An absent flag keeps the record's default, false.
  CRV_RETURN_IF_ERROR(Bool(set, "location_public", LocationPublic));
  return Bool(set, "status_public", StatusPublic);
}

Status ComponentClaims::Read(std::string_view claim_set) {
  CRV_ASSIGN_OR_RETURN(json set, ParseSet(claim_set));
  CRV_RETURN_IF_ERROR(ReadStandard(set, *this));
  return Text(set, "type", Type);
}

bool Contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

bool HasScope(const Claims* c, std::string_view scope) {
  return c != nullptr && Contains(c->Scope, scope);
}
bool AppAccess(const Claims* c, std::string_view id) { return Prefixed(c, "apps:", id); }
bool GatewayAccess(const Claims* c, std::string_view id) { return Prefixed(c, "gateways:", id); }
bool ComponentAccess(const Claims* c, std::string_view id) {
  return Prefixed(c, "components:", id);
}
bool AppRight(const Claims* c, std::string_view id, const Right& right) {
  // The scope and the rights map must both name the id: rights for an app that the token's scope
  // leaves out count for nothing.
  return AppAccess(c, id) && HasRight(c->Apps, id, right);
}
bool GatewayRight(const Claims* c, std::string_view id, const Right& right) {
  return GatewayAccess(c, id) && HasRight(c->Gateways, id, right);
}
bool ComponentRight(const Claims* c, std::string_view id, const Right& right) {
  return ComponentAccess(c, id) && HasRight(c->Components, id, right);
}

Parser::Parser(std::shared_ptr<const tokenkey::Provider> provider, utils::clock::Clock& clock)
    : provider_(std::move(provider)), clock_(clock) {}

Status Parser::Verify(std::string_view token, WithIssuer& out) const {
  // Check fills out before it has seen the signature, so after a failure out may hold claims that
  // nobody vouched for. Use it just when the status is ok.
  Status s = Check(token, out);
  if (!s.ok()) return errors::Errorf("unable to parse token: {}", s.error().message());
  return s;
}

Status Parser::Check(std::string_view token, WithIssuer& out) const {
  const size_t dot1 = token.find('.');
  // With no first dot, dot2 becomes npos as well; npos + 1 would wrap to 0 and search from the
  // start.
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  // Exactly two dots are needed: "a.b" has no second one and "a.b.c.d" has a third.
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return errors::New("token contains an invalid number of segments");
  }
  CRV_ASSIGN_OR_RETURN(std::string header_text, UnBase64URL(token.substr(0, dot1), "header"));
  const json header = json::parse(header_text, nullptr, false);
  if (header.is_discarded()) return errors::New("invalid character in token header");
  if (!header.is_object()) return WrongType("header", header, "object");
  CRV_ASSIGN_OR_RETURN(std::string set_text,
                       UnBase64URL(token.substr(dot1 + 1, dot2 - dot1 - 1), "claims"));
  // Read before the signature is checked, because the issuer claim picks the key.
  CRV_RETURN_IF_ERROR(out.Read(set_text));

  if (provider_ == nullptr) return errors::New("No token provider configured");
  CRV_ASSIGN_OR_RETURN(tokenkey::TokenKey key, provider_->Get(out.GetIssuer(), false));

  // The key decides the algorithm; the token only has to agree with it.
  const json* alg = Find(header, "alg");
  if (alg == nullptr || !alg->is_string() || alg->get<std::string>() != key.algorithm) {
    // Just for the message: a missing or null "alg" shows as <nil>, and one that is no string
    // shows as its JSON, such as 256.
    const std::string shown = alg == nullptr     ? "<nil>"
                              : alg->is_string() ? alg->get<std::string>()
                                                 : alg->dump();
    return errors::Errorf("expected algorithm {} but got {}", key.algorithm, shown);
  }
  // Token and key may agree on a name that is not supported here, such as HS256, so agreement
  // alone is not enough.
  const auto method = security::JWSAlgorithmFromName(key.algorithm);
  if (!method) {
    return errors::Errorf("Token provider returned public key with unknown algorithm {}",
                          key.algorithm);
  }
  // PrivateKey is the type's name; what it holds here is the provider's public key.
  CRV_ASSIGN_OR_RETURN(security::PrivateKey public_key, keys_.Get(*method, key.key));
  CRV_ASSIGN_OR_RETURN(std::string signature, UnBase64URL(token.substr(dot2 + 1), "signature"));
  // The signature covers the first two segments exactly as they came, including the dot between
  // them. Encoding the parsed claims again could change spacing or order and break the check.
  if (!security::VerifyJWS(*method, token.substr(0, dot2), signature, public_key)) {
    return errors::New(*method == security::JWSAlgorithm::kES256
                           ? "crypto/ecdsa: verification error"
                           : "crypto/rsa: verification error");
  }
  // Rounded down to whole seconds, the unit of the claims, so a token stays valid to the end of
  // its expiry second.
  const int64_t now =
      std::chrono::floor<std::chrono::seconds>(clock_.Wall().time_since_epoch()).count();
  // The times come last, so an expired token with a bad signature is reported for its signature.
  return out.Valid(now);
}

Result<Claims> Parser::FromToken(std::string_view token) const {
  Claims c;
  CRV_RETURN_IF_ERROR(Verify(token, c));
  return c;
}

Result<GatewayClaims> Parser::FromGatewayToken(std::string_view token) const {
  GatewayClaims c;
  CRV_RETURN_IF_ERROR(Verify(token, c));
  // Compared exactly after the token has been verified, so this error comes without the "unable to
  // parse token" prefix.
  if (c.Type != "gateway") {
    return errors::Errorf("Expected gateway token to have type 'gateway', but got '{}'", c.Type);
  }
  return c;
}

std::string ToJSON(const Claims& c) {
  Writer w;
  w.Standard(c);
  // Client, scope, username, email and name are written even when empty; type and the three rights
  // maps are left out then.
  w.Text("client", c.Client);
  w.Texts("scope", c.Scope);
  if (!c.Type.empty()) w.Text("type", c.Type);
  w.RightsOf("apps", c.Apps);
  w.RightsOf("gateways", c.Gateways);
  w.RightsOf("components", c.Components);
  w.Text("username", c.Username);
  w.Text("email", c.Email);
  w.Key("name");
  // Written by hand, as Writer's Key would see that out is not empty and put a comma right after
  // the inner brace.
  w.out += "{\"first\":";
  utils::encoding::AppendJSONString(w.out, c.Name.First);
  w.out += ",\"last\":";
  utils::encoding::AppendJSONString(w.out, c.Name.Last);
  w.out += '}';
  return w.Done();
}

std::string ToJSON(const GatewayClaims& c) {
  Writer w;
  w.Standard(c);
  // Unlike in the Claims form, an empty type is written here, and so are false flags.
  w.Text("type", c.Type);
  w.Key("location_public");
  w.out += c.LocationPublic ? "true" : "false";
  w.Key("status_public");
  w.out += c.StatusPublic ? "true" : "false";
  return w.Done();
}

std::string ToJSON(const ComponentClaims& c) {
  Writer w;
  w.Standard(c);
  w.Text("type", c.Type);
  return w.Done();
}

Result<std::string> Sign(security::JWSAlgorithm alg, std::string_view claim_set,
                         const security::PrivateKey& key) {
  std::string token;
  // kES256 has its own header; any other value of alg gets the RS256 one.
  Base64URL(alg == security::JWSAlgorithm::kES256 ? R"({"alg":"ES256","typ":"JWT"})"
                                                  : R"({"alg":"RS256","typ":"JWT"})",
            token);
  token += '.';
  // The claim set goes in byte for byte, without a check that it is JSON.
  Base64URL(claim_set, token);
  // Must run while token holds just header, dot and claims, since that is the text Check verifies;
  // the second dot follows afterwards.
  CRV_ASSIGN_OR_RETURN(std::string signature, security::SignJWS(alg, token, key));
  token += '.';
  Base64URL(signature, token);
  return token;
}

}  // namespace crv::account::claims

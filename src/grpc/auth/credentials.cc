/*
 * Chooses the token of a call and packs credentials for a whole connection or a single call. Both
 * forms hold a copy of the credentials, so they do not depend on the original object.
 */
#include "grpc/auth/credentials.h"

#include <grpc/grpc.h>
#include <grpcpp/security/credentials.h>

#include "grpc/auth/call_credentials.h"

namespace crv::rpc::auth {

TokenCredentials TokenCredentials::WithStaticToken(std::string token) {
  TokenCredentials c;
  c.token_ = std::move(token);
  return c;
}

TokenCredentials TokenCredentials::WithTokenFunc(std::string key, TokenFunc func) {
  TokenCredentials c;
  c.token_func_ = std::move(func);
  c.token_func_key_ = std::move(key);
  return c;
}

TokenCredentials TokenCredentials::WithInsecure() const {
  TokenCredentials c;
  c.allow_insecure_ = true;
  c.token_ = token_;
  c.token_func_ = token_func_;
  return c;
}

std::string TokenCredentials::Token(
    const std::function<const std::string*(std::string_view)>& first) const {
  // A missing token and an empty one both fall through to the function.
  if (const std::string* own = first("token"); own != nullptr && !own->empty()) return *own;
  if (token_func_) {
    const std::string* arg = first(token_func_key_);
    // The view points into the metadata's own string, so a token function must not keep it beyond
    // the call.
    return token_func_(arg == nullptr ? std::string_view() : std::string_view(*arg));
  }
  return token_;
}

crvctx::Metadata TokenCredentials::GetRequestMetadata(const crvctx::Metadata& outgoing) const {
  crvctx::Metadata md;
  // Appended even when the token is empty, so the key is present in the result either way.
  md.Append("token", Token([&](std::string_view k) { return outgoing.First(k); }));
  return md;
}

DialOption TokenCredentials::AsDialOption() const {
  return DialOption(std::make_shared<const TokenCredentials>(*this));
}

std::shared_ptr<grpc::CallCredentials> TokenCredentials::AsCallOption() const {
  return std::make_shared<TokenCallCredentials>(*this);
}

// Reached when gRPC applies the credentials itself, and ends the call with Unauthenticated.
bool TokenCallCredentials::ApplyToCall(grpc_call* call) {
  // Reported as applied: a refusal would cancel the call again, with the wrong code.
  grpc_call_cancel_with_status(
      call, GRPC_STATUS_UNAUTHENTICATED,
      "transport: token credentials on a connection without their interceptor", nullptr);
  return true;
}

}  // namespace crv::rpc::auth

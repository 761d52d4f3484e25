#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "grpc/crvctx/context.h"
#include "grpc/crvctx/metadata.h"

namespace grpc {
class CallCredentials;
}  // namespace grpc

namespace crv::rpc::auth {

// Produces the token of a call from the first value of the credentials' function key in the
// call's outgoing metadata (empty text when there is none). Runs concurrently for concurrent
// calls.
using TokenFunc = std::function<std::string(std::string_view)>;

class DialOption;

// Per-call credentials that put a "token" into every call they go with.
class TokenCredentials {
 public:
  // No token function and an empty fixed token; transport security required.
  TokenCredentials() = default;
  static TokenCredentials WithStaticToken(std::string token);
  // A token function keyed by a metadata key; no fixed token; transport security required.
  static TokenCredentials WithTokenFunc(std::string key, TokenFunc func);
  // The same fixed token and function, no function key, and allowed on plaintext connections.
  TokenCredentials WithInsecure() const;

  // Exactly the key "token": the outgoing metadata's own non-empty first token, else the
  // function's token, else the fixed one (which may be empty).
  crvctx::Metadata GetRequestMetadata(const crvctx::Metadata& outgoing) const;
  crvctx::Metadata GetRequestMetadata(const crvctx::Context& ctx) const {
    return GetRequestMetadata(ctx.outgoing());
  }
  // The token alone, with a reader of first values of the outgoing metadata (null: absent).
  std::string Token(const std::function<const std::string*(std::string_view)>& first) const;
  bool RequireTransportSecurity() const { return !allow_insecure_; }

  // The credentials for every call of one connection (see Channel::Dial).
  DialOption AsDialOption() const;
  // The credentials for one call: set them with ClientContext::set_credentials. They take effect
  // on connections made by Channel::Dial; on a plaintext one the call fails with Unauthenticated
  // unless they allow it, and so it does on any connection made otherwise.
  std::shared_ptr<grpc::CallCredentials> AsCallOption() const;

 private:
  bool allow_insecure_ = false;
  std::string token_;
  TokenFunc token_func_;
  std::string token_func_key_;
};

// Credentials handed to a connection as it is dialled.
class DialOption {
 public:
  explicit DialOption(std::shared_ptr<const TokenCredentials> creds) : creds_(std::move(creds)) {}
  const TokenCredentials& credentials() const { return *creds_; }
  const std::shared_ptr<const TokenCredentials>& shared() const { return creds_; }

 private:
  std::shared_ptr<const TokenCredentials> creds_;
};

}  // namespace crv::rpc::auth

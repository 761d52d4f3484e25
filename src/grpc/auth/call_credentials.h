#pragma once

#include <grpcpp/security/credentials.h>

#include "grpc/auth/credentials.h"

namespace crv::rpc::auth {

// TokenCredentials riding on a call's ClientContext. The interceptor takes them off the call as
// it is created and writes the token itself, because only it sees the call's outgoing metadata.
// Left for the RPC framework to apply, on a connection without that interceptor, they fail the
// call with Unauthenticated rather than let it go without its token.
class TokenCallCredentials final : public grpc::CallCredentials {
 public:
  explicit TokenCallCredentials(TokenCredentials creds) : creds_(std::move(creds)) {}
  const TokenCredentials& credentials() const { return creds_; }

  bool ApplyToCall(grpc_call* call) override;
  std::string DebugString() override { return "TokenCallCredentials"; }

 private:
  grpc::SecureCallCredentials* AsSecureCredentials() override { return nullptr; }
  TokenCredentials creds_;
};

}  // namespace crv::rpc::auth

#pragma once

#include <grpcpp/security/credentials.h>

#include "grpc/auth/credentials.h"

namespace crv::grpc::auth {

// TokenCredentials riding on a call's ClientContext. They give the RPC framework nothing to do:
// the interceptor finds them there and writes the token itself, because only it sees the call's
// outgoing metadata.
class TokenCallCredentials final : public ::grpc::CallCredentials {
 public:
  explicit TokenCallCredentials(TokenCredentials creds) : creds_(std::move(creds)) {}
  const TokenCredentials& credentials() const { return creds_; }

  bool ApplyToCall(grpc_call*) override { return true; }
  std::string DebugString() override { return "TokenCallCredentials"; }

 private:
  ::grpc::SecureCallCredentials* AsSecureCredentials() override { return nullptr; }
  TokenCredentials creds_;
};

}  // namespace crv::grpc::auth

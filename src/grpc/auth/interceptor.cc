#include "grpc/auth/interceptor.h"

#include <grpc/grpc.h>
#include <grpc/grpc_security_constants.h>
#include <grpcpp/client_context.h>
#include <grpcpp/security/credentials.h>

#include <string>
#include <vector>

#include "grpc/auth/call_credentials.h"
#include "grpc/crvctx/metadata.h"

namespace crv::rpc::auth {

namespace {

using grpc::experimental::ClientRpcInfo;
using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::Interceptor;
using grpc::experimental::InterceptorBatchMethods;

// Adds nothing; the RPC framework lets calls carrying it through only on connections with privacy
// and integrity (TLS), and fails them with Unauthenticated before they are sent otherwise.
class TransportGuard final : public grpc::MetadataCredentialsPlugin {
 public:
  bool IsBlocking() const override { return false; }
  grpc::Status GetMetadata(grpc::string_ref, grpc::string_ref, const grpc::AuthContext&,
                           std::multimap<std::string, std::string>*) override {
    return grpc::Status::OK;
  }
};

class TokenInterceptor final : public Interceptor {
 public:
  // Runs as the call is created, before the RPC framework applies the call's credentials: the
  // token credentials are taken off the call here (left on, they fail it), and the guard put on
  // when a token needs TLS.
  TokenInterceptor(ClientRpcInfo* info, const TokenCredentials* dial,
                   const std::shared_ptr<grpc::CallCredentials>& guard)
      : info_(info), dial_(dial) {
    grpc::ClientContext* cc = info->client_context();
    std::shared_ptr<grpc::CallCredentials> creds = cc->credentials();
    if (auto c = std::dynamic_pointer_cast<TokenCallCredentials>(creds)) {
      call_ = std::move(c);
      creds = nullptr;
    }
    const bool need_tls = (dial_ != nullptr && dial_->RequireTransportSecurity()) ||
                          (call_ != nullptr && call_->credentials().RequireTransportSecurity());
    if (need_tls) {
      // Other credentials of the call stay, combined with the guard; the framework combines only
      // its own kinds, and a call it cannot guard is refused.
      creds = creds == nullptr ? guard : grpc::CompositeCallCredentials(guard, creds);
      unguarded_ = creds == nullptr;
    }
    if (creds != cc->credentials()) cc->set_credentials(creds);
  }

  void Intercept(InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      AddTokens(methods->GetSendInitialMetadata());
    }
    methods->Proceed();
  }

 private:
  void Fail(grpc_status_code code, const std::string& description) {
    grpc_call_cancel_with_status(info_->client_context()->c_call(), code, description.c_str(),
                                 nullptr);
  }

  void AddTokens(std::multimap<std::string, std::string>* md) {
    if (unguarded_) {
      Fail(GRPC_STATUS_UNAUTHENTICATED,
           "transport: token credentials cannot be combined with the call's other credentials");
      md->clear();
      return;
    }
    // The RPC framework ends the process on an entry it cannot send: fail the call instead, and
    // drop what it would choke on.
    for (auto it = md->begin(); it != md->end();) {
      if (Status s = crvctx::CheckEntry(it->first, it->second); !s.ok()) {
        Fail(GRPC_STATUS_INVALID_ARGUMENT, s.error().message());
        it = md->erase(it);
      } else {
        ++it;
      }
    }

    const auto first = [md](std::string_view key) -> const std::string* {
      auto it = md->lower_bound(std::string(key));  // the first of equal keys
      return it == md->end() || it->first != key ? nullptr : &it->second;
    };
    std::vector<std::string> tokens;
    if (dial_ != nullptr) tokens.push_back(dial_->Token(first));
    if (call_ != nullptr) tokens.push_back(call_->credentials().Token(first));
    // Inserted back to front at the head of the "token" values: the connection's, the call's,
    // then those the caller set.
    for (auto t = tokens.rbegin(); t != tokens.rend(); ++t) {
      if (Status s = crvctx::CheckEntry("token", *t); !s.ok()) {
        Fail(GRPC_STATUS_INVALID_ARGUMENT, s.error().message());
        continue;
      }
      md->emplace_hint(md->lower_bound("token"), "token", std::move(*t));
    }
  }

  ClientRpcInfo* const info_;
  const TokenCredentials* const dial_;
  std::shared_ptr<const TokenCallCredentials> call_;
  bool unguarded_ = false;
};

class TokenInterceptorFactory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit TokenInterceptorFactory(std::shared_ptr<const TokenCredentials> dial)
      : dial_(std::move(dial)),
        guard_(grpc::experimental::MetadataCredentialsFromPlugin(std::make_unique<TransportGuard>(),
                                                                 GRPC_PRIVACY_AND_INTEGRITY)) {}

  Interceptor* CreateClientInterceptor(ClientRpcInfo* info) override {
    return new TokenInterceptor(info, dial_.get(), guard_);
  }

 private:
  const std::shared_ptr<const TokenCredentials> dial_;
  const std::shared_ptr<grpc::CallCredentials> guard_;
};

}  // namespace

std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> NewClientInterceptorFactory(
    const std::optional<DialOption>& dial) {
  return std::make_unique<TokenInterceptorFactory>(dial ? dial->shared() : nullptr);
}

}  // namespace crv::rpc::auth

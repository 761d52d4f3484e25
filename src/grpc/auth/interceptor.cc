#include "grpc/auth/interceptor.h"

#include <grpc/grpc.h>
#include <grpcpp/client_context.h>

#include <string>
#include <vector>

#include "grpc/auth/call_credentials.h"
#include "grpc/crvctx/metadata.h"

namespace crv::grpc::auth {

namespace {

using ::grpc::experimental::ClientRpcInfo;
using ::grpc::experimental::InterceptionHookPoints;
using ::grpc::experimental::Interceptor;
using ::grpc::experimental::InterceptorBatchMethods;

class TokenInterceptor final : public Interceptor {
 public:
  TokenInterceptor(ClientRpcInfo* info, const TokenCredentials* dial, bool secure)
      : info_(info), dial_(dial), secure_(secure) {}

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

    const TokenCredentials* call = nullptr;
    const auto creds = info_->client_context()->credentials();
    if (const auto* c = dynamic_cast<const TokenCallCredentials*>(creds.get())) {
      call = &c->credentials();
      if (call->RequireTransportSecurity() && !secure_) {
        Fail(GRPC_STATUS_UNAUTHENTICATED,
             "transport: cannot send secure credentials on an insecure connection");
        return;
      }
    }

    const auto first = [md](std::string_view key) -> const std::string* {
      auto it = md->lower_bound(std::string(key));  // the first of equal keys
      return it == md->end() || it->first != key ? nullptr : &it->second;
    };
    std::vector<std::string> tokens;
    if (dial_ != nullptr) tokens.push_back(dial_->Token(first));
    if (call != nullptr) tokens.push_back(call->Token(first));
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
  const bool secure_;
};

class TokenInterceptorFactory final
    : public ::grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  TokenInterceptorFactory(std::shared_ptr<const TokenCredentials> dial, bool secure)
      : dial_(std::move(dial)), secure_(secure) {}

  Interceptor* CreateClientInterceptor(ClientRpcInfo* info) override {
    return new TokenInterceptor(info, dial_.get(), secure_);
  }

 private:
  const std::shared_ptr<const TokenCredentials> dial_;
  const bool secure_;
};

}  // namespace

Result<std::unique_ptr<::grpc::experimental::ClientInterceptorFactoryInterface>>
NewClientInterceptorFactory(const std::optional<DialOption>& dial, bool transport_secure) {
  if (dial && dial->credentials().RequireTransportSecurity() && !transport_secure) {
    return utils::errors::New("the credentials require transport level security");
  }
  std::unique_ptr<::grpc::experimental::ClientInterceptorFactoryInterface> f =
      std::make_unique<TokenInterceptorFactory>(dial ? dial->shared() : nullptr, transport_secure);
  return f;
}

}  // namespace crv::grpc::auth

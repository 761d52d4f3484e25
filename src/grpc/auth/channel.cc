/*
 * Makes client connections: refuses credentials that need TLS on a plaintext transport, then
 * builds a channel that carries the token interceptor.
 */
#include "grpc/auth/channel.h"

#include <grpcpp/create_channel.h>

#include "grpc/auth/interceptor.h"

namespace crv::rpc::auth {

std::shared_ptr<grpc::ChannelCredentials> TransportSecurity::ChannelCredentials() const {
  return tls_ ? grpc::SslCredentials(*tls_) : grpc::InsecureChannelCredentials();
}

Result<Channel> Channel::Dial(const std::string& target, const TransportSecurity& transport,
                              const std::optional<DialOption>& dial,
                              const grpc::ChannelArguments& args,
                              InterceptorFactories interceptors) {
  // Covers the connection's credentials only; those of a call are not known yet.
  if (dial && dial->credentials().RequireTransportSecurity() && !transport.tls()) {
    return utils::errors::New("the credentials require transport level security");
  }
  // Added even when dial is empty, because call credentials need it too. Last in the list means
  // innermost, behind the caller's interceptors.
  interceptors.push_back(NewClientInterceptorFactory(dial));
  return Channel(grpc::experimental::CreateCustomChannelWithInterceptors(
                     target, transport.ChannelCredentials(), args, std::move(interceptors)),
                 transport.tls());
}

}  // namespace crv::rpc::auth

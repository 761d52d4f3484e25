#pragma once

// Every client connection of the system is made here. Whether a connection has TLS is decided by
// the transport it is dialled with, never by a caller's word, and token credentials are checked
// against that: tokens that require transport security do not leave on a plaintext connection.

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_interceptor.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "grpc/auth/credentials.h"
#include "utils/errors/result.h"

namespace crv::rpc::auth {

// How a connection protects its transport.
class TransportSecurity {
 public:
  // Plaintext.
  static TransportSecurity Insecure() { return TransportSecurity(std::nullopt); }
  // TLS with these roots (the system's when empty) and, optionally, a client key and certificate.
  // The server name comes from the target unless the channel arguments override it.
  static TransportSecurity TLS(grpc::SslCredentialsOptions options) {
    return TransportSecurity(std::move(options));
  }
  bool tls() const { return tls_.has_value(); }

 private:
  friend class Channel;
  explicit TransportSecurity(std::optional<grpc::SslCredentialsOptions> tls)
      : tls_(std::move(tls)) {}
  std::shared_ptr<grpc::ChannelCredentials> ChannelCredentials() const;

  std::optional<grpc::SslCredentialsOptions> tls_;
};

using InterceptorFactories =
    std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>>;

// A client connection and the security it was made with. Copies share the connection.
class Channel {
 public:
  // Dials target. The calls carry the tokens of dial (when set) and of their own call credentials
  // (TokenCredentials::AsCallOption). interceptors run outside the token interceptor, the first
  // outermost, so that none of them sees a token. Fails with "the credentials require transport
  // level security" when dial requires it and transport is plaintext.
  static Result<Channel> Dial(const std::string& target, const TransportSecurity& transport,
                              const std::optional<DialOption>& dial,
                              const grpc::ChannelArguments& args = {},
                              InterceptorFactories interceptors = {});

  const std::shared_ptr<grpc::Channel>& get() const { return channel_; }
  bool tls() const { return tls_; }

 private:
  Channel(std::shared_ptr<grpc::Channel> channel, bool tls)
      : channel_(std::move(channel)), tls_(tls) {}

  std::shared_ptr<grpc::Channel> channel_;
  bool tls_;
};

}  // namespace crv::rpc::auth

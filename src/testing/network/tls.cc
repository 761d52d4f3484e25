/*
 * Makes a key and certificate in a temporary folder and serves gRPC over TLS with them. Identity
 * reads both back as strings, which TLSServer puts into its credentials before the caller's add
 * registers services and the server starts. Failures are recorded as test expectations, so
 * construction carries on.
 */
#include "testing/network/tls.h"

#include <grpcpp/security/server_credentials.h>
#include <gtest/gtest.h>

#include <chrono>

#include "grpc/rpcerror/rpcerror.h"
#include "utils/security/cert.h"
#include "utils/security/files.h"
#include "utils/security/keys.h"

namespace crv::test::network {

Identity::Identity(const std::string& name) : dir(name) {
  EXPECT_TRUE(utils::security::GenerateKeypair(dir.path()).ok());
  EXPECT_TRUE(utils::security::GenerateCert(dir.path(), "test", {"127.0.0.1"}).ok());
  cert = utils::security::LoadCert(dir.path()).value_or(std::string());
  key = utils::security::ReadFile(dir.Path("server.key")).value_or(std::string());
}

TLSServer::TLSServer(const Identity& id,
                     const std::function<void(rpc::server::ServerBuilder&)>& add, int port)
    : port_(port) {
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({id.key, id.cert});
  rpc::server::ServerBuilder b;
  // With port 0 the system picks a free port, written to port_ for target().
  b.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::SslServerCredentials(tls), &port_);
  b.AddUnaryLink(rpc::rpcerror::UnaryServerLink());
  add(b);
  auto built = b.BuildAndStart();
  EXPECT_TRUE(built.ok()) << built.error().message();
  if (built.ok()) server_ = std::move(*built);
}

void TLSServer::Stop() {
  // A deadline of now cancels calls under way; after the reset a second Stop, such as the
  // destructor's, does nothing.
  if (server_) server_->Shutdown(std::chrono::system_clock::now());
  server_.reset();
}

}  // namespace crv::test::network

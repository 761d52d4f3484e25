#pragma once

// What the pool's tests share: the runtime's test service served on loopback over TLS (with a
// certificate made for 127.0.0.1) and in plaintext, recording the metadata of every call.

#include <grpcpp/security/server_credentials.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "grpc/crvctx/metadata.h"
#include "grpc/server/rpc_test_util.h"
#include "testing/temp_dir.h"
#include "utils/security/cert.h"
#include "utils/security/files.h"
#include "utils/security/keys.h"

namespace crv::api::pool::testing {

using ::crv::rpc::server::testing::Item;
using ::crv::rpc::server::testing::Items;
using ::crv::rpc::server::testing::MakeItem;
using ::crv::rpc::server::testing::Within;

// A key pair and a self-signed certificate for 127.0.0.1 in a folder of its own.
struct Identity {
  Identity() {
    EXPECT_TRUE(utils::security::GenerateKeypair(dir.path()).ok());
    EXPECT_TRUE(utils::security::GenerateCert(dir.path(), "test", {"127.0.0.1"}).ok());
    cert = utils::security::LoadCert(dir.path()).value_or(std::string());
    key = utils::security::ReadFile(dir.Path("server.key")).value_or(std::string());
  }
  test::TempDir dir{"crv-pool"};
  std::string cert, key;
};

class Loopback {
 public:
  Loopback() {
    items.get = [this](rpc::server::CallContext& ctx, const Item& req,
                       rpc::server::Responder<Item> r) {
      {
        std::lock_guard l(mu_);
        seen_.push_back(ctx.Incoming().incoming());
        tls_.push_back(ctx.tls());
        peers_.push_back(ctx.peer());
      }
      r.Finish(req);
    };
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({identity.key, identity.cert});
    rpc::server::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &tls_port_);
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &plain_port_);
    ::crv::rpctest::RegisterItemsServer(b, items);
    auto built = b.BuildAndStart();
    EXPECT_TRUE(built.ok()) << built.error().message();
    if (built.ok()) server_ = std::move(*built);
  }
  ~Loopback() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }

  std::string tls_target() const { return "127.0.0.1:" + std::to_string(tls_port_); }
  std::string plain_target() const { return "127.0.0.1:" + std::to_string(plain_port_); }

  // The incoming metadata of every Get served so far, and whether it came over TLS.
  std::vector<rpc::crvctx::Metadata> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  std::vector<bool> tls() {
    std::lock_guard l(mu_);
    return tls_;
  }
  // The address each Get came from: one per client connection.
  std::vector<std::string> peers() {
    std::lock_guard l(mu_);
    return peers_;
  }

  Identity identity;
  Items items;

 private:
  std::mutex mu_;
  std::vector<rpc::crvctx::Metadata> seen_;
  std::vector<bool> tls_;
  std::vector<std::string> peers_;
  int tls_port_ = 0, plain_port_ = 0;
  std::unique_ptr<rpc::server::Server> server_;
};

// A Get of n on conn: the answer's n, or the call's error.
inline Result<std::uint32_t> Get(const rpc::server::Connection& conn, std::uint32_t n,
                                 const rpc::crvctx::Context& ctx = {},
                                 rpc::server::CallOptions options = Within()) {
  CRV_ASSIGN_OR_RETURN(Item it,
                       ::crv::rpctest::ItemsClient(conn).Get(ctx, MakeItem("app", n), options));
  return it.N;
}

}  // namespace crv::api::pool::testing

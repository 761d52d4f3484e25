#pragma once

// A key pair with a self-signed certificate for 127.0.0.1, and a gRPC server over TLS with it on a
// loopback port of its own: what a test's component serves others with.

#include <functional>
#include <memory>
#include <string>

#include "grpc/server/server_builder.h"
#include "testing/temp_dir.h"

namespace crv::test::network {

struct Identity {
  // The files of the folder are what a component's "key-dir" holds.
  explicit Identity(const std::string& name = "crv-identity");
  test::TempDir dir;
  std::string cert, key;
};

class TLSServer {
 public:
  TLSServer(const Identity& id, const std::function<void(rpc::server::ServerBuilder&)>& add,
            int port = 0);
  ~TLSServer() { Stop(); }
  TLSServer(const TLSServer&) = delete;
  TLSServer& operator=(const TLSServer&) = delete;
  // Ends the calls under way at once.
  void Stop();
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  int port_;
  std::unique_ptr<rpc::server::Server> server_;
};

}  // namespace crv::test::network

#pragma once

// The HTTP server in front of a gateway handler: every method and path goes to the handler (the
// router answers 404 and 405 itself), bodies are read up to a cap through the server's streaming
// reader, chunked ones too, and a body over the cap gets 413. Requests are served on a fixed pool
// of threads; a keep-alive connection holds one while it is open.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "grpc/gateway/exchange.h"
#include "utils/errors/result.h"

namespace crv::rpc::gateway {

struct HttpServerOptions {
  std::size_t threads = 16;
  std::size_t max_body = std::size_t(4) << 20;
  // PEM files; both set serves TLS.
  std::string cert_file, key_file;
  std::chrono::seconds read_timeout{10}, write_timeout{10};
  std::chrono::seconds keep_alive_timeout{5};
};

class HttpServer {
 public:
  HttpServer(Handler handler, HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (0 picks a free port) and serves on a thread of its own; gives the port.
  Result<int> Listen(const std::string& host, int port);
  // Ends serving and waits for the serving thread.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace crv::rpc::gateway

#pragma once

// The HTTP server in front of a gateway handler: every method and path goes to the handler (the
// router answers 404 and 405 itself). One event loop serves every connection, so an idle or slow
// client costs a connection slot and no thread; whole requests go to a small pool of handler
// threads, which may block (a route waits for its call). Bodies are read up to a cap, chunked ones
// too; a body over the cap gets 413 and a malformed request 400, and either ends its connection.
//
//   HttpServerOptions o;
//   o.on_failure = [&](const errors::Error& e) { log->Fatal("Error in gRPC proxy", ...); };
//   HttpServer http(router.AsHandler(), o);
//   CRV_ASSIGN_OR_RETURN(int port, http.Listen("0.0.0.0", 8080));

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "grpc/gateway/exchange.h"
#include "utils/errors/errors.h"
#include "utils/errors/result.h"

namespace crv::rpc::gateway {

struct HttpServerOptions {
  // Threads that run the handler; the event loop never does.
  std::size_t threads = 16;
  std::size_t max_body = std::size_t(4) << 20;
  // Connections over it wait in the listen backlog until one closes.
  std::size_t max_connections = 1024;
  // A connection with no traffic for this long is closed.
  std::chrono::seconds idle_timeout{30};
  // Each stretch the client paces (the request line, the rest of the request, taking the answer)
  // gets this long; a connection over it is closed, however steadily it trickles.
  std::chrono::milliseconds request_timeout{30000};
  // Called once, on the serving thread, when serving ends on a failure (the listening socket
  // broke); the server then serves nothing. It must not destroy the server.
  std::function<void(const errors::Error&)> on_failure;
};

class HttpServer {
 public:
  explicit HttpServer(Handler handler, HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (0 picks a free port) and serves on a thread of its own; gives the port.
  Result<int> Listen(const std::string& host, int port);
  // Ends serving: requests being handled are finished and answered, queued ones get 503, and the
  // connections close. Waits for the serving and handler threads.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace crv::rpc::gateway

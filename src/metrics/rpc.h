#pragma once

// Counters of RPC calls for servers and clients: started and handled calls and stream messages,
// labelled by call type, service, method and (for handled calls) status code name.

#include <memory>
#include <string_view>
#include <utility>

#include "metrics/metrics.h"
#include "utils/errors/errors.h"

namespace crv::metrics {

enum class RPCType { kUnary, kClientStream, kServerStream, kBidiStream };

// "unary", "client_stream", "server_stream", "bidi_stream".
std::string_view RPCTypeName(RPCType t);

class RPCMetrics {
 public:
  // "grpc_server_started_total", "grpc_server_handled_total", "grpc_server_msg_received_total",
  // "grpc_server_msg_sent_total", registered in the default registry on first use.
  static RPCMetrics& Server();
  // The same four with "grpc_client_".
  static RPCMetrics& Client();
  // Unregistered counters with the given side ("server" or "client"), for tests.
  explicit RPCMetrics(std::string_view side);

  void Started(RPCType t, std::string_view service, std::string_view method);
  void Handled(RPCType t, std::string_view service, std::string_view method,
               utils::errors::Code code);
  void MsgReceived(RPCType t, std::string_view service, std::string_view method);
  void MsgSent(RPCType t, std::string_view service, std::string_view method);
  // Makes the method's series exist at zero, every status code included.
  void InitMethod(RPCType t, std::string_view service, std::string_view method);

  // "/pkg.Service/Method" → ("pkg.Service", "Method"); text without the shape gives
  // ("unknown", "unknown").
  static std::pair<std::string_view, std::string_view> SplitMethod(std::string_view full);

  const std::shared_ptr<CounterVec>& started() const { return started_; }
  const std::shared_ptr<CounterVec>& handled() const { return handled_; }
  const std::shared_ptr<CounterVec>& msg_received() const { return received_; }
  const std::shared_ptr<CounterVec>& msg_sent() const { return sent_; }

 private:
  std::shared_ptr<CounterVec> started_, handled_, received_, sent_;
};

}  // namespace crv::metrics

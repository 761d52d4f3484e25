/*
 * Keeps four counter families for one side of RPC traffic and adds one to the matching series on
 * each report. Server and Client each build one set on first use and put it in the default
 * registry, while a directly constructed RPCMetrics stays unregistered. Callers usually split the
 * full method name with SplitMethod, may create the zero series with InitMethod, and then report
 * calls and messages with the same type, service and method.
 */
#include "metrics/rpc.h"

#include <string>

namespace crv::metrics {

namespace {
// The order is a contract: label values are passed by position, as type, service, method and, for
// handled calls, code.
const std::vector<std::string> kLabels = {"grpc_type", "grpc_service", "grpc_method"};
const std::vector<std::string> kHandledLabels = {"grpc_type", "grpc_service", "grpc_method",
                                                 "grpc_code"};

std::shared_ptr<CounterVec> Make(std::string_view side, std::string_view name, std::string help,
                                 const std::vector<std::string>& labels) {
  return std::make_shared<CounterVec>(Opts{.Namespace = "grpc",
                                           .Subsystem = std::string(side),
                                           .Name = std::string(name),
                                           .Help = std::move(help)},
                                      labels);
}

RPCMetrics* Registered(std::string_view side) {
  auto* m = new RPCMetrics(side);  // lives as long as the process
  for (auto* c : {&m->started(), &m->handled(), &m->msg_received(), &m->msg_sent()}) {
    DefaultRegistry().MustRegister(*c);
  }
  return m;
}
}  // namespace

std::string_view RPCTypeName(RPCType t) {
  switch (t) {
    case RPCType::kUnary:
      return "unary";
    case RPCType::kClientStream:
      return "client_stream";
    case RPCType::kServerStream:
      return "server_stream";
    case RPCType::kBidiStream:
      return "bidi_stream";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "unary";
}

RPCMetrics::RPCMetrics(std::string_view side) {
  // Only the help texts depend on this; a side other than "server" still becomes the middle part
  // of the metric names.
  bool server = side == "server";
  started_ = Make(side, "started_total",
                  server ? "Total number of calls started on the server."
                         : "Total number of calls started by the client.",
                  kLabels);
  handled_ = Make(side, "handled_total",
                  server ? "Total number of calls the server completed, whatever their status."
                         : "Total number of calls the client completed, whatever their status.",
                  kHandledLabels);
  received_ = Make(side, "msg_received_total",
                   server ? "Total number of stream messages the server received."
                          : "Total number of stream messages the client received.",
                   kLabels);
  sent_ = Make(side, "msg_sent_total",
               server ? "Total number of stream messages the server sent."
                      : "Total number of stream messages the client sent.",
               kLabels);
}

RPCMetrics& RPCMetrics::Server() {
  // The local static is initialised once even with concurrent first calls, so the counters are
  // registered only once.
  static RPCMetrics* m = Registered("server");
  return *m;
}

RPCMetrics& RPCMetrics::Client() {
  static RPCMetrics* m = Registered("client");
  return *m;
}

void RPCMetrics::Started(RPCType t, std::string_view service, std::string_view method) {
  started_->WithLabelValues(RPCTypeName(t), service, method).Inc();
}

void RPCMetrics::Handled(RPCType t, std::string_view service, std::string_view method,
                         utils::errors::Code code) {
  std::string name = utils::errors::CodeName(code);
  handled_->WithLabelValues(RPCTypeName(t), service, method, name).Inc();
}

void RPCMetrics::MsgReceived(RPCType t, std::string_view service, std::string_view method) {
  received_->WithLabelValues(RPCTypeName(t), service, method).Inc();
}

void RPCMetrics::MsgSent(RPCType t, std::string_view service, std::string_view method) {
  sent_->WithLabelValues(RPCTypeName(t), service, method).Inc();
}

void RPCMetrics::InitMethod(RPCType t, std::string_view service, std::string_view method) {
  std::string_view type = RPCTypeName(t);
  // Looking a series up creates it, so the results can be ignored.
  started_->WithLabelValues(type, service, method);
  received_->WithLabelValues(type, service, method);
  sent_->WithLabelValues(type, service, method);
  using utils::errors::Code;
  // Relies on the codes running without gaps from 0 to kUnauthenticated; a code added after that
  // one gets no zero series until the bound moves.
  for (int n = 0; n <= static_cast<int>(Code::kUnauthenticated); ++n) {
    handled_->WithLabelValues(type, service, method, utils::errors::CodeName(static_cast<Code>(n)));
  }
}

std::pair<std::string_view, std::string_view> RPCMetrics::SplitMethod(std::string_view full) {
  if (full.size() < 2 || full[0] != '/') return {"unknown", "unknown"};
  size_t slash = full.find('/', 1);
  // "/a/b" has its second slash at 2 and gives "a" and "b"; "/a/" has nothing after it and gives
  // unknown. The results are views into full and must not outlive its text.
  if (slash == std::string_view::npos || slash + 1 >= full.size()) return {"unknown", "unknown"};
  return {full.substr(1, slash - 1), full.substr(slash + 1)};
}

}  // namespace crv::metrics

/*
 * Four links, for unary and stream calls on each side, that count a call as it starts, pass it on
 * through next and count its outcome before they hand it to done. Each link owns a CounterCache,
 * which turns the call's service and method into counters. Messages of a unary call are counted
 * around next, those of a stream in Received and Sent. The two sides differ in how they turn an
 * error into a code, through ServerCode and ClientCode.
 */
#include "grpc/rpcmetrics/rpcmetrics.h"

#include <utility>

#include "grpc/rpcmetrics/method_counters.h"

namespace crv::rpc::rpcmetrics {

namespace {

using server::CallContext;
using server::ClientCall;
using server::Done;
using server::MessageRef;
using server::Next;
using utils::errors::Code;
using utils::errors::Error;

// What the server sends: a status with its code, any other error as Unknown.
Code ServerCode(const Error& err) { return err ? err.status_code() : Code::kOK; }

// What the caller holds may be a kind again: it counts as the kind's code.
Code ClientCode(const Error& err) {
  if (!err) return Code::kOK;
  // A status already carries its code. Any other kind is converted first, so a not-found error
  // counts as NotFound and not as Unknown.
  if (err.Is(utils::errors::Type::kStatus)) return err.status_code();
  return utils::errors::BuildGRPCError(err).status_code();
}

class UnaryServer final : public server::UnaryServerLink {
 public:
  explicit UnaryServer(metrics::RPCMetrics& m) : cache_(m) {}
  void Handle(const CallContext& call, const MessageRef&, Next next, Done done) override {
    MethodCounters& c = cache_.For(call.service(), call.method());
    c.started().Inc();
    c.received().Inc();
    // Holding c by reference works because the cache does not move or drop a method's counters
    // while the link lives. The outcome may arrive after Handle has returned.
    next([&c, done = std::move(done)](Error err) {
      // Counted before done, so whoever learns of the outcome finds the counters already moved. A
      // failed call has no answer message, hence the condition.
      if (!err) c.sent().Inc();
      c.handled(ServerCode(err)).Inc();
      done(std::move(err));
    });
  }

 private:
  CounterCache cache_;  // lives as long as the calls through the link
};

class StreamServer final : public server::StreamServerLink {
 public:
  explicit StreamServer(metrics::RPCMetrics& m) : cache_(m) {}
  void Start(const CallContext& call, Next next, Done done) override {
    MethodCounters& c = cache_.For(call.service(), call.method());
    c.started().Inc();
    // This runs at the end of the stream, so handled moves once per stream, however many messages
    // passed.
    next([&c, done = std::move(done)](Error err) {
      c.handled(ServerCode(err)).Inc();
      done(std::move(err));
    });
  }
  void Received(const CallContext& call, const MessageRef&) override {
    // Looks the method up again for each message. That stays cheap, as a known service is found
    // without a lock.
    cache_.For(call.service(), call.method()).received().Inc();
  }
  void Sent(const CallContext& call, const MessageRef&) override {
    cache_.For(call.service(), call.method()).sent().Inc();
  }

 private:
  CounterCache cache_;
};

class UnaryClient final : public server::UnaryClientLink {
 public:
  explicit UnaryClient(metrics::RPCMetrics& m) : cache_(m) {}
  void Handle(const ClientCall& call, const MessageRef&, Next next, Done done) override {
    MethodCounters& c = cache_.For(call.service(), call.method());
    c.started().Inc();
    // The request counts as sent even if the call fails later; the answer counts only on success.
    c.sent().Inc();
    next([&c, done = std::move(done)](Error err) {
      if (!err) c.received().Inc();
      c.handled(ClientCode(err)).Inc();
      done(std::move(err));
    });
  }

 private:
  CounterCache cache_;
};

class StreamClient final : public server::StreamClientLink {
 public:
  explicit StreamClient(metrics::RPCMetrics& m) : cache_(m) {}
  void Open(const ClientCall& call, Next next, Done done) override {
    MethodCounters& c = cache_.For(call.service(), call.method());
    c.started().Inc();
    // A server stream's request goes with the opening, past Sent; it counts once however
    // often the stream opens again.
    if (!call.method().client_streaming) c.sent().Inc();
    next([&c, done = std::move(done)](Error err) {
      c.handled(ClientCode(err)).Inc();
      done(std::move(err));
    });
  }
  void Received(const ClientCall& call, const MessageRef&) override {
    cache_.For(call.service(), call.method()).received().Inc();
  }
  void Sent(const ClientCall& call, const MessageRef&) override {
    cache_.For(call.service(), call.method()).sent().Inc();
  }

 private:
  CounterCache cache_;
};

}  // namespace

// Each call makes a link with its own cache. Links on the same metrics still add to the same
// series, since the counters belong to m.
std::shared_ptr<server::UnaryServerLink> UnaryServerLink(metrics::RPCMetrics& m) {
  return std::make_shared<UnaryServer>(m);
}
std::shared_ptr<server::StreamServerLink> StreamServerLink(metrics::RPCMetrics& m) {
  return std::make_shared<StreamServer>(m);
}
std::shared_ptr<server::UnaryClientLink> UnaryClientLink(metrics::RPCMetrics& m) {
  return std::make_shared<UnaryClient>(m);
}
std::shared_ptr<server::StreamClientLink> StreamClientLink(metrics::RPCMetrics& m) {
  return std::make_shared<StreamClient>(m);
}

void InitMethods(metrics::RPCMetrics& m, const api::runtime::ServiceInfo& service) {
  // Creates the series up front, for users who want zeros before the first call; the links
  // themselves do not need it.
  for (const auto& method : service.methods)
    m.InitMethod(TypeOf(method), service.name, method.name);
}

}  // namespace crv::rpc::rpcmetrics

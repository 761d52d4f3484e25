#pragma once

// The chains of links every call passes through, outermost first: one for unary calls and one for
// streams, on each server and each client connection. A link is handed the call, the rest of the
// chain (`next`) and where the call's final error goes (`done`). It calls next with a done of its
// own, now or later and from any thread, and passes the error that comes back (or another) to
// done; or it calls done at once and leaves the rest of the chain, and the implementation, out.
// done is called once. Links run on the framework's threads: they must not block.
//
// Errors that reach the framework unconverted go out as status.h says: a status error with its
// code, every other error as UNKNOWN with its text.

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "grpc/server/call_context.h"
#include "grpc/server/client_call.h"
#include "grpc/server/message_ref.h"
#include "utils/errors/result.h"

namespace crv::rpc::server {

// Where a call's final error goes; no error is success.
using Done = std::function<void(Error)>;

// A call on its way through a chain (the runtime's per-call state).
class ChainedCall {
 public:
  virtual ~ChainedCall() = default;
  // Runs link `index` of the call's chain, or the call itself past the last link.
  virtual void Continue(std::size_t index, Done done) = 0;
};

// The rest of the chain after one link. Copies are cheap; the call lives while one exists.
class Next {
 public:
  Next(std::shared_ptr<ChainedCall> call, std::size_t index)
      : call_(std::move(call)), index_(index) {}
  void operator()(Done done) const { call_->Continue(index_, std::move(done)); }

 private:
  std::shared_ptr<ChainedCall> call_;
  std::size_t index_;
};

// A unary call being served. request is the decoded request; a request that did not decode was
// answered before any link.
class UnaryServerLink {
 public:
  virtual ~UnaryServerLink() = default;
  virtual void Handle(const CallContext& call, const MessageRef& request, Next next, Done done) = 0;
};

// A stream being served. Start sees it before the implementation does (a server stream's request
// has not been read yet); done gets the stream's final error, and what the link passes on is
// what the client is sent. Received and Sent see every message, on the thread that moved it;
// Sent sees a message before it goes out, and so before the stream's end.
class StreamServerLink {
 public:
  virtual ~StreamServerLink() = default;
  virtual void Start(const CallContext& call, Next next, Done done) = 0;
  virtual void Received(const CallContext& /*call*/, const MessageRef& /*message*/) {}
  virtual void Sent(const CallContext& /*call*/, const MessageRef& /*message*/) {}
};

// A unary call a client makes. request is valid until Handle returns; the call itself sends an
// encoded copy, so a link may call next later.
class UnaryClientLink {
 public:
  virtual ~UnaryClientLink() = default;
  virtual void Handle(const ClientCall& call, const MessageRef& request, Next next, Done done) = 0;
};

// A stream a client opens. next opens it through the rest of the chain; after the done it passed
// has run, the link may call next again to open the stream anew (a server stream sends its
// request again), and the caller's handle goes on over the new stream. done gets the error the
// caller's handle ends with.
class StreamClientLink {
 public:
  virtual ~StreamClientLink() = default;
  virtual void Open(const ClientCall& call, Next next, Done done) = 0;
  virtual void Received(const ClientCall& /*call*/, const MessageRef& /*message*/) {}
  virtual void Sent(const ClientCall& /*call*/, const MessageRef& /*message*/) {}
};

struct ServerChains {
  std::vector<std::shared_ptr<UnaryServerLink>> unary;
  std::vector<std::shared_ptr<StreamServerLink>> stream;
};

// What every call of one registered method shares: the description, the implementation and the
// server's chains.
struct ServerMethod {
  const api::runtime::ServiceInfo* service;
  const api::runtime::MethodInfo* method;
  const void* implementation;
  std::shared_ptr<const ServerChains> chains;
};

struct ClientChains {
  std::vector<std::shared_ptr<UnaryClientLink>> unary;
  std::vector<std::shared_ptr<StreamClientLink>> stream;
};

}  // namespace crv::rpc::server

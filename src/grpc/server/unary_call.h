#pragma once

// A unary call being served: its decoded request, the chain it passes and the responder the
// implementation answers with. The call is its own reactor, so that a cancelled call (the client
// gave up, the server stops) ends at once even when the implementation has not answered.

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "grpc/server/call_context.h"
#include "grpc/server/chain.h"
#include "grpc/server/codec.h"
#include "grpc/server/message_ref.h"
#include "grpc/server/status.h"

namespace crv::rpc::server {

class UnaryCallBase : public ::grpc::ServerUnaryReactor,
                      public ChainedCall,
                      public std::enable_shared_from_this<UnaryCallBase> {
 public:
  UnaryCallBase(const ServerMethod& method, ::grpc::CallbackServerContext* ctx,
                ::grpc::ByteBuffer* response)
      : method_(method),
        context_(ctx, *method.service, *method.method, method.implementation),
        response_(response) {}

  // Runs the chain, or the implementation when there is none. The call keeps itself until the
  // framework is done with it.
  void Start();

  // The implementation's answer; the first one counts.
  void AnswerMessage(::grpc::ByteBuffer encoded);
  void AnswerError(Error err);
  // Header metadata to go with the answer; false once the answer is on its way.
  bool AddHeader(const std::string& key, const std::string& value);
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  void AddResponder() { responders_.fetch_add(1, std::memory_order_relaxed); }
  void DropResponder();

  void Continue(std::size_t index, Done done) override;
  void OnCancel() override;
  void OnDone() override;

 protected:
  // Calls the implementation with the request and a responder.
  virtual void Invoke() = 0;
  virtual MessageRef request() const = 0;

  CallContext& context() { return context_; }

 private:
  // The implementation answered, or the call was cancelled: on through the links' done, or sent.
  void Answered(Error err);
  void Send(const Error& err);

  const ServerMethod method_;
  CallContext context_;
  ::grpc::ByteBuffer* const response_;
  std::shared_ptr<UnaryCallBase> self_;

  std::mutex mu_;
  bool invoked_ = false;
  bool answered_ = false;
  bool sent_ = false;
  Done done_;  // the innermost link's, once the implementation runs
  std::atomic<int> responders_{0};
  std::atomic<bool> cancelled_{false};
};

// How an implementation answers a unary call: once, now or later, from any thread. Copies share
// the call; when the last one goes unanswered the call fails with NotAnswered().
template <class Resp>
class Responder {
 public:
  explicit Responder(std::shared_ptr<UnaryCallBase> call) : call_(std::move(call)) {
    call_->AddResponder();
  }
  Responder(const Responder& o) : call_(o.call_) {
    if (call_) call_->AddResponder();
  }
  Responder(Responder&& o) noexcept = default;
  Responder& operator=(Responder o) noexcept {
    std::swap(call_, o.call_);
    return *this;
  }
  ~Responder() {
    if (call_) call_->DropResponder();
  }

  void Finish(const Resp& response) const { call_->AnswerMessage(Encode(response)); }
  // An error answer; no error answers with an empty message.
  void Finish(Error err) const { call_->AnswerError(std::move(err)); }
  void Finish(const Result<Resp>& result) const {
    if (result.ok()) {
      Finish(*result);
    } else {
      Finish(result.error());
    }
  }
  // Header metadata sent with the answer, when it comes before it.
  bool AddHeader(const std::string& key, const std::string& value) const {
    return call_->AddHeader(key, value);
  }
  // Whether the client cancelled the call (its answer would go nowhere).
  bool cancelled() const { return call_->cancelled(); }

 private:
  std::shared_ptr<UnaryCallBase> call_;
};

template <class Req, class Resp>
using UnaryHandler = std::function<void(CallContext&, const Req&, Responder<Resp>)>;

template <class Req, class Resp>
class UnaryCall final : public UnaryCallBase {
 public:
  UnaryCall(const ServerMethod& method, const UnaryHandler<Req, Resp>& handler,
            ::grpc::CallbackServerContext* ctx, ::grpc::ByteBuffer* response)
      : UnaryCallBase(method, ctx, response), handler_(handler) {}

  Req request_message;

 private:
  void Invoke() override {
    handler_(context(), request_message, Responder<Resp>(shared_from_this()));
  }
  MessageRef request() const override { return MessageRef(request_message); }

  const UnaryHandler<Req, Resp>& handler_;
};

// The framework's entry for one call of a unary method: answers a missing or undecodable request
// itself, before any link, and starts the call otherwise.
template <class Req, class Resp>
::grpc::ServerUnaryReactor* StartUnaryCall(const ServerMethod& method,
                                           const UnaryHandler<Req, Resp>& handler,
                                           ::grpc::CallbackServerContext* ctx,
                                           const ::grpc::ByteBuffer* request,
                                           ::grpc::ByteBuffer* response) {
  Error refused;
  if (!request->Valid()) {
    refused = utils::errors::EndOfStream();
  } else {
    auto call = std::make_shared<UnaryCall<Req, Resp>>(method, handler, ctx, response);
    ::grpc::ByteBuffer bytes(*request);
    Status decoded = Decode(bytes, call->request_message);
    if (decoded.ok()) {
      UnaryCallBase* reactor = call.get();
      reactor->Start();
      return reactor;
    }
    refused = decoded.error();
  }
  ::grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  reactor->Finish(ToGrpcStatus(refused));
  return reactor;
}

}  // namespace crv::rpc::server

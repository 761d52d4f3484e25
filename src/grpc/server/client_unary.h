#pragma once

// A unary call a client makes: the request encoded once, the client chain, the framework's
// asynchronous call on one of the runtime's unary queues, and the answer decoded with the
// message's own decoder (an answer that does not decode fails the call with INTERNAL and the
// decoder's text, where the framework's typed glue reports success).

#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/support/async_unary_call.h>
#include <grpcpp/support/byte_buffer.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "grpc/server/chain.h"
#include "grpc/server/client_call.h"
#include "grpc/server/client_methods.h"
#include "grpc/server/codec.h"
#include "grpc/server/message_ref.h"
#include "grpc/server/status.h"
#include "grpc/server/unary_queues.h"

namespace crv::rpc::server {

// Gets a call's answer or its error, once, on a framework thread.
template <class Resp>
using Callback = std::function<void(Result<Resp>)>;

template <class Req, class Resp>
class ClientUnaryCall final : public ClientCall,
                              public ChainedCall,
                              public std::enable_shared_from_this<ClientUnaryCall<Req, Resp>> {
 public:
  ClientUnaryCall(std::shared_ptr<const ClientMethods> methods, std::size_t index, Context ctx,
                  CallOptions options, Callback<Resp> done)
      : ClientCall(*methods->service, methods->info(index), std::move(ctx), std::move(options)),
        methods_(std::move(methods)),
        index_(index),
        user_(std::move(done)) {}

  void Start(const Req& request) {
    request_bytes_ = Encode(request);
    self_ = this->shared_from_this();
    if (methods_->chains->unary.empty()) {
      Continue(0, [this](Error err) { Sink(std::move(err)); });
      return;
    }
    // Links may go on later: they see a copy that lives with the call.
    kept_.emplace(request);
    Continue(0, [this](Error err) { Sink(std::move(err)); });
  }

  bool cancelled() const override { return options().cancel && options().cancel->cancelled(); }

  void Continue(std::size_t index, Done done) override {
    const auto& links = methods_->chains->unary;
    if (index < links.size()) {
      links[index]->Handle(*this, MessageRef(*kept_), Next(this->shared_from_this(), index + 1),
                           std::move(done));
      return;
    }
    // Each pass through the end of the chain is a call of its own, with a fresh context.
    ::grpc::ClientContext* ctx;
    {
      std::lock_guard l(mu_);
      if (!first_) {
        ctx = &first_.emplace();
      } else {
        ctx = more_.emplace_back(std::make_unique<::grpc::ClientContext>()).get();
      }
    }
    if (Status st = Prepare(*ctx); !st.ok()) {
      done(st.error());
      return;
    }
    if (cancelled()) {
      done(FromGrpcStatus(::grpc::Status(::grpc::StatusCode::CANCELLED, "Call cancelled")));
      return;
    }
    if (options().cancel) {
      // The framework takes a cancel before the call starts, and one after it ended is a no-op.
      std::weak_ptr<ClientUnaryCall> weak = this->shared_from_this();
      options().cancel->OnCancel([weak, ctx] {
        if (auto call = weak.lock()) ctx->TryCancel();
      });
    }
    attempt_done_ = std::move(done);
    in_flight_ = this->shared_from_this();
    response_bytes_.Clear();
    if (waiter_ == std::this_thread::get_id()) {
      // The waiting caller's own thread drives the call: its answer needs no thread of the
      // framework's callback queue, which callers that wait (wrongly) in callbacks may all hold.
      Completed(::grpc::internal::BlockingUnaryCall<::grpc::ByteBuffer, ::grpc::ByteBuffer>(
          methods_->channel.get(), methods_->rpcs[index_], ctx, request_bytes_, &response_bytes_));
      return;
    }
    // The reader lives in the call's arena, so it goes with the context.
    auto* reader = ::grpc::internal::ClientAsyncResponseReaderHelper::Create<::grpc::ByteBuffer>(
        methods_->channel.get(), NextUnaryQueue(), methods_->rpcs[index_], ctx, request_bytes_);
    reader->StartCall();
    reader->Finish(&response_bytes_, &status_, &tag_);
  }

  // The waiting form: a pass through the end of the chain on this thread runs there.
  void WaitOnThisThread() { waiter_ = std::this_thread::get_id(); }

 private:
  void Completed(const ::grpc::Status& status) {
    Error err = FromGrpcStatus(status);
    if (!err) {
      if (!response_bytes_.Valid()) {
        err = NoAnswer();
      } else if (Status st = Decode(response_bytes_, response_); !st.ok()) {
        err = st.error();
      }
    }
    Done done = std::move(attempt_done_);
    auto keep = std::move(in_flight_);
    done(std::move(err));
  }

  // Finish's tag: it always comes back ok, with the call's status.
  struct FinishTag final : UnaryTag {
    explicit FinishTag(ClientUnaryCall* c) : call(c) {}
    void Completed(bool) override { call->Completed(call->status_); }
    ClientUnaryCall* call;
  };

  void Sink(Error err) {
    auto keep = std::move(self_);
    if (err) {
      user_(Result<Resp>(std::move(err)));
    } else {
      user_(Result<Resp>(std::move(response_)));
    }
  }

  std::shared_ptr<const ClientMethods> methods_;
  std::size_t index_;
  Callback<Resp> user_;
  std::shared_ptr<ClientUnaryCall> self_;       // until the caller has the outcome
  std::shared_ptr<ClientUnaryCall> in_flight_;  // while the framework holds the call
  ::grpc::ByteBuffer request_bytes_;
  ::grpc::ByteBuffer response_bytes_;
  ::grpc::Status status_;
  FinishTag tag_{this};
  std::optional<Req> kept_;
  Resp response_;
  Done attempt_done_;
  std::thread::id waiter_;
  std::mutex mu_;
  std::optional<::grpc::ClientContext> first_;
  std::vector<std::unique_ptr<::grpc::ClientContext>> more_;
};

}  // namespace crv::rpc::server

#include "grpc/server/unary_call.h"

#include <grpcpp/support/slice.h>

namespace crv::rpc::server {

void UnaryCallBase::Start() {
  self_ = shared_from_this();
  if (method_.chains->unary.empty()) {
    {
      std::lock_guard l(mu_);
      invoked_ = true;
    }
    Invoke();
    return;
  }
  // A link may call this after a cancel answered the call without it.
  Continue(0, [w = weak_from_this()](Error err) {
    if (auto c = w.lock()) c->Send(err);
  });
}

void UnaryCallBase::Continue(std::size_t index, Done done) {
  const auto& links = method_.chains->unary;
  if (index < links.size()) {
    links[index]->Handle(context_, request(), Next(shared_from_this(), index + 1), std::move(done));
    return;
  }
  Error refused;
  {
    std::lock_guard l(mu_);
    if (answered_) {
      refused = utils::errors::Canceled();
    } else if (invoked_) {
      refused = utils::errors::NewErrInternal("rpc: the chain went on twice");
    } else {
      invoked_ = true;
      done_ = std::move(done);
    }
  }
  if (refused) {
    done(refused);
    return;
  }
  Invoke();
}

void UnaryCallBase::AnswerMessage(::grpc::ByteBuffer encoded) {
  {
    std::lock_guard l(mu_);
    if (answered_) return;
    answered_ = true;
    response_->Swap(&encoded);
  }
  Answered(Error());
}

void UnaryCallBase::AnswerError(Error err) {
  {
    std::lock_guard l(mu_);
    if (answered_) return;
    answered_ = true;
  }
  Answered(std::move(err));
}

bool UnaryCallBase::AddHeader(const std::string& key, const std::string& value) {
  // Under the lock the answer has not gone, so the framework's context is still there.
  std::lock_guard l(mu_);
  if (sent_) return false;
  context_.grpc().AddInitialMetadata(key, value);
  return true;
}

void UnaryCallBase::Answered(Error err) {
  Done done;
  {
    std::lock_guard l(mu_);
    done = std::move(done_);
  }
  if (done) {
    done(std::move(err));
  } else {
    Send(err);
  }
}

void UnaryCallBase::Send(const Error& err) {
  {
    std::lock_guard l(mu_);
    if (sent_) return;
    sent_ = true;
    answered_ = true;
  }
  if (err) {
    Finish(ToGrpcStatus(err));
    return;
  }
  if (!response_->Valid()) {
    // An answer without the implementation's message is the empty message.
    ::grpc::Slice empty;
    ::grpc::ByteBuffer bb(&empty, 1);
    response_->Swap(&bb);
  }
  Finish(::grpc::Status::OK);
}

void UnaryCallBase::DropResponder() {
  if (responders_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  AnswerError(NotAnswered());
}

void UnaryCallBase::OnCancel() {
  cancelled_.store(true, std::memory_order_release);
  AnswerError(utils::errors::Canceled());
}

void UnaryCallBase::OnDone() {
  // The framework is done with the call; responders still held keep it, answering nothing.
  context_.End();
  auto self = std::move(self_);
}

}  // namespace crv::rpc::server

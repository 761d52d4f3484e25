#include "grpc/server/client_stream.h"

namespace crv::rpc::server {

namespace errors = ::crv::utils::errors;

void ClientAttempt::OnReadDone(bool ok) { owner_->AttemptRead(this, ok); }
void ClientAttempt::OnWriteDone(bool ok) { owner_->AttemptWrote(this, ok); }
void ClientAttempt::OnDone(const ::grpc::Status& status) {
  auto keep = std::move(self);
  owner_->AttemptDone(this, status);
}

Status ClientStreamBase::Open() {
  self_ = shared_from_this();
  Continue(0, [this](Error err) { Sink(std::move(err)); });
  std::lock_guard l(mu_);
  if (ended_ && !opened_) return final_;
  return Status();
}

bool ClientStreamBase::cancelled() const {
  std::lock_guard l(mu_);
  return cancelled_;
}

void ClientStreamBase::Continue(std::size_t index, Done done) {
  const auto& links = methods_->chains->stream;
  if (index < links.size()) {
    links[index]->Open(*this, Next(shared_from_this(), index + 1), std::move(done));
    return;
  }
  Error refused;
  {
    std::lock_guard l(mu_);
    if (ended_) {
      refused = final_ ? final_ : errors::Canceled();
    } else if (attempt_) {
      refused = errors::NewErrInternal("rpc: the stream is open already");
    } else if (cancelled_) {
      refused = errors::Canceled();
    } else {
      auto a = std::make_shared<ClientAttempt>(shared_from_this());
      if (Status st = Prepare(a->context); !st.ok()) {
        refused = st.error();
      } else {
        opened_ = true;
        done_ = std::move(done);
        attempt_ = a;
        a->self = a;
        ::grpc::internal::ClientCallbackReaderWriterFactory<
            ::grpc::ByteBuffer, ::grpc::ByteBuffer>::Create(methods_->channel.get(),
                                                            methods_->rpcs[index_], &a->context,
                                                            a.get());
        a->unpicked_peer = a->context.peer();
        // The hold keeps the call until the runtime knows it starts nothing more on it: only
        // then may the framework end it.
        a->AddHold();
        if (request_) {
          a->write = *request_;
          a->writing = true;
          a->own_write = true;
          a->writes_done = true;
          a->StartWriteLast(&a->write, ::grpc::WriteOptions());
        }
        PumpLocked();
        a->StartCall();
      }
    }
  }
  if (refused) done(refused);
}

void ClientStreamBase::PumpLocked() {
  ClientAttempt* a = attempt_.get();
  if (a == nullptr || a->released) return;
  if (want_read_ && !a->reading && !a->read_over) {
    a->reading = true;
    a->StartRead(&a->read);
  }
  if (!a->writing && !a->writes_done && !queue_.empty() && queue_.front().ready) {
    in_flight_ = std::move(queue_.front());
    queue_.pop_front();
    if (keep_sends_) {
      a->write = in_flight_.bytes;  // shares the slices
    } else {
      a->write = std::move(in_flight_.bytes);
    }
    a->writing = true;
    ::grpc::WriteOptions options;
    // More is ready behind it: the transport may hold this one to send them together.
    if (!queue_.empty() && queue_.front().ready) options.set_buffer_hint();
    a->StartWrite(&a->write, options);
  }
  if (close_send_ && !a->writing && !a->writes_done && queue_.empty()) {
    a->writes_done = true;
    a->StartWritesDone();
  }
}

void ClientStreamBase::ReleaseLocked(ClientAttempt* a) {
  if (a->released) return;
  a->released = true;
  a->RemoveHold();
}

Status ClientStreamBase::Send(::grpc::ByteBuffer bytes, const MessageRef& message, SendDone done) {
  std::uint64_t seq;
  {
    std::lock_guard l(mu_);
    if (ended_ || close_send_ || cancelled_) return errors::EndOfStream();
    const bool busy = !queue_.empty() || (attempt_ && attempt_->writing) || !attempt_;
    if (busy && queue_.size() >= queue_limit_) return SendQueueFull();
    seq = next_seq_++;
    queue_.push_back({std::move(bytes), std::move(done), seq});
  }
  // The links see a message before it can go out, and so before the stream's end.
  for (const auto& link : methods_->chains->stream) link->Sent(*this, message);
  std::lock_guard l(mu_);
  // Only ready writes leave the queue; an ended stream empties it and takes no more.
  if (!queue_.empty() && seq >= queue_.front().seq) queue_[seq - queue_.front().seq].ready = true;
  PumpLocked();
  return Status();
}

void ClientStreamBase::CloseSend() {
  std::lock_guard l(mu_);
  close_send_ = true;
  PumpLocked();
}

void ClientStreamBase::Cancel() {
  std::lock_guard l(mu_);
  if (cancelled_ || ended_) return;
  cancelled_ = true;
  if (ClientAttempt* a = attempt_.get()) {
    a->context.TryCancel();
    ReleaseLocked(a);
  }
}

void ClientStreamBase::SetSendQueueLimit(std::size_t n) {
  std::lock_guard l(mu_);
  queue_limit_ = n;
}

void ClientStreamBase::OnEnded(StreamEnded fn) {
  Error err;
  {
    std::lock_guard l(mu_);
    if (!ended_) {
      on_ended_.push_back(std::move(fn));  // each one runs, in order
      return;
    }
    err = final_;
  }
  fn(err);
}

void ClientStreamBase::NotifyReceived(const MessageRef& message) {
  for (const auto& link : methods_->chains->stream) link->Received(*this, message);
}

void ClientStreamBase::FailAttempt(ClientAttempt* a, Error err) {
  std::lock_guard l(mu_);
  if (!a->failure) a->failure = std::move(err);
  a->reading = false;
  a->read_over = true;
  a->context.TryCancel();
  ReleaseLocked(a);
}

void ClientStreamBase::AttemptRead(ClientAttempt* a, bool ok) {
  {
    std::lock_guard l(mu_);
    if (!ok) {
      a->reading = false;
      // The server's side is over; the status follows with the end of the call, and a pending
      // Recv waits for it (or for a new opening).
      a->read_over = true;
      ReleaseLocked(a);
      return;
    }
  }
  Delivered(a);
}

void ClientStreamBase::AttemptWrote(ClientAttempt* a, bool ok) {
  SendDone done;
  {
    std::lock_guard l(mu_);
    a->writing = false;
    if (a->own_write) {
      a->own_write = false;
    } else if (!ok && keep_sends_ && !ended_) {
      // The next opening writes it first, ahead of what the caller queued after it.
      queue_.push_front(std::move(in_flight_));
      in_flight_ = {};
    } else {
      done = std::move(in_flight_.done);
      in_flight_ = {};
    }
    a->write.Clear();
    if (!ok) {
      ReleaseLocked(a);
    } else {
      PumpLocked();
    }
  }
  if (done) done(ok ? Status() : Status(errors::EndOfStream()));
}

void ClientStreamBase::AttemptDone(ClientAttempt* a, const ::grpc::Status& status) {
  Done done;
  Error err;
  {
    std::lock_guard l(mu_);
    if (attempt_.get() == a) attempt_.reset();
    err = a->failure ? a->failure : FromGrpcStatus(status);
    // Cut off on its connection before the server's initial metadata: gRPC gives UNAVAILABLE,
    // and the call knows its server's address; one that never reached a connection still shows
    // the channel's target.
    if (!a->header && status.error_code() == ::grpc::StatusCode::UNAVAILABLE &&
        a->context.peer() != a->unpicked_peer) {
      ++accepted_;
    }
    done = std::move(done_);
  }
  if (done) done(std::move(err));
}

void ClientStreamBase::Sink(Error err) {
  std::deque<Write> dropped;
  std::vector<StreamEnded> fns;
  {
    std::lock_guard l(mu_);
    if (ended_) return;
    ended_ = true;
    final_ = err;
    dropped.swap(queue_);
    fns.swap(on_ended_);
  }
  Ended(err);
  for (auto& w : dropped) {
    if (w.done) w.done(errors::EndOfStream());
  }
  for (const StreamEnded& fn : fns) fn(err);
  auto keep = std::move(self_);
}

}  // namespace crv::rpc::server

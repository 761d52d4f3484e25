/*
 * Carries one served stream from the first link of its chain to the status the client gets. Start
 * walks the links, and behind the last one Continue runs the implementation, for a server stream
 * once its request is read. Finish, SendAndClose and Fail record the outcome in final_; Complete
 * passes it back through the links' done to Sink, which ends the gRPC call, and OnDone then runs
 * the OnEnded callbacks. Shared state is guarded by mu_, which is released before links and
 * callbacks run, since they may call back in.
 */
#include "grpc/server/server_stream.h"

namespace crv::rpc::server {

namespace errors = ::crv::utils::errors;

void ServerStreamBase::Start() {
  self_ = shared_from_this();
  // A link may call this after a cancel ended the stream without it.
  Continue(0, [w = weak_from_this()](Error err) {
    if (auto s = w.lock()) s->Sink(err);
  });
}

// With two links, indexes 0 and 1 start them and index 2 reaches the part behind the chain, where
// done already includes whatever the links wrapped around it.
void ServerStreamBase::Continue(std::size_t index, Done done) {
  const auto& links = method_.chains->stream;
  if (index < links.size()) {
    links[index]->Start(context_, Next(shared_from_this(), index + 1), std::move(done));
    return;
  }
  Error refused;
  bool request = false;
  {
    std::lock_guard l(mu_);
    if (finish_requested_) {
      // An empty final_ would read as "not refused" and let the implementation run, hence the
      // fallback.
      refused = final_ ? final_ : errors::Canceled();
    } else if (invoked_) {
      refused = errors::NewErrInternal("rpc: the chain went on twice");
    } else {
      invoked_ = true;
      done_ = std::move(done);
      // A server stream's request comes first; the implementation gets it with its handle.
      if (method_.method->server_streaming && !method_.method->client_streaming) {
        request = true;
        request_pending_ = true;
        reading_ = true;
        StartRead(&read_);
      }
    }
  }
  if (refused) {
    done(refused);
    return;
  }
  if (!request) Invoke();
}

void ServerStreamBase::ReadLocked() {
  if (reading_ || read_over_) return;
  reading_ = true;
  StartRead(&read_);
}

void ServerStreamBase::OnReadDone(bool ok) {
  {
    std::lock_guard l(mu_);
    // The first reason stays: a Fail may already have set read_end_.
    if (!ok && !read_over_) {
      read_over_ = true;
      read_end_ = context_.cancelled() ? errors::Canceled() : errors::EndOfStream();
    }
  }
  Delivered(ok);
}

void ServerStreamBase::NotifyReceived(const MessageRef& message) {
  for (const auto& link : method_.chains->stream) link->Received(context_, message);
}

// Takes a place in the queue under the lock, shows the message to the links without it, then marks
// the entry ready.
Status ServerStreamBase::Send(::grpc::ByteBuffer bytes, const MessageRef& message, SendDone done) {
  std::uint64_t seq;
  {
    std::lock_guard l(mu_);
    if (finish_requested_ || write_over_ || sunk_) return errors::EndOfStream();
    // One write in flight, the limit behind it.
    if (queue_.size() + (writing_ ? 1 : 0) > queue_limit_) return SendQueueFull();
    seq = next_seq_++;
    queue_.push_back({std::move(bytes), std::move(done), seq});
  }
  // The links see a message before it can go out, and so before the stream's end.
  for (const auto& link : method_.chains->stream) link->Sent(context_, message);
  bool complete;
  {
    std::lock_guard l(mu_);
    // Only ready writes leave the queue; a failed stream empties it and takes no more.
    if (!queue_.empty() && seq >= queue_.front().seq) queue_[seq - queue_.front().seq].ready = true;
    complete = PumpWritesLocked();
  }
  if (complete) Complete();
  return Status();
}

// A front entry that is not ready holds back ready ones behind it, which keeps the order of the
// sequence numbers.
bool ServerStreamBase::PumpWritesLocked() {
  if (!writing_ && !queue_.empty() && queue_.front().ready) {
    Write next = std::move(queue_.front());
    queue_.pop_front();
    StartWriteLocked(std::move(next));
  }
  return finish_requested_ && !writing_ && queue_.empty();
}

void ServerStreamBase::StartWriteLocked(Write w) {
  // The transport uses the buffer until OnWriteDone, so it must live in a member.
  in_flight_ = std::move(w);
  writing_ = true;
  header_sent_ = true;
  ::grpc::WriteOptions options;
  // More is ready behind it: the transport may hold this one to send them together.
  if (!queue_.empty() && queue_.front().ready) options.set_buffer_hint();
  StartWrite(&in_flight_.bytes, options);
}

void ServerStreamBase::OnWriteDone(bool ok) {
  SendDone done;
  std::deque<Write> failed;
  bool complete = false;
  {
    std::lock_guard l(mu_);
    writing_ = false;
    // Taken out before the pump below, which may put the next write into in_flight_.
    done = std::move(in_flight_.done);
    in_flight_.bytes.Clear();
    if (!ok) {
      write_over_ = true;
      failed.swap(queue_);
    }
    complete = PumpWritesLocked();
  }
  if (done) done(ok ? Status() : Status(errors::EndOfStream()));
  for (auto& w : failed) {
    if (w.done) w.done(errors::EndOfStream());
  }
  if (complete) Complete();
}

void ServerStreamBase::SendHeader() {
  std::lock_guard l(mu_);
  if (header_sent_ || finish_requested_ || sunk_) return;
  header_sent_ = true;
  StartSendInitialMetadata();
}

// The first call decides the outcome; later ones are ignored.
void ServerStreamBase::Finish(Error err) {
  {
    std::lock_guard l(mu_);
    if (finish_requested_) return;
    finish_requested_ = true;
    final_ = std::move(err);
    if (writing_ || !queue_.empty()) return;  // the last write's completion goes on
  }
  Complete();
}

void ServerStreamBase::SendAndClose(::grpc::ByteBuffer bytes, const MessageRef& message) {
  {
    std::lock_guard l(mu_);
    if (finish_requested_) return;
    finish_requested_ = true;
    final_ = Error();
    has_last_ = true;
    last_ = std::move(bytes);
  }
  for (const auto& link : method_.chains->stream) link->Sent(context_, message);
  bool idle;
  {
    std::lock_guard l(mu_);
    idle = !writing_ && queue_.empty();
  }
  if (idle) Complete();
}

void ServerStreamBase::Fail(Error err) {
  std::deque<Write> dropped;
  bool complete = false;
  {
    std::lock_guard l(mu_);
    // Until completion begins, a failure replaces even the result of an earlier Finish still
    // waiting for its writes.
    if (completing_) return;
    if (!read_over_) {
      read_over_ = true;
      read_end_ = err;
    }
    finish_requested_ = true;
    final_ = std::move(err);
    has_last_ = false;
    dropped.swap(queue_);
    // With a write still out, OnWriteDone completes the stream instead.
    complete = !writing_;
  }
  for (auto& w : dropped) {
    if (w.done) w.done(errors::EndOfStream());
  }
  if (complete) Complete();
}

void ServerStreamBase::Complete() {
  Done done;
  Error err;
  {
    std::lock_guard l(mu_);
    // Several threads may find the stream idle; only the first goes on.
    if (completing_) return;
    completing_ = true;
    err = final_;
    done = std::move(done_);
  }
  if (done) {
    done(err);
  } else {
    Sink(err);  // a link still holds the stream (it was cancelled meanwhile)
  }
}

void ServerStreamBase::Sink(const Error& err) {
  bool last = false;
  {
    std::lock_guard l(mu_);
    if (sunk_) return;
    sunk_ = true;
    sent_ = err;
    if (!read_over_) {
      read_over_ = true;
      read_end_ = errors::EndOfStream();
    }
    // A link may have turned OK into an error; the answer is then left out.
    last = has_last_ && !err;
  }
  if (last) {
    StartWriteAndFinish(&last_, ::grpc::WriteOptions(), ::grpc::Status::OK);
  } else {
    ServerBidiReactor::Finish(ToGrpcStatus(err));
  }
}

void ServerStreamBase::SetSendQueueLimit(std::size_t n) {
  std::lock_guard l(mu_);
  queue_limit_ = n;
}

void ServerStreamBase::OnEnded(StreamEnded fn) {
  Error sent;
  {
    std::lock_guard l(mu_);
    // OnDone sets over_ and takes the list under the same lock, so fn is either in that list or
    // runs here.
    if (!over_) {
      on_ended_.push_back(std::move(fn));  // each one runs, in order
      return;
    }
    sent = sent_;
  }
  fn(sent);
}

void ServerStreamBase::DropHandle() {
  // fetch_sub returns the count before the drop, so 1 means this was the last handle.
  if (handles_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  bool open;
  {
    std::lock_guard l(mu_);
    open = !finish_requested_;
  }
  // Nobody is left to end the stream.
  if (open) Fail(NotAnswered());
}

void ServerStreamBase::OnCancel() {
  // Set first, so that callbacks run by Fail already see cancelled().
  cancelled_.store(true, std::memory_order_release);
  Fail(errors::Canceled());
}

void ServerStreamBase::OnDone() {
  context_.End();
  std::vector<StreamEnded> fns;
  Error sent;
  {
    std::lock_guard l(mu_);
    over_ = true;
    fns.swap(on_ended_);
    sent = sent_;
  }
  for (const StreamEnded& fn : fns) fn(sent);
  // May release the last reference as it leaves scope, so no member may be touched after this.
  auto self = std::move(self_);
}

}  // namespace crv::rpc::server

#pragma once

// A stream a client opens, and the typed handles the caller holds:
//
//   ClientReaderWriter<Req, Resp>  bidirectional stream: Send, CloseSend, Recv
//   ClientWriter<Req, Resp>        client stream: Send, then CloseAndRecv for the one answer
//   ClientReader<Resp>             server stream: the request went with the opening; Recv
//
// Every kind runs on one bidirectional reactor of raw byte buffers per opening; a link of the
// stream chain may open the stream again after it broke, and the handle goes on over the new
// one (a server stream's request is sent again, a pending Recv waits for the new stream). The
// next message is read only when the caller asks (Recv); one write is in flight and Send queues
// behind it up to a limit the caller sets. A message that does not decode ends the stream with
// INTERNAL and the decoder's text. Callback forms run on framework threads and must not block;
// the forms that return a value wait, for threads the caller owns.

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "grpc/server/chain.h"
#include "grpc/server/client_call.h"
#include "grpc/server/client_methods.h"
#include "grpc/server/codec.h"
#include "grpc/server/message_ref.h"
#include "grpc/server/server_stream.h"
#include "grpc/server/status.h"

namespace crv::rpc::server {

class ClientStreamBase;

// One opening of a client stream: the framework's call and its context.
class ClientAttempt final
    : public ::grpc::ClientBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer> {
 public:
  explicit ClientAttempt(std::shared_ptr<ClientStreamBase> owner) : owner_(std::move(owner)) {}

  void OnReadInitialMetadataDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnDone(const ::grpc::Status& status) override;

  // All guarded by the owner's lock. A read's buffer stays the delivery's until reading drops,
  // so that no other read starts into it while it is decoded.
  ::grpc::ClientContext context;
  ::grpc::ByteBuffer read;
  ::grpc::ByteBuffer write;
  bool reading = false;
  bool writing = false;
  bool own_write = false;  // the write in flight is a server stream's request
  bool writes_done = false;
  bool read_over = false;
  bool released = false;  // the hold is gone: no more operations on this call
  std::atomic<bool> header{false};
  // What the call gives as its peer before it is on a connection: the channel's target.
  std::string unpicked_peer;
  Error failure;          // replaces the framework's status (a message that did not decode)
  std::shared_ptr<ClientAttempt> self;

 private:
  std::shared_ptr<ClientStreamBase> owner_;
};

class ClientStreamBase : public ClientCall,
                         public ChainedCall,
                         public std::enable_shared_from_this<ClientStreamBase> {
 public:
  static constexpr std::size_t kDefaultSendQueue = ServerStreamBase::kDefaultSendQueue;

  ClientStreamBase(std::shared_ptr<const ClientMethods> methods, std::size_t index, Context ctx,
                   CallOptions options, std::optional<::grpc::ByteBuffer> request)
      : ClientCall(*methods->service, methods->info(index), std::move(ctx), std::move(options)),
        methods_(std::move(methods)),
        index_(index),
        request_(std::move(request)) {}

  // Runs the chain. Fails when the stream was refused before it was opened (a link said no, or
  // the caller's metadata could not be attached); the stream then is over.
  Status Open();

  Status Send(::grpc::ByteBuffer bytes, const MessageRef& message, SendDone done);
  // Half-closes once the queued messages are out.
  void CloseSend();
  void Cancel();
  void SetSendQueueLimit(std::size_t n);
  void OnEnded(StreamEnded fn);
  bool cancelled() const override;

  std::uint64_t openings_accepted() const override { return accepted_.load(); }
  std::uint64_t messages_received() const override { return messages_.load(); }
  void OnCancel(std::function<void()> fn) const override {
    {
      std::lock_guard l(mu_);
      if (!cancel_heard_) {
        on_cancel_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }
  void SetClosedError(Error err) const override {
    std::lock_guard l(mu_);
    closed_ = std::move(err);
    has_closed_ = true;
  }
  void KeepSendsOnBreak() const override {
    std::lock_guard l(mu_);
    keep_sends_ = true;
  }
  // What the handle runs after Cancel: the links that asked hear of it.
  void HeardCancel() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard l(mu_);
      cancel_heard_ = true;
      fns.swap(on_cancel_);
    }
    for (auto& fn : fns) fn();
  }
  // The error a link set for operations on the given-up stream; none mostly.
  Error closed_error() const {
    if (!has_closed_.load()) return Error();
    std::lock_guard l(mu_);
    return closed_;
  }
  void HeardHeader() { ++accepted_; }

  void Continue(std::size_t index, Done done) override;

  void AttemptRead(ClientAttempt* a, bool ok);
  void AttemptWrote(ClientAttempt* a, bool ok);
  void AttemptDone(ClientAttempt* a, const ::grpc::Status& status);

 protected:
  // Starts what the caller asked for and the current opening can take.
  void PumpLocked();
  // A message came on a: the derived stream decodes a->read and delivers it.
  virtual void Delivered(ClientAttempt* a) = 0;
  // The stream is over for good: a pending Recv gets err.
  virtual void Ended(const Error& err) = 0;
  // Ends opening a with err in place of its status.
  void FailAttempt(ClientAttempt* a, Error err);
  void NotifyReceived(const MessageRef& message);

  mutable std::mutex mu_;
  bool want_read_ = false;
  bool ended_ = false;
  Error final_;
  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::uint64_t> messages_{0};
  // Guarded by mu_; mutable so that links, which see a const call, can register and set them.
  mutable std::vector<std::function<void()>> on_cancel_;
  mutable bool cancel_heard_ = false;
  mutable Error closed_;
  mutable std::atomic<bool> has_closed_{false};
  mutable bool keep_sends_ = false;

 private:
  struct Write {
    ::grpc::ByteBuffer bytes;
    SendDone done;
    std::uint64_t seq = 0;
    bool ready = false;  // the links have seen it: it may go out
  };
  void ReleaseLocked(ClientAttempt* a);
  void Sink(Error err);

  std::shared_ptr<const ClientMethods> methods_;
  std::size_t index_;
  std::optional<::grpc::ByteBuffer> request_;
  std::shared_ptr<ClientStreamBase> self_;
  std::shared_ptr<ClientAttempt> attempt_;
  bool opened_ = false;
  bool cancelled_ = false;
  bool close_send_ = false;
  std::deque<Write> queue_;
  std::uint64_t next_seq_ = 0;
  // The write on the wire; its bytes are kept only for keep_sends_, to be queued again.
  Write in_flight_;
  std::size_t queue_limit_ = kDefaultSendQueue;
  Done done_;
  std::vector<StreamEnded> on_ended_;
};

template <class Resp>
class ClientStream final : public ClientStreamBase {
 public:
  using RecvDone = std::function<void(Result<Resp>)>;

  ClientStream(std::shared_ptr<const ClientMethods> methods, std::size_t index, Context ctx,
               CallOptions options, std::optional<::grpc::ByteBuffer> request)
      : ClientStreamBase(std::move(methods), index, std::move(ctx), std::move(options),
                         std::move(request)) {
    // A client stream's one answer comes with its end: reading for it from the start pulls
    // nothing early, and tells the caller of an end even while it only writes.
    answer_only_ = method().client_streaming && !method().server_streaming;
    want_read_ = answer_only_;
  }

  // The next message; EndOfStream() once the server ended the stream OK; else its error.
  void Recv(RecvDone fn) {
    std::unique_lock l(mu_);
    if (recv_) {
      l.unlock();
      fn(Busy());
      return;
    }
    if (ended_) {
      Error end = closed_ ? closed_ : final_ ? final_ : utils::errors::EndOfStream();
      l.unlock();
      fn(end);
      return;
    }
    recv_ = std::move(fn);
    want_read_ = true;
    PumpLocked();
  }

  // A client stream: half-closes and gets the one answer once the stream has ended OK.
  void CloseAndRecv(RecvDone fn) {
    {
      std::unique_lock l(mu_);
      if (recv_) {
        l.unlock();
        fn(Busy());
        return;
      }
      if (ended_) {
        Error err = closed_ ? closed_ : final_;
        l.unlock();
        Deliver(std::move(fn), err);
        return;
      }
      recv_ = std::move(fn);
      want_read_ = true;
      PumpLocked();
    }
    CloseSend();
  }

 private:
  void Delivered(ClientAttempt* a) override {
    Resp m;
    if (Status st = Decode(a->read, m); !st.ok()) {
      FailAttempt(a, st.error());
      return;
    }
    ++messages_;
    NotifyReceived(MessageRef(m));
    RecvDone fn;
    {
      std::lock_guard l(mu_);
      a->reading = false;
      if (answer_only_) {
        // Keep reading to the end: the answer counts only with an OK status.
        if (!answer_) answer_ = std::move(m);
        PumpLocked();
        return;
      }
      fn = std::move(recv_);
      want_read_ = false;
    }
    if (fn) fn(std::move(m));
  }

  void Ended(const Error& err) override {
    RecvDone fn;
    {
      std::lock_guard l(mu_);
      fn = std::move(recv_);
      want_read_ = false;
    }
    if (fn) Deliver(std::move(fn), err);
  }

  void Deliver(RecvDone fn, const Error& err) {
    if (!answer_only_) {
      fn(err ? err : utils::errors::EndOfStream());
    } else if (err) {
      fn(err);
    } else if (answer_) {
      fn(std::move(*answer_));
    } else {
      fn(NoAnswer());
    }
  }

  RecvDone recv_;
  bool answer_only_;
  std::optional<Resp> answer_;
};

// What the three handles share: a reference to the stream. Dropping every handle does not end
// the stream; Cancel does.
template <class Resp>
class ClientHandle {
 public:
  explicit ClientHandle(std::shared_ptr<ClientStream<Resp>> s) : s_(std::move(s)) {}

  // Ends the stream now; a pending Recv gets the cancellation status.
  void Cancel() const {
    s_->Cancel();
    s_->HeardCancel();
  }
  // fn runs once when the stream is over (at once when it already is), with its final error.
  void OnEnded(StreamEnded fn) const { s_->OnEnded(std::move(fn)); }
  const ClientCall& call() const { return *s_; }

 protected:
  std::shared_ptr<ClientStream<Resp>> s_;
};

template <class Resp>
class ClientReader : public ClientHandle<Resp> {
 public:
  using ClientHandle<Resp>::ClientHandle;
  void Recv(typename ClientStream<Resp>::RecvDone fn) const { this->s_->Recv(std::move(fn)); }
  // Waits for the next message.
  Result<Resp> Recv() const {
    std::promise<Result<Resp>> p;
    Recv([&p](Result<Resp> r) { p.set_value(std::move(r)); });
    return p.get_future().get();
  }
};

// The sending side of the two handles that write, on top of Base.
template <class Req, class Base>
class ClientSender : public Base {
 public:
  using Base::Base;
  // Queues m; fails at once when the queue is full or the stream is over (done is then not
  // called). On a client stream a failed write gets EndOfStream(): the stream's error comes with
  // CloseAndRecv.
  Status Send(const Req& m, SendDone done = {}) const {
    if (Error closed = this->s_->closed_error()) return closed;
    return this->s_->Send(Encode(m), MessageRef(m), std::move(done));
  }
  // Waits until m is written.
  Status SendAndWait(const Req& m) const {
    std::promise<Status> p;
    if (Status st = Send(m, [&p](Status r) { p.set_value(std::move(r)); }); !st.ok()) return st;
    return p.get_future().get();
  }
  void SetSendQueueLimit(std::size_t n) const { this->s_->SetSendQueueLimit(n); }
};

template <class Req, class Resp>
class ClientWriter : public ClientSender<Req, ClientHandle<Resp>> {
 public:
  using ClientSender<Req, ClientHandle<Resp>>::ClientSender;
  void CloseAndRecv(typename ClientStream<Resp>::RecvDone fn) const {
    this->s_->CloseAndRecv(std::move(fn));
  }
  Result<Resp> CloseAndRecv() const {
    std::promise<Result<Resp>> p;
    CloseAndRecv([&p](Result<Resp> r) { p.set_value(std::move(r)); });
    return p.get_future().get();
  }
};

template <class Req, class Resp>
class ClientReaderWriter : public ClientSender<Req, ClientReader<Resp>> {
 public:
  using ClientSender<Req, ClientReader<Resp>>::ClientSender;
  void CloseSend() const { this->s_->CloseSend(); }
};

inline void ClientAttempt::OnReadInitialMetadataDone(bool ok) {
  if (!ok) return;
  header = true;
  owner_->HeardHeader();
}

// Opens a stream of method index; request is a server stream's one message.
template <class Resp, class Handle>
Result<Handle> OpenClientStream(std::shared_ptr<const ClientMethods> methods, std::size_t index,
                                Context ctx, CallOptions options,
                                std::optional<::grpc::ByteBuffer> request) {
  auto s = std::make_shared<ClientStream<Resp>>(std::move(methods), index, std::move(ctx),
                                                std::move(options), std::move(request));
  CRV_RETURN_IF_ERROR(s->Open());
  return Handle(std::move(s));
}

}  // namespace crv::rpc::server

#pragma once

// A stream being served, and the typed handles its implementation holds. Every stream kind runs
// on one bidirectional reactor of raw byte buffers; the kinds differ only in the handle:
//
//   ServerReaderWriter<Req, Resp>  bidirectional stream: Recv, Send
//   ServerReader<Req, Resp>        client stream: Recv, then SendAndClose with the one answer
//   ServerWriter<Resp>             server stream: its request was read before the implementation
//                                  ran; Send
//
// No thread waits on a stream. The next message is read only when the implementation asks for it
// (Recv), so a slow implementation slows its peer through flow control. One write is in flight;
// Send queues behind it up to a limit the implementation sets, and fails when the queue is full.
// Finish ends the stream once the queued messages are out; a message that does not decode ends it
// with INTERNAL and the decoder's text; a cancelled stream (the client gave up, the deadline
// passed, the server stops) ends at once. Handles are cheap copies; any thread may use them, and
// one may keep one after the stream ended: its operations then fail with the end-of-stream error.
// Callbacks run on the framework's threads and must not block.

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "grpc/server/call_context.h"
#include "grpc/server/chain.h"
#include "grpc/server/codec.h"
#include "grpc/server/message_ref.h"
#include "grpc/server/status.h"

namespace crv::rpc::server {

// Called once a sent message has been handed to the transport, or failed.
using SendDone = std::function<void(Status)>;
// Called once when the stream has ended, with the error the client was sent (Canceled() for a
// cancelled stream).
using StreamEnded = std::function<void(const Error&)>;

class ServerStreamBase : public ::grpc::ServerBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer>,
                         public ChainedCall,
                         public std::enable_shared_from_this<ServerStreamBase> {
 public:
  // Queued messages a stream holds behind the one in flight, unless its implementation sets another
  // limit.
  static constexpr std::size_t kDefaultSendQueue = 16;

  ServerStreamBase(const ServerMethod& method, ::grpc::CallbackServerContext* ctx)
      : method_(method), context_(ctx, *method.service, *method.method, method.implementation) {}

  // Runs the chain; the stream keeps itself until the framework is done with it.
  void Start();

  Status Send(::grpc::ByteBuffer bytes, const MessageRef& message, SendDone done);
  void SendHeader();
  void Finish(Error err);
  // A client stream's one answer, sent with the final status when that is OK.
  void SendAndClose(::grpc::ByteBuffer bytes, const MessageRef& message);
  void SetSendQueueLimit(std::size_t n);
  void OnEnded(StreamEnded fn);
  const CallContext& context() const { return context_; }
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  void AddHandle() { handles_.fetch_add(1, std::memory_order_relaxed); }
  void DropHandle();

  void Continue(std::size_t index, Done done) override;
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override;

 protected:
  // Asks the framework for the next message unless a read is out or the stream has ended.
  void ReadLocked();
  // A read came back: the derived stream decodes read_ and delivers it.
  virtual void Delivered(bool ok) = 0;
  // Calls the implementation with its handle.
  virtual void Invoke() = 0;
  // Ends the stream with err, dropping what is still queued (a failed read, a cancel).
  void Fail(Error err);
  void NotifyReceived(const MessageRef& message);

  const ServerMethod method_;
  CallContext context_;
  std::mutex mu_;
  // A read's buffer stays the delivery's until reading_ drops with its Recv taken, so that no
  // other read starts into it while it is decoded.
  ::grpc::ByteBuffer read_;
  bool reading_ = false;
  bool read_over_ = false;        // the client's side has ended, or the stream has
  Error read_end_;                // what a Recv gets after that
  bool request_pending_ = false;  // a server stream's request is being read

 private:
  struct Write {
    ::grpc::ByteBuffer bytes;
    SendDone done;
    std::uint64_t seq = 0;
    bool ready = false;  // the links have seen it: it may go out
  };
  void StartWriteLocked(Write w);
  // Starts the next write the links have seen; whether the stream can complete now.
  bool PumpWritesLocked();
  // Once nothing is in flight: the stream's error goes through the links' done to Sink.
  void Complete();
  void Sink(const Error& err);

  std::shared_ptr<ServerStreamBase> self_;
  std::atomic<int> handles_{0};
  std::atomic<bool> cancelled_{false};

  bool writing_ = false;
  bool write_over_ = false;
  bool header_sent_ = false;
  Write in_flight_;
  std::deque<Write> queue_;
  std::uint64_t next_seq_ = 0;
  std::size_t queue_limit_ = kDefaultSendQueue;

  bool invoked_ = false;
  bool finish_requested_ = false;
  bool completing_ = false;
  bool sunk_ = false;
  bool over_ = false;
  Error final_;
  Error sent_;
  bool has_last_ = false;
  ::grpc::ByteBuffer last_;
  Done done_;
  std::vector<StreamEnded> on_ended_;
};

template <class Req>
class ServerStream final : public ServerStreamBase {
 public:
  using RecvDone = std::function<void(Result<Req>)>;
  using Invoker = std::function<void(const std::shared_ptr<ServerStream>&)>;

  ServerStream(const ServerMethod& method, const Invoker& invoker,
               ::grpc::CallbackServerContext* ctx)
      : ServerStreamBase(method, ctx), invoker_(invoker) {}

  // The next message, the end of the client's side (EndOfStream()), or the stream's error.
  void Recv(RecvDone fn) {
    std::unique_lock l(mu_);
    if (recv_) {
      l.unlock();
      fn(Busy());
      return;
    }
    if (read_over_) {
      Error end = read_end_;
      l.unlock();
      fn(end);
      return;
    }
    recv_ = std::move(fn);
    ReadLocked();
  }

  // A server stream's request, read before the implementation ran.
  const Req& request() const { return request_; }

 private:
  void Delivered(bool ok) override {
    Req m;
    Status decoded;
    if (ok) decoded = Decode(read_, m);
    RecvDone fn;
    bool request = false;
    Error end;
    {
      std::lock_guard l(mu_);
      reading_ = false;
      if (ok && !decoded.ok() && !read_over_) {
        read_over_ = true;  // no read after a message that did not decode
        read_end_ = decoded.error();
      }
      request = request_pending_;
      request_pending_ = false;
      if (!request) fn = std::move(recv_);
      end = read_end_;
    }
    if (!ok) {
      if (request) {
        Fail(end);
      } else if (fn) {
        fn(end);
      }
      return;
    }
    if (!decoded.ok()) {
      // The stream ends with the decode error whatever the implementation does when told.
      Fail(decoded.error());
      if (fn) fn(decoded.error());
      return;
    }
    NotifyReceived(MessageRef(m));
    if (request) {
      request_ = std::move(m);
      Invoke();
    } else if (fn) {
      fn(std::move(m));
    }
  }

  void Invoke() override { invoker_(std::static_pointer_cast<ServerStream>(shared_from_this())); }

  const Invoker& invoker_;
  RecvDone recv_;
  Req request_;
};

// What the three handles share: a counted reference to the stream.
template <class State>
class ServerHandle {
 public:
  explicit ServerHandle(std::shared_ptr<State> s) : s_(std::move(s)) { s_->AddHandle(); }
  ServerHandle(const ServerHandle& o) : s_(o.s_) {
    if (s_) s_->AddHandle();
  }
  ServerHandle(ServerHandle&& o) noexcept = default;
  ServerHandle& operator=(ServerHandle o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~ServerHandle() {
    if (s_) s_->DropHandle();
  }

  // Sends the header metadata now (set it first on context().grpc()); else it goes with the
  // first message or the end.
  void SendHeader() const { s_->SendHeader(); }
  // Ends the stream with err (no error: OK) once the queued messages are out.
  void Finish(Error err = Error()) const { s_->Finish(std::move(err)); }
  // fn runs once when the stream has ended (at once when it already has).
  void OnEnded(StreamEnded fn) const { s_->OnEnded(std::move(fn)); }
  const CallContext& context() const { return s_->context(); }
  bool cancelled() const { return s_->cancelled(); }

 protected:
  std::shared_ptr<State> s_;
};

template <class Resp>
class ServerWriter : public ServerHandle<ServerStreamBase> {
 public:
  using ServerHandle::ServerHandle;
  // Queues m; fails at once when the queue is full or the stream has ended, and then done is not
  // called.
  Status Send(const Resp& m, SendDone done = {}) const {
    return s_->Send(Encode(m), MessageRef(m), std::move(done));
  }
  void SetSendQueueLimit(std::size_t n) const { s_->SetSendQueueLimit(n); }
};

template <class Req, class Resp>
class ServerReader : public ServerHandle<ServerStream<Req>> {
 public:
  using ServerHandle<ServerStream<Req>>::ServerHandle;
  void Recv(typename ServerStream<Req>::RecvDone fn) const { this->s_->Recv(std::move(fn)); }
  // Answers the call with m and ends it OK.
  void SendAndClose(const Resp& m) const { this->s_->SendAndClose(Encode(m), MessageRef(m)); }
};

template <class Req, class Resp>
class ServerReaderWriter : public ServerHandle<ServerStream<Req>> {
 public:
  using ServerHandle<ServerStream<Req>>::ServerHandle;
  void Recv(typename ServerStream<Req>::RecvDone fn) const { this->s_->Recv(std::move(fn)); }
  Status Send(const Resp& m, SendDone done = {}) const {
    return this->s_->Send(Encode(m), MessageRef(m), std::move(done));
  }
  void SetSendQueueLimit(std::size_t n) const { this->s_->SetSendQueueLimit(n); }
};

}  // namespace crv::rpc::server

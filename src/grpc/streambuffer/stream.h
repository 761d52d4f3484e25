#pragma once

// A bounded queue in front of one client stream, so that producers never wait on a slow or absent
// peer:
//
//   auto s = streambuffer::NewStream<router::Status>(10, [=] { return monitor.GatewayStatus(ctx);
//   }); s->SendMsg(status);                       // never waits; a full queue drops its oldest
//   s->Run([](Error err) { ... });            // opens, drains, and reports why the call ended
//
// Messages are queued as shared, immutable values and encoded only when written, so a producer
// must not change a message after handing it over. A Stream may run again after a run ended:
// the queue and the counters carry over, and what was queued meanwhile goes out first.
//
// One write is in flight at a time; the next one starts from the completion of the last, and a
// SendMsg that finds the loop waiting on an empty queue starts it (on the producer's thread).
//
// What the server sends is read throughout the run: into the queue Recv returns, or discarded.
// The handle is a client stream (its one answer is read at its end) or, as H, a bidirectional
// one. Like SetLogger, Recv and CloseRecv never wait: during a run they take effect at its end.

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "api/runtime/empty.h"
#include "grpc/server/client_stream.h"
#include "grpc/streambuffer/recv_queue.h"
#include "grpc/streambuffer/ring.h"
#include "log/log.h"
#include "utils/errors/errors.h"
#include "utils/errors/result.h"

namespace crv::rpc::streambuffer {

namespace errors = utils::errors;

// The plain deadline error of a call context ("context deadline exceeded").
const Error& DeadlineExceeded();

// Why a run ended, as the owner sees it: a Canceled status becomes the plain cancellation error
// and a DeadlineExceeded status the plain deadline error; the entry says which.
Error MapEnd(const Error& err, log::Interface& log);

struct Stats {
  std::uint64_t sent = 0;
  std::uint64_t dropped = 0;
};

template <class M, class Resp = api::runtime::Empty, class H = server::ClientWriter<M, Resp>>
class Stream : public std::enable_shared_from_this<Stream<M, Resp, H>> {
 public:
  using Handle = H;
  using Setup = std::function<Result<Handle>()>;
  using Done = std::function<void(Error)>;
  using Received = std::shared_ptr<Resp>;
  using Queue = RecvQueue<Received>;
  // Makes the message a received one is moved into.
  using Factory = std::function<Received()>;

  struct Token {};  // NewStream only
  Stream(Token, std::size_t capacity, Setup setup)
      : ring_(capacity), setup_(std::move(setup)), logger_(log::Default()) {
    log_.store(logger_.get(), std::memory_order_release);
  }

  // Replaces the logger; while a run is under way, from the end of that run on.
  void SetLogger(log::InterfacePtr logger) {
    std::lock_guard l(mu_);
    if (running_) {
      pending_logger_ = std::move(logger);
      return;
    }
    InstallLocked(std::move(logger));
  }

  // From now on (during a run: from its end on) what the server sends goes into the returned
  // queue, of the send queue's capacity, made by factory. An earlier queue is closed when it is
  // replaced, so its reader sees its end rather than wait for good.
  std::shared_ptr<Queue> Recv(Factory factory) {
    auto q = std::make_shared<Queue>(ring_.capacity());
    std::shared_ptr<Queue> replaced;
    {
      std::lock_guard l(mu_);
      RecvSide& side = running_ ? PendingRecvLocked() : recv_;
      side.factory = std::move(factory);
      replaced = std::exchange(side.queue, q);
      if (replaced && running_) pending_closes_.push_back(std::move(replaced));
    }
    if (replaced) replaced->Close();
    return q;
  }

  // Closes the receive queue (during a run: at its end); later messages are discarded.
  void CloseRecv() {
    std::shared_ptr<Queue> q;
    {
      std::lock_guard l(mu_);
      if (running_) {
        RecvSide& side = PendingRecvLocked();
        if (side.queue) pending_closes_.push_back(std::move(side.queue));
        side.queue = nullptr;
        return;
      }
      q = std::move(recv_.queue);
      recv_.queue = nullptr;
    }
    if (q) q->Close();
  }

  // Queues m without waiting; when the queue is full its oldest message gives way.
  void SendMsg(std::shared_ptr<const M> m) {
    bool wake = false;
    // The ring counts what it drops.
    if (ring_.Push(m, wake) != Ring<std::shared_ptr<const M>>::Pushed::kQueued) {
      log::Interface& log = Log();
      if (log.Enabled(log::Level::kDebug)) log.Debug("streambuffer: dropping message before send");
    }
    if (wake) Pump();
  }

  Stats stats() const {
    return {sent_.load(std::memory_order_relaxed),
            dropped_.load(std::memory_order_relaxed) + ring_.dropped()};
  }

  // Opens the stream and writes the queue onto it until the call ends; done gets why (EndOfStream
  // when the server ended it OK). One run at a time: a second one fails at once.
  void Run(Done done) {
    {
      std::lock_guard l(mu_);
      if (running_) {
        Error busy = errors::New("streambuffer: already running");
        done(busy);
        return;
      }
      running_ = true;
      finished_ = false;
      write_failed_ = false;
      done_ = std::move(done);
    }
    Result<Handle> h = setup_();
    if (!h.ok()) {
      Log().WithError(h.error())->Debug("streambuffer: setup returned error");
      Finish(h.error());
      return;
    }
    {
      std::lock_guard l(mu_);
      handle_ = *h;
    }
    auto self = this->shared_from_this();
    if constexpr (kReads) {
      RecvNext(*h);
    } else {
      h->OnEnded([self](const Error& err) { self->Answered(err); });
    }
    Pump();
  }

  // Runs on the calling thread until the run ends; for tests.
  Error RunAndWait() {
    std::promise<Error> p;
    Run([&p](Error err) { p.set_value(std::move(err)); });
    return p.get_future().get();
  }

 private:
  static constexpr bool kReads = requires(const Handle& h) {
    h.Recv(typename server::ClientStream<Resp>::RecvDone());
  };

  struct RecvSide {
    Factory factory;
    std::shared_ptr<Queue> queue;
  };

  RecvSide& PendingRecvLocked() {
    if (!pending_recv_) pending_recv_ = recv_;
    return *pending_recv_;
  }

  // The receive loop of a bidirectional stream; its end is the run's.
  void RecvNext(const Handle& h) {
    auto self = this->shared_from_this();
    h.Recv([self, h](Result<Resp> r) {
      if (!r.ok()) {
        self->Ended(r.error());
        return;
      }
      self->Deliver(std::move(*r));
      self->RecvNext(h);
    });
  }

  // A client stream's end: its answer, when it ended OK, is what the server sent.
  void Answered(const Error& err) {
    if (!err && recv_.queue) {
      std::optional<Handle> h;
      {
        std::lock_guard l(mu_);
        h = handle_;
      }
      if (h) {
        h->CloseAndRecv([this](Result<Resp> r) {
          if (r.ok()) Deliver(std::move(*r));
        });
      }
    }
    Ended(err);
  }

  // recv_ does not change while a run is under way (changes wait for its end), and only a run
  // delivers: it is read without the lock.
  void Deliver(Resp m) {
    if (!recv_.queue) return;
    Received p = recv_.factory ? recv_.factory() : nullptr;
    if (!p) p = std::make_shared<Resp>();
    *p = std::move(m);
    if (!recv_.queue->Push(std::move(p))) return;
    dropped_.fetch_add(1, std::memory_order_relaxed);
    log::Interface& log = Log();
    if (log.Enabled(log::Level::kDebug)) log.Debug("streambuffer: dropping received message");
  }

  log::Interface& Log() const { return *log_.load(std::memory_order_acquire); }

  void InstallLocked(log::InterfacePtr logger) {
    if (!logger) logger = log::Noop();
    log_.store(logger.get(), std::memory_order_release);
    // Producers read the logger without a lock: earlier ones stay alive with the stream.
    old_loggers_.push_back(std::move(logger_));
    logger_ = std::move(logger);
  }

  void Pump() {
    std::shared_ptr<const M> m;
    std::optional<Handle> h;
    {
      std::lock_guard l(mu_);
      if (!handle_ || finished_ || in_flight_ || write_failed_) return;
      // Nothing queued: the producer of the next message wakes the loop.
      std::optional<std::shared_ptr<const M>> next = ring_.PopOrWait();
      if (!next) return;
      m = std::move(*next);
      in_flight_ = true;
      h = *handle_;
    }
    auto self = this->shared_from_this();
    Status st = h->Send(*m, [self](Status r) { self->Wrote(r); });
    if (!st.ok()) Wrote(st);
  }

  void Wrote(const Status& r) {
    {
      std::lock_guard l(mu_);
      in_flight_ = false;
      if (!r.ok()) write_failed_ = true;  // the stream is ending: its end says why
    }
    if (!r.ok()) {
      Log().WithError(r.error())->Debug("streambuffer: error from stream.SendMsg");
      return;
    }
    sent_.fetch_add(1, std::memory_order_relaxed);
    Pump();
  }

  void Ended(const Error& err) {
    if (err && err.Is(errors::Type::kStatus) &&
        (err.status_code() == errors::Code::kCanceled ||
         err.status_code() == errors::Code::kDeadlineExceeded)) {
      Log().WithError(err)->Debug("streambuffer: context done");
    } else {
      Log()
          .WithError(err ? err : errors::EndOfStream())
          ->Debug("streambuffer: error from stream.RecvMsg");
    }
    Finish(err ? err : errors::EndOfStream());
  }

  void Finish(const Error& err) {
    Error mapped = MapEnd(err, Log());
    Done done;
    std::vector<std::shared_ptr<Queue>> closes;
    {
      std::lock_guard l(mu_);
      if (finished_) return;
      finished_ = true;
      running_ = false;
      handle_.reset();
      if (pending_logger_) InstallLocked(std::move(pending_logger_));
      pending_logger_ = nullptr;
      if (pending_recv_) recv_ = std::move(*pending_recv_);
      pending_recv_.reset();
      closes.swap(pending_closes_);
      done = std::move(done_);
    }
    for (auto& q : closes) q->Close();
    if (done) done(mapped);
  }

  Ring<std::shared_ptr<const M>> ring_;
  const Setup setup_;
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<log::Interface*> log_{nullptr};

  std::mutex mu_;  // the run's state below; never held by a producer that finds room
  log::InterfacePtr logger_;
  std::vector<log::InterfacePtr> old_loggers_;
  log::InterfacePtr pending_logger_;
  bool running_ = false;
  bool finished_ = false;
  bool in_flight_ = false;
  bool write_failed_ = false;
  std::optional<Handle> handle_;
  Done done_;
  RecvSide recv_;
  std::optional<RecvSide> pending_recv_;
  std::vector<std::shared_ptr<Queue>> pending_closes_;
};

template <class M, class Resp = api::runtime::Empty, class H = server::ClientWriter<M, Resp>>
std::shared_ptr<Stream<M, Resp, H>> NewStream(std::size_t capacity,
                                              typename Stream<M, Resp, H>::Setup setup) {
  return std::make_shared<Stream<M, Resp, H>>(typename Stream<M, Resp, H>::Token{}, capacity,
                                              std::move(setup));
}

}  // namespace crv::rpc::streambuffer

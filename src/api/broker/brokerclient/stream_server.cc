#include "api/broker/brokerclient/stream_server.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "api/broker/payload.h"
#include "api/broker/validation.h"

namespace crv::api::broker::brokerclient {
namespace {

namespace errors = utils::errors;

// The metadata a factory gets: null when the call carries none. md must outlive the call.
const rpc::crvctx::Metadata* Present(const rpc::crvctx::Metadata& md) {
  return md.empty() ? nullptr : &md;
}

// The hand-over of the message a stream is writing, done once the write has ended: one write at a
// time, so one at most.
template <class T>
class Sending {
 public:
  void Hold(typename Queue<T>::PutDone done) {
    std::lock_guard l(mu_);
    done_ = std::move(done);
  }
  void Sent(bool ok) {
    typename Queue<T>::PutDone done;
    {
      std::lock_guard l(mu_);
      done = std::move(done_);
    }
    if (done) done(ok);
  }

 private:
  std::mutex mu_;
  typename Queue<T>::PutDone done_;
};

// One Associate stream. Its end runs once: the release, then the close of the up queue, which
// fails a put still waiting, so no uplink goes on the queue after it; the reading task may still
// hold a received uplink, and that put then fails too.
class Association : public std::enable_shared_from_this<Association> {
 public:
  Association(Broker_AssociateServer stream, BrokerStreamServer::AssociateQueues q,
              log::InterfacePtr log)
      : stream_(std::move(stream)), q_(std::move(q)), log_(std::move(log)) {}

  void Start() {
    auto self = shared_from_this();
    stream_.OnEnded([self](const Error& err) { self->End(err ? err : errors::Canceled()); });
    Read();
    Take();
  }

 private:
  void Read() {
    auto self = shared_from_this();
    stream_.Recv([self](Result<UplinkMessage> r) {
      if (!r.ok()) {
        self->End(r.error().Is(errors::Type::kEOF) ? Error() : r.error());
        return;
      }
      UplinkMessage up = std::move(*r);
      if (crv::Status v = Validate(up); !v.ok()) {
        self->log_->WithError(v.error())->Warn("Invalid Uplink");
        self->Read();
        return;
      }
      if (crv::Status p = UnmarshalPayload(up); !p.ok()) {
        self->log_->WithError(p.error())->Warn("Could not unmarshal uplink payload");
      }
      self->q_.up->Put(std::move(up), [self](bool ok) {
        if (ok) self->Read();
      });
    });
  }

  // The take may complete at once, on this thread: no lock is held across it.
  void Take() {
    auto self = shared_from_this();
    {
      std::lock_guard l(mu_);
      if (ended_) return;
    }
    // As for a handler's uplinks, the hand-over is done once the write has gone to the transport.
    auto t = q_.down->Claim([self](std::optional<DownlinkMessage> down,
                                   Queue<DownlinkMessage>::Held held) {
      if (!down) {
        self->End(Error());
        return;
      }
      // A take that raced the end of the stream leaves its downlink for the next one.
      if (self->Ended()) {
        self->q_.down->Unget(std::move(*down), std::move(held));
        return;
      }
      self->sending_.Hold(std::move(held.done));
      crv::Status st = self->stream_.Send(*down, [self](crv::Status sent) {
        self->sending_.Sent(sent.ok());
        if (!sent.ok()) {
          self->End(sent.error());
        } else {
          self->Take();
        }
      });
      if (!st.ok()) {
        self->sending_.Sent(false);
        self->End(st.error());
      }
    });
    Keep(t);
  }

  // Keeps the ticket of a waiting take, or withdraws it when the stream ended meanwhile. A take
  // that completed at once has none, and the take its send started may already have kept its own.
  void Keep(Queue<DownlinkMessage>::Ticket t) {
    if (t == 0) return;
    std::lock_guard l(mu_);
    if (ended_) {
      q_.down->Cancel(t);
    } else {
      ticket_ = t;
    }
  }

  void End(const Error& err) {
    {
      std::lock_guard l(mu_);
      if (ended_) return;
      ended_ = true;
      q_.down->Cancel(ticket_);  // a downlink that comes later stays for the next stream
    }
    log::InterfacePtr log = err ? log_->WithError(err) : log_;
    if (q_.release) q_.release();
    q_.up->Close();
    log->Debug("Closed Associate stream");
    stream_.Finish(err);
  }

  bool Ended() {
    std::lock_guard l(mu_);
    return ended_;
  }

  Broker_AssociateServer stream_;
  BrokerStreamServer::AssociateQueues q_;
  log::InterfacePtr log_;
  std::mutex mu_;
  bool ended_ = false;
  Queue<DownlinkMessage>::Ticket ticket_ = 0;
  Sending<DownlinkMessage> sending_;
};

class Subscription : public std::enable_shared_from_this<Subscription> {
 public:
  Subscription(Broker_SubscribeServer stream, BrokerStreamServer::SubscribeQueue q)
      : stream_(std::move(stream)), q_(std::move(q)) {}

  void Start() {
    auto self = shared_from_this();
    // The watcher: the end of the stream's context is its result, and releases the queue.
    stream_.OnEnded([self](const Error& err) {
      {
        std::lock_guard l(self->mu_);
        self->result_ = err ? err : errors::Canceled();
        self->ended_ = true;
        self->q_.queue->Cancel(self->ticket_);
      }
      if (self->q_.release) self->q_.release();
    });
    Take();
  }

 private:
  void Take() {
    auto self = shared_from_this();
    {
      std::lock_guard l(mu_);
      if (ended_) return;
    }
    // The hand-over counts as done once the write has gone to the transport, not when the
    // stream took the message: a handler that goes meanwhile fails it.
    auto t = q_.queue->Claim([self](std::optional<DeduplicatedUplinkMessage> up, Held held) {
      if (!up) {
        Error result;
        {
          std::lock_guard l(self->mu_);
          result = self->result_;
        }
        self->stream_.Finish(result);
        return;
      }
      // A take that raced the end of the stream gives its value back to the queue.
      if (self->Ended()) {
        self->q_.queue->Unget(std::move(*up), std::move(held));
        return;
      }
      self->sending_.Hold(std::move(held.done));
      crv::Status st = self->stream_.Send(*up, [self](crv::Status sent) {
        self->sending_.Sent(sent.ok());
        if (!sent.ok()) {
          self->stream_.Finish(sent.error());
        } else {
          self->Take();
        }
      });
      if (!st.ok()) {
        self->sending_.Sent(false);
        self->stream_.Finish(st.error());
      }
    });
    if (t == 0) return;  // taken at once: the next take keeps its own ticket
    std::lock_guard l(mu_);
    if (ended_) {
      q_.queue->Cancel(t);
    } else {
      ticket_ = t;
    }
  }

  bool Ended() {
    std::lock_guard l(mu_);
    return ended_;
  }

  using Held = Queue<DeduplicatedUplinkMessage>::Held;

  Broker_SubscribeServer stream_;
  BrokerStreamServer::SubscribeQueue q_;
  std::mutex mu_;
  Error result_;
  bool ended_ = false;
  Queue<DeduplicatedUplinkMessage>::Ticket ticket_ = 0;
  Sending<DeduplicatedUplinkMessage> sending_;
};

class Publication : public std::enable_shared_from_this<Publication> {
 public:
  Publication(Broker_PublishServer stream, std::shared_ptr<Queue<DownlinkMessage>> q,
              log::InterfacePtr log)
      : stream_(std::move(stream)), q_(std::move(q)), log_(std::move(log)) {}

  void Start() {
    auto self = shared_from_this();
    stream_.OnEnded([self](const Error&) { self->q_->Close(); });
    Read();
  }

 private:
  void Read() {
    auto self = shared_from_this();
    stream_.Recv([self](Result<DownlinkMessage> r) {
      if (!r.ok()) {
        if (r.error().Is(errors::Type::kEOF)) {
          self->stream_.SendAndClose(runtime::Empty{});
        } else {
          self->stream_.Finish(r.error());
        }
        self->q_->Close();
        return;
      }
      DownlinkMessage down = std::move(*r);
      if (crv::Status v = Validate(down); !v.ok()) {
        self->log_->WithError(v.error())->Warn("Invalid Downlink");
        self->Read();
        return;
      }
      if (crv::Status p = UnmarshalPayload(down); !p.ok()) {
        self->log_->WithError(p.error())->Warn("Could not unmarshal downlink payload");
      }
      self->q_->Put(std::move(down), [self](bool ok) {
        if (ok) self->Read();
      });
    });
  }

  Broker_PublishServer stream_;
  std::shared_ptr<Queue<DownlinkMessage>> q_;
  log::InterfacePtr log_;
};

}  // namespace

// Asks the factory for the stream's queues, then opens the stream on them, or ends it with the
// factory's error. The stream handle waits with the factory's answer.
template <class Q, class Factory, class Stream, class Open>
void OpenWith(const Factory& factory, Stream stream, Open open) {
  const rpc::crvctx::Context in = stream.context().Incoming();
  if (!factory) {
    stream.Finish(errors::NewErrInternal("no queues"));
    return;
  }
  auto held = std::make_shared<Stream>(std::move(stream));
  factory(Present(in.incoming()), [held, open = std::move(open)](Result<Q> q) {
    if (!q.ok()) {
      held->Finish(q.error());
      return;
    }
    // A header fails to go out only on a cancelled call (the client went, the connection broke,
    // the server stops), and the cancel ends the stream: that end releases the queues.
    held->SendHeader();
    open(std::move(*held), std::move(*q));
  });
}

void BrokerStreamServer::Associate(Broker_AssociateServer stream) const {
  OpenWith<AssociateQueues>(
      router_associate_chan, std::move(stream),
      [log = log_](Broker_AssociateServer s, AssociateQueues q) {
        std::make_shared<Association>(std::move(s), std::move(q), log)->Start();
      });
}

void BrokerStreamServer::Subscribe(const SubscribeRequest&, Broker_SubscribeServer stream) const {
  OpenWith<SubscribeQueue>(handler_subscribe_chan, std::move(stream),
                           [](Broker_SubscribeServer s, SubscribeQueue q) {
                             std::make_shared<Subscription>(std::move(s), std::move(q))->Start();
                           });
}

void BrokerStreamServer::Publish(Broker_PublishServer stream) const {
  OpenWith<std::shared_ptr<Queue<DownlinkMessage>>>(
      handler_publish_chan, std::move(stream),
      [log = log_](Broker_PublishServer s, std::shared_ptr<Queue<DownlinkMessage>> q) {
        std::make_shared<Publication>(std::move(s), std::move(q), log)->Start();
      });
}

}  // namespace crv::api::broker::brokerclient

#include "api/broker/brokerclient/client.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "api/broker/brokerclient/log_stream_err.h"
#include "grpc/crvctx/crvctx.h"
#include "grpc/restartstream/restartstream.h"
#include "grpc/server/status.h"

namespace crv::api::broker::brokerclient {
namespace {

namespace errors = utils::errors;
using rpc::server::SendDone;

// The log entries that differ between the router's and the handler's sets.
struct Texts {
  std::string_view sending;      // debug, per fan-out, with "Brokers"
  std::string_view out_full;     // a broker's queue was full
  std::string_view in_full;      // the shared queue was full
  std::string_view send_failed;  // a send to a broker failed
  std::string_view done;         // a broker's sending side ended
};

constexpr Texts kRouterTexts{"Sending UplinkMessage to broker", "UplinkMessage buffer full",
                             "Downlink buffer full", "Could not send UplinkMessage to broker",
                             "Done handling Associate stream"};
constexpr Texts kHandlerTexts{"Sending DownlinkMessage to broker", "DownlinkMessage buffer full",
                              "Uplink buffer full", "Could not send DownlinkMessage to broker",
                              "Done handling Publish/Subscribe streams"};

// Messages a stream holds behind its write: about what a connection's flow-control window takes
// of uplinks, so that a broker that reads is never outrun by a burst before it pushes back.
constexpr std::size_t kStreamSendQueue = 256;

bool IsStreamClosed(const Error& err) {
  const Error& closed = rpc::restartstream::ErrStreamClosed();
  return err == closed || err.message() == closed.message();
}

template <class Out, class In>
class Set;

// One broker of a set: its outgoing queue and the sending loop that drains it into the stream's
// own send queue. The loop takes the next message as soon as the stream has queued one, and holds
// a message the full stream queue refused until a write completes: waiting for each write to
// complete before taking the next would drop a burst that the broker could take.
template <class Out, class In>
class Broker : public std::enable_shared_from_this<Broker<Out, In>> {
 public:
  using Send = std::function<crv::Status(const Out&, SendDone)>;

  Broker(std::shared_ptr<Set<Out, In>> set, log::InterfacePtr log, std::size_t capacity)
      : set_(std::move(set)),
        log_(std::move(log)),
        queue_(std::make_shared<MessageQueue<Out>>(capacity)) {}

  const log::InterfacePtr& log() const { return log_; }
  const std::shared_ptr<MessageQueue<Out>>& queue() const { return queue_; }

  // Set-up only, before Next.
  void SetSend(Send send) { send_ = std::move(send); }
  void OnStop(std::function<void()> cancel) { cancels_.push_back(std::move(cancel)); }

  void Next() {
    auto self = this->shared_from_this();
    queue_->Take([self](std::optional<std::shared_ptr<const Out>> m) { self->Got(std::move(m)); });
  }

  // The set is closed: the streams end, and the loop with them.
  void Stop() {
    for (auto& cancel : cancels_) cancel();
    queue_->Close();
  }

 private:
  void Got(std::optional<std::shared_ptr<const Out>> m) {
    if (!m || set_->closed() || !send_) {
      End();
      return;
    }
    Offer(std::move(*m));
  }

  void Offer(std::shared_ptr<const Out> m, bool again = false) {
    auto self = this->shared_from_this();
    {
      std::lock_guard l(mu_);
      ++in_flight_;
    }
    crv::Status st = send_(*m, [self](crv::Status sent) { self->Sent(std::move(sent)); });
    if (st.ok()) {
      Next();
      return;
    }
    bool retry = false;
    {
      std::lock_guard l(mu_);
      --in_flight_;
      if (st.error().message() == rpc::server::SendQueueFull().message()) {
        // A write under way completes and offers it again; none left: offer it now, once.
        if (in_flight_ > 0) {
          held_ = std::move(m);
          return;
        }
        retry = !again;
      }
    }
    if (retry) return Offer(std::move(m), true);
    Failed(st.error());
    if (!IsStreamClosed(st.error()) && !set_->closed()) Next();
  }

  void Sent(const crv::Status& sent) {
    std::shared_ptr<const Out> held;
    {
      std::lock_guard l(mu_);
      --in_flight_;
      held = std::move(held_);
    }
    if (!sent.ok()) Failed(sent.error());
    if (held && !ended_.load()) Offer(std::move(held));
  }

  void Failed(const Error& err) {
    // A send cut short by the set's own close is no broker's fault.
    if (set_->closed()) {
      End();
      return;
    }
    log_->WithError(err)->Warn(set_->texts().send_failed);
    if (IsStreamClosed(err)) End();
  }

  void End() {
    if (ended_.exchange(true)) return;
    log_->Debug(set_->texts().done);
    set_->Remove(queue_);
    queue_->Close();
  }

  const std::shared_ptr<Set<Out, In>> set_;
  const log::InterfacePtr log_;
  const std::shared_ptr<MessageQueue<Out>> queue_;
  Send send_;
  std::vector<std::function<void()>> cancels_;
  std::atomic<bool> ended_{false};
  std::mutex mu_;
  int in_flight_ = 0;                 // sends the stream has not completed
  std::shared_ptr<const Out> held_;   // refused by the full stream queue
};

// A stream set: the brokers' queues that fan-outs go to, and the shared queue their receiving
// sides fill.
template <class Out, class In>
class Set : public std::enable_shared_from_this<Set<Out, In>> {
 public:
  struct Route {
    std::shared_ptr<MessageQueue<Out>> queue;
    log::InterfacePtr log;
  };
  using Routes = std::vector<Route>;

  // receivers: the brokers; the shared queue closes when that many receiving sides ended and
  // Counted ran.
  Set(log::InterfacePtr log, std::size_t capacity, const Texts& texts, std::size_t receivers)
      : log_(std::move(log)),
        texts_(texts),
        received_(std::make_shared<MessageQueue<In>>(capacity)),
        routes_(std::make_shared<const Routes>()),
        receiving_(static_cast<std::int64_t>(receivers) + 1) {}

  const Texts& texts() const { return texts_; }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  const std::shared_ptr<MessageQueue<In>>& received() const { return received_; }

  // The map is replaced, never changed in place: a fan-out works on the routes it found and
  // holds no lock while it hands over. A hand-over may complete a broker's waiting take on this
  // thread, and that take may end the broker's loop, which takes the write lock.
  // True when some broker's queue took m.
  bool Fanout(const std::shared_ptr<const Out>& m) const {
    std::shared_ptr<const Routes> routes;
    {
      std::shared_lock l(mu_);
      routes = routes_;
    }
    log_->Debug(texts_.sending, {{"Brokers", static_cast<std::int64_t>(routes->size())}});
    bool taken = false;
    for (const Route& r : *routes) {
      const auto offer = r.queue->TryPut(m);
      if (offer == MessageQueue<Out>::Offer::kFull) r.log->Warn(texts_.out_full);
      taken = taken || offer == MessageQueue<Out>::Offer::kPut;
    }
    return taken;
  }

  void Register(const std::shared_ptr<Broker<Out, In>>& b) {
    std::unique_lock l(mu_);
    auto next = std::make_shared<Routes>(*routes_);
    next->push_back({b->queue(), b->log()});
    routes_ = std::move(next);
  }

  void Remove(const std::shared_ptr<MessageQueue<Out>>& q) {
    std::unique_lock l(mu_);
    auto next = std::make_shared<Routes>();
    for (const Route& r : *routes_) {
      if (r.queue != q) next->push_back(r);
    }
    if (next->size() != routes_->size()) routes_ = std::move(next);
  }

  void Received(std::shared_ptr<const In> m, log::Interface& log) {
    if (received_->TryPut(std::move(m)) == MessageQueue<In>::Offer::kFull) {
      log.Warn(texts_.in_full);
    }
  }

  // A broker's receiving side is over, or never began.
  void ReceiverEnded() {
    if (receiving_.fetch_sub(1, std::memory_order_acq_rel) == 1) received_->Close();
  }
  // Every broker was counted; from here the last receiving side to end closes the shared queue.
  void Counted() { ReceiverEnded(); }

  void Add(std::shared_ptr<Broker<Out, In>> b) {
    std::lock_guard l(brokers_mu_);
    brokers_.push_back(std::move(b));
  }

  void Close() {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    std::vector<std::shared_ptr<Broker<Out, In>>> brokers;
    {
      std::lock_guard l(brokers_mu_);
      brokers.swap(brokers_);
    }
    for (auto& b : brokers) b->Stop();
  }

 private:
  const log::InterfacePtr log_;
  const Texts texts_;
  const std::shared_ptr<MessageQueue<In>> received_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Routes> routes_;
  std::atomic<std::int64_t> receiving_;
  std::atomic<bool> closed_{false};
  std::mutex brokers_mu_;
  std::vector<std::shared_ptr<Broker<Out, In>>> brokers_;
};

// Receives until the stream ends, each message into the set's shared queue.
template <class In, class Out, class Reader>
void Receive(Reader r, std::shared_ptr<Set<Out, In>> set, log::InterfacePtr log,
             std::string_view name) {
  Reader again = r;
  again.Recv([r = std::move(r), set = std::move(set), log = std::move(log), name](Result<In> got) {
    if (!got.ok()) {
      LogStreamErr(*log, name, got.error());
      set->ReceiverEnded();
      return;
    }
    set->Received(std::make_shared<const In>(std::move(*got)), *log);
    Receive<In>(r, set, log, name);
  });
}

using RouterSet = Set<UplinkMessage, DownlinkMessage>;
using HandlerSet = Set<DownlinkMessage, DeduplicatedUplinkMessage>;

class RouterStreams final : public RouterStream {
 public:
  explicit RouterStreams(std::shared_ptr<RouterSet> set) : set_(std::move(set)) {}
  ~RouterStreams() override { set_->Close(); }
  void Close() override { set_->Close(); }
  std::shared_ptr<MessageQueue<DownlinkMessage>> Downlink() override { return set_->received(); }
  void Uplink(std::shared_ptr<const UplinkMessage> up) override { set_->Fanout(up); }

 private:
  std::shared_ptr<RouterSet> set_;
};

class HandlerStreams final : public HandlerStream {
 public:
  explicit HandlerStreams(std::shared_ptr<HandlerSet> set) : set_(std::move(set)) {}
  ~HandlerStreams() override { set_->Close(); }
  void Close() override { set_->Close(); }
  bool Downlink(std::shared_ptr<const DownlinkMessage> down) override {
    return set_->Fanout(down);
  }
  std::shared_ptr<MessageQueue<DeduplicatedUplinkMessage>> Uplink() override {
    return set_->received();
  }

 private:
  std::shared_ptr<HandlerSet> set_;
};

}  // namespace

ClientConfig DefaultClientConfig(rpc::crvctx::Context background) {
  return ClientConfig(std::move(background));
}

Client::Client(ClientConfig config)
    : log_(config.Logger ? config.Logger : log::Default()), config_(std::move(config)) {}

void Client::AddServer(std::string name, const rpc::server::Connection& conn) {
  log_->Info("Adding Broker server", {{"Broker", name}});
  std::lock_guard l(mu_);
  servers_.push_back({std::move(name), BrokerClient(conn)});
}

std::vector<Client::Server> Client::Servers() const {
  std::lock_guard l(mu_);
  return servers_;
}

rpc::crvctx::Context Client::StreamContext(std::string_view id, std::string_view token) const {
  return rpc::crvctx::OutgoingContextWithToken(
      rpc::crvctx::OutgoingContextWithID(config_.BackgroundContext, id), token);
}

std::unique_ptr<RouterStream> Client::NewRouterStreams(std::string_view id,
                                                       std::string_view token) {
  const rpc::server::Context ctx = StreamContext(id, token);
  const std::vector<Server> servers = Servers();
  auto set = std::make_shared<RouterSet>(log_, config_.BufferSize, kRouterTexts, servers.size());
  for (const Server& server : servers) {
    auto b = std::make_shared<Broker<UplinkMessage, DownlinkMessage>>(
        set, log_->WithField("Broker", server.name), config_.BufferSize);
    Result<Broker_AssociateClient> stream = server.client.Associate(ctx);
    if (!stream.ok()) {
      b->log()->WithError(stream.error())->Warn("Could not set up Associate stream");
      set->ReceiverEnded();
    } else {
      Broker_AssociateClient s = *stream;
      s.SetSendQueueLimit(kStreamSendQueue);
      b->SetSend([s](const UplinkMessage& m, SendDone done) { return s.Send(m, std::move(done)); });
      b->OnStop([s] { s.Cancel(); });
      set->Register(b);
      Receive<DownlinkMessage>(s, set, b->log(), "Associate");
    }
    b->log()->Debug("Start handling Associate stream");
    b->Next();
    set->Add(std::move(b));
  }
  set->Counted();
  return std::make_unique<RouterStreams>(std::move(set));
}

std::unique_ptr<HandlerStream> Client::NewHandlerStreams(std::string_view id,
                                                         std::string_view token) {
  const rpc::server::Context ctx = StreamContext(id, token);
  const std::vector<Server> servers = Servers();
  const std::size_t subscribes = std::max<std::size_t>(1, config_.SubscribeStreams);
  // Each stream may have one uplink on its way into the shared queue.
  auto set = std::make_shared<HandlerSet>(log_, config_.BufferSize * subscribes, kHandlerTexts,
                                          servers.size() * subscribes);
  for (const Server& server : servers) {
    auto b = std::make_shared<Broker<DownlinkMessage, DeduplicatedUplinkMessage>>(
        set, log_->WithField("Broker", server.name), config_.BufferSize);
    Result<Broker_PublishClient> publish = server.client.Publish(ctx);
    if (!publish.ok()) {
      b->log()->WithError(publish.error())->Warn("Could not set up Publish stream");
    } else {
      Broker_PublishClient p = *publish;
      p.SetSendQueueLimit(kStreamSendQueue);
      b->SetSend(
          [p](const DownlinkMessage& m, SendDone done) { return p.Send(m, std::move(done)); });
      b->OnStop([p] { p.Cancel(); });
      set->Register(b);
      // The broker answers Publish only when it ends the stream; from then on no downlink
      // goes to it.
      p.OnEnded([set, q = b->queue(), log = b->log()](const Error& err) {
        LogStreamErr(*log, "Publish", err);
        set->Remove(q);
      });
    }
    for (std::size_t i = 0; i < subscribes; ++i) {
      Result<Broker_SubscribeClient> subscribe = server.client.Subscribe(ctx, SubscribeRequest{});
      if (!subscribe.ok()) {
        b->log()->WithError(subscribe.error())->Warn("Could not set up Subscribe stream");
        set->ReceiverEnded();
        continue;
      }
      Broker_SubscribeClient s = *subscribe;
      b->OnStop([s] { s.Cancel(); });
      Receive<DeduplicatedUplinkMessage>(s, set, b->log(), "Subscribe");
    }
    b->log()->Debug("Start handling Publish/Subscribe streams");
    b->Next();
    set->Add(std::move(b));
  }
  set->Counted();
  return std::make_unique<HandlerStreams>(std::move(set));
}

}  // namespace crv::api::broker::brokerclient

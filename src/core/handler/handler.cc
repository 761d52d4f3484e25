/*
 * Takes deduplicated uplinks from one broker, runs them through the handler on the component's
 * workers, and gives downlinks a way back over the same streams. The link works as a loop: Drain
 * asks the queue for one message, Got submits it and drains again, and Done frees a slot when the
 * handler has finished. Init fills component_, meters_ and fanout_ before the link opens, as
 * uplinks on the workers read them without a lock. Shutdown goes the other way: intake first, then
 * the tracked work, the publishers, and last the streams that answers leave by.
 */
#include "core/handler/handler.h"

#include <utility>

#include "api/pool/announcement.h"
#include "backoff/backoff.h"
#include "core/handler/application/cached_store.h"
#include "core/handler/application/redis_application_store.h"
#include "core/handler/device/redis_device_store.h"
#include "core/handler/status.h"
#include "utils/errors/errors.h"

namespace crv::core::handler {

namespace errors = utils::errors;
namespace bc = api::broker::brokerclient;
using api::broker::DeduplicatedUplinkMessage;
using namespace std::chrono_literals;

// The one stream set to the broker and the drain of its uplink queue onto the workers. What
// reaches the handler goes through its tracker, or happens under mu_ before Stop: after Stop
// nothing here touches the handler.
struct Handler::BrokerLink : std::enable_shared_from_this<Handler::BrokerLink> {
  using UplinkQueue = bc::MessageQueue<DeduplicatedUplinkMessage>;
  // A refused submit is tried again after this.
  static constexpr std::chrono::milliseconds kRetry{5};

  BrokerLink(Handler& h, bc::ClientConfig config) : handler(&h), client(std::move(config)) {}

  // Under mu_.
  void OpenLocked() {
    // The new set is in place before the old one closes, so a take that ends on the old queue
    // fails Got's q == queue test and starts no second renewal.
    std::shared_ptr<bc::HandlerStream> old = std::move(streams);
    streams = client.NewHandlerStreams(handler->component_->Identity().ID, "");
    queue = streams->Uplink();
    if (old) old->Close();
  }

  void Start() {
    std::lock_guard l(mu);
    OpenLocked();
  }

  bool Downlink(std::shared_ptr<const api::broker::DownlinkMessage> down) {
    std::shared_ptr<bc::HandlerStream> s;
    {
      std::lock_guard l(mu);
      // A copy keeps the set alive through the send even if a renewal replaces streams meanwhile;
      // after Close the pointer is null and the answer is false.
      s = streams;
    }
    return s && s->Downlink(std::move(down));
  }

  // Takes the next uplink unless one take is outstanding, the bound is reached, a retry waits,
  // or the link stopped.
  void Drain() {
    std::shared_ptr<UplinkQueue> q;
    {
      std::lock_guard l(mu);
      // stopped is tested first, so that the handler is not read after Stop. With a bound of 4096,
      // a count of 4095 allows one more take; at 4096 the link waits for a Done.
      if (stopped || taking || paused || in_flight >= handler->max_uplinks_in_flight_) return;
      taking = true;
      q = queue;
    }
    // Called without mu, which Got locks itself; the shared self keeps the link alive until the
    // queue answers.
    q->Take([self = shared_from_this(), q](std::optional<std::shared_ptr<const DeduplicatedUplinkMessage>> m) {
      self->Got(q, std::move(m));
    });
  }

  void Got(const std::shared_ptr<UplinkQueue>& q,
           std::optional<std::shared_ptr<const DeduplicatedUplinkMessage>> m) {
    // mu is held across Submit and After, so Stop cannot return between the stopped test and the
    // use of the handler.
    std::unique_lock l(mu);
    taking = false;
    if (!m) {
      if (!stopped && q == queue) Renew(l);
      return;
    }
    if (stopped) return;
    // Any message ends the run of failures: the next renewal waits Backoff(0) again.
    attempts = 0;
    ++in_flight;
    auto self = shared_from_this();
    // The job copies the pointer, so that m still holds the message for Unget if the pool refuses
    // it.
    Status s = handler->tracker_.Submit(handler->component_->Workers(), [self, up = *m] {
      self->handler->HandleUplink(*up, [self](Status) { self->Done(); });
    });
    if (!s.ok()) {
      // Given back, and taken again after a moment: never dropped here.
      --in_flight;
      // Set before the message goes back, so that a Done in the meantime does not take it again at
      // once.
      paused = true;
      handler->tracker_.After(
          handler->component_->Timers(), kRetry,
          [self] {
            {
              std::lock_guard held(self->mu);
              self->paused = false;
            }
            self->Drain();
          },
          [] {});
      l.unlock();
      q->Unget(std::move(*m));
      return;
    }
    l.unlock();
    Drain();
  }

  void Done() {
    {
      std::lock_guard l(mu);
      --in_flight;
    }
    Drain();
  }

  // The set's uplink queue closed: every Subscribe stream ended for good. A new set comes after
  // a back-off.
  void Renew(std::unique_lock<std::mutex>& l) {
    // attempts grows after use: ends with no message between them wait Backoff(0), Backoff(1),
    // Backoff(2).
    const auto wait = backoff::DefaultConfig.Backoff(attempts++);
    handler->Log()->Warn("Broker streams ended; opening them again", {{"Wait", wait}});
    paused = true;
    auto self = shared_from_this();
    handler->tracker_.After(
        handler->component_->Timers(), wait,
        [self] {
          {
            std::lock_guard held(self->mu);
            // Stop may have come during the wait, and OpenLocked reads the handler.
            if (self->stopped) return;
            self->paused = false;
            // Under the same lock as the cleared flag, so no Drain sees paused false with the
            // closed queue still in place.
            self->OpenLocked();
          }
          self->Drain();
        },
        [] {});
    l.unlock();
  }

  // No more takes, submits or renewals.
  void Stop() {
    // Leaves streams in place, so downlinks still go out until Close.
    std::lock_guard l(mu);
    stopped = true;
  }

  void Close() {
    std::shared_ptr<bc::HandlerStream> s;
    {
      std::lock_guard l(mu);
      stopped = true;
      // Moved out: later downlinks get false and a second Close finds nothing.
      s = std::move(streams);
    }
    if (s) s->Close();
  }

  std::size_t InFlight() {
    std::lock_guard l(mu);
    return in_flight;
  }

  Handler* const handler;
  bc::Client client;
  std::mutex mu;
  std::shared_ptr<bc::HandlerStream> streams;
  std::shared_ptr<UplinkQueue> queue;
  bool taking = false, paused = false, stopped = false;
  std::size_t in_flight = 0;
  std::int64_t attempts = 0;
};

Handler::Handler(std::shared_ptr<device::Store> devices,
                 std::shared_ptr<application::Store> applications, const config::Reader& settings,
                 Options options)
    : devices_(std::move(devices)),
      applications_(std::move(applications)),
      broker_id_(settings.GetString(kBrokerIDKey)),
      clock_(*options.clock),
      random_(options.random),
      max_uplinks_in_flight_(options.max_uplinks_in_flight),
      subscribe_streams_(options.subscribe_streams) {
  if (broker_id_.empty()) broker_id_ = kDefaultBrokerID;
  manager_options_ = std::move(options.manager);
  // The processors keep pointers to this handler and to limiter_, which is declared before fields_
  // and so outlives them. Events offered before the fan-out exists go nowhere.
  fields_ = std::make_unique<fields::FieldProcessors>(fields::Options{
      .applications = applications_,
      .offer = [this](types::DeviceEvent e) { EmitEvent(Log(), std::move(e)); },
      .limiter = &limiter_});
}

Handler::~Handler() { Shutdown(); }

Handler& Handler::WithMQTT(std::string username, std::string password,
                           std::vector<std::string> brokers) {
  mqtt_ = MQTT{std::move(username), std::move(password), std::move(brokers)};
  return *this;
}

Handler& Handler::WithMQTTFields(bool enabled) {
  mqtt_fields_ = enabled;
  return *this;
}

Handler& Handler::WithAMQP(std::string username, std::string password, std::string host,
                           std::string exchange) {
  amqp_ = AMQP{std::move(username), std::move(password), std::move(host), std::move(exchange)};
  return *this;
}

Handler& Handler::WithDeviceAttributes(std::span<const std::string> keys) {
  devices_->AddBuiltinAttribute(keys);
  return *this;
}

Handler& Handler::AddSink(std::shared_ptr<Sink> sink) {
  sinks_.push_back(std::move(sink));
  return *this;
}

std::vector<std::string> Handler::MQTTURLs() const {
  std::vector<std::string> urls;
  if (!mqtt_) return urls;
  for (const std::string& b : mqtt_->brokers) urls.push_back("tcp://" + b);
  return urls;
}

Status Handler::Init(component::Component& component) {
  if (component_ != nullptr) return errors::NewErrInternal("Handler already started");
  // Stays set when a later step fails, so neither Init nor Start can run again on this handler.
  component_ = &component;
  meters_ = std::make_unique<Meters>(clock_);
  CRV_RETURN_IF_ERROR(component.UpdateTokenKey());
  CRV_RETURN_IF_ERROR(component.Announce());
  CRV_RETURN_IF_ERROR(StartIntegrations());
  // Before the broker link, whose first uplink may publish at once: without a fan-out
  // PublishUplink answers false.
  StartFanOut();
  CRV_RETURN_IF_ERROR(AssociateBroker());
  component.SetStatus(component::kHealthy);
  return {};
}

Status Handler::Start(component::Component& component) {
  if (component_ != nullptr) return errors::NewErrInternal("Handler already started");
  component_ = &component;
  meters_ = std::make_unique<Meters>(clock_);
  StartFanOut();
  return {};
}

void Handler::StartFanOut() {
  fanout_ = std::make_unique<FanOut>(component_->Timers(), sinks_);
  fanout_->Start();
}

Status Handler::AssociateBroker() {
  CRV_ASSIGN_OR_RETURN(auto announcement, component_->Discover("broker", broker_id_));
  CRV_ASSIGN_OR_RETURN(rpc::server::Connection conn,
                       api::pool::DialAnnouncement(announcement, &component_->Pool()));
  broker_ = std::make_unique<api::broker::BrokerClient>(conn);
  broker_manager_ = std::make_unique<api::broker::BrokerManagerClient>(conn);
  device_manager_ = std::make_unique<api::protocol::lorawan::DeviceManagerClient>(conn);
  broker_conn_ = std::move(conn);

  bc::ClientConfig config = bc::DefaultClientConfig(component_->Context());
  config.Logger = Log();
  config.SubscribeStreams = subscribe_streams_;
  // Held by a shared_ptr, which shared_from_this in Drain requires. Start must come before Drain,
  // as it sets the queue that Drain takes from.
  link_ = std::make_shared<BrokerLink>(*this, std::move(config));
  link_->client.AddServer(broker_id_, *broker_conn_);
  link_->Start();
  link_->Drain();
  return {};
}

void Handler::Shutdown() {
  // From here OnWorker cancels new work instead of submitting it.
  stopping_ = true;
  // Work under way may still answer through the link: it closes last.
  if (link_) link_->Stop();
  tracker_.Close();
  StopManager();
  // After the tracker, since the tracked uplinks publish into it.
  if (fanout_) fanout_->Close();
  StopIntegrations();
  if (link_) link_->Close();
}

log::InterfacePtr Handler::Log() const {
  return component_ != nullptr ? component_->Logger() : log::Default();
}

bool Handler::SendDownlink(std::shared_ptr<const api::broker::DownlinkMessage> down) {
  return link_ && link_->Downlink(std::move(down));
}

std::size_t Handler::UplinksInFlight() const { return link_ ? link_->InFlight() : 0; }

void Handler::OnWorker(std::function<void()> fn, std::function<void()> cancelled) {
  if (stopping_) return cancelled();
  // fn is copied here, because a refused submit still needs it for the retry below. Each retry
  // comes through OnWorker again and so sees stopping_.
  Status s = tracker_.Submit(component_->Workers(), fn);
  if (s.ok()) return;
  // A full pool: the timer tries again; a closed tracker answers at once.
  tracker_.After(
      component_->Timers(), BrokerLink::kRetry,
      [this, fn = std::move(fn), cancelled] { OnWorker(fn, cancelled); }, cancelled);
}

void Handler::PublishUplink(types::UplinkMessage up, std::function<void(bool)> taken) {
  if (!fanout_) {
    if (taken) taken(false);
    return;
  }
  fanout_->PublishUplink(std::move(up), std::move(taken));
}

void Handler::EmitEvent(const log::InterfacePtr& log, types::DeviceEvent event) {
  if (fanout_) fanout_->EmitEvent(log, std::move(event));
}

std::unique_ptr<Handler> NewRedisHandler(std::shared_ptr<storage::redis::Client> client,
                                         const config::Reader& settings, Options options) {
  // Both stores share the client and prefix; only the application store gets the cache, timed by
  // options.clock.
  return std::make_unique<Handler>(
      device::NewRedisDeviceStore(client, std::string(kStorePrefix)),
      application::NewCachedStore(
          application::NewRedisApplicationStore(client, std::string(kStorePrefix)),
          *options.clock),
      settings, options);
}

}  // namespace crv::core::handler

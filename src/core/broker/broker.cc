/*
 * Brings the broker up, counts its roads and takes it down. Init dials the network server, builds
 * the runtime from the component and passes it to Start, which makes the deduplicators, peers and
 * meters; the two Register calls need Init to have run. Each road is counted in roads_ from Enter
 * to Leave. That count holds back intakes in WhenRoom and tells Shutdown when the last road has
 * ended.
 */
#include "core/broker/broker.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "api/pool/dial.h"
#include "api/stats/messages.h"
#include "core/broker/manager.h"
#include "core/broker/rpc.h"
#include "core/component/component.h"
#include "metrics/metrics.h"
#include "utils/errors/errors.h"

namespace crv::core::broker {

namespace errors = utils::errors;

Broker::Broker(const config::Reader& settings, Options options)
    : options_(options),
      window_(std::chrono::milliseconds(settings.GetInt(kDeduplicationDelayKey))),
      ns_address_(settings.GetString(kNetworkServerAddressKey)),
      ns_cert_(settings.GetString(kNetworkServerCertKey)),
      ns_token_(settings.GetString(kNetworkServerTokenKey)) {}

// Before Start there are no deduplicators and no roads, so Shutdown has nothing to stop and
// returns at once.
Broker::~Broker() { Shutdown(); }

utils::clock::Clock& Broker::Clock() const {
  if (options_.clock != nullptr) return *options_.clock;
  return rt_.timers != nullptr ? rt_.timers->clock() : utils::clock::SystemClock();
}

Status Broker::Init(component::Component& component) {
  component_ = &component;
  if (ns_token_.empty()) {
    component.Ctx().Warn(
        "No networkserver-token: the network server accepts only tokens made with its own key");
  }
  CRV_RETURN_IF_ERROR(component.UpdateTokenKey());
  CRV_RETURN_IF_ERROR(component.Announce());
  // The result is dropped, so a failed lookup does not stop Init.
  if (auto* d = component.Discovery()) (void)d->GetAll("handler");
  std::vector<rpc::server::Connection> conns;
  // At least one connection is made even when ns_connections is 0, since ns_conn_ below takes the
  // front of the list.
  for (std::size_t lane = 0; lane < std::max<std::size_t>(options_.ns_connections, 1); ++lane) {
    Result<rpc::server::Connection> conn =
        ns_cert_.empty() ? api::pool::Dial(ns_address_, lane)
                         : api::pool::DialWithCert(ns_address_, ns_cert_, lane);
    if (!conn.ok()) return conn.error();
    conns.push_back(std::move(*conn));
  }
  Runtime rt;
  rt.workers = &component.Workers();
  rt.timers = &component.Timers();
  rt.log = component.Logger();
  rt.ns = NewNetworkServerClient(
      conns, [c = &component, token = ns_token_] { return c->GetContext(token); });
  rt.directory = NewDiscoveryDirectory(component);
  rt.handler_context = [c = &component] { return c->GetContext(""); };
  // Moved only once the client has been made from the whole list. RegisterManager needs this
  // connection.
  ns_conn_.emplace(std::move(conns.front()));
  CRV_RETURN_IF_ERROR(Start(std::move(rt)));
  if (Status s = CheckPrefixAnnouncements(); !s.ok()) {
    component.Ctx().WithError(s.error())->Warn("Could not check prefix announcements");
  }
  component.SetStatus(component::kHealthy);
  return {};
}

Status Broker::RegisterRPC(rpc::server::ServerBuilder& builder) {
  // Only Init sets component_, so a broker brought up with Start alone is turned away here.
  if (component_ == nullptr) return errors::NewErrInternal("RegisterRPC before Init");
  rpc_ = std::make_unique<RPC>(*this, *component_);
  broker_api::RegisterBrokerServer(builder, *rpc_);
  return {};
}

Status Broker::RegisterManager(rpc::server::ServerBuilder& builder) {
  if (component_ == nullptr || !ns_conn_)
    return errors::NewErrInternal("RegisterManager before Init");
  manager_ = std::make_unique<ManagerRPC>(*this, *component_, *ns_conn_);
  manager_->RegisterRPC(builder);
  return {};
}

Status Broker::Start(Runtime runtime) {
  if (runtime.workers == nullptr || runtime.timers == nullptr || !runtime.ns ||
      !runtime.directory) {
    return errors::NewErrInternal("Broker started without its runtime");
  }
  if (!runtime.log) runtime.log = log::Default();
  // Stored before anything is built, because the lines below, Clock() included, read rt_.
  rt_ = std::move(runtime);
  const DeduplicatorOptions d{.max_copies = options_.max_copies, .max_keys = options_.max_keys};
  uplinks_ = std::make_unique<Deduplicator<broker_api::UplinkMessage, UplinkArrival>>(
      window_, *rt_.timers, *rt_.workers, d);
  activations_ = std::make_unique<Deduplicator<broker_api::DeviceActivationRequest>>(
      window_, *rt_.timers, *rt_.workers, d);
  const PeerOptions p{.max_waiting = options_.max_waiting_puts,
                      .put_timeout = options_.put_timeout};
  routers_ = std::make_unique<Peers<broker_api::DownlinkMessage>>("Router", *rt_.timers, p);
  handlers_ =
      std::make_unique<Peers<broker_api::DeduplicatedUplinkMessage>>("Handler", *rt_.timers, p);
  // Made last: GetStatus takes a set meters_ as the sign that routers_ and handlers_ exist too.
  meters_ = std::make_unique<Meters>(Clock());
  return {};
}

void Broker::Shutdown() {
  // The windows are stopped first, which fails the copies waiting in them, so the roads of waiting
  // joins end and the count below can fall.
  if (uplinks_) uplinks_->Stop();
  if (activations_) activations_->Stop();
  // Bounded by the longest a road's steps may take, so that a peer that never answers cannot
  // hold the process.
  const auto most = options_.ns_timeout + options_.put_timeout + std::chrono::seconds(5);
  std::unique_lock l(room_mu_);
  // With the default options this waits at most 10 + 5 + 5 = 20 seconds. Roads still under way
  // after that are no longer waited for.
  roads_ended_.wait_for(l, most, [&] { return roads_.load() == 0; });
}

void Broker::Refused(const Error& err, std::string_view what) {
  refused_.fetch_add(1);
  rt_.log->WithError(err)->Warn(what);
}

bool Broker::Resume(std::function<void()> fn, const std::function<void(Error)>& fail) {
  Status s = rt_.workers->TrySubmit(std::move(fn));
  if (s.ok()) return true;
  refused_.fetch_add(1);
  // Runs on the calling thread before false is returned, so a caller that gets false must not fail
  // the road again.
  fail(s.error());
  return false;
}

const Error& DuplicateActivation() {
  // Never freed, so the reference stays valid even while statics are destroyed at exit.
  // Recognising the error by identity needs this one object.
  static const Error* e =
      new Error(errors::New("Not handling duplicate activation on this gateway"));
  return *e;
}

CallOptions Broker::NSCallOptions() const {
  CallOptions o;
  // An absolute time worked out anew for each call, so every call gets the full ns_timeout.
  o.deadline = std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(options_.ns_timeout);
  return o;
}

void Broker::Enter() { roads_.fetch_add(1); }

void Broker::Leave() {
  // fetch_sub gives the count from before: with 3 roads it returns 3, and 2 are left.
  const std::size_t left = roads_.fetch_sub(1) - 1;
  // Only the last road (Shutdown may wait for it) and intakes waiting for room need the lock:
  // WhenRoom counts itself before it looks at roads_, and this looks after lowering it, so one of
  // the two sees the other.
  if (left != 0 && room_waiting_.load() == 0) return;
  std::function<void()> next;
  {
    std::lock_guard l(room_mu_);
    if (left == 0) roads_ended_.notify_all();
    // Looked at again under the lock, as other roads may have begun since. One ending road lets in
    // one waiter at most.
    if (!room_waiters_.empty() && roads_.load() < options_.max_roads) {
      next = std::move(room_waiters_.front());
      room_waiters_.pop_front();
      room_waiting_.fetch_sub(1);
    }
  }
  // Run after the lock is released, since fn may come back to WhenRoom or Leave, which take
  // room_mu_ themselves.
  if (next) next();
}

void Broker::WhenRoom(std::function<void()> fn) {
  {
    std::lock_guard l(room_mu_);
    room_waiting_.fetch_add(1);
    // The lock is held from this look until the push, so a Leave that saw the raised count waits
    // for the lock and then finds fn in the queue.
    if (roads_.load() >= options_.max_roads) {
      room_waiters_.push_back(std::move(fn));
      return;
    }
    // fn was not queued, so its count is taken back; otherwise every later Leave would take the
    // lock for nobody.
    room_waiting_.fetch_sub(1);
  }
  fn();
}

broker_api::Status Broker::GetStatus() {
  broker_api::Status st;
  if (!meters_) return st;
  auto rates = [](metrics::meter::Meter& m) {
    const metrics::meter::Meter::Snapshot s = m.Read();
    api::Rates r;
    r.Rate1 = static_cast<float>(s.rate1);
    r.Rate5 = static_cast<float>(s.rate5);
    r.Rate15 = static_cast<float>(s.rate15);
    return r;
  };
  st.System = api::stats::GetSystemMessage();
  st.Component = api::stats::GetComponentMessage();
  st.Uplink = rates(meters_->uplink);
  st.UplinkUnique = rates(meters_->uplink_unique);
  st.Downlink = rates(meters_->downlink);
  st.Activations = rates(meters_->activations);
  st.ActivationsUnique = rates(meters_->activations_unique);
  const auto h = meters_->deduplication.Read();
  api::Percentiles p;
  // The order fixes the indexes below: 0.5 is the fifth entry, so q[4] becomes Percentile50.
  static constexpr double kQuantiles[] = {0.01, 0.05, 0.1, 0.25, 0.5, 0.75, 0.9, 0.95, 0.99};
  const std::vector<double> q = h.Percentiles(kQuantiles);
  p.Percentile1 = static_cast<float>(q[0]);
  p.Percentile5 = static_cast<float>(q[1]);
  p.Percentile10 = static_cast<float>(q[2]);
  p.Percentile25 = static_cast<float>(q[3]);
  p.Percentile50 = static_cast<float>(q[4]);
  p.Percentile75 = static_cast<float>(q[5]);
  p.Percentile90 = static_cast<float>(q[6]);
  p.Percentile95 = static_cast<float>(q[7]);
  p.Percentile99 = static_cast<float>(q[8]);
  st.Deduplication = p;
  st.ConnectedRouters = static_cast<std::uint32_t>(routers_->records());
  st.ConnectedHandlers = static_cast<std::uint32_t>(handlers_->records());
  return st;
}

}  // namespace crv::core::broker

#include "core/discovery/monitor.h"

#include <grpc/grpc.h>

#include <string_view>

#include "api/pool/host_port.h"
#include "api/pool/tls.h"

namespace crv::core::discovery {

namespace {

// Short enough that a cancelled entry lets go of its connection soon, long enough to cost nothing.
constexpr auto kWatchSlice = std::chrono::milliseconds(250);

std::string_view StateName(grpc_connectivity_state s) {
  switch (s) {
    case GRPC_CHANNEL_IDLE:
      return "IDLE";
    case GRPC_CHANNEL_CONNECTING:
      return "CONNECTING";
    case GRPC_CHANNEL_READY:
      return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN:
      return "SHUTDOWN";
  }
  return "UNKNOWN";
}

std::string FirstAddress(const std::string& net_address) {
  return net_address.substr(0, net_address.find(','));
}

}  // namespace

struct Monitor::Entry {
  std::string service, id;
  // What the connection was opened for; a change of either opens it anew.
  std::string address, certificate;
  std::shared_ptr<::grpc::Channel> channel;  // null without a usable address
  std::atomic<bool> cancelled{false};
  std::uint64_t last_pass = 0;  // guarded by the monitor's mu_

  mutable std::mutex mu;  // guards the times
  utils::clock::WallTime last_state_change{};
  utils::clock::WallTime last_available{};

  bool Available() const {
    std::lock_guard l(mu);
    return last_state_change - last_available <= kAvailableFor;
  }
};

struct Monitor::Watch {
  std::shared_ptr<Entry> entry;
  grpc_connectivity_state state;
};

Monitor::Monitor(std::shared_ptr<announcement::Store> store, utils::clock::Clock& clock,
                 log::InterfacePtr logger)
    : store_(std::move(store)), clock_(clock), logger_(std::move(logger)) {
  thread_ = std::thread([this] { Serve(); });
}

Monitor::~Monitor() {
  {
    std::unique_lock l(runs_mu_);
    stopping_ = true;
  }
  first_.Cancel();
  every_.Cancel();
  {
    std::lock_guard l(runs_mu_);
    soon_.Cancel();
  }
  {
    std::unique_lock l(runs_mu_);
    runs_cv_.wait(l, [&] { return runs_ == 0; });
  }
  {
    std::unique_lock l(mu_);
    if (table_) {
      for (auto& [key, e] : *table_) e->cancelled = true;
      table_->clear();
    }
  }
  {
    std::lock_guard l(arm_mu_);
    shutdown_ = true;
  }
  // Watches still armed come back at their deadline, and the thread ends after the last one.
  cq_.Shutdown();
  thread_.join();
}

void Monitor::Start(utils::timer::Service& timers, utils::workers::Pool& pool) {
  pool_ = &pool;
  timers_ = &timers;
  first_ = timers.After(std::chrono::nanoseconds(0), [this] { RunPass(); });
  every_ = timers.Every(kPassInterval, [this] { RunPass(); });
}

void Monitor::Soon() {
  std::lock_guard l(runs_mu_);
  if (timers_ == nullptr || stopping_ || soon_due_) return;
  soon_due_ = true;
  soon_ = timers_->After(kSoon, [this] {
    {
      std::lock_guard g(runs_mu_);
      soon_due_ = false;
    }
    RunPass();
  });
}

// On the timer thread: the pass itself goes to the pool.
void Monitor::RunPass() {
  {
    std::lock_guard l(runs_mu_);
    if (stopping_) return;
    ++runs_;
  }
  // Stop waits for every pass to end, also one that threw.
  const auto ended = [this] {
    std::lock_guard l(runs_mu_);
    --runs_;
    runs_cv_.notify_all();
  };
  Status s = pool_->TrySubmit(
      [this, ended] {
        if (Status st = UpdateStatus(); !st.ok() && logger_) {
          logger_->Warn("Could not update service status", {{"error", st.error().message()}});
        }
        ended();
      },
      [ended](const Error&) { ended(); });
  if (!s.ok()) {
    if (logger_) logger_->Warn("Could not update service status", {{"error", s.error().message()}});
    ended();
  }
}

Status Monitor::UpdateStatus() {
  // The store is read before the table is locked, so that no reader waits on a scan.
  CRV_ASSIGN_OR_RETURN(std::vector<announcement::AnnouncementPtr> list, store_->List(nullptr));

  std::unique_lock l(mu_);
  if (!table_) table_.emplace();
  const std::uint64_t pass = ++pass_;
  const utils::clock::WallTime now = clock_.Wall();
  for (const announcement::AnnouncementPtr& a : list) {
    Key key{a->ServiceName, a->ID};
    auto it = table_->find(key);
    // A renewed certificate or a moved component gets a new connection: the old one would fail
    // its handshake forever and drop a live component.
    if (it != table_->end() && (it->second->address != FirstAddress(a->NetAddress) ||
                                it->second->certificate != a->Certificate)) {
      it->second->cancelled = true;
      table_->erase(it);
      it = table_->end();
    }
    if (it == table_->end()) it = table_->emplace(std::move(key), Open(*a, now)).first;
    it->second->last_pass = pass;
  }
  for (auto it = table_->begin(); it != table_->end();) {
    if (it->second->last_pass == pass) {
      ++it;
      continue;
    }
    it->second->cancelled = true;
    it = table_->erase(it);
  }
  return {};
}

std::shared_ptr<Monitor::Entry> Monitor::Open(const announcement::Announcement& a,
                                              utils::clock::WallTime now) {
  auto e = std::make_shared<Entry>();
  e->service = a.ServiceName;
  e->id = a.ID;
  e->address = FirstAddress(a.NetAddress);
  e->certificate = a.Certificate;
  e->last_state_change = now;
  if (e->address.empty()) return e;

  ::grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 10 * 60 * 1000);
  // A connection of its own per entry: a replaced entry must not keep its predecessor's.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  ::grpc::SslCredentialsOptions tls;
  if (Result<std::string> certs = api::pool::ReadCertificates(a.Certificate); certs.ok()) {
    tls.pem_root_certs = std::move(*certs);
    if (Result<api::pool::HostPort> hp = api::pool::SplitHostPort(e->address);
        hp.ok() && !hp->host.empty()) {
      args.SetSslTargetNameOverride(hp->host);
    }
  } else {
    tls.pem_root_certs = api::pool::RootCAs();
  }
  e->channel = ::grpc::CreateCustomChannel(e->address, ::grpc::SslCredentials(tls), args);
  if (!e->channel) return e;
  // A new channel stays IDLE until asked to connect.
  auto* w = new Watch{e, e->channel->GetState(true)};
  if (!Arm(w)) delete w;
  return e;
}

bool Monitor::Arm(Watch* w) {
  std::lock_guard l(arm_mu_);
  if (shutdown_) return false;
  w->entry->channel->NotifyOnStateChange(w->state, std::chrono::system_clock::now() + kWatchSlice,
                                         &cq_, w);
  return true;
}

void Monitor::Serve() {
  void* tag = nullptr;
  bool changed = false;
  while (cq_.Next(&tag, &changed)) {
    auto* w = static_cast<Watch*>(tag);
    Entry& e = *w->entry;
    if (e.cancelled) {
      delete w;  // the last hold on the entry closes its connection
      continue;
    }
    if (changed) {
      const grpc_connectivity_state now = e.channel->GetState(false);
      if (now != w->state) {
        {
          std::lock_guard l(e.mu);
          e.last_state_change = clock_.Wall();
          if (now == GRPC_CHANNEL_READY || w->state == GRPC_CHANNEL_READY) {
            e.last_available = e.last_state_change;
          }
        }
        if (logger_) {
          if (now == GRPC_CHANNEL_TRANSIENT_FAILURE) {
            logger_->Warnf("Connection to {} {} went from {} to {}", e.service, e.id,
                           StateName(w->state), StateName(now));
          } else {
            logger_->Infof("Connection to {} {} went from {} to {}", e.service, e.id,
                           StateName(w->state), StateName(now));
          }
        }
        // An idle channel never reconnects by itself.
        if (now == GRPC_CHANNEL_IDLE) e.channel->GetState(true);
        w->state = now;
      }
    } else if (w->state == GRPC_CHANNEL_TRANSIENT_FAILURE) {
      // The channel holds TRANSIENT_FAILURE through its reconnection attempts: each slice spent
      // there counts as a change, so that a component gone for good leaves the lists.
      std::lock_guard l(e.mu);
      e.last_state_change = clock_.Wall();
    }
    if (!Arm(w)) delete w;
  }
}

std::vector<announcement::AnnouncementPtr> Monitor::FilterAvailable(
    std::vector<announcement::AnnouncementPtr> list) const {
  std::shared_lock l(mu_);
  if (!table_) return list;
  std::erase_if(list, [&](const announcement::AnnouncementPtr& a) {
    auto it = table_->find(Key{a->ServiceName, a->ID});
    return it == table_->end() || !it->second->Available();
  });
  return list;
}

std::size_t Monitor::size() const {
  std::shared_lock l(mu_);
  return table_ ? table_->size() : 0;
}

}  // namespace crv::core::discovery

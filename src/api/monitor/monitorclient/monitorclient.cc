/*
 * Dials the monitoring servers while the options are applied and gives a reporter a set of
 * buffered streams towards them. Opening creates a buffer per server and message kind, files it in
 * the list for its message type, and pairs it with a runner that drives it through runs, waits and
 * retries. Sending copies the matching list under the lock and queues the shared message on its
 * buffers. Streams of one opening share a scope, which ends their calls together. The stream's
 * lock guards the lists and the scope pointer; runners are started and scopes cancelled only after
 * it is released.
 */
#include "api/monitor/monitorclient/monitorclient.h"

#include <algorithm>
#include <utility>

#include "backoff/backoff.h"
#include "grpc/rpclog/rpclog.h"
#include "roots/roots.h"

namespace crv::api::monitor::monitorclient {
namespace {

namespace errors = utils::errors;
namespace server = rpc::server;

constexpr std::string_view kInsecureSuffix = "-insecure";

bool Insecure(std::string_view name) {
  // The length test comes first because the subtraction would wrap for a shorter name. "insecure"
  // has 8 characters against the suffix's 9, so it does not match, while "-insecure" alone does.
  return name.size() >= kInsecureSuffix.size() &&
         name.substr(name.size() - kInsecureSuffix.size()) == kInsecureSuffix;
}

// The host of "host:port" or "[v6]:port"; empty when the address does not split.
std::string Host(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    // "[::1]:2200" has its bracket at index 4 and yields "::1"; "[::1]" has nothing after the
    // bracket and yields an empty host.
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return {};
    }
    return std::string(address.substr(1, close - 1));
  }
  auto colon = address.rfind(':');
  // More than one colon without brackets is ambiguous: in "::1" the first is at 0 and the last at
  // 1, so no host is returned. "noc:2200" has a single colon and yields "noc".
  if (colon == std::string_view::npos || address.find(':') != colon) return {};
  return std::string(address.substr(0, colon));
}

bool Temporary(const Error& err) {
  // The status code is read only from a status error. A cancellation or end of stream that is not
  // a status would count as Unknown here, so Ended sorts those out before asking.
  errors::Code code = err.Is(errors::Type::kStatus) ? err.status_code() : errors::Code::kUnknown;
  return code == errors::Code::kUnknown || code == errors::Code::kAborted ||
         code == errors::Code::kUnavailable;
}

}  // namespace

DialOptions DefaultDialOptions(std::string_view name, std::string_view address) {
  DialOptions o;
  // The process logger of each call: the component's logger may not exist yet.
  o.chains.unary.push_back(rpc::rpclog::UnaryClientLink());
  o.chains.stream.push_back(rpc::rpclog::StreamClientLink());
  // An insecure name skips this block and keeps the plaintext transport that DialOptions starts
  // with.
  if (!Insecure(name)) {
    ::grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = roots::PEM();
    o.transport = rpc::auth::TransportSecurity::TLS(std::move(tls));
    // With no host to name, the override is left unset and gRPC derives the expected server name
    // from the target itself.
    if (std::string host = Host(address); !host.empty()) o.args.SetSslTargetNameOverride(host);
  }
  return o;
}

MonitorOption WithServer(std::string name, std::string address,
                         std::optional<DialOptions> options) {
  return [name = std::move(name), address = std::move(address),
          options = std::move(options)](MonitorClient& c) {
    // The options are copied, not moved, so the same MonitorOption can be applied to more than one
    // client.
    DialOptions o = options ? *options : DefaultDialOptions(name, address);
    Result<rpc::auth::Channel> ch = rpc::auth::Channel::Dial(address, o.transport, o.dial, o.args);
    // Returning before the map is touched means that a failed dial also leaves an earlier server
    // of the same name in place.
    if (!ch.ok()) return;
    c.clients_.insert_or_assign(
        name, api::monitor::MonitorClient(server::Connection(ch->get(), o.chains)));
  };
}

MonitorOption WithLogger(log::InterfacePtr logger) {
  // A null logger becomes the no-op one, because log_ is dereferenced without a check.
  return [logger = std::move(logger)](MonitorClient& c) { c.log_ = logger ? logger : log::Noop(); };
}

MonitorClient::MonitorClient(utils::timer::Service& timers,
                             const std::vector<MonitorOption>& options)
    : timers_(timers), log_(log::Default()) {
  // Applied in the order given, over the default logger set above, so the last WithLogger wins.
  for (const auto& o : options) o(*this);
}

std::vector<std::string> MonitorClient::servers() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : clients_) out.push_back(name);
  return out;
}

std::shared_ptr<Stream> MonitorClient::Make(Kind kind, const server::Context& ctx,
                                            const server::CallOptions& options) {
  std::string_view component;
  switch (kind) {
    case Kind::kRouter:
      component = "Router";
      break;
    case Kind::kGateway:
      component = "Gateway";
      break;
    case Kind::kBroker:
      component = "Broker";
      break;
    case Kind::kHandler:
      component = "Handler";
      break;
    case Kind::kNetworkServer:
      component = "NetworkServer";
      break;
  }
  log::InterfacePtr log = log_->WithField("Component", std::string(component));
  // Only the first "id" value of the outgoing metadata is used; without one the entries carry no
  // ID field.
  if (const std::string* id = ctx.outgoing().First("id")) log = log->WithField("ID", *id);
  auto s = std::make_shared<Stream>(Stream::Token{}, *this, kind, std::move(log), ctx, options);
  // Opening cannot move into the constructor: AddLocked takes weak_from_this, which is empty until
  // make_shared has finished, and a given-up stream could then never remove itself from its list.
  s->Open();
  return s;
}

std::shared_ptr<Stream> MonitorClient::RouterClient(const server::Context& ctx,
                                                    const server::CallOptions& options) {
  return Make(Kind::kRouter, ctx, options);
}
std::shared_ptr<Stream> MonitorClient::GatewayClient(const server::Context& ctx,
                                                     const server::CallOptions& options) {
  return Make(Kind::kGateway, ctx, options);
}
std::shared_ptr<Stream> MonitorClient::BrokerClient(const server::Context& ctx,
                                                    const server::CallOptions& options) {
  return Make(Kind::kBroker, ctx, options);
}
std::shared_ptr<Stream> MonitorClient::HandlerClient(const server::Context& ctx,
                                                     const server::CallOptions& options) {
  return Make(Kind::kHandler, ctx, options);
}
std::shared_ptr<Stream> MonitorClient::NetworkServerClient(const server::Context& ctx,
                                                           const server::CallOptions& options) {
  return Make(Kind::kNetworkServer, ctx, options);
}

// What the streams of one opening share, in place of a cancellable context: the call of each
// stream's current run, so that Close and Reset end them all, and the word that they are over,
// so that a run after a back-off wait does not open again.
class Stream::Scope {
 public:
  bool cancelled() const {
    std::lock_guard l(mu_);
    return cancelled_;
  }
  // A slot is an index into calls_, taken once per buffer and reused by its later runs, so entries
  // are overwritten but not removed singly.
  std::size_t NewSlot() {
    std::lock_guard l(mu_);
    calls_.emplace_back();
    return calls_.size() - 1;
  }
  // The current call of slot; ended at once when the scope is over.
  template <class H>
  void Adopt(std::size_t slot, const H& h) {
    {
      std::lock_guard l(mu_);
      // Cancel may have come between the opening of the call and this point. It also empties
      // calls_, so slot is a valid index only while the scope is not cancelled.
      if (!cancelled_) {
        calls_[slot] = [h] { h.Cancel(); };
        return;
      }
    }
    h.Cancel();
  }
  void Cancel() {
    std::vector<std::function<void()>> calls;
    {
      std::lock_guard l(mu_);
      // Setting the flag and taking the calls under one lock leaves no gap: a call is either in
      // the list taken here or is ended by Adopt. The calls are then ended outside the lock, and a
      // second Cancel finds none.
      cancelled_ = true;
      calls.swap(calls_);
    }
    for (auto& c : calls) {
      // A slot is still empty when its stream has not opened a call yet.
      if (c) c();
    }
  }

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::vector<std::function<void()>> calls_;
};

// The task of one monitoring stream, as callbacks: run, and after a temporary failure wait and
// run again.
class Stream::Runner : public std::enable_shared_from_this<Stream::Runner> {
 public:
  using Give = std::function<void()>;  // gives the stream up

  Runner(utils::timer::Service& timers, log::InterfacePtr log, std::string kind_name,
         std::function<void(std::function<void(Error)>)> run, Give give_up)
      : timers_(timers),
        log_(std::move(log)),
        kind_name_(std::move(kind_name)),
        run_(std::move(run)),
        give_up_(std::move(give_up)) {}

  void Start() {
    // The callbacks below share ownership of the runner, which is what keeps it alive once the
    // caller's list of started runners is gone.
    auto self = shared_from_this();
    // Armed before the run, since the run may end at once and its callback must have a timer to
    // cancel. A run that fails after 3 s leaves the error count standing; one that reaches 10 s
    // sets it to 0, so its next failure waits like a first one.
    auto stable = std::make_shared<utils::timer::Timer>(timers_.After(
        kStableTimeout, [self] { self->errors_.store(0, std::memory_order_relaxed); }));
    run_([self, stable](Error err) {
      stable->Cancel();
      self->Ended(err);
    });
  }

 private:
  void Ended(const Error& err) {
    // A normal end, a cancellation and an end of stream schedule nothing, so the runner lapses.
    // Its buffer stays in the list and is still counted.
    if (!err || err.Is(errors::Type::kCanceled) || err.Is(errors::Type::kEOF)) return;
    if (Temporary(err)) {
      log_->WithError(err)->Debugf("monitor: {} stream failed temporarily", kind_name_);
      // fetch_add returns the old count: the first failure gives n = 1 and waits Backoff(0), the
      // second in a row gives n = 2 and waits Backoff(1).
      uint32_t n = errors_.fetch_add(1, std::memory_order_relaxed) + 1;
      auto self = shared_from_this();
      // Close does not stop this wait. The next run finds the scope cancelled and ends quietly, or
      // finds its buffer gone after a Reset.
      timers_.After(backoff::DefaultConfig.Backoff(int64_t{n} - 1), [self] { self->Start(); });
      return;
    }
    log_->WithError(err)->Warnf("monitor: {} stream failed permanently", kind_name_);
    // This leads to Disable, which takes the stream's lock exclusively, so no caller of Start may
    // hold it.
    give_up_();
  }

  utils::timer::Service& timers_;
  log::InterfacePtr log_;
  std::string kind_name_;
  std::function<void(std::function<void(Error)>)> run_;
  Give give_up_;
  std::atomic<uint32_t> errors_{0};
};

Stream::Stream(Token, MonitorClient& owner, Kind kind, log::InterfacePtr log, server::Context ctx,
               server::CallOptions options)
    : owner_(owner),
      kind_(kind),
      log_(std::move(log)),
      ctx_(std::move(ctx)),
      options_(std::move(options)) {}

Stream::~Stream() {
  if (scope_) scope_->Cancel();
}

void Stream::Open() {
  std::vector<std::shared_ptr<Runner>> started;
  {
    std::unique_lock l(mu_);
    // scope_ doubles as the mark of having been opened. Close leaves it set, so Open after Close
    // does nothing.
    if (scope_) return;
    log_->Debug("monitor: Starting stream");
    SetupLocked(started);
  }
  for (const auto& r : started) r->Start();
}

void Stream::Close() {
  std::shared_ptr<Scope> scope;
  {
    std::shared_lock l(mu_);
    if (!scope_) return;
    log_->Debug("monitor: Closing stream");
    // The copy keeps this scope alive if a Reset replaces scope_ before the cancellation below.
    scope = scope_;
  }
  scope->Cancel();
}

void Stream::Reset() {
  std::shared_ptr<Scope> old;
  std::vector<std::shared_ptr<Runner>> started;
  {
    std::unique_lock l(mu_);
    if (!scope_) return;
    log_->Debug("monitor: Resetting stream");
    old = scope_;
    // Empties the list of every message type. Without it two servers would show 4 status streams
    // after one Reset instead of 2. Messages still queued in the old buffers are not carried over.
    std::apply([](auto&... list) { (list.clear(), ...); }, lists_);
    SetupLocked(started);
  }
  old->Cancel();
  for (const auto& r : started) r->Start();
}

Stream::Counts Stream::counts() const {
  std::shared_lock l(mu_);
  Counts c;
  // Lists of types this kind of reporter does not use are empty, so summing them all is right for
  // any kind.
  c.status = std::get<List<router::Status>>(lists_).size() +
             std::get<List<gateway::Status>>(lists_).size() +
             std::get<List<broker::Status>>(lists_).size() +
             std::get<List<handler::Status>>(lists_).size() +
             std::get<List<networkserver::Status>>(lists_).size();
  c.uplink = std::get<List<router::UplinkMessage>>(lists_).size() +
             std::get<List<broker::DeduplicatedUplinkMessage>>(lists_).size();
  c.downlink = std::get<List<router::DownlinkMessage>>(lists_).size() +
               std::get<List<broker::DownlinkMessage>>(lists_).size();
  return c;
}

void Stream::UnknownType(std::string_view name) {
  log_->Warnf("monitor: Unknown message type: {}", name);
}

template <class M>
void Stream::Disable(const rpc::streambuffer::Stream<M>* s) {
  std::unique_lock l(mu_);
  auto& list = std::get<List<M>>(lists_);
  // Matched by address. A sender that copied the list earlier still holds the buffer, so erasing
  // it here does not pull it from under a send in progress.
  list.erase(std::remove_if(list.begin(), list.end(), [s](const auto& e) { return e.get() == s; }),
             list.end());
}

template <class M, class OpenFn>
void Stream::AddLocked(const std::string& server_name, std::string_view kind_name, OpenFn open,
                       std::vector<std::shared_ptr<Runner>>& started) {
  using Buffer = rpc::streambuffer::Stream<M>;
  // The opener below must hold the scope of this opening; reading scope_ later would give an old
  // stream the scope of a newer one after a Reset.
  std::shared_ptr<Scope> scope = scope_;
  std::size_t slot = scope->NewSlot();
  auto buffer = rpc::streambuffer::NewStream<M>(
      owner_.buffer_size_, [scope, slot, open]() -> Result<typename Buffer::Handle> {
        // Checked at each run, so a retry that was waiting during Close opens no call; the
        // Canceled error makes the runner stop without a log entry.
        if (scope->cancelled()) return errors::Canceled();
        Result<typename Buffer::Handle> h = open();
        if (h.ok()) scope->Adopt(slot, *h);
        return h;
      });
  log::InterfacePtr log = log_->WithField("Monitor", server_name);
  buffer->SetLogger(log->WithField("Stream", std::string(kind_name)));
  std::get<List<M>>(lists_).push_back(buffer);
  // Weak references let the Stream be destroyed while a runner waits to retry, and let a buffer go
  // once it leaves its list. The raw pointer is only compared, not followed.
  std::weak_ptr<Stream> weak = weak_from_this();
  std::weak_ptr<Buffer> weak_buffer = buffer;
  auto runner = std::make_shared<Runner>(
      owner_.timers_, std::move(log), std::string(kind_name),
      [weak_buffer](std::function<void(Error)> done) {
        // If the buffer is gone, done is not called and no further run is scheduled.
        if (auto b = weak_buffer.lock()) {
          b->Run(std::move(done));
        }
      },
      [weak, raw = buffer.get()] {
        if (auto self = weak.lock()) self->Disable<M>(raw);
      });
  started.push_back(std::move(runner));
}

void Stream::SetupLocked(std::vector<std::shared_ptr<Runner>>& started) {
  // Must precede the loop, because AddLocked takes its slots from the scope set here.
  scope_ = std::make_shared<Scope>();
  for (const auto& [name, client] : owner_.clients_) {
    // Pointers to map elements stay valid because the map is not changed after construction; this
    // is why the client must outlive its streams.
    const api::monitor::MonitorClient* c = &client;
    // Copied into the openers, which run again at each retry and so need nothing from the Stream,
    // which may be gone by then.
    const server::Context ctx = ctx_;
    const server::CallOptions opts = options_;
    switch (kind_) {
      case Kind::kRouter:
        AddLocked<router::Status>(
            name, "Status", [c, ctx, opts] { return c->RouterStatus(ctx, opts); }, started);
        break;
      // Three streams per server, so two servers give six in all, two in each list.
      case Kind::kGateway:
        AddLocked<router::UplinkMessage>(
            name, "Uplink", [c, ctx, opts] { return c->GatewayUplink(ctx, opts); }, started);
        AddLocked<router::DownlinkMessage>(
            name, "Downlink", [c, ctx, opts] { return c->GatewayDownlink(ctx, opts); }, started);
        AddLocked<gateway::Status>(
            name, "Status", [c, ctx, opts] { return c->GatewayStatus(ctx, opts); }, started);
        break;
      case Kind::kBroker:
        AddLocked<broker::DeduplicatedUplinkMessage>(
            name, "Uplink", [c, ctx, opts] { return c->BrokerUplink(ctx, opts); }, started);
        AddLocked<broker::DownlinkMessage>(
            name, "Downlink", [c, ctx, opts] { return c->BrokerDownlink(ctx, opts); }, started);
        AddLocked<broker::Status>(
            name, "Status", [c, ctx, opts] { return c->BrokerStatus(ctx, opts); }, started);
        break;
      // Uplink and downlink use the broker's message types and lists but call the handler's own
      // methods; only the status type differs.
      case Kind::kHandler:
        AddLocked<broker::DeduplicatedUplinkMessage>(
            name, "Uplink", [c, ctx, opts] { return c->HandlerUplink(ctx, opts); }, started);
        AddLocked<broker::DownlinkMessage>(
            name, "Downlink", [c, ctx, opts] { return c->HandlerDownlink(ctx, opts); }, started);
        AddLocked<handler::Status>(
            name, "Status", [c, ctx, opts] { return c->HandlerStatus(ctx, opts); }, started);
        break;
      case Kind::kNetworkServer:
        AddLocked<networkserver::Status>(
            name, "Status", [c, ctx, opts] { return c->NetworkServerStatus(ctx, opts); }, started);
        break;
    }
  }
}

}  // namespace crv::api::monitor::monitorclient

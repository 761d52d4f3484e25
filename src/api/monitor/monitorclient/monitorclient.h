#pragma once

// Copies of a component's status and traffic for outside monitoring servers, without ever slowing
// the component: one connection per server, and per reporter (a gateway, a component) a Stream
// that keeps, towards every server, one buffered stream per kind of message it reports.
//
//   MonitorClient monitor(timers, {WithServer("noc", "noc.example:2200")});
//   std::shared_ptr<Stream> gw = monitor.GatewayClient(ctx, options);  // opens at once
//   gw->Send(uplink);    // never waits: a full queue drops its oldest
//   gw->Reset();         // fresh streams, e.g. when the gateway's token changed
//
// Every stream runs as callbacks: a run of the stream buffer, then on a temporary failure
// (Unknown, Aborted, Unavailable, or an error without a status) a back-off wait on the timer
// service and another run; a run of 10 s or more starts the back-off from the beginning again.
// Any other failure gives the stream up; a normal end or a cancellation ends it.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "api/monitor/monitor.crv.grpc.h"
#include "grpc/auth/channel.h"
#include "grpc/streambuffer/stream.h"
#include "log/log.h"
#include "utils/timer/timer.h"

namespace crv::api::monitor::monitorclient {

inline constexpr std::size_t kDefaultBufferSize = 10;
inline constexpr std::chrono::seconds kStableTimeout{10};

// How a server is dialled when WithServer is given them: used as they are.
struct DialOptions {
  rpc::auth::TransportSecurity transport = rpc::auth::TransportSecurity::Insecure();
  std::optional<rpc::auth::DialOption> dial;
  ::grpc::ChannelArguments args;
  rpc::server::ClientChains chains;
};

// The defaults: plaintext for a name ending in "-insecure", else TLS on the host's roots with the
// address's host as the server name; the calls' tokens are checked against that transport; and
// the call-logging links on the process logger.
DialOptions DefaultDialOptions(std::string_view name, std::string_view address);

class MonitorClient;
using MonitorOption = std::function<void(MonitorClient&)>;

// A monitoring server; one that cannot be dialled is left out without a word. A later option of
// the same name replaces the earlier one.
MonitorOption WithServer(std::string name, std::string address,
                         std::optional<DialOptions> options = std::nullopt);
// The logger of the client and its streams (the process default otherwise).
MonitorOption WithLogger(log::InterfacePtr logger);

class Stream;

class MonitorClient {
 public:
  // The timer service must outlive the client, and the client every Stream it made.
  MonitorClient(utils::timer::Service& timers, const std::vector<MonitorOption>& options = {});

  std::shared_ptr<Stream> RouterClient(const rpc::server::Context& ctx,
                                       const rpc::server::CallOptions& options = {});
  std::shared_ptr<Stream> GatewayClient(const rpc::server::Context& ctx,
                                        const rpc::server::CallOptions& options = {});
  std::shared_ptr<Stream> BrokerClient(const rpc::server::Context& ctx,
                                       const rpc::server::CallOptions& options = {});
  std::shared_ptr<Stream> HandlerClient(const rpc::server::Context& ctx,
                                        const rpc::server::CallOptions& options = {});
  std::shared_ptr<Stream> NetworkServerClient(const rpc::server::Context& ctx,
                                              const rpc::server::CallOptions& options = {});

  // Names of the servers in use.
  std::vector<std::string> servers() const;

 private:
  friend MonitorOption WithServer(std::string, std::string, std::optional<DialOptions>);
  friend MonitorOption WithLogger(log::InterfacePtr);
  friend class Stream;
  enum class Kind { kRouter, kGateway, kBroker, kHandler, kNetworkServer };
  std::shared_ptr<Stream> Make(Kind kind, const rpc::server::Context& ctx,
                               const rpc::server::CallOptions& options);

  utils::timer::Service& timers_;
  log::InterfacePtr log_;
  std::size_t buffer_size_ = kDefaultBufferSize;
  // Written only while the options are applied.
  std::map<std::string, api::monitor::MonitorClient> clients_;
};

// The streams of one reporter. Thread-safe; Send never waits.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  struct Counts {
    std::size_t status = 0, uplink = 0, downlink = 0;
  };

  // Opens the streams of a new client; otherwise does nothing.
  void Open();
  // Ends every current stream; the lists stay, so only Reset opens again.
  void Close();
  // Ends the current streams and opens fresh ones; nothing on a new client.
  void Reset();

  // Forwards m to every stream of its kind; a type that has none here, or no message, is dropped
  // with a warning. The message is shared, not copied: do not change it afterwards.
  template <class M>
  void Send(std::shared_ptr<M> m);
  void Send(std::nullptr_t) { UnknownType("<nil>"); }

  // The current streams per kind, over all servers.
  Counts counts() const;

  struct Token {};
  using Kind = MonitorClient::Kind;
  Stream(Token, MonitorClient& owner, Kind kind, log::InterfacePtr log, rpc::server::Context ctx,
         rpc::server::CallOptions options);
  // Ends the current streams, as Close does.
  ~Stream();

  class Scope;
  class Runner;

 private:
  template <class M>
  using List = std::vector<std::shared_ptr<rpc::streambuffer::Stream<M>>>;
  using Lists = std::tuple<List<router::Status>, List<gateway::Status>, List<broker::Status>,
                           List<handler::Status>, List<networkserver::Status>,
                           List<router::UplinkMessage>, List<broker::DeduplicatedUplinkMessage>,
                           List<router::DownlinkMessage>, List<broker::DownlinkMessage>>;

  // The runners it makes are started by the caller once mu_ is released: a stream refused at
  // once disables itself from Start, which takes mu_.
  void SetupLocked(std::vector<std::shared_ptr<Runner>>& started);
  template <class M, class OpenFn>
  void AddLocked(const std::string& server, std::string_view kind_name, OpenFn open,
                 std::vector<std::shared_ptr<Runner>>& started);
  template <class M>
  void Disable(const rpc::streambuffer::Stream<M>* s);
  template <class M>
  void Forward(const std::shared_ptr<const M>& m, std::string_view entry);
  template <class M>
  List<M> Copy() const {
    std::shared_lock l(mu_);
    return std::get<List<M>>(lists_);
  }
  void UnknownType(std::string_view name);

  MonitorClient& owner_;
  const Kind kind_;
  const log::InterfacePtr log_;
  const rpc::server::Context ctx_;
  const rpc::server::CallOptions options_;

  mutable std::shared_mutex mu_;
  Lists lists_;
  std::shared_ptr<Scope> scope_;  // null until first opened
};

template <class M>
void Stream::Send(std::shared_ptr<M> m) {
  using T = std::remove_const_t<M>;
  if (!m) return UnknownType("<nil>");
  std::shared_ptr<const T> c = std::move(m);
  if constexpr (std::is_same_v<T, router::Status> || std::is_same_v<T, gateway::Status> ||
                std::is_same_v<T, broker::Status> || std::is_same_v<T, handler::Status> ||
                std::is_same_v<T, networkserver::Status>) {
    Forward<T>(c, "monitor: Forwarded status");
  } else if constexpr (std::is_same_v<T, router::UplinkMessage> ||
                       std::is_same_v<T, broker::DeduplicatedUplinkMessage>) {
    Forward<T>(c, "monitor: Forwarded uplink");
  } else if constexpr (std::is_same_v<T, router::DownlinkMessage> ||
                       std::is_same_v<T, broker::DownlinkMessage>) {
    Forward<T>(c, "monitor: Forwarded downlink");
  } else if constexpr (std::is_same_v<T, router::DeviceActivationRequest>) {
    auto streams = Copy<router::UplinkMessage>();
    if (streams.empty()) return;
    auto up = std::make_shared<router::UplinkMessage>();
    up->Payload = c->Payload;
    up->Message = c->Message;
    up->ProtocolMetadata = c->ProtocolMetadata;
    up->GatewayMetadata = c->GatewayMetadata;
    up->Trace = c->Trace;
    std::shared_ptr<const router::UplinkMessage> shared = std::move(up);
    for (const auto& s : streams) s->SendMsg(shared);
    log_->Debug("monitor: Forwarded activation");
  } else if constexpr (std::is_same_v<T, broker::DeduplicatedDeviceActivationRequest>) {
    auto streams = Copy<broker::DeduplicatedUplinkMessage>();
    if (streams.empty()) return;
    auto up = std::make_shared<broker::DeduplicatedUplinkMessage>();
    up->Payload = c->Payload;
    up->Message = c->Message;
    up->DevEUI = c->DevEUI;
    up->AppEUI = c->AppEUI;
    up->AppID = c->AppID;
    up->DevID = c->DevID;
    up->ProtocolMetadata = c->ProtocolMetadata;
    up->GatewayMetadata = c->GatewayMetadata;
    up->ServerTime = c->ServerTime;
    up->Trace = c->Trace;
    std::shared_ptr<const broker::DeduplicatedUplinkMessage> shared = std::move(up);
    for (const auto& s : streams) s->SendMsg(shared);
    log_->Debug("monitor: Forwarded activation as uplink");
  } else {
    UnknownType(std::string("*") + std::string(T::kFullName));
  }
}

template <class M>
void Stream::Forward(const std::shared_ptr<const M>& m, std::string_view entry) {
  auto streams = Copy<M>();
  if (streams.empty()) return;
  for (const auto& s : streams) s->SendMsg(m);
  log_->Debug(entry);
}

}  // namespace crv::api::monitor::monitorclient

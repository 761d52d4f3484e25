#pragma once

// The client half of the broker's streams: a router's Associate stream to every broker (uplinks
// out, downlinks in), a handler's Publish (downlinks out) and Subscribe (deduplicated uplinks in).
// Outgoing messages fan out to every broker of a set; what the brokers send merges into one shared
// queue. Nothing here waits for a broker: every hand-over into a queue is tried once, and a
// message that finds the queue full is dropped with a warning.
//
//   Client client(DefaultClientConfig(component.Context()));
//   client.AddServer(broker_id, pooled_connection);
//   auto streams = client.NewRouterStreams(router_id, "");
//   streams->Uplink(std::make_shared<const UplinkMessage>(std::move(up)));
//   streams->Downlink()->Take([](auto down) { if (down) Schedule(**down); });
//   streams->Close();
//
// Broken streams are opened again by the restart link of the pooled connections' chain; a stream
// this client sees end has ended for good, and the caller makes a new set. There are no threads of
// its own: sends run from write completions, receives from read completions.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/broker/broker.crv.grpc.h"
#include "api/broker/brokerclient/queue.h"
#include "grpc/crvctx/context.h"
#include "log/log.h"

namespace crv::api::broker::brokerclient {

// How long making a stream set may wait for its streams to be set up. Openings here never wait
// (a refusal by a link comes back at once, one by the broker with the first receive), so a set
// is complete when it is returned and this bounds nothing yet.
inline constexpr std::chrono::milliseconds kWaitForStreams{100};

struct ClientConfig {
  // A component passes its own background context (Component::Context()), so that the brokers
  // learn who calls: the pool adds the component's identity only to calls that bring no metadata,
  // and a stream set's always brings its "id" and "token".
  explicit ClientConfig(rpc::crvctx::Context background)
      : BackgroundContext(std::move(background)) {}

  // Every stream of the client carries its outgoing metadata, the set's "id" and "token" in
  // front.
  rpc::crvctx::Context BackgroundContext;
  // The capacity of every queue the client makes.
  std::size_t BufferSize = 10;
  // Subscribe streams a handler set opens to each broker. The broker hands a handler's uplinks to
  // whichever of its streams is free, so more streams carry more at once than one stream's
  // write-after-write pace; uplinks of one device may then arrive out of order. The shared
  // uplink queue holds BufferSize per stream.
  std::size_t SubscribeStreams = 1;
  // Null: the process logger at the time the client is made.
  log::InterfacePtr Logger;
};

// The component's background context and queues of 10.
ClientConfig DefaultClientConfig(rpc::crvctx::Context background);

// Messages are shared, so that a fan-out to several brokers copies none.
template <class M>
using MessageQueue = Queue<std::shared_ptr<const M>>;

class RouterStream {
 public:
  virtual ~RouterStream() = default;
  // Ends every stream of the set; the downlink queue closes once every receive has ended.
  virtual void Close() = 0;
  // The downlinks of all brokers; closed when every broker's receiving side has ended.
  virtual std::shared_ptr<MessageQueue<DownlinkMessage>> Downlink() = 0;
  // To every broker whose stream is up; never waits.
  virtual void Uplink(std::shared_ptr<const UplinkMessage> up) = 0;
};

class HandlerStream {
 public:
  virtual ~HandlerStream() = default;
  virtual void Close() = 0;
  // To every broker whose Publish stream is up; never waits. False when no broker's queue took
  // it (none is up, or every one is full).
  virtual bool Downlink(std::shared_ptr<const DownlinkMessage> down) = 0;
  // The deduplicated uplinks of all brokers; closed when every Subscribe stream has ended.
  virtual std::shared_ptr<MessageQueue<DeduplicatedUplinkMessage>> Uplink() = 0;
};

class Client {
 public:
  explicit Client(ClientConfig config);

  // Stream sets made afterwards include this broker.
  void AddServer(std::string name, const rpc::server::Connection& conn);

  // They report no error: a broker whose stream cannot be set up is logged and left out. The
  // set closes when the returned object goes.
  std::unique_ptr<RouterStream> NewRouterStreams(std::string_view id, std::string_view token);
  std::unique_ptr<HandlerStream> NewHandlerStreams(std::string_view id, std::string_view token);

  struct Server {
    std::string name;
    BrokerClient client;
  };

 private:
  std::vector<Server> Servers() const;
  rpc::crvctx::Context StreamContext(std::string_view id, std::string_view token) const;

  log::InterfacePtr log_;
  ClientConfig config_;
  mutable std::mutex mu_;
  std::vector<Server> servers_;
};

inline Client NewClient(ClientConfig config) { return Client(std::move(config)); }

}  // namespace crv::api::broker::brokerclient

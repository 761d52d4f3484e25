#pragma once

// The server half of the broker's three streams: Associate (routers send uplinks and receive
// downlinks), Subscribe (handlers receive deduplicated uplinks) and Publish (handlers send
// downlinks). It knows nothing of routing: for each new stream it asks a factory of the broker
// for the queues to use, then pumps messages between the stream and them, checking and completing
// every message it receives. A factory answers through a completion, at once or later (a caller
// check that needs a lookup, a refusal answered after a pause); the stream's header goes out only
// after the answer, so a refused peer never sees an open stream. Puts wait while a queue is full,
// so a slow broker slows its peer through flow control instead of dropping messages.
//
// The broker's service object forwards these three methods here and sets the logger and the
// factories before it serves calls.

#include <functional>
#include <memory>

#include "api/broker/broker.crv.grpc.h"
#include "api/broker/brokerclient/queue.h"
#include "grpc/crvctx/metadata.h"
#include "log/log.h"
#include "utils/errors/result.h"

namespace crv::api::broker::brokerclient {

class BrokerStreamServer {
 public:
  // The incoming metadata of the stream; null when the call carries none.
  using Metadata = rpc::crvctx::Metadata;

  struct AssociateQueues {
    std::shared_ptr<Queue<UplinkMessage>> up;      // written here, closed when the stream ends
    std::shared_ptr<Queue<DownlinkMessage>> down;  // read here; its close ends the stream OK
    std::function<void()> release;                 // called once when the stream ends
  };
  struct SubscribeQueue {
    std::shared_ptr<Queue<DeduplicatedUplinkMessage>> queue;  // read here
    std::function<void()> release;                            // called once when the stream ends
  };
  // A factory's answer; it may run on any thread, once.
  template <class Q>
  using Answer = std::function<void(Result<Q>)>;
  // The metadata is valid only during the factory's call: it copies what it needs.
  using RouterAssociateChanFunc = std::function<void(const Metadata*, Answer<AssociateQueues>)>;
  using HandlerSubscribeChanFunc = std::function<void(const Metadata*, Answer<SubscribeQueue>)>;
  // The queue is written here and closed when the stream ends.
  using HandlerPublishChanFunc =
      std::function<void(const Metadata*, Answer<std::shared_ptr<Queue<DownlinkMessage>>>)>;

  BrokerStreamServer() : log_(log::Default()) {}

  void SetLogger(log::InterfacePtr logger) { log_ = logger ? std::move(logger) : log::Noop(); }

  RouterAssociateChanFunc router_associate_chan;
  HandlerSubscribeChanFunc handler_subscribe_chan;
  HandlerPublishChanFunc handler_publish_chan;

  void Associate(Broker_AssociateServer stream) const;
  void Subscribe(const SubscribeRequest& request, Broker_SubscribeServer stream) const;
  void Publish(Broker_PublishServer stream) const;

 private:
  log::InterfacePtr log_;
};

}  // namespace crv::api::broker::brokerclient

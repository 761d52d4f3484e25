#pragma once

// What the rpc benchmarks send: a broker uplink of about 150 bytes as a router forwards it, and
// the base of the broker they serve, which serves Associate alone.

#include "api/broker/broker.crv.grpc.h"

namespace crv::bench::rpc {

api::broker::UplinkMessage MakeUplink();

// broker.Broker through its generated service code; the methods but Associate are refused.
class AssociateOnly : public api::broker::BrokerServer {
 public:
  void Subscribe(const api::broker::SubscribeRequest& request,
                 api::broker::Broker_SubscribeServer stream) override;
  void Publish(api::broker::Broker_PublishServer stream) override;
  void Activate(
      ::crv::rpc::server::CallContext& ctx, const api::broker::DeviceActivationRequest& request,
      ::crv::rpc::server::Responder<api::broker::DeviceActivationResponse> responder) override;
};

}  // namespace crv::bench::rpc

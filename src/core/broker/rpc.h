#pragma once

// The broker's service: routers open Associate and call Activate, handlers open Subscribe and
// Publish. Every caller is checked by the component, and its announcement must be of the
// service the method is for; a caller of the wrong kind is refused a second later, before any
// record or queue is touched. Each intake takes the next message only while fewer roads than the
// bound are under way, so a busy broker slows its peers and drops nothing.

#include <memory>
#include <string>

#include "api/broker/broker.crv.grpc.h"
#include "api/broker/brokerclient/stream_server.h"
#include "api/ratelimit/ratelimit.h"
#include "core/broker/broker.h"
#include "core/component/component.h"

namespace crv::core::broker {

class RPC final : public broker_api::BrokerServer {
 public:
  RPC(Broker& broker, component::Component& component);

  void Associate(broker_api::Broker_AssociateServer stream) override;
  void Subscribe(const broker_api::SubscribeRequest& request,
                 broker_api::Broker_SubscribeServer stream) override;
  void Publish(broker_api::Broker_PublishServer stream) override;
  void Activate(rpc::server::CallContext& ctx, const broker_api::DeviceActivationRequest& request,
                rpc::server::Responder<broker_api::DeviceActivationResponse> responder) override;

 private:
  using AnnouncementPtr = component::Component::AnnouncementPtr;
  using Metadata = api::broker::brokerclient::BrokerStreamServer::Metadata;

  // The caller's announcement when the component accepts it and it is of the service; the
  // refusal of a wrong kind comes a second later.
  void Check(const Metadata* md, std::string service, component::Component::CheckDone done);
  void IntakeUplinks(std::shared_ptr<api::broker::brokerclient::Queue<broker_api::UplinkMessage>> q,
                     std::string router);
  void IntakeDownlinks(
      std::shared_ptr<api::broker::brokerclient::Queue<broker_api::DownlinkMessage>> q,
      std::string handler);
  void Publish(std::string handler, broker_api::DownlinkMessage down);

  Broker& broker_;
  component::Component& component_;
  api::broker::brokerclient::BrokerStreamServer streams_;
  api::ratelimit::Registry router_up_rate_;
  api::ratelimit::Registry handler_down_rate_;
};

}  // namespace crv::core::broker

// The downlink road: the network server completes a handler's downlink, and the router named by
// its option's identifier gets it.

#include <memory>
#include <string>
#include <utility>

#include "api/trace/trace.h"
#include "core/broker/broker.h"
#include "core/broker/road.h"
#include "core/component/counted.h"
#include "utils/errors/errors.h"

namespace crv::core::broker {

namespace errors = utils::errors;
namespace trace = api::trace;

// Carries one downlink from the network server's answer to the router's hand-over. StatusRoad
// holds done, which hears the outcome through Succeed or Fail.
struct Broker::DownlinkRoad : Broker::StatusRoad<DownlinkRoad> {
  DownlinkRoad(Broker& b, Done d, const broker_api::DownlinkMessage& down)
      : StatusRoad(b, down, "downlink", std::move(d)) {}

  void Completed(Result<broker_api::DownlinkMessage> r) {
    if (!r.ok()) return Fail(errors::Wrap(r.error(), "NetworkServer did not handle downlink"));
    broker_api::DownlinkMessage answer = std::move(*r);
    const std::string_view id = answer.DownlinkOption
                                    ? std::string_view(answer.DownlinkOption->Identifier)
                                    : std::string_view();
    // The identifier needs exactly one colon: "r1:42" names router r1, while "r1" and "r1:2:3" are
    // refused. ":5" passes this check with an empty router name and then fails in HandOver, as no
    // such router is active.
    const auto colon = id.find(':');
    if (!answer.DownlinkOption || colon == std::string_view::npos ||
        id.find(':', colon + 1) != std::string_view::npos) {
      return Fail(errors::NewErrInvalidArgument("DownlinkOption Identifier", "invalid format"));
    }
    // Copied, because id points into answer, which is moved away below. The label and the payload
    // size are read before that move for the same reason.
    const std::string router(id.substr(0, colon));
    log.Add("RouterID", router);
    label = component::MessageTypeLabel(answer.Message.get());
    payload_size = answer.Payload ? answer.Payload->size() : 0;
    answer.Trace = trace::WithEvent(std::move(answer.Trace), "forward", "router", router);
    // The callback holds the road, so it stays alive until the hand-over reports its status.
    broker.routers_->HandOver(router, std::move(answer), [self = shared_from_this()](Status s) {
      self->Then([s](DownlinkRoad& road) { s.ok() ? road.Succeed() : road.Fail(s.error()); });
    });
  }
};

void Broker::HandleDownlink(broker_api::DownlinkMessage down, Done done) {
  Enter();
  auto road = std::make_shared<DownlinkRoad>(*this, std::move(done), down);
  component::RegisterReceived(down);
  meters_->downlink.Mark();
  down.Trace = trace::WithEvent(std::move(down.Trace), "receive");
  rt_.ns->Downlink(down, NSCallOptions(), [road](Result<broker_api::DownlinkMessage> r) {
    // The result sits behind a shared pointer, so copying the closure does not copy the message,
    // and Completed can still move it out.
    auto got = std::make_shared<Result<broker_api::DownlinkMessage>>(std::move(r));
    road->Then([got](DownlinkRoad& d) { d.Completed(std::move(*got)); });
  });
}

}  // namespace crv::core::broker

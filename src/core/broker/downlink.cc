// The downlink road: the network server completes a handler's downlink, and the router named by
// its option's identifier gets it.

#include <memory>
#include <string>
#include <utility>

#include "api/trace/trace.h"
#include "core/broker/broker.h"
#include "core/broker/road_log.h"
#include "core/component/counted.h"
#include "utils/errors/errors.h"

namespace crv::core::broker {

namespace errors = utils::errors;
namespace trace = api::trace;

struct Broker::DownlinkRoad : std::enable_shared_from_this<DownlinkRoad> {
  DownlinkRoad(Broker& b, Done d, const broker_api::DownlinkMessage& down)
      : broker(b), done(std::move(d)), log(b.rt_.log, down), start(b.Clock().Now()) {}

  Broker& broker;
  Done done;
  RoadLog log;
  utils::clock::SteadyTime start;
  std::string label;
  std::size_t payload_size = 0;

  void Fail(const Error& err) {
    log.Failed("Could not handle downlink", err);
    End(err);
  }
  void Succeed() {
    component::RegisterHandledLabel(label, payload_size);
    log.Handled("Handled downlink", broker.Clock().Now() - start);
    End({});
  }
  void End(Status s) {
    if (done) done(s);
    broker.Leave();
  }
  template <class F>
  void Then(F f) {
    auto self = shared_from_this();
    broker.Resume([self, f = std::move(f)]() mutable { f(*self); },
                  [self](Error err) { self->Fail(err); });
  }

  void Completed(Result<broker_api::DownlinkMessage> r) {
    if (!r.ok()) return Fail(errors::Wrap(r.error(), "NetworkServer did not handle downlink"));
    broker_api::DownlinkMessage answer = std::move(*r);
    const std::string_view id = answer.DownlinkOption
                                    ? std::string_view(answer.DownlinkOption->Identifier)
                                    : std::string_view();
    const auto colon = id.find(':');
    if (!answer.DownlinkOption || colon == std::string_view::npos ||
        id.find(':', colon + 1) != std::string_view::npos) {
      return Fail(errors::NewErrInvalidArgument("DownlinkOption Identifier", "invalid format"));
    }
    const std::string router(id.substr(0, colon));
    log.Add("RouterID", router);
    label = component::MessageTypeLabel(answer.Message.get());
    payload_size = answer.Payload ? answer.Payload->size() : 0;
    answer.Trace = trace::WithEvent(std::move(answer.Trace), "forward", "router", router);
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
    auto got = std::make_shared<Result<broker_api::DownlinkMessage>>(std::move(r));
    road->Then([got](DownlinkRoad& d) { d.Completed(std::move(*got)); });
  });
}

}  // namespace crv::core::broker

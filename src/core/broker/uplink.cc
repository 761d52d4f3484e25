// The uplink road: the copies of a frame, the device session whose key signs it, the counter
// check, the network server's answer, and the hand-over to the application's one handler.

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "api/trace/trace.h"
#include "core/broker/broker.h"
#include "core/broker/options.h"
#include "core/broker/prometheus.h"
#include "core/broker/road.h"
#include "core/component/counted.h"
#include "lorawan/phy_payload.h"
#include "utils/errors/errors.h"
#include "utils/fcnt/fcnt.h"

namespace crv::core::broker {

namespace codec = ::crv::lorawan;
namespace errors = utils::errors;
namespace trace = api::trace;

namespace {

constexpr std::uint32_t kMaxFCntGap = 16384;

// Candidates with the check disabled come after those with it at twice their counter and 100:
// computed in 32 bits and compared as signed, so a wrapped rank sorts first.
std::int32_t Rank(const api::protocol::lorawan::Device& d) {
  const std::uint32_t r = d.DisableFCntCheck ? 2u * d.FCntUp + 100u : d.FCntUp;
  return static_cast<std::int32_t>(r);
}

// The request for a data frame's devices, read from its header without decoding the frame; none
// for a copy that its road refuses before it would ask.
std::optional<api::networkserver::DevicesRequest> DevicesRequestOf(
    const broker_api::UplinkMessage& up) {
  const auto* md = std::get_if<api::protocol::RxMetadata_LoRaWAN>(&up.ProtocolMetadata.Protocol);
  if (md == nullptr || !md->LoRaWAN || !up.Payload) return std::nullopt;
  const auto header = codec::PeekUplinkAddress(*up.Payload);
  if (!header) return std::nullopt;
  api::networkserver::DevicesRequest req;
  req.DevAddr.bytes = header->DevAddr.bytes;
  req.FCnt = header->FCnt;
  return req;
}

}  // namespace

// The devices for a frame's address are asked for as its first copy arrives, so that the round
// trip runs inside the window. Of the answer and the window's end, the later one goes on.
struct Broker::DeviceLookahead {
  using Answer = Result<api::networkserver::DevicesResponse>;

  // From the window's end: the answer when it is in, else none and the road waits for it.
  std::optional<Answer> TakeOrWait(std::shared_ptr<UplinkRoad> road);
  void Answered(Answer r);

  api::networkserver::DevicesRequest request;

 private:
  std::mutex mu_;
  std::optional<Answer> answer_;
  std::shared_ptr<UplinkRoad> waiting_;
};

struct Broker::UplinkRoad : Broker::StatusRoad<UplinkRoad> {
  // The road of the first copy, at its window's end; its log is of that copy.
  UplinkRoad(UplinkArrival a, const broker_api::UplinkMessage& first)
      : StatusRoad(*a.broker, a.log ? std::move(*a.log) : RoadLog(a.broker->rt_.log, first),
                   a.start, std::move(a.label), a.payload_size, "uplink", std::move(a.done)),
        ahead_(std::move(a.ahead)) {
    msg.ServerTime = a.server_time;
  }
  broker_api::DeduplicatedUplinkMessage msg;
  codec::PHYPayload frame;
  codec::MACPayload* mac = nullptr;
  api::protocol::lorawan::Device device;

  void Deduplicated(std::vector<broker_api::UplinkMessage> copies) {
    log.Add("Duplicates", static_cast<std::int64_t>(copies.size()));
    broker.meters_->uplink_unique.Mark();
    // Past the window the copies are the road's own: what goes on is moved, not copied.
    msg.Payload = std::move(copies.front().Payload);
    msg.ProtocolMetadata = std::move(copies.front().ProtocolMetadata);
    msg.Trace = trace::WithEvent(api::runtime::Ptr<trace::Trace>(), "deduplicate", "duplicates",
                                 copies.size());
    msg.Trace->Parents.reserve(copies.size());
    for (auto& c : copies) {
      if (c.Trace) msg.Trace->Parents.push_back(std::move(*c.Trace));
    }
    const auto* md = std::get_if<api::protocol::RxMetadata_LoRaWAN>(&msg.ProtocolMetadata.Protocol);
    if (md == nullptr || !md->LoRaWAN) {
      return Fail(errors::NewErrInvalidArgument("Uplink", "does not contain LoRaWAN metadata"));
    }
    if (Status s = frame.UnmarshalBinary(msg.Payload ? *msg.Payload : std::vector<std::uint8_t>{});
        !s.ok()) {
      return Fail(s.error());
    }
    mac = dynamic_cast<codec::MACPayload*>(frame.MACPayload.get());
    if (mac == nullptr) {
      return Fail(errors::NewErrInvalidArgument("Uplink", "does not contain a MAC payload"));
    }
    api::networkserver::DevicesRequest req;
    req.DevAddr.bytes = mac->FHDR.DevAddr.bytes;
    req.FCnt = mac->FHDR.FCnt;
    if (log.on()) log.Add("DevAddr", req.DevAddr.String());
    log.Add("FCnt", static_cast<std::int64_t>(req.FCnt));
    gateway_copies_ = std::move(copies);
    // The first copy asked already: its header is the one just decoded.
    if (ahead_) {
      if (auto got = ahead_->TakeOrWait(shared_from_this())) GotDevices(std::move(*got));
      return;
    }
    // What follows the answer needs no I/O: it runs where the answer arrives.
    broker.rt_.ns->GetDevices(req, broker.NSCallOptions(), [self = shared_from_this()](auto r) {
      self->ThenHere(std::move(r),
                     [](UplinkRoad& road, auto got) { road.GotDevices(std::move(got)); });
    });
  }

  void GotDevices(Result<api::networkserver::DevicesResponse> r) {
    if (!r.ok()) return Fail(errors::Wrap(r.error(), "NetworkServer did not return devices"));
    std::vector<api::protocol::lorawan::Device>& candidates = r->Results;
    const auto n = static_cast<std::int64_t>(candidates.size());
    broker.meters_->deduplication.Update(n);
    Prometheus().duplicates.Observe(static_cast<double>(n));
    if (candidates.empty()) {
      types::DevAddr addr;
      addr.bytes = mac->FHDR.DevAddr.bytes;
      return Fail(errors::NewErrNotFound("Device with DevAddr " + addr.String() +
                                         " and FCnt <= " + std::to_string(mac->FHDR.FCnt)));
    }
    log.Add("DevAddrResults", n);
    msg.Trace =
        trace::WithEvent(std::move(msg.Trace), "got devices from networkserver", "devices", n);
    // The order by rank, ties in the network server's order, without moving the devices.
    std::vector<std::pair<std::int32_t, std::uint32_t>>& order = Order();
    order.clear();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      order.emplace_back(Rank(candidates[i]), static_cast<std::uint32_t>(i));
    }
    std::sort(order.begin(), order.end());

    const std::uint32_t received = mac->FHDR.FCnt;
    std::int64_t checks = 0;
    api::protocol::lorawan::Device* match = nullptr;
    for (const auto& [rank, index] : order) {
      auto& c = candidates[index];
      if (!c.NwkSKey) continue;  // no session to check against
      codec::AES128Key key;
      key.bytes = c.NwkSKey->bytes;
      Result<bool> ok = frame.ValidateMIC(key);
      if (!ok.ok()) return Fail(ok.error());
      ++checks;
      if (*ok) {
        match = &c;
        break;
      }
      const std::uint32_t full =
          utils::fcnt::GetFull(c.FCntUp, static_cast<std::uint16_t>(received));
      if (full != received && c.Uses32BitFCnt) {
        mac->FHDR.FCnt = full;
        ok = frame.ValidateMIC(key);
        if (!ok.ok()) return Fail(ok.error());
        ++checks;
        if (*ok) {
          match = &c;
          break;
        }
        mac->FHDR.FCnt = received;
      }
    }
    if (match == nullptr) return Fail(errors::NewErrNotFound("device that validates MIC"));
    device = std::move(*match);
    Prometheus().mic_checks.Observe(static_cast<double>(checks));
    log.Add("MICChecks", checks);
    if (log.on()) {
      log.Add("DevEUI", device.DevEUI.String());
      log.Add("AppEUI", device.AppEUI.String());
    }
    log.Add("AppID", device.AppID);
    log.Add("DevID", device.DevID);
    log.Add("FCnt", static_cast<std::int64_t>(received));
    msg.DevEUI = device.DevEUI;
    msg.AppEUI = device.AppEUI;
    msg.AppID = device.AppID;
    msg.DevID = device.DevID;
    msg.Trace = trace::WithEvent(std::move(msg.Trace), "check mic", "mic checks", checks);
    const std::uint32_t f = mac->FHDR.FCnt;
    if (f != received) log.Add("RealFCnt", static_cast<std::int64_t>(f));

    if (!device.DisableFCntCheck && device.FCntUp != 0) {
      if (f == device.FCntUp) {
        if (frame.MHDR.MType != codec::MType::ConfirmedDataUp) {
          return Fail(errors::NewErrInvalidArgument("FCnt", "not high enough"));
        }
      } else if (f < device.FCntUp) {
        return Fail(errors::NewErrInvalidArgument("FCnt", "not high enough"));
      } else if (f - device.FCntUp > kMaxFCntGap) {
        return Fail(errors::NewErrInvalidArgument("FCnt", "too high"));
      }
    }
    std::get<api::protocol::RxMetadata_LoRaWAN>(msg.ProtocolMetadata.Protocol).LoRaWAN->FCnt = f;

    msg.GatewayMetadata.reserve(gateway_copies_.size());
    for (auto& c : gateway_copies_) msg.GatewayMetadata.push_back(std::move(c.GatewayMetadata));
    if (const auto* best =
            SelectBestDownlink(std::span<const broker_api::UplinkMessage>(gateway_copies_))) {
      broker_api::DownlinkMessage& t = msg.ResponseTemplate.emplace();
      t.DevEUI = device.DevEUI;
      t.AppEUI = device.AppEUI;
      t.AppID = device.AppID;
      t.DevID = device.DevID;
      t.DownlinkOption.emplace() = *best;
    }
    gateway_copies_.clear();
    // A handler that far behind would refuse the frame after the network server saved it: the
    // saved counter would then pass over a frame the application never got, and under overload
    // the server's and Redis's work would go to frames that are dropped anyway.
    handlers_ = broker.rt_.directory->TryHandlersFor(device.AppID);
    if (handlers_ && handlers_->ok() && (*handlers_)->size() == 1) {
      if (Status room = broker.handlers_->CheckRoom((*handlers_)->front()->ID); !room.ok()) {
        return Fail(room.error());
      }
    }
    // The answer is the message that goes on: the road's own is handed over.
    broker.rt_.ns->Uplink(
        std::move(msg), broker.NSCallOptions(), [self = shared_from_this()](auto answer) {
          // Discovery that has to be asked first is asked on a worker.
          auto forward = [](UplinkRoad& road, auto got) { road.Forward(std::move(got)); };
          if (self->handlers_) {
            self->ThenHere(std::move(answer), forward);
          } else {
            self->Then(std::move(answer), forward);
          }
        });
  }

  void Forward(Result<broker_api::DeduplicatedUplinkMessage> r) {
    if (!r.ok()) return Fail(errors::Wrap(r.error(), "NetworkServer did not handle uplink"));
    Result<AnnouncementList> handlers = handlers_ ? std::move(*handlers_)
                                                  : broker.rt_.directory->HandlersFor(device.AppID);
    if (!handlers.ok()) return Fail(handlers.error());
    if (handlers->empty()) return Fail(errors::NewErrNotFound("Handler for AppID " + device.AppID));
    if (handlers->size() > 1) {
      return Fail(errors::NewErrInternal("Multiple Handlers for AppID " + device.AppID));
    }
    const std::string id = handlers->front()->ID;
    broker_api::DeduplicatedUplinkMessage answer = std::move(*r);
    answer.Trace = trace::WithEvent(std::move(answer.Trace), "forward", "handler", id);
    broker.handlers_->HandOver(id, std::move(answer), [self = shared_from_this()](Status s) {
      self->Then([s](UplinkRoad& road) { s.ok() ? road.Succeed() : road.Fail(s.error()); });
    });
  }

  // A worker's scratch for the candidates' order, kept across roads.
  static std::vector<std::pair<std::int32_t, std::uint32_t>>& Order() {
    thread_local std::vector<std::pair<std::int32_t, std::uint32_t>> order;
    return order;
  }

  std::shared_ptr<DeviceLookahead> ahead_;
  std::vector<broker_api::UplinkMessage> gateway_copies_;
  // The handlers discovery knew of before the network server was asked, if it knew.
  std::optional<Result<AnnouncementList>> handlers_;
};

std::optional<Broker::DeviceLookahead::Answer> Broker::DeviceLookahead::TakeOrWait(
    std::shared_ptr<UplinkRoad> road) {
  std::lock_guard lock(mu_);
  if (!answer_) waiting_ = std::move(road);
  return std::exchange(answer_, std::nullopt);
}

void Broker::DeviceLookahead::Answered(Answer r) {
  std::shared_ptr<UplinkRoad> road;
  {
    std::lock_guard lock(mu_);
    road = std::move(waiting_);
    if (!road) {
      answer_ = std::move(r);
      return;
    }
  }
  // What follows the answer needs no I/O: it runs where the answer arrives.
  road->ThenHere(std::move(r), [](UplinkRoad& rd, auto got) { rd.GotDevices(std::move(got)); });
}

void Broker::UplinkArrival::operator()(Status s, std::vector<broker_api::UplinkMessage> copies) {
  Broker& b = *broker;
  if (s.ok() && copies.empty()) {  // a duplicate: its road ends here
    component::RegisterHandledLabel(label, payload_size);
    if (log && log->info()) log->Handled("Handled uplink", b.Clock().Now() - start);
    Done d = std::move(done);
    if (d) d(Status());
    b.Leave();
    return;
  }
  static const broker_api::UplinkMessage kNone;
  auto road = std::make_shared<UplinkRoad>(std::move(*this), copies.empty() ? kNone : copies[0]);
  if (!s.ok()) return road->Fail(s.error());
  // A window's end runs on a worker.
  UplinkRoad::Step step(road.get());
  road->Deduplicated(std::move(copies));
}

void Broker::HandleUplink(broker_api::UplinkMessage up, Done done) {
  Enter();
  UplinkArrival a{
      .broker = this,
      .start = Clock().Now(),
      .server_time =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock().Wall().time_since_epoch())
              .count(),
      .label = component::MessageTypeLabel(up.Message.get()),
      .payload_size = up.Payload ? up.Payload->size() : 0,
      .done = std::move(done),
      .log = std::nullopt,
      .ahead = nullptr,
  };
  if (rt_.log->Enabled(log::Level::kInfo)) a.log.emplace(rt_.log, up);
  component::RegisterReceivedLabel(a.label);
  meters_->uplink.Mark();
  up.Trace = trace::WithEvent(std::move(up.Trace), "receive");
  std::string key = FrameKey(up.Payload ? std::span<const std::uint8_t>(*up.Payload)
                                        : std::span<const std::uint8_t>());
  if (auto ask = DevicesRequestOf(up)) {
    a.ahead = std::make_shared<DeviceLookahead>();
    a.ahead->request = *ask;
  }
  std::shared_ptr<DeviceLookahead> ahead = a.ahead;
  if (uplinks_->Deduplicate(std::move(key), std::move(up), std::move(a)) && ahead) {
    rt_.ns->GetDevices(ahead->request, NSCallOptions(),
                       [ahead](auto r) { ahead->Answered(std::move(r)); });
  }
}

}  // namespace crv::core::broker

// The join road: the copies of a join request, the network server's preparation, the challenge
// among the application's handlers, the winner's join accept and the network server's completion.
// Every call carries the router's deadline, and once the router has gone no step begins.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/handler/handler.crv.grpc.h"
#include "api/trace/trace.h"
#include "core/broker/broker.h"
#include "core/broker/options.h"
#include "core/broker/road.h"
#include "core/component/counted.h"
#include "lorawan/phy_payload.h"
#include "utils/errors/errors.h"

namespace crv::core::broker {

namespace codec = ::crv::lorawan;
namespace errors = utils::errors;
namespace trace = api::trace;

// One join's state and steps. Deduplicated, Prepared, Decide, Accepted and Completed follow in
// that order, and every way out goes through Fail or Succeed. The callbacks hold a shared pointer
// to the road, so it lives until the last of them is gone.
struct Broker::ActivationRoad : Broker::Road<ActivationRoad> {
  ActivationRoad(Broker& b, Call c, Callback<broker_api::DeviceActivationResponse> d,
                 const broker_api::DeviceActivationRequest& req)
      : Road(b, req, "activation"), call(std::move(c)), done(std::move(d)) {}

  Call call;
  Callback<broker_api::DeviceActivationResponse> done;
  broker_api::DeduplicatedDeviceActivationRequest msg;
  // The MIC the device sent, kept from the frame for comparing the answers. It is set before any
  // challenge goes out and not written again, so Answered reads it without the lock.
  codec::MIC mic;

  // The challenge's state, shared by the answers.
  std::mutex mu;
  std::size_t pending = 0;
  std::optional<api::handler::HandlerClient> winner;
  std::string winner_id;

  void Fail(const Error& err) {
    call.cancel->Cancel();
    Logged(err);
    Finish(Result<broker_api::DeviceActivationResponse>(err));
  }
  void Succeed(broker_api::DeviceActivationResponse res) {
    Logged({});
    Finish(std::move(res));
  }
  // Leave comes last, after the answer is given, because Shutdown may be waiting for exactly that.
  // It undoes the one Enter in HandleActivation, so a road must finish only once.
  void Finish(Result<broker_api::DeviceActivationResponse> r) {
    if (done) done(std::move(r));
    broker.Leave();
  }
  // Why no further step may begin, if so.
  Error Gone() const {
    if (call.gone && call.gone()) return errors::Canceled();
    if (call.cancel->cancelled()) return errors::Canceled();
    // The deadline is a system_clock time, so it is held against that clock and not against the
    // broker's own Clock(), which options can replace.
    if (call.deadline && std::chrono::system_clock::now() >= *call.deadline) {
      return errors::NewStatus(errors::Code::kDeadlineExceeded, "context deadline exceeded");
    }
    return {};
  }
  CallOptions Options() const {
    CallOptions o;
    o.deadline = call.deadline;
    o.cancel = call.cancel;
    return o;
  }
  // No step begins once the router has gone.
  template <class F>
  void Resumed(F f) {
    if (Error gone = Gone()) return Fail(gone);
    f(*this);
  }
  template <class R, class F>
  auto Resumes(F f) {
    // The result sits behind a shared pointer, so copying the continuation copies a pointer and
    // not the message. Both it and f are moved out when used, so the callback serves a single
    // answer.
    return [self = shared_from_this(), f = std::move(f)](Result<R> r) mutable {
      auto got = std::make_shared<Result<R>>(std::move(r));
      self->Then([got, f = std::move(f)](ActivationRoad& road) { f(road, std::move(*got)); });
    };
  }

  void Deduplicated(std::vector<broker_api::DeviceActivationRequest> copies) {
    // The window's end calls this directly and not through Resumes, so the check has to be made
    // here.
    if (Error gone = Gone()) return Fail(gone);
    log.Add("Duplicates", static_cast<std::int64_t>(copies.size()));
    broker.meters_->activations_unique.Mark();
    // There is at least one copy, as HandleActivation turns an empty list away. The first gives
    // the payload and identifiers; later ones add only traces, gateway metadata and downlink
    // options.
    const auto& first = copies.front();
    msg.Payload = first.Payload;
    msg.DevEUI = first.DevEUI;
    msg.AppEUI = first.AppEUI;
    msg.ProtocolMetadata = first.ProtocolMetadata;
    msg.ActivationMetadata = first.ActivationMetadata;
    msg.Trace = trace::WithEvent(api::runtime::Ptr<trace::Trace>(), "deduplicate", "duplicates",
                                 copies.size());
    for (const auto& c : copies) {
      if (c.Trace) msg.Trace->Parents.push_back(*c.Trace);
    }
    msg.GatewayMetadata.reserve(copies.size());
    for (const auto& c : copies) msg.GatewayMetadata.push_back(c.GatewayMetadata);
    // Only the calling router gets the answer, so only its slots can carry it.
    if (const auto* best = SelectBestDownlink(
            std::span<const broker_api::DeviceActivationRequest>(copies), call.router)) {
      // With r1 calling and slots r1:1 at score 7, r1:2 at 9 and r2:1 at 3, the pick is r1:1. If
      // the caller has no slot, the template stays unset.
      msg.ResponseTemplate.emplace().DownlinkOption.emplace() = *best;
    }
    broker.rt_.ns->PrepareActivation(
        msg, Options(),
        Resumes<broker_api::DeduplicatedDeviceActivationRequest>(
            [](ActivationRoad& road, auto r) { road.Prepared(std::move(r)); }));
  }

  void Prepared(Result<broker_api::DeduplicatedDeviceActivationRequest> r) {
    if (!r.ok()) {
      return Fail(errors::Wrap(r.error(), "NetworkServer refused to prepare activation"));
    }
    // The reply replaces the whole message. AppID was not set before it, so the handler lookup has
    // to wait until here.
    msg = std::move(*r);
    log.Add("AppID", msg.AppID);
    log.Add("DevID", msg.DevID);
    Result<AnnouncementList> handlers = broker.rt_.directory->HandlersFor(msg.AppID);
    if (!handlers.ok()) return Fail(handlers.error());
    if (handlers->empty()) return Fail(errors::NewErrNotFound("Handler for AppID " + msg.AppID));
    log.Add("NumHandlers", static_cast<std::int64_t>(handlers->size()));

    codec::PHYPayload frame;
    if (Status s = frame.UnmarshalBinary(msg.Payload ? *msg.Payload : std::vector<std::uint8_t>{});
        !s.ok()) {
      return Fail(s.error());
    }
    // Saved before it is cleared: the handlers get the frame without its MIC, so each has to work
    // it out with its own key, and Answered looks for the value kept here.
    mic = frame.MIC;
    frame.MIC = codec::MIC{};
    Result<std::vector<std::uint8_t>> bytes = frame.MarshalBinary();
    if (!bytes.ok()) return Fail(bytes.error());
    broker_api::ActivationChallengeRequest challenge;
    challenge.Payload = std::move(*bytes);
    challenge.AppID = msg.AppID;
    challenge.DevID = msg.DevID;
    challenge.DevEUI = msg.DevEUI;
    challenge.AppEUI = msg.AppEUI;

    std::vector<std::pair<std::string, api::handler::HandlerClient>> clients;
    // All dials are done before the first challenge, so the number of answers to expect is final.
    // A handler that cannot be dialled is left out without failing the join.
    for (const auto& h : *handlers) {
      Result<rpc::server::Connection> conn = broker.rt_.directory->DialHandler(*h);
      if (!conn.ok()) {
        broker.rt_.log->WithError(conn.error())->Warn("Could not dial handler for Activation");
        continue;
      }
      clients.emplace_back(h->ID, api::handler::HandlerClient(*conn));
    }
    // With nobody asked, no answer would arrive to start Decide, so the road ends here.
    if (clients.empty()) return NoWinner();
    {
      // Set to the full number before any call is made. Were it raised call by call, a quick
      // answer to the first of two challenges could take it from 1 to 0 and decide without the
      // second.
      std::lock_guard l(mu);
      pending = clients.size();
    }
    const rpc::crvctx::Context ctx = broker.rt_.handler_context();
    for (auto& [id, client] : clients) {
      client.ActivationChallenge(
          ctx, challenge,
          [self = shared_from_this(), id = id,
           client = client](Result<broker_api::ActivationChallengeResponse> answer) {
            // Answers are compared where they arrive: only a count and a flag under the lock.
            self->Answered(id, client, answer);
          },
          Options());
    }
  }

  void Answered(const std::string& id, const api::handler::HandlerClient& client,
                const Result<broker_api::ActivationChallengeResponse>& r) {
    // A failed answer, one without a payload and one that does not parse all count as no match,
    // yet still lower pending below.
    bool matches = false;
    if (r.ok() && r->Payload) {
      codec::PHYPayload answer;
      matches = answer.UnmarshalBinary(*r->Payload).ok() && answer.MIC == mic;
    }
    bool last = false, duplicate = false;
    {
      std::lock_guard l(mu);
      if (matches) {
        if (winner) {
          duplicate = true;
        } else {
          winner.emplace(client);
          winner_id = id;
        }
      }
      // The count falls under the lock, so exactly one answer sees zero: with two handlers it goes
      // 2, 1, 0. The first match to arrive is the winner, whatever the order of sending.
      last = --pending == 0;
    }
    if (duplicate) log.Warn("Duplicate Activation Response");
    // A match does not end the wait. Every answer is awaited, so a handler that holds its
    // challenge delays the join until that call ends.
    if (last) Then([](ActivationRoad& road) { road.Decide(); });
  }

  void NoWinner() {
    log.Debug("Activation not accepted by any Handler");
    Fail(errors::New("Activation not accepted by any Handler"));
  }

  void Decide() {
    // Read without the lock: pending is zero, so no answer is left that could write it.
    if (!winner) return NoWinner();
    log.Add("HandlerID", winner_id);
    log.Debug("Forward Activation");
    msg.Trace = trace::WithEvent(std::move(msg.Trace), "forward", "handler", winner_id);
    winner->Activate(broker.rt_.handler_context(), msg,
                     Resumes<api::handler::DeviceActivationResponse>(
                         [](ActivationRoad& road, auto r) { road.Accepted(std::move(r)); }),
                     Options());
  }

  void Accepted(Result<api::handler::DeviceActivationResponse> r) {
    // A refusal by the winner ends the join; no other handler is tried.
    if (!r.ok()) return Fail(errors::Wrap(r.error(), "Handler refused activation"));
    api::handler::DeviceActivationResponse res = std::move(*r);
    res.Trace = trace::WithEvent(std::move(res.Trace), "receive");
    broker.rt_.ns->Activate(
        res, Options(),
        Resumes<api::handler::DeviceActivationResponse>(
            [](ActivationRoad& road, auto done_r) { road.Completed(std::move(done_r)); }));
  }

  void Completed(Result<api::handler::DeviceActivationResponse> r) {
    if (!r.ok()) return Fail(errors::Wrap(r.error(), "NetworkServer refused activation"));
    api::handler::DeviceActivationResponse& res = *r;
    broker_api::DeviceActivationResponse out;
    out.Payload = std::move(res.Payload);
    out.Message = std::move(res.Message);
    out.DownlinkOption.emplace() = std::move(res.DownlinkOption);
    out.Trace = trace::WithEvent(std::move(res.Trace), "forward");
    Succeed(std::move(out));
  }
};

// Each copy gets a road of its own. At the window's end one road receives all the copies and
// carries the join, while the others receive an empty list and fail. Three copies thus mark
// activations three times but activations_unique at most once.
void Broker::HandleActivation(broker_api::DeviceActivationRequest req, Call call,
                              Callback<broker_api::DeviceActivationResponse> done) {
  Enter();
  auto road = std::make_shared<ActivationRoad>(*this, std::move(call), std::move(done), req);
  // Stamped on arrival, so the time does not include the deduplication window.
  road->msg.ServerTime =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock().Wall().time_since_epoch())
          .count();
  component::RegisterReceived(req);
  meters_->activations.Mark();
  req.Trace = trace::WithEvent(std::move(req.Trace), "receive");
  std::string key = FrameKey(req.Payload ? std::span<const std::uint8_t>(*req.Payload)
                                         : std::span<const std::uint8_t>());
  activations_->Deduplicate(
      std::move(key), std::move(req),
      [road](Status s, std::vector<broker_api::DeviceActivationRequest> copies) {
        if (!s.ok()) return road->Fail(s.error());
        if (copies.empty()) return road->Fail(DuplicateActivation());
        road->Deduplicated(std::move(copies));
      });
}

}  // namespace crv::core::broker

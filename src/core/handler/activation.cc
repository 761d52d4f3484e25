/*
 * Answers the two broker requests of an over-the-air join: the challenge, which returns the join
 * request signed with the stored AppKey, and the activation itself. Both entry points put the
 * request and its callback on the heap and submit a job to the worker pool. An activation builds
 * one Join, whose Run wraps Steps with metrics, trace, log and events. Steps checks request and
 * frame, registers a device for a template, saves nonces and session, and then encodes the accept.
 * The order carries state: dev_nonce is set before any nonce check or key derivation, dev_addr
 * before Save, and app_nonce is settled once Save returns.
 */
#include "core/handler/activation.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "api/broker/payload.h"
#include "api/logfields/logfields.h"
#include "api/protocol/lorawan/conversion.h"
#include "api/trace/trace.h"
#include "core/component/counted.h"
#include "core/handler/handler.h"
#include "core/handler/metadata.h"
#include "core/storage/redis/errors.h"
#include "grpc/crvctx/crvctx.h"
#include "lorawan/phy_payload.h"
#include "utils/errors/errors.h"
#include "utils/otaa/otaa.h"

namespace crv::core::handler {

namespace errors = utils::errors;
namespace codec = ::crv::lorawan;
namespace lw = ::crv::api::protocol::lorawan;
namespace trace = ::crv::api::trace;
using api::broker::ActivationChallengeRequest;
using api::broker::ActivationChallengeResponse;
using api::broker::DeduplicatedDeviceActivationRequest;
using api::handler::DeviceActivationResponse;

namespace {

// A broker that does not answer holds the worker no longer than this.
constexpr std::chrono::seconds kRegisterTimeout{30};

// What a join save reads again under its watch: the nonces another join may have added.
const std::vector<std::string> kNonceFields{"used_dev_nonces", "used_app_nonces"};

// Indexed by tm_mon, which counts from 0, so 2 gives Mar. A fixed table keeps the text independent
// of the process locale.
constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Two digits a byte, high nibble first: 0x0B gives 0b, and an eight-byte EUI gives sixteen
// characters.
std::string LowerHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

// The frame as it travelled; encoded from the decoded form when only that came.
template <class M>
Result<std::vector<std::uint8_t>> RawFrame(M& m) {
  if (!m.Payload) CRV_RETURN_IF_ERROR(api::broker::MarshalPayload(m));
  return m.Payload ? *m.Payload : std::vector<std::uint8_t>{};
}

// Copies the stored key into the codec's own key type, which its MIC and encryption calls take.
codec::AES128Key CodecKey(const types::AppKey& k) {
  codec::AES128Key out;
  out.bytes = k.bytes;
  return out;
}

// An absent list holds nothing, so a device without recorded nonces passes. The search is linear
// in the number of nonces kept.
template <class N>
bool Contains(const std::optional<std::vector<N>>& list, const N& n) {
  return list && std::find(list->begin(), list->end(), n) != list->end();
}

// Points into req, not at a copy: Steps writes the address and network key through it before
// copying the metadata to the response. Null when the metadata is absent, belongs to another
// protocol or has no LoRaWAN part.
lw::ActivationMetadata* LoRaWANMetadata(DeduplicatedDeviceActivationRequest& req) {
  if (!req.ActivationMetadata) return nullptr;
  auto* c =
      std::get_if<api::protocol::ActivationMetadata_LoRaWAN>(&req.ActivationMetadata->Protocol);
  return c != nullptr ? c->LoRaWAN.get() : nullptr;
}

}  // namespace

device::Device RegisteredOnJoin(const device::Device& tmpl, const types::DevEUI& dev_eui,
                                std::chrono::system_clock::time_point now) {
  // The clone carries the template's AppKey, attributes and used nonces along, so a DevNonce
  // recorded on the template is refused for the new device too.
  device::Device d = tmpl.Clone();
  std::string id = tmpl.dev_id;
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char above 0x7f can be.
  std::transform(id.begin(), id.end(), id.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  d.dev_id = id + "-" + LowerHex(dev_eui.bytes);
  d.dev_eui = dev_eui;
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // gmtime_r fills the local tm; gmtime would share one static buffer between workers.
  gmtime_r(&t, &tm);
  char when[32];
  // tm_year counts from 1900, so 2021 is 121 and prints as 21. Seconds are dropped: 14:07:59 reads
  // 14:07.
  std::snprintf(when, sizeof when, "%02d %s %02d %02d:%02d", tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year % 100, tm.tm_hour, tm.tm_min);
  d.description = std::string("Registered on join on ") + when;
  return d;
}

// One join on a worker: its request, its log and what the steps learn on the way.
struct Handler::Join {
  // The log fields are taken from the member req, since the parameter r has been moved from by
  // then.
  Join(Handler& handler, DeduplicatedDeviceActivationRequest r)
      : h(handler), req(std::move(r)), start(h.clock_.Now()) {
    log = h.component_->Logger()->WithFields(api::logfields::ForMessage(req));
  }

  Handler& h;
  DeduplicatedDeviceActivationRequest req;
  utils::clock::SteadyTime start;
  log::InterfacePtr log;

  // Starts as the record of the request's DevID, and is replaced by the new device when that
  // record is a template.
  device::Device dev;
  types::DevAddr dev_addr;
  codec::DevNonce dev_nonce;
  // Written by Draw together with keys. Save may draw again, so neither is final until Save has
  // succeeded.
  codec::AppNonce app_nonce;
  utils::otaa::SessionKeys keys;

  // Needs no Join, as it reads the device and writes nothing to the store. The DevNonce is not
  // judged here; that is left to the activation.
  static Result<ActivationChallengeResponse> Challenge(Handler& h,
                                                       ActivationChallengeRequest& req) {
    CRV_ASSIGN_OR_RETURN(device::Device dev, h.devices_->Get(req.AppID, req.DevID));
    if (dev.app_key.IsEmpty()) return errors::NewErrNotFound("AppKey for device " + dev.dev_id);
    CRV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> raw, RawFrame(req));
    codec::PHYPayload frame;
    CRV_RETURN_IF_ERROR(frame.UnmarshalBinary(raw));
    // Signing anything else would hand out MICs of join accepts and data frames under the key.
    if (frame.MACPayload.As<codec::JoinRequestPayload>() == nullptr) {
      return errors::NewErrInvalidArgument("Activation Challenge",
                                           "does not contain a JoinRequestPayload");
    }
    if (!frame.SetMIC(CodecKey(dev.app_key)).ok()) {
      return errors::NewErrNotFound("Could not set MIC");
    }
    CRV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> signed_frame, frame.MarshalBinary());
    ActivationChallengeResponse res;
    res.Payload = std::move(signed_frame);
    return res;
  }

  // Gives each outcome its traces: a failure becomes an error event, a drop in the trace and a
  // warning, a success a log line with the duration. The error event takes its IDs and EUIs from
  // req, which are there however early Steps gave up.
  Result<DeviceActivationResponse> Run() {
    component::RegisterReceived(req);
    h.meters_->activations.Mark();
    req.Trace = trace::WithEvent(std::move(req.Trace), "receive");
    Result<DeviceActivationResponse> res = Steps();
    if (!res.ok()) {
      const Error& err = res.error();
      types::ActivationEventData data;
      data.ErrorEventData.Error = err.message();
      data.AppEUI = req.AppEUI;
      data.DevEUI = req.DevEUI;
      h.EmitEvent(
          log, {req.AppID, req.DevID, std::string(types::kActivationErrorEvent), std::move(data)});
      req.Trace = trace::WithEvent(std::move(req.Trace), "drop", "reason", err.message());
      log->WithError(err)->Warn("Could not handle activation");
      return res;
    }
    component::RegisterHandled(req);
    log->Info("Handled activation",
              {{"Duration",
                std::chrono::duration_cast<std::chrono::nanoseconds>(h.clock_.Now() - start)}});
    return res;
  }

  // Nothing is written to the store until the MIC has been checked. The first write is the
  // registration of a template's device, or else the save of the session.
  Result<DeviceActivationResponse> Steps() {
    // Comes before the store is read: without a downlink option the accept has no way to the
    // device, and the lookup would be wasted.
    if (!req.ResponseTemplate || !req.ResponseTemplate->DownlinkOption) {
      return errors::NewErrInvalidArgument("Activation", "No gateways available for downlink");
    }
    CRV_ASSIGN_OR_RETURN(dev, h.devices_->Get(req.AppID, req.DevID));
    if (dev.app_key.IsEmpty()) return errors::NewErrNotFound("AppKey for device " + dev.dev_id);
    lw::ActivationMetadata* md = LoRaWANMetadata(req);
    if (md == nullptr) {
      return errors::NewErrInvalidArgument("Activation", "does not contain LoRaWAN metadata");
    }
    if (md->AppEUI.IsEmpty() || md->DevEUI.IsEmpty() || !md->DevAddr) {
      return errors::NewErrInvalidArgument("Activation Metadata", "incomplete");
    }
    // The EUIs arrive three times: in the request, in its metadata and, compared further down, in
    // the frame. All must agree, because the events and the registration use those of the request.
    if (md->AppEUI != req.AppEUI || md->DevEUI != req.DevEUI) {
      return errors::NewErrInvalidArgument("Activation Metadata", "inconsistent");
    }
    CRV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> raw, RawFrame(req));
    codec::PHYPayload frame;
    CRV_RETURN_IF_ERROR(frame.UnmarshalBinary(raw));
    const auto* jr = frame.MACPayload.As<codec::JoinRequestPayload>();
    if (jr == nullptr) {
      return errors::NewErrInvalidArgument("Activation", "does not contain a JoinRequestPayload");
    }
    if (jr->AppEUI.bytes != req.AppEUI.bytes || jr->DevEUI.bytes != req.DevEUI.bytes) {
      return errors::NewErrInvalidArgument("Activation Payload", "inconsistent");
    }
    dev_nonce = jr->DevNonce;

    req.Trace = trace::WithEvent(std::move(req.Trace), "check mic");
    Result<bool> valid = frame.ValidateMIC(CodecKey(dev.app_key));
    // A codec failure and a wrong MIC get the same answer. Registration and the save come after
    // this line, so a frame not made with the AppKey cannot create a record or use up a nonce.
    if (!valid.ok() || !*valid) return errors::NewErrNotFound("device that validates MIC");

    // An empty stored DevEUI marks a template. From here dev is the registered device, while
    // req.DevID goes on naming the template.
    if (dev.dev_eui.IsEmpty()) {
      req.Trace = trace::WithEvent(std::move(req.Trace), "registering on join");
      CRV_ASSIGN_OR_RETURN(dev, RegisterOnJoin());
    }
    // An early refusal on the record as read. A join that saves after that read is caught by the
    // same check inside Save.
    CRV_RETURN_IF_ERROR(CheckDevNonce(dev));

    log->Debug("Accepting Join Request");
    req.Trace = trace::WithEvent(std::move(req.Trace), "accept");

    CRV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> raw_template, RawFrame(*req.ResponseTemplate));
    codec::PHYPayload accept_frame;
    CRV_RETURN_IF_ERROR(accept_frame.UnmarshalBinary(raw_template));
    // The codec hands over an accept's body as raw bytes, which is why a DataPayload is expected;
    // the clear bytes are parsed as a join accept below.
    const auto* clear = accept_frame.MACPayload.As<codec::DataPayload>();
    if (clear == nullptr) {
      return errors::NewErrInvalidArgument("Activation ResponseTemplate",
                                           "MACPayload must be a *DataPayload");
    }
    auto accept = std::make_unique<codec::JoinAcceptPayload>();
    CRV_RETURN_IF_ERROR(accept->UnmarshalBinary(false, clear->Bytes));

    types::ActivationEventData event;
    event.AppEUI = req.AppEUI;
    event.DevEUI = req.DevEUI;
    // Must be set before Save, whose callback copies it into the record.
    dev_addr.bytes = accept->DevAddr.bytes;
    event.DevAddr = dev_addr;
    event.Metadata = UplinkMetadata();

    // Comes before the accept is finished because it settles app_nonce. A failure further down
    // leaves the DevNonce recorded, so the device needs another one for its next join.
    CRV_RETURN_IF_ERROR(Save(accept->NetID));

    accept->AppNonce = app_nonce;
    accept_frame.MACPayload = std::move(accept);
    const codec::AES128Key key = CodecKey(dev.app_key);
    // The MIC is computed over the clear payload and then encrypted along with it, as LoRaWAN lays
    // down. In the other order the device could not verify the accept.
    CRV_RETURN_IF_ERROR(accept_frame.SetMIC(key));
    CRV_RETURN_IF_ERROR(accept_frame.EncryptJoinAcceptPayload(key));
    CRV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> encoded, accept_frame.MarshalBinary());
    // Only now: a join refused or failed on the way is no activation.
    h.EmitEvent(log,
                {req.AppID, req.DevID, std::string(types::kActivationEvent), std::move(event)});

    // md points into req.ActivationMetadata, so both values must be in place before that is copied
    // to the response. The AppSKey is not added.
    md->DevAddr = dev.dev_addr;
    md->NwkSKey = dev.nwk_s_key;
    DeviceActivationResponse res;
    res.Payload = std::move(encoded);
    res.DownlinkOption = *req.ResponseTemplate->DownlinkOption;
    res.ActivationMetadata = *req.ActivationMetadata;
    res.Trace = std::move(req.Trace);
    return res;
  }

  // Takes the record as a parameter so that Save can test the stored one as well as dev. The match
  // is exact: a DevNonce lower than earlier ones passes if it was not used.
  Status CheckDevNonce(const device::Device& d) const {
    device::DevNonce n;
    n.bytes = dev_nonce.bytes;
    if (Contains(d.used_dev_nonces, n)) {
      return errors::NewErrInvalidArgument("Activation DevNonce", "already used");
    }
    return {};
  }

  // An AppNonce that list does not hold, and the session keys of it.
  Status Draw(const std::optional<std::vector<device::AppNonce>>& used,
              const codec::NetID& net_id) {
    // Draws happen for i from 0 to 999; the error comes when i reaches 1000.
    for (int i = 0;; ++i) {
      if (i == kAppNonceDraws) return errors::NewErrInternal("Could not draw a fresh AppNonce");
      if (h.random_ != nullptr) {
        h.random_->FillBytes(app_nonce.bytes);
      } else {
        random::FillBytes(app_nonce.bytes);
      }
      device::AppNonce n;
      n.bytes = app_nonce.bytes;
      if (!Contains(used, n)) break;
    }
    // Derived right after the draw, so keys cannot belong to a nonce that was rejected.
    CRV_ASSIGN_OR_RETURN(keys, utils::otaa::CalculateSessionKeys(dev.app_key, app_nonce.bytes,
                                                                 net_id.bytes, dev_nonce.bytes));
    return {};
  }

  // The session and the nonces saved on what is stored when the save goes: a join that saved
  // since this one read the device is seen, and a save racing this one fails it and it reads
  // again.
  Status Save(const codec::NetID& net_id) {
    for (int attempt = 1;; ++attempt) {
      CRV_RETURN_IF_ERROR(Draw(dev.used_app_nonces, net_id));
      // Repeated on each attempt, since a retry works on a newly read dev.
      dev.StartUpdate();
      Status saved = h.devices_->SetChecked(
          dev, kNonceFields, [&](const device::Device& stored, device::Device& d) -> Status {
            CRV_RETURN_IF_ERROR(CheckDevNonce(stored));
            // The first draw was compared with the list as read. If another join has since stored
            // the same AppNonce, a new draw replaces nonce and keys before they are copied below.
            if (Contains(stored.used_app_nonces, device::AppNonce{app_nonce.bytes})) {
              CRV_RETURN_IF_ERROR(Draw(stored.used_app_nonces, net_id));
            }
            d.dev_addr = dev_addr;
            d.app_s_key = keys.AppSKey;
            d.nwk_s_key = keys.NwkSKey;
            // Appends to the stored lists and not to those in dev, so nonces another join saved in
            // between survive. Stored [[9,9]] and DevNonce 6,6 give [[9,9],[6,6]].
            d.used_dev_nonces = stored.used_dev_nonces.value_or(std::vector<device::DevNonce>{});
            d.used_dev_nonces->push_back(device::DevNonce{dev_nonce.bytes});
            d.used_app_nonces = stored.used_app_nonces.value_or(std::vector<device::AppNonce>{});
            d.used_app_nonces->push_back(device::AppNonce{app_nonce.bytes});
            return {};
          });
      if (saved.ok()) return {};
      // Only a lost watch is tried again. A refusal from the callback, such as a used DevNonce,
      // goes straight back.
      if (!storage::redis::IsTxFailed(saved.error())) return saved;
      if (attempt == kJoinSaveAttempts) {
        return errors::NewErrInternal("Device changed while the join was saved, " +
                                      std::to_string(attempt) + " times");
      }
      // Uses the IDs of dev and not those of req, which would fetch the template again after a
      // registration on join.
      CRV_ASSIGN_OR_RETURN(dev, h.devices_->Get(dev.app_id, dev.dev_id));
      CRV_RETURN_IF_ERROR(CheckDevNonce(dev));
    }
  }

  // ConvertMetadata takes an uplink, so the join's metadata is put into one. Steps has called
  // RawFrame by then, which fills Payload for a request that came decoded.
  types::Metadata UplinkMetadata() const {
    api::broker::DeduplicatedUplinkMessage up;
    up.ProtocolMetadata = req.ProtocolMetadata;
    up.GatewayMetadata = req.GatewayMetadata;
    up.ServerTime = req.ServerTime;
    types::Metadata md;
    ConvertMetadata(up, req.Payload ? req.Payload->size() : 0, dev, md);
    return md;
  }

  // The template's first join of this device: registered with the broker, then stored. When
  // another first join of it stored it first, the join goes on with that record.
  Result<device::Device> RegisterOnJoin() {
    device::Device fresh = RegisteredOnJoin(dev, req.DevEUI, h.clock_.Wall());
    Result<application::Application> app = h.applications_->Get(dev.app_id);
    if (!app.ok()) return errors::Wrap(app.error(), "Application not registered to this Handler");
    if (app->register_on_join_access_key.empty()) {
      return errors::NewErrInvalidArgument(
          "Application", "Does not have Access Key configured for device registration on join");
    }
    CRV_ASSIGN_OR_RETURN(std::string token, h.component_->ExchangeAppKeyForToken(
                                                app->app_id, app->register_on_join_access_key));
    lw::Device pb = fresh.ToLoRaWANPb();
    // Taken out of the broker's copy alone; fresh keeps its AppKey and is what gets stored.
    pb.AppKey.reset();
    pb.AppSKey.reset();
    if (h.device_manager_ == nullptr) return errors::NewErrInternal("No broker to register with");
    rpc::server::CallOptions call;
    call.deadline = std::chrono::system_clock::now() + kRegisterTimeout;
    auto set = h.device_manager_->SetDevice(
        rpc::crvctx::OutgoingContextWithToken(rpc::crvctx::Context(), token), pb, call);
    if (!set.ok())
      return errors::Wrap(errors::FromGRPCError(set.error()), "Broker did not set device");
    // Stored after the broker has agreed, so a broker that refuses leaves no local record behind.
    Status stored = h.devices_->Create(fresh);
    if (!stored.ok()) {
      // A create that lost its watch to another join's write meets that join's record too.
      if (errors::GetErrType(stored.error()) != "already exists" &&
          !storage::redis::IsTxFailed(stored.error())) {
        return stored.error();
      }
      // The winner's record may already hold this DevNonce, in which case Steps refuses the join;
      // if not yet, Save's check under the watch does.
      return h.devices_->Get(fresh.app_id, fresh.dev_id);
    }
    // Reached only by the join whose create succeeded, so racing first joins announce one new
    // device.
    h.EmitEvent(log, {fresh.app_id, fresh.dev_id, std::string(types::kCreateEvent), {}});
    return fresh;
  }
};

void Handler::HandleActivationChallenge(
    ActivationChallengeRequest req, std::function<void(Result<ActivationChallengeResponse>)> done) {
  if (component_ == nullptr) return done(errors::NewErrUnavailable("Handler not started"));
  // Shared because the callback has three possible callers: the job, the error callback handed to
  // the tracker, and the line below for a refused submission.
  auto answer = std::make_shared<decltype(done)>(std::move(done));
  auto held = std::make_shared<ActivationChallengeRequest>(std::move(req));
  Status s = tracker_.Submit(
      component_->Workers(), [this, held, answer] { (*answer)(Join::Challenge(*this, *held)); },
      [answer](const Error& e) { (*answer)(e); });
  if (!s.ok()) (*answer)(s.error());
}

void Handler::HandleActivation(DeduplicatedDeviceActivationRequest req,
                               std::function<void(Result<DeviceActivationResponse>)> done) {
  if (component_ == nullptr) return done(errors::NewErrUnavailable("Handler not started"));
  auto answer = std::make_shared<decltype(done)>(std::move(done));
  auto held = std::make_shared<DeduplicatedDeviceActivationRequest>(std::move(req));
  Status s = tracker_.Submit(
      component_->Workers(),
      [this, held, answer] { (*answer)(Join(*this, std::move(*held)).Run()); },
      [answer](const Error& e) { (*answer)(e); });
  if (!s.ok()) {
    // No Join ran, so neither its warning nor its error event exists; the refusal is logged here
    // instead.
    component_->Ctx().WithError(s.error())->Warn("Could not handle activation");
    (*answer)(s.error());
  }
}

}  // namespace crv::core::handler

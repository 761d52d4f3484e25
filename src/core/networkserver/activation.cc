// Over-the-air activation: the proposal of an address with a join-accept skeleton, and the new
// session once the handler has accepted the join.

#include "api/protocol/frame.h"
#include "api/protocol/message.h"
#include "api/trace/trace.h"
#include "core/networkserver/adr.h"
#include "core/networkserver/networkserver.h"
#include "core/storage/redis/errors.h"
#include "utils/errors/errors.h"

namespace crv::core::networkserver {

namespace errors = utils::errors;

namespace {

// The cap on what a skeleton's CFList may hold; further frequencies in the metadata are dropped.
constexpr std::size_t kMaxCFListFrequencies = 5;

// Returns a pointer into m, so it lives no longer than m and writes through it change the request
// itself. It is null when there is no metadata, when another protocol's metadata is set, or when
// the LoRaWAN pointer is empty; both handlers turn that into an invalid argument error.
lorawan_api::ActivationMetadata* LoRaWANActivation(api::protocol::ActivationMetadata* m) {
  if (m == nullptr) return nullptr;
  auto* c = std::get_if<api::protocol::ActivationMetadata_LoRaWAN>(&m->Protocol);
  return c != nullptr ? c->LoRaWAN.get() : nullptr;
}

}  // namespace

// Finds the device, collects the usages a prefix must offer, draws an address and writes it both
// into the metadata and into an unsigned join-accept skeleton. Nothing is stored here: the session
// begins when HandleActivate gets the handler's answer.
Result<broker::DeduplicatedDeviceActivationRequest> NetworkServer::HandlePrepareActivation(
    broker::DeduplicatedDeviceActivationRequest req) {
  if (req.AppEUI.IsEmpty() || req.DevEUI.IsEmpty()) {
    return errors::NewErrInvalidArgument("Activation", "missing AppEUI or DevEUI");
  }
  auto got = store_->Get(req.AppEUI, req.DevEUI);
  if (!got.ok() && errors::IsNotFound(got.error())) {
    // The all-zero DevEUI is the key of the application's template device. Just a not-found falls
    // back to it; another store error is returned below as it is.
    got = store_->Get(req.AppEUI, types::DevEUI{});
    if (got.ok()) {
      req.Trace = api::trace::WithEvent(std::move(req.Trace), "device not yet registered");
    }
  }
  if (!got.ok()) return got.error();
  const device::Device& dev = *got;
  req.AppID = dev.app_id;
  req.DevID = dev.dev_id;
  // With no template to fill, the request goes back with its AppID and DevID and no address is
  // drawn, so missing LoRaWAN metadata is no error on this path.
  if (!req.ResponseTemplate) return req;

  std::vector<std::string> usages;
  const std::string& constraints = dev.options.activation_constraints;
  if (!constraints.empty()) {
    std::size_t from = 0;
    while (true) {
      const std::size_t comma = constraints.find(',', from);
      // On the last item comma is npos, and the huge count makes substr stop at the end of the
      // string. "private,local" gives "private" and "local", then "otaa" is added after the loop.
      usages.push_back(constraints.substr(from, comma - from));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }
  usages.emplace_back("otaa");

  lorawan_api::ActivationMetadata* md = LoRaWANActivation(req.ActivationMetadata.get());
  if (md == nullptr) {
    return errors::NewErrInvalidArgument("Activation", "missing LoRaWAN metadata");
  }
  req.Trace = api::trace::WithEvent(std::move(req.Trace), "allocate devaddr");
  CRV_ASSIGN_OR_RETURN(types::DevAddr addr, GetDevAddr(std::span<const std::string>(usages)));
  md->DevAddr = addr;

  api::protocol::Message skeleton;
  lorawan_api::Message& lm = api::protocol::InitLoRaWAN(skeleton);
  lm.MHDR.MType = lorawan_api::MType::JOIN_ACCEPT;
  lm.MHDR.Major = lorawan_api::Major::LORAWAN_R1;
  // Four zero bytes keep the MIC's place, so the encoded frame already has its full length.
  lm.MIC.assign(4, 0);
  lorawan_api::JoinAcceptPayload accept;
  accept.NetID = net_id_;
  accept.DevAddr = addr;
  accept.DLSettings.Rx2DR = md->Rx2DR;
  accept.DLSettings.Rx1DROffset = md->Rx1DROffset;
  accept.RxDelay = md->RxDelay;
  if (md->CFList) {
    lorawan_api::CFList& cf = accept.CFList.emplace();
    const std::vector<std::uint32_t>& freq = md->CFList->Freq;
    // A join accept has room for five frequencies.
    cf.Freq.assign(freq.begin(), freq.begin() + std::min(freq.size(), kMaxCFListFrequencies));
  }
  lm.Payload = lorawan_api::Message_JoinAcceptPayload{
      api::runtime::Ptr<lorawan_api::JoinAcceptPayload>(std::move(accept))};
  CRV_ASSIGN_OR_RETURN(req.ResponseTemplate->Payload, api::protocol::PayloadFromMessage(&skeleton));
  return req;
}

// Checks the handler's answer, then replaces the stored session by read, change and save, repeated
// on a conflict. Refusals come before the meter and the store are touched, so a bad answer leaves
// the old session running.
Result<api::handler::DeviceActivationResponse> NetworkServer::HandleActivate(
    api::handler::DeviceActivationResponse res) {
  const lorawan_api::ActivationMetadata* md = LoRaWANActivation(&res.ActivationMetadata);
  if (md == nullptr) {
    return errors::NewErrInvalidArgument("Activation", "missing LoRaWAN ActivationMetadata");
  }
  if (!md->DevAddr || !md->NwkSKey) {
    return errors::NewErrInvalidArgument("Activation", "missing DevAddr or NwkSKey");
  }
  // The template device stands for devices not registered yet: it has no session of its own.
  if (md->AppEUI.IsEmpty()) return errors::NewErrInvalidArgument("AppEUI", "can not be empty");
  if (md->DevEUI.IsEmpty()) {
    return errors::NewErrInvalidArgument("DevEUI", "can not be empty (template device)");
  }
  Mark(&Meters::activations);
  res.Trace = api::trace::WithEvent(std::move(res.Trace), "update state");
  // Each attempt reads the device again, so a conflicting save is built upon and not overwritten
  // from a stale copy. A device deleted in between ends the loop with the store's not-found error.
  for (int attempt = 1;; ++attempt) {
    CRV_ASSIGN_OR_RETURN(device::Device dev, store_->Get(md->AppEUI, md->DevEUI));
    dev.StartUpdate();
    const SysNanos now = WallNow();
    dev.last_seen = dev.updated_at = dev.activated_at = now;
    dev.dev_addr = *md->DevAddr;
    dev.nwk_s_key = *md->NwkSKey;
    dev.f_cnt_up = 0;
    dev.f_cnt_down = 0;
    ResetADR(dev.adr);
    // Set after the reset, so the band comes from this join's frequency plan and not from the
    // former session.
    dev.adr.band = lorawan_api::String(md->FrequencyPlan);
    // The frames kept for the old session go with the same save, since they belong to counters
    // that have just restarted.
    const Status saved = store_->Set(dev, {.clear_frames = true});
    if (saved.ok()) break;
    // Another join or a management call saved the device since it was read: the new session goes
    // on what they left.
    if (!storage::redis::IsTxFailed(saved.error()) || attempt == kSaveAttempts) {
      // Reached at once for an error that is no conflict, or with the conflict itself once
      // kSaveAttempts tries are used up.
      return saved.error();
    }
  }
  return res;
}

}  // namespace crv::core::networkserver

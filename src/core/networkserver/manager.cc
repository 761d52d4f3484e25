// The device calls of management: what the handler registers, changes and deletes through the
// broker. The caller checks sit in front of these in the RPC layer.

#include "api/protocol/lorawan/validation.h"
#include "core/networkserver/adr.h"
#include "core/networkserver/networkserver.h"
#include "core/storage/redis/errors.h"
#include "utils/errors/errors.h"

namespace crv::core::networkserver {

namespace errors = utils::errors;

Result<lorawan_api::Device> NetworkServer::GetDevice(const lorawan_api::DeviceIdentifier& id) {
  CRV_ASSIGN_OR_RETURN(device::Device d, store_->Get(id.AppEUI, id.DevEUI));
  lorawan_api::Device out;
  out.AppID = d.app_id;
  out.AppEUI = d.app_eui;
  out.DevID = d.dev_id;
  out.DevEUI = d.dev_eui;
  out.DevAddr = d.dev_addr;
  out.NwkSKey = d.nwk_s_key;
  out.FCntUp = d.f_cnt_up;
  out.FCntDown = d.f_cnt_down;
  out.DisableFCntCheck = d.options.disable_fcnt_check;
  out.Uses32BitFCnt = d.options.uses_32_bit_fcnt;
  out.LastSeen = d.last_seen.time_since_epoch().count();
  return out;
}

Status NetworkServer::SetDevice(const lorawan_api::Device& msg, const DeviceCheck& may_change) {
  if (Status s = lorawan_api::Validate(msg); !s.ok()) {
    return errors::Wrap(s.error(), "Invalid Device");
  }
  if (msg.AppEUI.IsEmpty()) {
    return errors::Wrap(errors::NewErrInvalidArgument("AppEUI", "can not be empty"),
                        "Invalid Device");
  }
  // A template device (all-zero DevEUI) stands for devices not registered yet: it has no session.
  if (msg.DevEUI.IsEmpty() &&
      ((msg.DevAddr && !msg.DevAddr->IsEmpty()) || (msg.NwkSKey && !msg.NwkSKey->IsEmpty()))) {
    return errors::Wrap(
        errors::NewErrInvalidArgument("DevEUI", "a template device carries no DevAddr or NwkSKey"),
        "Invalid Device");
  }
  for (int attempt = 1;; ++attempt) {
    // The one read that is checked is the one the save is conditional on.
    device::Device d;
    auto stored = store_->Get(msg.AppEUI, msg.DevEUI);
    if (stored.ok()) {
      if (may_change) CRV_RETURN_IF_ERROR(may_change(*stored));
      d = std::move(*stored);
      d.StartUpdate();
    } else if (!errors::IsNotFound(stored.error())) {
      return stored.error();
    } else if (registrations_disabled_) {
      return errors::NewErrPermissionDenied(
          "this network is read-only and does not take new devices");
    }
    d.app_id = msg.AppID;
    d.app_eui = msg.AppEUI;
    d.dev_id = msg.DevID;
    d.dev_eui = msg.DevEUI;
    d.f_cnt_up = msg.FCntUp;
    d.f_cnt_down = msg.FCntDown;
    d.options = {.activation_constraints = msg.ActivationConstraints,
                 .disable_fcnt_check = msg.DisableFCntCheck,
                 .uses_32_bit_fcnt = msg.Uses32BitFCnt};
    ResetADR(d.adr);
    if (msg.NwkSKey && msg.DevAddr) {
      d.nwk_s_key = *msg.NwkSKey;
      d.dev_addr = *msg.DevAddr;
    }
    const Status saved = store_->Set(d, {.clear_frames = true});
    if (saved.ok()) return {};
    // Another call created, deleted, replaced or joined the device since it was read: read it
    // again, and check it again.
    const Error& e = saved.error();
    const bool lost = errors::IsNotFound(e) || errors::GetErrType(e) == "already exists" ||
                      storage::redis::IsTxFailed(e);
    if (!lost || attempt == kSaveAttempts) return saved;
  }
}

Status NetworkServer::DeleteDevice(const lorawan_api::DeviceIdentifier& id) {
  if (auto got = store_->Get(id.AppEUI, id.DevEUI); !got.ok()) return got.error();
  return store_->Delete(id.AppEUI, id.DevEUI);
}

}  // namespace crv::core::networkserver

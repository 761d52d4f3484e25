/*
 * Tracks what changed in a device record and converts the record to and from the API messages.
 * StartUpdate freezes a snapshot that ChangedFields compares against, so it must run before the
 * edits it is meant to find. The handler message carries the LoRaWAN one inside it, and reading
 * either merges into the record: some values overwrite, others are kept when the message lacks
 * them.
 */
#include "core/handler/device/device.h"

#include "encoding/changed_fields.h"

namespace crv::core::handler::device {

namespace lorawan_api = api::protocol::lorawan;

namespace {

// The bytes of each nonce, between the record's and the message's nonce types.
template <class To, class From>
std::vector<To> CopyNonces(const std::vector<From>& in) {
  std::vector<To> out;
  out.reserve(in.size());
  // The bytes are assigned as whole arrays, so mixing a 2-byte with a 3-byte nonce type does not
  // compile.
  for (const From& n : in) {
    To t;
    t.bytes = n.bytes;
    out.push_back(t);
  }
  return out;
}

}  // namespace

void Device::StartUpdate() {
  // Clone drops the previous snapshot. A plain copy would keep it alive, and each further call
  // would add one more record to the chain.
  Device copy = Clone();
  old_ = std::make_shared<const Device>(std::move(copy));
}

std::vector<std::string> Device::ChangedFields() const {
  if (!old_) return encoding::FieldNamesOf<Device>();
  return encoding::ChangedFields(*this, *old_, "UpdatedAt");
}

Device Device::Clone() const {
  Device copy = *this;
  copy.old_.reset();
  return copy;
}

lorawan_api::Device Device::ToLoRaWANPb() const {
  lorawan_api::Device out;
  out.AppEUI = app_eui;
  out.DevEUI = dev_eui;
  out.AppID = app_id;
  out.DevID = dev_id;
  out.DevAddr = dev_addr;
  out.NwkSKey = nwk_s_key;
  out.AppSKey = app_s_key;
  out.AppKey = app_key;
  out.DisableFCntCheck = options.disable_fcnt_check;
  out.Uses32BitFCnt = options.uses_32_bit_fcnt;
  out.ActivationConstraints = options.activation_constraints;
  // An absent list and an empty one look the same in the message, so that difference is lost here.
  if (used_dev_nonces) out.UsedDevNonces = CopyNonces<core::types::DevNonce>(*used_dev_nonces);
  if (used_app_nonces) out.UsedAppNonces = CopyNonces<core::types::AppNonce>(*used_app_nonces);
  return out;
}

api::handler::Device Device::ToPb() const {
  api::handler::Device out;
  out.AppID = app_id;
  out.DevID = dev_id;
  out.Description = description;
  out.Latitude = latitude;
  out.Longitude = longitude;
  out.Altitude = altitude;
  out.Attributes = attributes;
  out.DeviceChoice =
      api::handler::Device_LoRaWANDevice{api::runtime::Ptr<lorawan_api::Device>(ToLoRaWANPb())};
  return out;
}

void Device::FromPb(const api::handler::Device& msg) {
  app_id = msg.AppID;
  dev_id = msg.DevID;
  description = msg.Description;
  latitude = msg.Latitude;
  longitude = msg.Longitude;
  altitude = msg.Altitude;
  attributes = msg.Attributes;
  // Another choice, or none, leaves keys, nonces, counter and options alone. So does a set case
  // with a null pointer, through the null test in FromLoRaWANPb.
  if (const auto* c = std::get_if<api::handler::Device_LoRaWANDevice>(&msg.DeviceChoice)) {
    FromLoRaWANPb(c->LoRaWANDevice.get());
  }
}

void Device::FromLoRaWANPb(const lorawan_api::Device* msg) {
  if (msg == nullptr) return;
  app_eui = msg->AppEUI;
  dev_eui = msg->DevEUI;
  // Presence decides, not the value: an all-zero key that is present does overwrite the stored
  // one.
  if (msg->DevAddr) dev_addr = *msg->DevAddr;
  if (msg->AppKey) app_key = *msg->AppKey;
  if (msg->AppSKey) app_s_key = *msg->AppSKey;
  if (msg->NwkSKey) nwk_s_key = *msg->NwkSKey;
  // An empty list keeps the stored nonces, so a message can replace them but not clear them.
  if (!msg->UsedDevNonces.empty()) used_dev_nonces = CopyNonces<DevNonce>(msg->UsedDevNonces);
  if (!msg->UsedAppNonces.empty()) used_app_nonces = CopyNonces<AppNonce>(msg->UsedAppNonces);
  // From here on values are taken even when zero or empty: a message with no counter set puts
  // f_cnt_up back to 0.
  f_cnt_up = msg->FCntUp;
  options.activation_constraints = msg->ActivationConstraints;
  options.disable_fcnt_check = msg->DisableFCntCheck;
  options.uses_32_bit_fcnt = msg->Uses32BitFCnt;
}

bool operator==(const Device& a, const Device& b) { return encoding::EqualFields(a, b); }

}  // namespace crv::core::handler::device

#include "core/handler/uplink.h"

#include "api/broker/payload.h"
#include "api/protocol/lorawan/conversion.h"
#include "api/protocol/protocol.crv.h"
#include "utils/errors/errors.h"

namespace crv::core::handler {

namespace errors = utils::errors;
namespace lw = ::crv::api::protocol::lorawan;

Status ConvertFromLoRaWAN(api::broker::DeduplicatedUplinkMessage& msg, types::UplinkMessage& up,
                          device::Device& dev, const EmitFunc& emit) {
  CRV_RETURN_IF_ERROR(api::broker::UnmarshalPayload(msg));
  auto* lorawan = msg.Message ? std::get_if<api::protocol::Message_LoRaWAN>(&msg.Message->Protocol)
                             : nullptr;
  if (lorawan == nullptr || !lorawan->LoRaWAN) {
    return errors::NewErrInvalidArgument("Uplink", "does not contain a LoRaWAN payload");
  }
  lw::Message& frame = *lorawan->LoRaWAN;
  auto* mac_case = std::get_if<lw::Message_MACPayload>(&frame.Payload);
  if (mac_case == nullptr || !mac_case->MACPayload) {
    return errors::NewErrInvalidArgument("Uplink", "does not contain a MAC payload");
  }
  lw::codec::AES128Key nwk;
  nwk.bytes = dev.nwk_s_key.bytes;
  if (Status s = lw::ValidateMIC(frame, nwk); !s.ok()) {
    return errors::NewErrInvalidArgument("Uplink", "Invalid MIC");
  }
  up.HardwareSerial = dev.dev_eui.String();
  const lw::MACPayload& mac = *mac_case->MACPayload;
  up.FCnt = mac.FHDR.FCnt;
  up.IsRetry = up.FCnt == dev.f_cnt_up;
  dev.f_cnt_up = up.FCnt;
  up.Confirmed = frame.MHDR.MType == lw::MType::CONFIRMED_UP;
  up.FPort = static_cast<std::uint8_t>(mac.FPort);
  if (mac.FPort > 0) {
    lw::codec::AES128Key app;
    app.bytes = dev.app_s_key.bytes;
    if (!lw::DecryptFRMPayload(frame, app).ok()) {
      return errors::NewErrInternal("Could not decrypt payload");
    }
    up.PayloadRaw = mac.FRMPayload;
  }
  if (dev.current_downlink && !up.IsRetry) {
    const bool ack = mac.FHDR.FCtrl.Ack;
    if (dev.current_downlink->Confirmed) {
      // Unacknowledged, it stays current and goes again with the next template.
      if (!ack) return {};
      types::DownlinkEventData data;
      data.Message = *dev.current_downlink;
      if (emit) emit({up.AppID, up.DevID, std::string(types::kDownlinkAckEvent), std::move(data)});
    }
    dev.current_downlink.reset();
  }
  return {};
}

}  // namespace crv::core::handler

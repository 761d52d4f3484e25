// The downlink road: a frame the handler built from a response template gets its due LinkADRReq,
// the device's next downlink counter and its MIC.

#include "api/broker/payload.h"
#include "api/logfields/logfields.h"
#include "api/protocol/frame.h"
#include "api/protocol/lorawan/conversion.h"
#include "api/trace/trace.h"
#include "core/networkserver/frame_access.h"
#include "core/networkserver/networkserver.h"
#include "utils/errors/errors.h"

namespace crv::core::networkserver {

namespace codec = ::crv::lorawan;
namespace errors = utils::errors;

Result<broker::DownlinkMessage> NetworkServer::HandleDownlink(broker::DownlinkMessage msg) {
  const utils::clock::SteadyTime start = clock_.Now();
  if (!msg.Message) CRV_RETURN_IF_ERROR(broker::UnmarshalPayload(msg));
  lorawan_api::MACPayload* frame = MutableMACPayload(msg.Message.get());
  if (frame == nullptr) {
    return errors::NewErrInvalidArgument("Downlink", "does not contain a MAC payload");
  }
  Mark(&Meters::downlink);

  auto finish = [&](Status s) -> Result<broker::DownlinkMessage> {
    const log::Level level = s.ok() ? log::Level::kInfo : log::Level::kWarn;
    if (Log().Enabled(level)) {
      auto l = log_->WithFields(api::logfields::ForMessage(msg));
      if (s.ok()) {
        l->Info("Handled downlink", {{"Duration", clock_.Now() - start}});
      } else {
        l->WithError(s.error())->Warn("Could not handle downlink");
      }
    }
    if (!s.ok()) return s.error();
    return std::move(msg);
  };

  auto got = store_->GetSession(msg.AppEUI, msg.DevEUI);
  if (!got.ok()) return finish(got.error());
  device::Device dev = std::move(*got);
  if (dev.app_id != msg.AppID || dev.dev_id != msg.DevID) {
    return finish(errors::NewErrInvalidArgument("Downlink",
                                                "AppID and DevID do not match AppEUI and DevEUI"));
  }
  msg.Trace = api::trace::WithEvent(std::move(msg.Trace), "update state");
  dev.StartUpdate();
  if (frame->FHDR.DevAddr != dev.dev_addr) {
    // Nothing has changed, so there is nothing to save.
    return finish(errors::NewErrInvalidArgument("Downlink", "DevAddr does not match device"));
  }

  // Port 0 carries MAC commands as its payload, and then none may ride in the header: a due
  // request waits for another frame rather than making this one fail to encode.
  const bool mac_payload = frame->FPort == 0 && !frame->FRMPayload.empty();
  if (Status s = mac_payload ? Status() : SetADR(*frame, dev); !s.ok()) {
    msg.Trace = api::trace::WithEvent(std::move(msg.Trace), "mac error", "cmd", "link-adr", "error",
                                      s.error().message());
    if (Log().Enabled(log::Level::kWarn)) {
      log_->WithFields(api::logfields::ForMessage(msg))
          ->WithError(s.error())
          ->Warn("Could not set ADR");
    }
  }

  // The frame was built from a template under the counter it carries (its low 16 bits when it
  // came as bytes): each template leaves once, and a stale one not at all.
  std::uint32_t f_cnt = frame->FHDR.FCnt;
  if (f_cnt <= 0xFFFF && (dev.f_cnt_down & 0xFFFF) == f_cnt) f_cnt = dev.f_cnt_down;
  if (f_cnt != dev.f_cnt_down) {
    return finish(errors::NewErrInvalidArgument("Downlink", "FCnt does not match device"));
  }
  frame->FHDR.FCnt = f_cnt;
  lorawan_api::Message& lm = *MutableLoRaWAN(msg.Message.get());
  const std::vector<std::uint8_t> old_mic = lm.MIC;
  codec::AES128Key key;
  key.bytes = dev.nwk_s_key.bytes;
  Status encoded = lorawan_api::SetMIC(lm, key);
  Result<std::vector<std::uint8_t>> payload =
      encoded.ok() ? api::protocol::PayloadFromMessage(msg.Message.get())
                   : Result<std::vector<std::uint8_t>>(encoded.error());
  lm.MIC = old_mic;

  // The counter is used even when the frame does not encode; only one of several downlinks read
  // under the same counter is let through.
  if (Status saved = store_->SetDownlink(dev, f_cnt); !saved.ok()) {
    Log().Error("Could not update device state", {{"error", saved.error().message()}});
    return finish(payload.ok() ? saved : Status(payload.error()));
  }
  if (!payload.ok()) return finish(payload.error());
  msg.Payload = std::move(*payload);
  return finish({});
}

}  // namespace crv::core::networkserver

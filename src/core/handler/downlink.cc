// The downlink side of the handler: an application's downlink onto its device's queue, and the
// frame built from the device's current downlink on an uplink's response template.

#include <utility>

#include "api/broker/payload.h"
#include "api/protocol/lorawan/conversion.h"
#include "api/protocol/protocol.crv.h"
#include "api/trace/trace.h"
#include "core/component/counted.h"
#include "core/handler/handler.h"
#include "core/handler/metadata.h"
#include "core/handler/uplink.h"
#include "utils/errors/errors.h"

namespace crv::core::handler {

namespace errors = utils::errors;
namespace lw = ::crv::api::protocol::lorawan;
namespace trace = ::crv::api::trace;

namespace {

// The identifiers come as separate arguments because down may no longer hold them: EnqueueDownlink
// clears them before it can refuse a schedule. The event carries down as it is at the moment of
// the failure.
types::DeviceEvent DownlinkError(std::string app_id, std::string dev_id, const Error& err,
                                 const types::DownlinkMessage& down) {
  types::DownlinkEventData data;
  data.ErrorEventData.Error = err.message();
  data.Message = down;
  return {std::move(app_id), std::move(dev_id), std::string(types::kDownlinkErrorEvent),
          std::move(data)};
}

// Without a DownlinkOption the result stays at its defaults. The modulation, rates, counter and
// airtime are filled for a LoRaWAN configuration alone, while frequency and power come from the
// gateway part whatever the protocol.
types::DownlinkEventConfigInfo ConfigInfo(const api::broker::DownlinkMessage& tmpl) {
  types::DownlinkEventConfigInfo info;
  if (!tmpl.DownlinkOption) return info;
  const api::broker::DownlinkOption& opt = *tmpl.DownlinkOption;
  if (const auto* p = std::get_if<api::protocol::TxConfiguration_LoRaWAN>(
          &opt.ProtocolConfiguration.Protocol);
      p != nullptr && p->LoRaWAN) {
    const lw::TxConfiguration& tx = *p->LoRaWAN;
    info.Modulation =
        api::runtime::EnumString(lw::Modulation_name, static_cast<std::int32_t>(tx.Modulation));
    info.DataRate = tx.DataRate;
    info.BitRate = tx.BitRate;
    info.FCnt = tx.FCnt;
    // The size is that of the whole encoded frame, headers and MIC included, so this has to run
    // after ConvertToLoRaWAN has written tmpl.Payload. A missing payload counts as 0 bytes.
    info.Airtime = Airtime(tx.Modulation, tx.DataRate, tx.CodingRate, tx.BitRate,
                           tmpl.Payload ? tmpl.Payload->size() : 0);
  }
  info.Frequency = opt.GatewayConfiguration.Frequency;
  info.Power = opt.GatewayConfiguration.Power;
  return info;
}

}  // namespace

// Two nested steps separate the failures. When the device cannot be read, the outer one returns at
// once and the error is just logged; whatever fails after that also goes out as an error event.
// The caller gets the same status in both cases.
Status Handler::EnqueueDownlink(types::DownlinkMessage down) {
  // Copied up front, since down's own identifiers are cleared before the queue write while the
  // events still need them.
  const std::string app_id = down.AppID, dev_id = down.DevID;
  const log::InterfacePtr log = Log()->WithFields({{"AppID", app_id}, {"DevID", dev_id}});
  const auto start = clock_.Now();
  Status result = [&]() -> Status {
    CRV_ASSIGN_OR_RETURN(device::Device dev, devices_->Get(app_id, dev_id));
    // Goes before the first change to dev: Set is called without field names below and so writes
    // the changed fields.
    dev.StartUpdate();
    Status st = [&]() -> Status {
      // Empty first, then the schedule: an empty downlink is refused whatever its schedule.
      if (down.PayloadRaw.empty() && down.PayloadFields.empty()) {
        return errors::NewErrInvalidArgument("Downlink Payload", "empty");
      }
      // The queue is already looked up by application and device, so its entries are stored
      // without identifiers. A refusal from here on reports the downlink without them too.
      down.AppID.clear();
      down.DevID.clear();
      std::unique_ptr<device::DownlinkQueue> q = devices_->DownlinkQueue(app_id, dev_id);
      // The schedule says where to put the entry and is not part of it. The explicit clear is
      // needed because a moved-from string has no guaranteed content.
      const std::string schedule = std::move(down.Schedule);
      down.Schedule.clear();
      if (schedule.empty() || schedule == types::kScheduleReplace) {
        // Otherwise a confirmed downlink still waiting for its ACK would be sent again ahead of
        // the replacement. The reset is in memory until Set runs, so a failed Replace leaves the
        // stored current downlink as it was.
        dev.current_downlink.reset();
        CRV_RETURN_IF_ERROR(q->Replace(down));
      } else if (schedule == types::kScheduleFirst) {
        // A full queue fails the push, which skips Set and ends in the error event. The device's
        // current downlink stays, so this entry waits behind it even at the head of the queue.
        CRV_RETURN_IF_ERROR(q->PushFirst(down));
      } else if (schedule == types::kScheduleLast) {
        CRV_RETURN_IF_ERROR(q->PushLast(down));
      } else {
        // Reached before the queue or the stored device is touched, so a misspelt schedule changes
        // neither.
        return errors::NewErrInvalidArgument("ScheduleType", "unknown");
      }
      // Follows the queue write, so that a dropped current downlink is persisted once its
      // replacement is queued.
      return devices_->Set(dev);
    }();
    if (!st.ok()) {
      EmitEvent(log, DownlinkError(app_id, dev_id, st.error(), down));
      return st;
    }
    types::DownlinkEventData scheduled;
    scheduled.Message = down;
    EmitEvent(log, {app_id, dev_id, std::string(types::kDownlinkScheduledEvent),
                    std::move(scheduled)});
    return {};
  }();
  if (!result.ok()) {
    log->WithError(result.error())->Warn("Could not enqueue downlink");
  } else {
    log->Debug("Enqueued downlink", {{"Duration", clock_.Now() - start}});
  }
  return result;
}

// Converts fields to bytes, bytes to a signed frame, then hands the frame to a broker stream. The
// lambda gathers the first error of these steps, so that saving the device and reporting happen in
// one place below.
Status Handler::HandleDownlink(types::DownlinkMessage down, api::broker::DownlinkMessage tmpl,
                               device::Device& dev) {
  const log::InterfacePtr log = Log()->WithFields({{"AppID", down.AppID},
                                                   {"DevID", down.DevID},
                                                   {"AppEUI", tmpl.AppEUI.String()},
                                                   {"DevEUI", tmpl.DevEUI.String()}});
  dev.StartUpdate();
  Status result = [&]() -> Status {
    log->Debug("Running Downlink Processors", {{"NumProcessors", 2}});
    tmpl.Trace = trace::WithEvent(std::move(tmpl.Trace), "process downlink");
    // Must precede ConvertToLoRaWAN, which looks at PayloadRaw and not at the fields.
    CRV_RETURN_IF_ERROR(fields_->ConvertFieldsDown(down));
    CRV_RETURN_IF_ERROR(ConvertToLoRaWAN(log, down, tmpl, dev));
    // Drops the message that was edited in place, so the decoded form is read again from the final
    // encoded bytes. This is a convenience for the receivers of tmpl: a failed decode does not
    // stop the sending.
    tmpl.Message.reset();
    (void)api::broker::UnmarshalPayload(tmpl);
    log->Debug("Send Downlink");
    tmpl.Trace = trace::WithEvent(std::move(tmpl.Trace), "forward", "broker", broker_id_);
    // Not taken by any broker stream is not sent: the device keeps it as its current downlink.
    if (!SendDownlink(std::make_shared<const api::broker::DownlinkMessage>(tmpl))) {
      return errors::NewErrUnavailable("DownlinkMessage buffer full");
    }
    component::RegisterHandled(tmpl);
    if (meters_) meters_->downlink.Mark();
    types::DownlinkEventData sent;
    sent.Payload = tmpl.Payload ? *tmpl.Payload : std::vector<std::uint8_t>{};
    sent.Message = down;
    sent.GatewayID = tmpl.DownlinkOption ? tmpl.DownlinkOption->GatewayID : "";
    sent.Config = ConfigInfo(tmpl);
    EmitEvent(log, {down.AppID, down.DevID, std::string(types::kDownlinkSentEvent),
                    std::move(sent)});
    return {};
  }();
  // Runs after failures too, so dev's changes are stored even when nothing was sent. An earlier
  // error wins over a save error: with a full buffer and a failed save, the caller sees the full
  // buffer.
  if (Status saved = devices_->Set(dev); !saved.ok() && result.ok()) result = saved;
  // Having nothing to send is a normal outcome, so it becomes success with no event and no
  // warning. The test comes after Set so that the device is saved in this case as well.
  if (IsNotNeeded(result)) return {};
  if (!result.ok()) {
    EmitEvent(log, DownlinkError(down.AppID, down.DevID, result.error(), down));
    log->WithError(result.error())->Warn("Could not handle downlink");
    tmpl.Trace = trace::WithEvent(std::move(tmpl.Trace), "drop", "reason", result.error());
  }
  return result;
}

// Edits the template's decoded frame in place, then encrypts, signs and encodes it into
// tmpl.Payload. The order is fixed: the MIC covers the header and the encrypted payload, so a
// later change to either would make the device reject the frame.
Status Handler::ConvertToLoRaWAN(const log::InterfacePtr&, const types::DownlinkMessage& down,
                                 api::broker::DownlinkMessage& tmpl, const device::Device& dev) {
  CRV_RETURN_IF_ERROR(api::broker::UnmarshalPayload(tmpl));
  auto* lorawan = tmpl.Message ? std::get_if<api::protocol::Message_LoRaWAN>(&tmpl.Message->Protocol)
                               : nullptr;
  // Two things can be missing: the protocol variant may hold another type, or hold LoRaWAN with a
  // null pointer. The MAC payload below is checked in the same way.
  if (lorawan == nullptr || !lorawan->LoRaWAN) {
    return errors::NewErrInvalidArgument("Downlink", "does not contain a LoRaWAN payload");
  }
  lw::Message& frame = *lorawan->LoRaWAN;
  auto* mac_case = std::get_if<lw::Message_MACPayload>(&frame.Payload);
  if (mac_case == nullptr || !mac_case->MACPayload) {
    return errors::NewErrInvalidArgument("Downlink", "does not contain a MAC payload");
  }
  lw::MACPayload& mac = *mac_case->MACPayload;
  // An empty downlink is still worth a frame when it acknowledges an uplink or carries MAC
  // commands in FOpts. With no payload, Ack false and FOpts empty, nothing would reach the device,
  // so the work stops here.
  if (down.PayloadRaw.empty() && !mac.FHDR.FCtrl.Ack && mac.FHDR.FOpts.empty()) {
    return ErrNotNeeded();
  }
  // Port 0 in the downlink means that none was chosen, and the template's port stays. The message
  // type works likewise: it is raised to confirmed, else left as the template has it.
  if (down.FPort != 0) mac.FPort = down.FPort;
  if (down.Confirmed) frame.MHDR.MType = lw::MType::CONFIRMED_DOWN;
  // FPending tells the device that more is waiting, so it can send another uplink soon. A failed
  // length read leaves the flag as the template set it and does not hold up this downlink.
  if (Result<std::int64_t> n = devices_->DownlinkQueue(dev.app_id, dev.dev_id)->Length();
      n.ok() && *n > 0) {
    mac.FHDR.FCtrl.FPending = true;
  }
  if (down.PayloadRaw.empty()) {
    tmpl.Trace = trace::WithEvent(std::move(tmpl.Trace), "set empty payload");
    mac.FRMPayload.clear();
    // Overrides a port taken from the downlink above, since there is no application payload for it
    // to address.
    mac.FPort = 0;
  } else {
    tmpl.Trace = trace::WithEvent(std::move(tmpl.Trace), "set payload");
    mac.FRMPayload = down.PayloadRaw;
    // LoRaWAN reserves port 0 for MAC commands, so application data needs at least 1. With FPort 0
    // in both the downlink and the template, the frame goes out on port 1.
    if (mac.FPort < 1) mac.FPort = 1;
    lw::codec::AES128Key app;
    app.bytes = dev.app_s_key.bytes;
    // The application session key hides the payload; the network session key below signs the
    // frame.
    CRV_RETURN_IF_ERROR(lw::EncryptFRMPayload(frame, app));
  }
  lw::codec::AES128Key nwk;
  nwk.bytes = dev.nwk_s_key.bytes;
  CRV_RETURN_IF_ERROR(lw::SetMIC(frame, nwk));
  tmpl.Payload = lw::PHYPayloadBytes(frame);
  return {};
}

}  // namespace crv::core::handler

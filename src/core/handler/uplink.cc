/*
 * Takes one uplink from the broker through checking, decoding, saving and publishing, then answers
 * the device with a downlink if there is one to send. A shared UplinkRun carries the message, the
 * device and the callback from step to step, so no thread is held while the application gets time
 * to reply. Control passes from HandleUplink to Publish, then directly or by way of ReadQueue to
 * Respond. Success, failure and shutdown all end in Finish, which reports the outcome and calls
 * done.
 */
#include "core/handler/uplink.h"

#include <utility>

#include "api/broker/payload.h"
#include "api/logfields/logfields.h"
#include "api/trace/trace.h"
#include "core/component/counted.h"
#include "core/handler/handler.h"
#include "core/handler/metadata.h"
#include "api/protocol/lorawan/conversion.h"
#include "api/protocol/protocol.crv.h"
#include "utils/errors/errors.h"

namespace crv::core::handler {

namespace errors = utils::errors;
namespace lw = ::crv::api::protocol::lorawan;
namespace trace = ::crv::api::trace;

const Error& ErrNotNeeded() {
  static const Error err = errors::New("Further processing not needed");
  return err;
}

// Compares texts rather than identity, so a copy of the error still matches.
bool IsNotNeeded(const Status& s) {
  return !s.ok() && s.error().message() == ErrNotNeeded().message();
}

// Checks come first and changes to dev after them: a frame refused for its form or its MIC leaves
// the device as it was. A failed decryption comes later, when the counter has already moved in
// memory.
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
  // Must be read before the next line overwrites the stored counter. With 10 stored, a frame with
  // 10 is a retry and one with 11 is not; a fresh device at 0 that sends 0 counts as a retry too.
  up.IsRetry = up.FCnt == dev.f_cnt_up;
  dev.f_cnt_up = up.FCnt;
  up.Confirmed = frame.MHDR.MType == lw::MType::CONFIRMED_UP;
  up.FPort = static_cast<std::uint8_t>(mac.FPort);
  // Port 0 carries MAC commands, which are not application data, so PayloadRaw stays unset there.
  if (mac.FPort > 0) {
    lw::codec::AES128Key app;
    app.bytes = dev.app_s_key.bytes;
    if (!lw::DecryptFRMPayload(frame, app).ok()) {
      return errors::NewErrInternal("Could not decrypt payload");
    }
    // mac refers into frame, so after the in-place decryption it shows the plain bytes.
    up.PayloadRaw = mac.FRMPayload;
  }
  // A retry suggests the device may have missed the last answer, so the current downlink is kept
  // for sending again, whatever the ACK bit says.
  if (dev.current_downlink && !up.IsRetry) {
    const bool ack = mac.FHDR.FCtrl.Ack;
    if (dev.current_downlink->Confirmed) {
      // Unacknowledged, it stays current and goes again with the next template.
      if (!ack) return {};
      types::DownlinkEventData data;
      data.Message = *dev.current_downlink;
      if (emit) emit({up.AppID, up.DevID, std::string(types::kDownlinkAckEvent), std::move(data)});
    }
    // Reached by an unconfirmed downlink, which needs no answer, and by a confirmed one that was
    // just acknowledged.
    dev.current_downlink.reset();
  }
  return {};
}

// One uplink on its way through the chain; its steps run on workers, one at a time.
struct Handler::UplinkRun {
  api::broker::DeduplicatedUplinkMessage msg;
  types::UplinkMessage up;
  device::Device dev;
  log::InterfacePtr log;
  // Taken on entry, so the logged duration includes the wait for the application.
  utils::clock::SteadyTime start;
  std::function<void(Status)> done;
};

namespace {

types::DeviceEvent NoGateways(const std::string& app_id, const std::string& dev_id) {
  types::DownlinkEventData data;
  data.ErrorEventData.Error = "No gateways available for downlink";
  return {app_id, dev_id, std::string(types::kDownlinkErrorEvent), std::move(data)};
}

}  // namespace

// Runs up to Publish on the calling thread. Each early exit goes through Finish, so the caller
// hears of a failure through done.
void Handler::HandleUplink(api::broker::DeduplicatedUplinkMessage msg,
                           std::function<void(Status)> done) {
  auto run = std::make_shared<UplinkRun>();
  run->start = clock_.Now();
  run->done = std::move(done);
  run->log = Log()->WithFields(api::logfields::ForMessage(msg));
  component::RegisterReceived(msg);
  if (meters_) meters_->uplink.Mark();
  msg.Trace = trace::WithEvent(std::move(msg.Trace), "receive");
  run->msg = std::move(msg);
  UplinkRun& r = *run;

  Result<device::Device> dev = devices_->Get(r.msg.AppID, r.msg.DevID);
  if (!dev.ok()) return Finish(std::move(run), dev.error());
  r.dev = std::move(*dev);
  r.dev.StartUpdate();
  r.up.AppID = r.msg.AppID;
  r.up.DevID = r.msg.DevID;
  r.up.Attributes.emplace(kWarningAttribute, kShutdownNotice);

  r.log->Debug("Running Uplink Processors", {{"NumProcessors", 3}});
  r.msg.Trace = trace::WithEvent(std::move(r.msg.Trace), "process uplink");
  r.msg.Trace = trace::WithEvent(std::move(r.msg.Trace), "check mic");
  // The lambda refers to locals, which is sound because emit is called before the conversion
  // returns.
  Status st = ConvertFromLoRaWAN(r.msg, r.up, r.dev,
                                 [&](types::DeviceEvent e) { EmitEvent(r.log, std::move(e)); });
  if (st.ok()) {
    ConvertMetadata(r.msg, r.msg.Payload ? r.msg.Payload->size() : 0, r.dev, r.up.Metadata);
    st = fields_->ConvertFieldsUp(r.up, r.dev);
  }
  if (!st.ok()) return Finish(std::move(run), std::move(st));

  // Saving precedes publishing: if it fails, the application does not see an uplink whose counter
  // was not stored.
  if (Status saved = devices_->Set(r.dev); !saved.ok()) return Finish(std::move(run), saved);
  // Called anew because the device may change once more and is saved again in Respond.
  r.dev.StartUpdate();
  Publish(std::move(run));
}

void Handler::Publish(std::shared_ptr<UplinkRun> run) {
  // Nothing reads the application's message after it is published.
  types::UplinkMessage up = std::move(run->up);
  // The callback shares ownership of the run and so keeps it alive until the publisher answers.
  PublishUplink(std::move(up), [this, run](bool taken) {
    if (!taken) return Finish(run, utils::ShuttingDown());
    auto cancelled = [this, run] { Finish(run, utils::ShuttingDown()); };
    // A downlink still waiting for delivery goes first, so there is no reason to wait for a new
    // one.
    if (run->dev.current_downlink) {
      return OnWorker([this, run] { Respond(run); }, cancelled);
    }
    // Gives the application a moment to answer; the wait holds no thread.
    tracker_.After(
        component_->Timers(), kResponseDeadline,
        [this, run, cancelled] { OnWorker([this, run] { ReadQueue(run); }, cancelled); },
        cancelled);
  });
}

void Handler::ReadQueue(std::shared_ptr<UplinkRun> run) {
  UplinkRun& r = *run;
  std::unique_ptr<device::DownlinkQueue> q = devices_->DownlinkQueue(r.msg.AppID, r.msg.DevID);
  Result<std::int64_t> length = q->Length();
  if (length.ok() && *length > 0) {
    // Tested before the head is taken from the queue, so a message that cannot be sent now stays
    // there for a later uplink.
    if (!r.msg.ResponseTemplate) {
      EmitEvent(r.log, NoGateways(r.msg.AppID, r.msg.DevID));
      return Finish(std::move(run), {});
    }
    Result<std::optional<types::DownlinkMessage>> next = q->Next();
    if (!next.ok()) return Finish(std::move(run), next.error());
    // The queue can be empty by now even though its length was positive, in which case Respond
    // goes on without a downlink.
    if (*next) r.dev.current_downlink = std::move(**next);
  }
  Respond(std::move(run));
}

void Handler::Respond(std::shared_ptr<UplinkRun> run) {
  UplinkRun& r = *run;
  if (!r.msg.ResponseTemplate) {
    if (r.dev.current_downlink) EmitEvent(r.log, NoGateways(r.msg.AppID, r.msg.DevID));
    return Finish(std::move(run), {});
  }
  // Stores the chosen downlink before it is sent, so a later retry or missing ACK finds it and can
  // send it again.
  if (Status saved = devices_->Set(r.dev); !saved.ok()) return Finish(std::move(run), saved);
  // A copy is sent and the device keeps its own. Without a current downlink an empty one goes
  // along, as the template may still carry an ACK or MAC commands.
  types::DownlinkMessage down =
      r.dev.current_downlink ? *r.dev.current_downlink : types::DownlinkMessage{};
  down.AppID = r.msg.AppID;
  down.DevID = r.msg.DevID;
  api::broker::DownlinkMessage tmpl = std::move(*r.msg.ResponseTemplate);
  r.msg.ResponseTemplate.reset();
  // The trace is shared rather than moved, because Finish may still add to the uplink's own.
  tmpl.Trace = trace::WithEvent(r.msg.Trace.get(), "prepare downlink");
  Status st = HandleDownlink(std::move(down), std::move(tmpl), r.dev);
  Finish(std::move(run), std::move(st));
}

void Handler::Finish(std::shared_ptr<UplinkRun> run, Status result) {
  UplinkRun& r = *run;
  if (!result.ok() && !IsNotNeeded(result)) {
    const Error& err = result.error();
    EmitEvent(r.log, {r.msg.AppID, r.msg.DevID, std::string(types::kUplinkErrorEvent),
                      types::ErrorEventData{err.message()}});
    component::RegisterLost(r.msg, err);
    component::LogLost(r.log, "Could not handle uplink", err);
    r.msg.Trace = trace::WithEvent(std::move(r.msg.Trace), "drop", "reason", err);
    result = Status(err);
  } else {
    component::RegisterHandled(r.msg);
    r.log->Info("Handled uplink", {{"Duration", clock_.Now() - r.start}});
    // Turns the "not needed" error into plain success for the caller.
    result = {};
  }
  auto done = std::move(r.done);
  if (done) done(std::move(result));
}

}  // namespace crv::core::handler

// The broker's uplink road: which devices may have sent a frame, and the frame of the device that
// did: its counter, its MAC commands, adaptive data rate and the template of the answer.

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "api/broker/payload.h"
#include "api/broker/response_template.h"
#include "api/logfields/logfields.h"
#include "api/protocol/frame.h"
#include "api/protocol/lorawan/conversion.h"
#include "api/protocol/message.h"
#include "api/trace/trace.h"
#include "core/component/counted.h"
#include "core/networkserver/adr.h"
#include "core/networkserver/device/candidates.h"
#include "core/networkserver/frame_access.h"
#include "core/networkserver/networkserver.h"
#include "core/storage/redis/errors.h"
#include "utils/errors/errors.h"

namespace crv::core::networkserver {

namespace codec = ::crv::lorawan;
namespace errors = utils::errors;
using lorawan_api::MACCommand;

namespace {

constexpr std::uint32_t kLinkCheckCID = 2;
constexpr std::uint32_t kLinkADRCID = 3;
constexpr std::uint32_t kRXParamSetupCID = 5;
constexpr std::uint64_t kEURX2Frequency = 869'525'000;

// The lowest SNR (dB) at which a data rate still demodulates, for link checks.
std::optional<float> DemodulationFloor(std::string_view data_rate) {
  struct Row {
    std::string_view text;
    float floor;
  };
  static constexpr Row kRows[] = {
      {"SF7BW125", -7.5f},   {"SF8BW125", -10.0f},  {"SF9BW125", -12.5f}, {"SF10BW125", -15.0f},
      {"SF11BW125", -17.5f}, {"SF12BW125", -20.0f}, {"SF7BW250", -4.5f},
  };
  for (const Row& r : kRows) {
    if (r.text == data_rate) return r.floor;
  }
  return std::nullopt;
}

// Appends the command when the frame header has room for it; a command left out is one the next
// uplink asks for again, or one the device repeats.
bool AppendIfRoom(std::vector<MACCommand>& fopts, MACCommand c) {
  if (FOptsSize(fopts) + 1 + c.Payload.size() > kMaxFOptsSize) return false;
  fopts.push_back(std::move(c));
  return true;
}

lorawan_api::TxConfiguration* LoRaWANTx(broker::DownlinkOption* o) {
  if (o == nullptr) return nullptr;
  auto* c = std::get_if<api::protocol::TxConfiguration_LoRaWAN>(&o->ProtocolConfiguration.Protocol);
  return c != nullptr ? c->LoRaWAN.get() : nullptr;
}

// The frame history over the attempts of one uplink: its frame goes in once, and a clearing is
// left to the device's save (one round trip less), which the last attempt asks for.
class OnePush final : public device::FrameHistory {
 public:
  explicit OnePush(std::unique_ptr<device::FrameHistory> inner) : inner_(std::move(inner)) {}
  Status Clear() override {
    clear_ = true;
    return {};
  }
  Result<std::vector<device::Frame>> Get() override {
    if (clear_) return std::vector<device::Frame>{};
    return inner_->Get();
  }
  Status Push(const device::Frame& f) override {
    CRV_RETURN_IF_ERROR(Flush());
    if (std::exchange(pushed_, true)) return {};
    return inner_->Push(f);
  }
  Result<std::vector<device::Frame>> PushAndGet(const device::Frame& f) override {
    CRV_RETURN_IF_ERROR(Flush());
    if (std::exchange(pushed_, true)) return inner_->Get();
    return inner_->PushAndGet(f);
  }
  // Whether this attempt's save is to clear the history; the next attempt asks anew.
  bool TakeClear() { return std::exchange(clear_, false); }

 private:
  // A push after a clearing needs the clearing first.
  Status Flush() {
    if (!std::exchange(clear_, false)) return {};
    return inner_->Clear();
  }

  std::unique_ptr<device::FrameHistory> inner_;
  bool pushed_ = false;
  bool clear_ = false;
};

// The events on the trace's line of first parents.
std::size_t Depth(const api::runtime::Ptr<api::trace::Trace>& t) {
  std::size_t n = 0;
  for (const api::trace::Trace* p = t.get(); p != nullptr;
       p = p->Parents.empty() ? nullptr : &p->Parents[0]) {
    ++n;
  }
  return n;
}

// Takes off the events added since the trace had depth events.
void PopEvents(api::runtime::Ptr<api::trace::Trace>& t, std::size_t depth) {
  for (std::size_t n = Depth(t); n > depth; --n) {
    if (t->Parents.empty()) {
      t.reset();
    } else {
      t = api::runtime::Ptr<api::trace::Trace>(std::move(t->Parents[0]));
    }
  }
}

}  // namespace

Result<api::networkserver::DevicesResponse> NetworkServer::HandleGetDevices(
    const api::networkserver::DevicesRequest& req) {
  CRV_ASSIGN_OR_RETURN(std::vector<device::Device> devices,
                       device::GetDevices(*store_, req.DevAddr, req.FCnt));
  api::networkserver::DevicesResponse res;
  res.Results.reserve(devices.size());
  for (device::Device& d : devices) {
    lorawan_api::Device& e = res.Results.emplace_back();
    e.AppEUI = d.app_eui;
    e.DevEUI = d.dev_eui;
    e.AppID = std::move(d.app_id);
    e.DevID = std::move(d.dev_id);
    e.NwkSKey = d.nwk_s_key;
    e.FCntUp = d.f_cnt_up;
    e.DisableFCntCheck = d.options.disable_fcnt_check;
    e.Uses32BitFCnt = d.options.uses_32_bit_fcnt;
  }
  return res;
}

Result<broker::DeduplicatedUplinkMessage> NetworkServer::HandleUplink(
    broker::DeduplicatedUplinkMessage msg) {
  const utils::clock::SteadyTime start = clock_.Now();
  if (!msg.Message) CRV_RETURN_IF_ERROR(broker::UnmarshalPayload(msg));
  const lorawan_api::MACPayload* up = MutableMACPayload(msg.Message.get());
  if (up == nullptr) {
    return errors::NewErrInvalidArgument("Uplink", "does not contain a MAC payload");
  }
  Mark(&Meters::uplink);

  auto finish = [&](Status s) -> Result<broker::DeduplicatedUplinkMessage> {
    if (!s.ok()) component::RegisterLost(msg, s.error());
    const log::Level level = s.ok() ? log::Level::kInfo : component::LossLevel(s.error());
    if (Log().Enabled(level)) {
      auto l = log_->WithFields(api::logfields::ForMessage(msg));
      if (s.ok()) {
        l->Info("Handled uplink", {{"Duration", clock_.Now() - start}});
      } else {
        l->WithError(s.error())->Log(level, log::Message("Could not handle uplink"), {});
      }
    }
    if (!s.ok()) return s.error();
    return std::move(msg);
  };

  const types::AppEUI app_eui = msg.AppEUI.value_or(types::AppEUI{});
  const types::DevEUI dev_eui = msg.DevEUI.value_or(types::DevEUI{});
  const std::uint32_t f_cnt = up->FHDR.FCnt;
  const bool confirmed =
      MutableLoRaWAN(msg.Message.get())->MHDR.MType == lorawan_api::MType::CONFIRMED_UP;
  OnePush frames(store_->Frames(app_eui, dev_eui));
  // What an attempt changes in the message besides what it renews, for the next attempt.
  const std::size_t events = Depth(msg.Trace);
  lorawan_api::TxConfiguration* option_tx =
      msg.ResponseTemplate ? LoRaWANTx(msg.ResponseTemplate->DownlinkOption.get()) : nullptr;
  const std::string option_data_rate = option_tx != nullptr ? option_tx->DataRate : std::string();

  for (int attempt = 1;; ++attempt) {
    auto got = store_->GetSession(app_eui, dev_eui);
    if (!got.ok()) return finish(got.error());
    device::Device dev = std::move(*got);
    // A frame of an earlier session (the device has joined since) must not touch the new one.
    if (up->FHDR.DevAddr != dev.dev_addr) {
      return finish(errors::NewErrInvalidArgument("Uplink", "DevAddr does not match device"));
    }
    // Another road of this frame (its copies came too far apart) saved first. A confirmed frame
    // repeats its counter, as does the first frame of a session; after a lost save the counter
    // tells that some road saved this one. An older frame, handled out of order, goes on and
    // leaves the counter as it is.
    if (!dev.options.disable_fcnt_check && dev.f_cnt_up == f_cnt &&
        (attempt > 1 || (!confirmed && f_cnt != 0))) {
      return finish(errors::NewErrInvalidArgument("Uplink", "FCnt already handled"));
    }

    msg.Trace = api::trace::WithEvent(std::move(msg.Trace), "update state");
    dev.StartUpdate();
    dev.f_cnt_up = f_cnt;
    dev.last_seen = WallNow();

    broker::DownlinkMessage& tmpl = broker::InitResponseTemplate(msg);
    lorawan_api::MACPayload& down =
        lorawan_api::InitDownlink(api::protocol::InitLoRaWAN(*tmpl.Message));
    down.FHDR.DevAddr = up->FHDR.DevAddr;
    down.FHDR.FCnt = dev.f_cnt_down;
    down.FPort = up->FPort;
    if (lorawan_api::TxConfiguration* tx = LoRaWANTx(tmpl.DownlinkOption.get())) {
      tx->FCnt = dev.f_cnt_down;
    }

    Status s = HandleUplinkMAC(msg, dev, tmpl, frames);
    if (s.ok()) {
      auto payload = api::protocol::PayloadFromMessage(tmpl.Message.get());
      if (payload.ok()) {
        tmpl.Payload = std::move(*payload);
      } else {
        s = payload.error();
      }
    }

    Status saved = store_->SetUplink(dev, frames.TakeClear());
    if (!saved.ok() && storage::redis::IsTxFailed(saved.error()) && attempt < kUplinkAttempts) {
      PopEvents(msg.Trace, events);
      if (option_tx != nullptr) option_tx->DataRate = option_data_rate;
      continue;
    }
    if (!saved.ok()) {
      Log().Error("Could not update device state", {{"error", saved.error().message()}});
      if (s.ok()) s = saved;
    }
    if (s.ok() && !tmpl.DownlinkOption) msg.ResponseTemplate.reset();
    return finish(std::move(s));
  }
}

Status NetworkServer::HandleUplinkMAC(broker::DeduplicatedUplinkMessage& msg, device::Device& dev,
                                      broker::DownlinkMessage& tmpl, device::FrameHistory& frames) {
  const lorawan_api::Message& up_msg = *MutableLoRaWAN(msg.Message.get());
  const lorawan_api::MACPayload& up = *MutableMACPayload(msg.Message.get());
  lorawan_api::MACPayload& down = *MutableMACPayload(tmpl.Message.get());
  std::vector<MACCommand>& fopts = down.FHDR.FOpts;
  device::ADRSettings& adr = dev.adr;
  const lorawan_api::Metadata* md = msg.ProtocolMetadata.GetLoRaWAN();

  const lorawan_api::MType mtype = up_msg.MHDR.MType;
  if (mtype == lorawan_api::MType::CONFIRMED_UP || mtype == lorawan_api::MType::CONFIRMED_DOWN) {
    msg.Trace = api::trace::WithEvent(std::move(msg.Trace), "set ack");
    down.FHDR.FCtrl.Ack = true;
  }

  for (const MACCommand& cmd : up.FHDR.FOpts) {
    if (cmd.CID == kLinkCheckCID) {
      const float snr = BestSNR(msg.GatewayMetadata);
      int margin = 0;
      if (md != nullptr) {
        if (auto floor = DemodulationFloor(md->DataRate)) {
          margin = std::max(0, static_cast<int>(std::trunc(snr - *floor)));
        }
      }
      const std::size_t gateways = std::min<std::size_t>(msg.GatewayMetadata.size(), 255);
      AppendIfRoom(fopts, {.CID = kLinkCheckCID,
                           .Payload = {static_cast<std::uint8_t>(std::min(margin, 255)),
                                       static_cast<std::uint8_t>(gateways)}});
      msg.Trace =
          api::trace::WithEvent(std::move(msg.Trace), "handle mac command", "cmd", "link-check");
    } else if (cmd.CID == kLinkADRCID) {
      if (cmd.Payload.size() != 1) continue;
      const bool channel_mask_ack = (cmd.Payload[0] & 1) != 0;
      const bool data_rate_ack = (cmd.Payload[0] & 2) != 0;
      const bool power_ack = (cmd.Payload[0] & 4) != 0;
      adr.expect_res = false;
      msg.Trace = api::trace::WithEvent(std::move(msg.Trace), "handle mac command", "cmd",
                                        "link-adr", "data-rate-ack", data_rate_ack, "power-ack",
                                        power_ack, "channel-mask-ack", channel_mask_ack);
      if (channel_mask_ack && data_rate_ack && power_ack) {
        adr.failed = 0;
        adr.confirmed_initial = true;
        adr.send_req = false;
        Log().Debug(
            "Positive LinkADRAns",
            {{"DataRate", adr.data_rate}, {"TxPower", adr.tx_power}, {"NbTrans", adr.nb_trans}});
      } else {
        adr.failed++;
        log_->WithFields(api::logfields::ForMessage(msg))
            ->Warn("Negative LinkADRAns", {{"DataRate", adr.data_rate},
                                           {"TxPower", adr.tx_power},
                                           {"NbTrans", adr.nb_trans},
                                           {"DataRateACK", data_rate_ack},
                                           {"PowerACK", power_ack},
                                           {"ChannelMaskACK", channel_mask_ack},
                                           {"FailedReqs", adr.failed}});
      }
    }
  }

  // Without reception metadata there is no data rate to compare: the answer stays expected.
  if (adr.expect_res) {
    Log().Warn("Expected LinkADRAns but did not receive any", {{"DevEUI", dev.dev_eui.String()}});
    if (md != nullptr && md->DataRate == adr.data_rate) {
      adr.expect_res = false;
      Log().Debug("DataRate is as expected, assuming LinkADRReq succeeded",
                  {{"DataRate", adr.data_rate}});
    }
  }

  lorawan_api::TxConfiguration* tx = LoRaWANTx(tmpl.DownlinkOption.get());
  if (adr.expect_res && adr.band == codec::band::kEU863870 && eu_rx2_dr_ != 0 &&
      dev.activated_at == SysNanos{} && tx != nullptr &&
      tmpl.DownlinkOption->GatewayConfiguration.Frequency == kEURX2Frequency) {
    CRV_ASSIGN_OR_RETURN(band::FrequencyPlan plan, Plan(codec::band::kEU863870));
    codec::RX2SetupReqPayload rx2;
    rx2.Frequency = static_cast<std::uint32_t>(plan.RX2Frequency);
    rx2.DLSettings.RX2DataRate = static_cast<std::uint8_t>(plan.RX2DataRate);
    rx2.DLSettings.RX1DROffset = 0;
    CRV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> bytes, rx2.MarshalBinary());
    tx->DataRate = "SF12BW125";
    AppendIfRoom(fopts, {.CID = kRXParamSetupCID, .Payload = std::move(bytes)});
  }

  CRV_RETURN_IF_ERROR(HandleUplinkADR(msg, dev, tmpl, frames));

  if (!fopts.empty() && down.FPort == 0) down.FPort = 1;
  return {};
}

}  // namespace crv::core::networkserver

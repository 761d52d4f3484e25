/*
 * Builds the uplink that the network-server benchmarks send and renumbers it between iterations.
 * UplinkOf fills a whole message from one device, and SetFCnt then walks the same nested variants
 * to overwrite one field. A benchmark loop can thus reuse one message instead of paying to rebuild
 * it.
 */
#include "nsstore/uplink.h"

#include <utility>
#include <variant>

#include "api/protocol/lorawan/conversion.h"
#include "api/protocol/message.h"

namespace crv::bench::ns {

namespace lw = api::protocol::lorawan;

api::broker::DeduplicatedUplinkMessage UplinkOf(const core::networkserver::device::Device& d) {
  api::broker::DeduplicatedUplinkMessage up;
  up.AppEUI = d.app_eui;
  up.DevEUI = d.dev_eui;
  up.AppID = d.app_id;
  up.DevID = d.dev_id;
  // The reference points into up.Message, so the writes through mac below land in the returned
  // message.
  lw::MACPayload& mac = lw::InitUplink(api::protocol::InitLoRaWAN(up.Message.emplace()));
  mac.FHDR.DevAddr = d.dev_addr;
  mac.FHDR.FCtrl.ADR = true;
  mac.FPort = 1;
  mac.FRMPayload = {1, 2, 3, 4};
  lw::Metadata md;
  md.DataRate = "SF9BW125";
  md.FrequencyPlan = lw::FrequencyPlan::EU_863_870;
  up.ProtocolMetadata.Protocol =
      api::protocol::RxMetadata_LoRaWAN{api::runtime::Ptr<lw::Metadata>(std::move(md))};
  up.GatewayMetadata.resize(2);
  up.GatewayMetadata[0].SNR = 7.2f;
  up.GatewayMetadata[1].SNR = 3.1f;
  api::broker::DownlinkMessage& tmpl = up.ResponseTemplate.emplace();
  tmpl.AppEUI = d.app_eui;
  tmpl.DevEUI = d.dev_eui;
  tmpl.AppID = d.app_id;
  tmpl.DevID = d.dev_id;
  api::broker::DownlinkOption& opt = tmpl.DownlinkOption.emplace();
  opt.Identifier = "router:1";
  opt.GatewayID = "gateway";
  opt.GatewayConfiguration.Frequency = 868'100'000;
  return up;
}

void SetFCnt(api::broker::DeduplicatedUplinkMessage& up, std::uint32_t f_cnt) {
  // std::get throws std::bad_variant_access on any other alternative, so the message must keep the
  // LoRaWAN MAC payload that UplinkOf gave it.
  std::get<lw::Message_MACPayload>(
      std::get<api::protocol::Message_LoRaWAN>(up.Message->Protocol).LoRaWAN->Payload)
      .MACPayload->FHDR.FCnt = f_cnt;
}

}  // namespace crv::bench::ns

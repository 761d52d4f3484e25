/*
 * Builds the uplink the rpc benchmarks send and drives both ends of an Associate stream by
 * callbacks. On the server, each receive callback counts its message and starts the next receive,
 * until one brings no message. On the client, Round starts one write and the completion callback
 * chains the rest. Both ends report to a Tally, on which the benchmark thread waits.
 */
#include "uplink.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace crv::bench::rpc {

namespace lw = ::crv::api::protocol::lorawan;

api::broker::UplinkMessage MakeUplink() {
  api::broker::UplinkMessage m;
  m.Payload = std::vector<std::uint8_t>(37, 0x40);
  lw::Metadata& md = m.ProtocolMetadata.MutableLoRaWAN();
  md.DataRate = "SF7BW125";
  md.CodingRate = "4/5";
  md.FCnt = 4242;
  md.FrequencyPlan = lw::FrequencyPlan::EU_863_870;
  api::gateway::RxMetadata& g = m.GatewayMetadata;
  g.GatewayID = "eui-0102030405060700";
  g.GatewayTrusted = true;
  g.Timestamp = 2'000'000'123u;
  g.Time = 1'700'000'000'123'456'789;
  g.RfChain = 1;
  g.Channel = 5;
  g.Frequency = 868'100'000;
  g.RSSI = -97.5f;
  g.SNR = 7.25f;
  auto& a = g.Antennas.emplace_back();
  a.Antenna = 0;
  a.RSSI = -98.0f;
  a.SNR = 6.5f;
  return m;
}

namespace {
Error Unimplemented() {
  return utils::errors::NewStatus(utils::errors::Code::kUnimplemented, "not served here");
}
}  // namespace

void AssociateOnly::Subscribe(const api::broker::SubscribeRequest&,
                              api::broker::Broker_SubscribeServer stream) {
  stream.Finish(Unimplemented());
}
void AssociateOnly::Publish(api::broker::Broker_PublishServer stream) {
  stream.Finish(Unimplemented());
}
void AssociateOnly::Activate(
    ::crv::rpc::server::CallContext&, const api::broker::DeviceActivationRequest&,
    ::crv::rpc::server::Responder<api::broker::DeviceActivationResponse> r) {
  r.Finish(Unimplemented());
}

void CountingBroker::Associate(api::broker::Broker_AssociateServer s) {
  s.SendHeader();
  // The callback must hand itself to the next Recv, so it sits in a shared function that it also
  // captures. That is a reference cycle, which setting *next to null breaks when receiving ends.
  auto next = std::make_shared<std::function<void(Result<api::broker::UplinkMessage>)>>();
  *next = [s, next, this](Result<api::broker::UplinkMessage> up) {
    if (!up.ok()) {
      s.Finish();
      *next = nullptr;
      return;
    }
    benchmark::DoNotOptimize(up->Payload);
    tally_.One();
    s.Recv(*next);
  };
  s.Recv(*next);
}

RoundSender::RoundSender(api::broker::Broker_AssociateClient stream,
                         const api::broker::UplinkMessage& m, Tally& finished)
    : stream_(std::move(stream)), m_(m), finished_(finished) {
  // The callback captures this, so a sender must stay at one address, which is why copying is
  // deleted.
  next_ = [this](Status done) {
    if (!done.ok()) return;
    if (--left_ == 0) {
      finished_.One();
      return;
    }
    (void)stream_.Send(m_, next_);
  };
}

// Needs n of at least 1 and the previous round complete: with 0, the first completion would take
// left_ to -1, past the test that ends the round.
void RoundSender::Round(int n) {
  left_ = n;
  (void)stream_.Send(m_, next_);
}

}  // namespace crv::bench::rpc

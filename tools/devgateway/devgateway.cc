/*
 * Plays one gateway against a router: Connect opens the channel, then the downlink subscription,
 * then the uplink stream, and starts a chain of reads whose callback queues arrivals in received_
 * until the stream's end is stored in ended_. NextDownlink takes from that queue on the caller's
 * thread, so mu_ guards both fields and closing_, and cv_ signals new arrivals and the end. Uplink
 * and Activate return the clock value they stamped on the frame, which WindowOf can later compare
 * with a downlink's timestamp.
 */
#include "devgateway/devgateway.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

namespace crv::tools::devgateway {

namespace {

constexpr std::uint32_t kSecond = 1'000'000;

}  // namespace

Window WindowOf(std::uint32_t uplink_ts, std::uint32_t downlink_ts, bool join) {
  // Unsigned difference: the concentrator clock wraps.
  const std::uint32_t after = downlink_ts - uplink_ts;
  // A join's windows lie 5 s and 6 s after the uplink, a data frame's 1 s and 2 s, and only the
  // exact microsecond matches. Across a wrap, an uplink at 4294000000 and a downlink at 32704
  // still differ by 1000000, which is kRX1.
  const std::uint32_t rx1 = join ? 5 * kSecond : kSecond;
  if (after == rx1) return Window::kRX1;
  if (after == rx1 + kSecond) return Window::kRX2;
  return Window::kNone;
}

bool Gateway::Downlink::InTime() const {
  // Due within the next hour of the clock, not one that lies behind it.
  const std::uint32_t ahead = message.GatewayConfiguration.Timestamp - received_at;
  // A downlink that is 1 microsecond late gives 4294967295, above the bound of 3600000000, and one
  // due at this very microsecond gives 0; both count as late.
  return ahead > 0 && ahead < 3600u * kSecond;
}

Gateway::Gateway(Options options)
    : options_(std::move(options)), started_(std::chrono::steady_clock::now()) {}

Gateway::~Gateway() {
  {
    std::lock_guard l(mu_);
    closing_ = true;
  }
  // Cancelled with mu_ released, because the read callback takes mu_ to store the stream's end.
  if (uplinks_) uplinks_->Cancel();
  if (downlinks_) downlinks_->Cancel();
  // A read in flight ends with the cancel; wait for it so that its callback finds us.
  std::unique_lock l(mu_);
  cv_.wait_for(l, std::chrono::seconds(10), [&] { return ended_.has_value(); });
}

Result<std::unique_ptr<Gateway>> Gateway::Connect(Options options) {
  std::unique_ptr<Gateway> gw(new Gateway(std::move(options)));
  const Options& o = gw->options_;
  std::shared_ptr<::grpc::ChannelCredentials> creds;
  if (o.ca_pem.empty()) {
    creds = ::grpc::InsecureChannelCredentials();
  } else {
    ::grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = o.ca_pem;
    creds = ::grpc::SslCredentials(tls);
  }
  gw->conn_ = std::make_unique<rpc::server::Connection>(::grpc::CreateChannel(o.router, creds));
  gw->client_ = std::make_unique<api::router::RouterClient>(*gw->conn_);
  CRV_ASSIGN_OR_RETURN(auto sub, gw->client_->Subscribe(gw->Context(), {}));
  gw->downlinks_ = std::move(sub);
  CRV_ASSIGN_OR_RETURN(auto up, gw->client_->Uplink(gw->Context()));
  gw->uplinks_ = std::move(up);
  // Reading starts last, once downlinks_ holds the stream that ReadNext uses.
  gw->ReadNext();
  return gw;
}

rpc::server::Context Gateway::Context() const {
  return rpc::server::Context().WithOutgoingMetadata(
      {{"id", options_.id}, {"token", options_.token}});
}

std::uint32_t Gateway::Now() const {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started_);
  // Away from 0, so that a first uplink's windows never look like wrapped ones.
  return static_cast<std::uint32_t>(us.count()) + kSecond;
}

api::router::UplinkMessage Gateway::Heard(std::vector<std::uint8_t> payload,
                                          std::uint32_t ts) const {
  api::router::UplinkMessage up;
  up.Payload = std::move(payload);
  auto& md = up.ProtocolMetadata.MutableLoRaWAN();
  md.DataRate = options_.data_rate;
  md.CodingRate = "4/5";
  up.GatewayMetadata.Frequency = options_.frequency;
  up.GatewayMetadata.Timestamp = ts;
  up.GatewayMetadata.RSSI = -60;
  up.GatewayMetadata.SNR = 8;
  return up;
}

Result<std::uint32_t> Gateway::Uplink(std::vector<std::uint8_t> payload) {
  // Taken before the send, so time spent waiting for the router counts against the receive
  // windows.
  const std::uint32_t ts = Now();
  CRV_RETURN_IF_ERROR(uplinks_->SendAndWait(Heard(std::move(payload), ts)));
  return ts;
}

Result<std::uint32_t> Gateway::Activate(std::vector<std::uint8_t> payload) {
  const std::uint32_t ts = Now();
  api::router::UplinkMessage heard = Heard(std::move(payload), ts);
  api::router::DeviceActivationRequest req;
  req.Payload = std::move(heard.Payload);
  req.ProtocolMetadata = std::move(heard.ProtocolMetadata);
  req.GatewayMetadata = std::move(heard.GatewayMetadata);
  // The join request's EUIs, read from the frame (MHDR, AppEUI, DevEUI, little-endian).
  const std::vector<std::uint8_t>& frame = *req.Payload;
  // 17 bytes are the header byte plus two EUIs of 8. Reading backwards from frame[8] and frame[16]
  // turns the little-endian fields into most significant byte first. A shorter frame is still
  // sent, with both EUIs left at their defaults.
  if (frame.size() >= 17) {
    for (std::size_t i = 0; i < 8; ++i) {
      req.AppEUI.bytes[i] = frame[8 - i];
      req.DevEUI.bytes[i] = frame[16 - i];
    }
  }
  rpc::server::CallOptions call;
  call.deadline = std::chrono::system_clock::now() + std::chrono::seconds(30);
  CRV_RETURN_IF_ERROR(client_->Activate(Context(), req, call));
  return ts;
}

void Gateway::ReadNext() {
  downlinks_->Recv([this](Result<api::router::DownlinkMessage> r) {
    std::lock_guard l(mu_);
    if (!r.ok()) {
      ended_ = r.error();
      cv_.notify_all();
      return;
    }
    // The arrival time is taken here, not in NextDownlink, so a downlink that waits in the queue
    // is still judged by when it came.
    received_.push_back({std::move(*r), Now()});
    cv_.notify_all();
    if (!closing_) ReadNext();
  });
}

std::optional<Gateway::Downlink> Gateway::NextDownlink(std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  if (!cv_.wait_for(l, timeout, [&] { return !received_.empty() || ended_; })) return std::nullopt;
  // Downlinks queued before the stream ended are handed out first. An empty result means either a
  // timeout or the end of the stream; Ended tells which.
  if (received_.empty()) return std::nullopt;
  Downlink d = std::move(received_.front());
  received_.pop_front();
  return d;
}

std::optional<Error> Gateway::Ended() const {
  std::lock_guard l(mu_);
  return ended_;
}

}  // namespace crv::tools::devgateway

#pragma once

// What the join tests share: a device store that counts reads and can hold the first reads until
// a number of callers all read (so that racing joins all see the same record), a sink that
// records the device events, and join requests as the broker sends them, built by the codec.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/broker/broker.crv.h"
#include "api/protocol/lorawan/lorawan.crv.h"
#include "core/handler/device/store.h"
#include "core/handler/fanout.h"
#include "lorawan/phy_payload.h"
#include "testing/hex.h"

namespace crv::core::handler::testing {

namespace codec = ::crv::lorawan;
namespace lw = ::crv::api::protocol::lorawan;

inline const types::AppEUI kAppEUI = test::FromHex<types::AppEUI>("70B3D57ED0000001");
inline const types::DevEUI kDevEUI = test::FromHex<types::DevEUI>("0102030405060708");
inline const types::AppKey kAppKey =
    test::FromHex<types::AppKey>("00112233445566778899AABBCCDDEEFF");
inline const types::DevAddr kDevAddr = test::FromHex<types::DevAddr>("26011B2C");
inline const codec::NetID kNetID = test::FromHex<codec::NetID>("000013");

inline codec::AES128Key Key(const types::AppKey& k = kAppKey) {
  codec::AES128Key out;
  out.bytes = k.bytes;
  return out;
}

// The device store of the handler, whose first `hold` reads wait until all of them came (or a
// few seconds passed).
class HeldStore final : public device::Store {
 public:
  explicit HeldStore(std::shared_ptr<device::Store> inner) : inner_(std::move(inner)) {}

  void Hold(int reads) {
    std::lock_guard l(mu_);
    hold_ = reads;
    arrived_ = 0;
  }
  int gets() const { return gets_.load(); }
  // Runs before each checked save: another caller's write between a join's read and its save.
  void BeforeSave(std::function<void()> fn) { before_save_ = std::move(fn); }

  void AddBuiltinAttribute(std::span<const std::string> keys) override {
    inner_->AddBuiltinAttribute(keys);
  }
  Result<std::uint64_t> Count() override { return inner_->Count(); }
  Result<std::uint64_t> CountForApp(std::string_view app_id) override {
    return inner_->CountForApp(app_id);
  }
  Status Delete(std::string_view app_id, std::string_view dev_id) override {
    return inner_->Delete(app_id, dev_id);
  }
  std::unique_ptr<device::DownlinkQueue> DownlinkQueue(std::string_view app_id,
                                                       std::string_view dev_id) override {
    return inner_->DownlinkQueue(app_id, dev_id);
  }
  Result<device::Device> Get(std::string_view app_id, std::string_view dev_id) override {
    gets_.fetch_add(1);
    auto got = inner_->Get(app_id, dev_id);
    std::unique_lock l(mu_);
    if (arrived_ < hold_) {
      ++arrived_;
      cv_.notify_all();
      cv_.wait_for(l, std::chrono::seconds(5), [&] { return arrived_ >= hold_; });
    }
    return got;
  }
  Result<std::vector<std::optional<device::Device>>> List(storage::ListOptions* o) override {
    return inner_->List(o);
  }
  Result<std::vector<std::optional<device::Device>>> ListForApp(std::string_view app_id,
                                                                storage::ListOptions* o) override {
    return inner_->ListForApp(app_id, o);
  }
  Status Set(device::Device& d, encoding::FieldNames fields = {}) override {
    return inner_->Set(d, fields);
  }
  Status Create(device::Device& d) override { return inner_->Create(d); }
  Status SetChecked(device::Device& d, encoding::FieldNames reread,
                    const SaveCheck& check) override {
    if (before_save_) before_save_();
    return inner_->SetChecked(d, reread, check);
  }

 private:
  std::shared_ptr<device::Store> inner_;
  std::atomic<int> gets_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int hold_ = 0, arrived_ = 0;
  std::function<void()> before_save_;
};

// A publisher that takes every event and uplink at once and keeps the events.
class Recorder {
 public:
  Recorder() : sink_(std::make_shared<Sink>()) {
    TakeEvents();
    TakeUplinks();
  }
  std::shared_ptr<Sink> sink() const { return sink_; }

  std::vector<types::DeviceEvent> Events(const std::string& name = "") const {
    std::lock_guard l(mu_);
    std::vector<types::DeviceEvent> out;
    for (const auto& e : events_) {
      if (name.empty() || e.Event == name) out.push_back(e);
    }
    return out;
  }

 private:
  void TakeEvents() {
    sink_->Events().Take([this](std::optional<types::DeviceEvent> e) {
      if (!e) return;
      {
        std::lock_guard l(mu_);
        events_.push_back(std::move(*e));
      }
      TakeEvents();
    });
  }
  void TakeUplinks() {
    sink_->Uplinks().Take([this](std::optional<types::UplinkMessage> up) {
      if (up) TakeUplinks();
    });
  }

  std::shared_ptr<Sink> sink_;
  mutable std::mutex mu_;
  std::vector<types::DeviceEvent> events_;
};

inline std::vector<std::uint8_t> JoinRequestFrame(std::array<std::uint8_t, 2> dev_nonce,
                                                  const types::DevEUI& dev_eui = kDevEUI,
                                                  const types::AppKey& key = kAppKey) {
  codec::PHYPayload p;
  p.MHDR.MType = codec::MType::JoinRequest;
  auto jr = std::make_unique<codec::JoinRequestPayload>();
  jr->AppEUI.bytes = kAppEUI.bytes;
  jr->DevEUI.bytes = dev_eui.bytes;
  jr->DevNonce.bytes = dev_nonce;
  p.MACPayload = std::move(jr);
  EXPECT_TRUE(p.SetMIC(Key(key)).ok());
  return *p.MarshalBinary();
}

// The network server's join accept, clear and without MIC.
inline std::vector<std::uint8_t> AcceptTemplate() {
  codec::PHYPayload p;
  p.MHDR.MType = codec::MType::JoinAccept;
  auto ja = std::make_unique<codec::JoinAcceptPayload>();
  ja->NetID = kNetID;
  ja->DevAddr.bytes = kDevAddr.bytes;
  ja->DLSettings.RX2DataRate = 3;
  ja->RXDelay = 1;
  p.MACPayload = std::move(ja);
  return *p.MarshalBinary();
}

// SF7 on the EU plan, as a gateway heard it.
inline api::protocol::RxMetadata SF7() {
  lw::Metadata rx;
  rx.Modulation = lw::Modulation::LORA;
  rx.DataRate = "SF7BW125";
  rx.CodingRate = "4/5";
  rx.FrequencyPlan = lw::FrequencyPlan::EU_863_870;
  api::protocol::RxMetadata md;
  md.Protocol = api::protocol::RxMetadata_LoRaWAN{api::runtime::Ptr<lw::Metadata>(std::move(rx))};
  return md;
}

// A join request of dev (a device or a template of app) as the broker forwards it.
inline api::broker::DeduplicatedDeviceActivationRequest Join(
    std::array<std::uint8_t, 2> dev_nonce, const std::string& dev_id = "dev",
    const types::DevEUI& dev_eui = kDevEUI) {
  api::broker::DeduplicatedDeviceActivationRequest r;
  r.Payload = JoinRequestFrame(dev_nonce, dev_eui);
  r.AppEUI = kAppEUI;
  r.DevEUI = dev_eui;
  r.AppID = "app";
  r.DevID = dev_id;
  r.ProtocolMetadata = SF7();
  auto& gw = r.GatewayMetadata.emplace_back();
  gw.GatewayID = "gw-1";
  gw.Frequency = 868100000;
  lw::ActivationMetadata md;
  md.AppEUI = kAppEUI;
  md.DevEUI = dev_eui;
  md.DevAddr = kDevAddr;
  md.FrequencyPlan = lw::FrequencyPlan::EU_863_870;
  r.ActivationMetadata.emplace().Protocol =
      api::protocol::ActivationMetadata_LoRaWAN{api::runtime::Ptr<lw::ActivationMetadata>(md)};
  r.ServerTime = 1'600'000'000'000'000'000;
  auto& tmpl = r.ResponseTemplate.emplace();
  tmpl.Payload = AcceptTemplate();
  auto& opt = tmpl.DownlinkOption.emplace();
  opt.Identifier = "r1:7";
  opt.GatewayID = "gw-1";
  return r;
}

}  // namespace crv::core::handler::testing

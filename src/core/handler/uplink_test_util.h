#pragma once

// What the uplink and downlink tests share: frames built and read by the codec, device records,
// a sink that records what the publishers would get, and a handler linked to the loopback rig's
// broker on the test's Redis.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/protocol/lorawan/conversion.h"
#include "api/protocol/message.h"
#include "config/memory_reader.h"
#include "core/handler/application/redis_application_store.h"
#include "core/handler/device/redis_device_store.h"
#include "core/handler/handler.h"
#include "core/handler/uplink.h"
#include "grpc/server/rpc_test_util.h"
#include "testing/eventually.h"
#include "testing/hex.h"
#include "testing/logcapture/log_capture.h"
#include "testing/network/network.h"
#include "testing/redis_fixture.h"

namespace crv::core::handler::testutil {

namespace lw = ::crv::api::protocol::lorawan;
using namespace std::chrono_literals;

inline const types::NwkSKey kNwk = test::FromHex<types::NwkSKey>("000102030405060708090A0B0C0D0E0F");
inline const types::AppSKey kApp = test::FromHex<types::AppSKey>("F0E0D0C0B0A090807060504030201000");
inline const types::DevAddr kDevAddr = test::FromHex<types::DevAddr>("26011B2C");

struct Frame {
  std::uint32_t fcnt = 10;
  std::int32_t port = 1;
  bool confirmed = false;
  bool ack = false;
  std::vector<std::uint8_t> payload{1, 2, 3};
  types::NwkSKey mic_key = kNwk;
};

// What the broker sends: the frame's bytes alone, encrypted and signed by the codec.
inline api::broker::DeduplicatedUplinkMessage Uplink(const Frame& f) {
  api::protocol::Message m;
  lw::Message& lm = api::protocol::InitLoRaWAN(m);
  lw::MACPayload& mac = lw::InitUplink(lm);
  if (f.confirmed) lm.MHDR.MType = lw::MType::CONFIRMED_UP;
  mac.FHDR.DevAddr = kDevAddr;
  mac.FHDR.FCnt = f.fcnt;
  mac.FHDR.FCtrl.Ack = f.ack;
  mac.FPort = f.port;
  mac.FRMPayload = f.payload;
  lw::codec::AES128Key app, nwk;
  app.bytes = kApp.bytes;
  nwk.bytes = f.mic_key.bytes;
  if (f.port > 0) {
    EXPECT_TRUE(lw::EncryptFRMPayload(lm, app).ok());
  }
  EXPECT_TRUE(lw::SetMIC(lm, nwk).ok());
  api::broker::DeduplicatedUplinkMessage msg;
  msg.AppID = "app";
  msg.DevID = "dev";
  msg.Payload = lw::PHYPayloadBytes(lm);
  lw::Metadata md;
  md.DataRate = "SF7BW125";
  md.CodingRate = "4/5";
  md.FCnt = f.fcnt;  // the full counter, which the broker restored
  msg.ProtocolMetadata.Protocol =
      api::protocol::RxMetadata_LoRaWAN{api::runtime::Ptr<lw::Metadata>(std::move(md))};
  return msg;
}

// The response template the broker would add: the network server's answer frame on the chosen
// gateway's option.
struct Template {
  bool ack = false;
  bool mac_command = false;
  std::int32_t port = 1;  // the uplink's
  lw::Modulation modulation = lw::Modulation::LORA;
  std::uint32_t bit_rate = 0;
};

inline void AddTemplate(api::broker::DeduplicatedUplinkMessage& msg, const Template& t) {
  api::protocol::Message m;
  lw::Message& lm = api::protocol::InitLoRaWAN(m);
  lw::MACPayload& mac = lw::InitDownlink(lm);
  mac.FHDR.DevAddr = kDevAddr;
  mac.FHDR.FCnt = 3;
  mac.FHDR.FCtrl.Ack = t.ack;
  if (t.mac_command) mac.FHDR.FOpts.push_back({.CID = 0x02, .Payload = {10, 1}});
  mac.FPort = t.port;
  api::broker::DownlinkMessage& d = msg.ResponseTemplate.emplace();
  d.Payload = lw::PHYPayloadBytes(lm);
  d.AppID = msg.AppID;
  d.DevID = msg.DevID;
  api::broker::DownlinkOption& o = d.DownlinkOption.emplace();
  o.Identifier = "r1:1";
  o.GatewayID = "gw-1";
  lw::TxConfiguration tx;
  tx.Modulation = t.modulation;
  tx.DataRate = t.modulation == lw::Modulation::LORA ? "SF7BW125" : "";
  tx.CodingRate = "4/5";
  tx.BitRate = t.bit_rate;
  tx.FCnt = 3;
  o.ProtocolConfiguration.Protocol =
      api::protocol::TxConfiguration_LoRaWAN{api::runtime::Ptr<lw::TxConfiguration>(tx)};
  o.GatewayConfiguration.Frequency = 869525000;
  o.GatewayConfiguration.Power = 14;
}

// A sent frame as the device reads it: decoded, its MIC checked and its payload decrypted.
inline lw::Message ReadDownlink(const std::vector<std::uint8_t>& bytes) {
  lw::codec::PHYPayload p;
  EXPECT_TRUE(p.UnmarshalBinary(bytes).ok());
  lw::Message m = lw::MessageFromPHYPayload(std::move(p));
  lw::codec::AES128Key nwk, app;
  nwk.bytes = kNwk.bytes;
  app.bytes = kApp.bytes;
  EXPECT_TRUE(lw::ValidateMIC(m, nwk).ok());
  if (std::get<lw::Message_MACPayload>(m.Payload).MACPayload->FPort > 0) {
    EXPECT_TRUE(lw::DecryptFRMPayload(m, app).ok());
  }
  return m;
}

inline const lw::MACPayload& MAC(const lw::Message& m) {
  return *std::get<lw::Message_MACPayload>(m.Payload).MACPayload;
}

inline types::DownlinkMessage Down(bool confirmed, std::vector<std::uint8_t> raw = {0xAA},
                                   std::uint8_t port = 2) {
  types::DownlinkMessage d;
  d.AppID = "app";
  d.DevID = "dev";
  d.FPort = port;
  d.Confirmed = confirmed;
  d.PayloadRaw = std::move(raw);
  return d;
}

inline device::Device Device(std::uint32_t fcnt_up, std::optional<types::DownlinkMessage> current) {
  device::Device d;
  d.app_id = "app";
  d.dev_id = "dev";
  d.dev_eui = test::FromHex<types::DevEUI>("00AABBCCDDEEFF01");
  d.app_eui = test::FromHex<types::AppEUI>("70B3D57ED0000001");
  d.dev_addr = kDevAddr;
  d.nwk_s_key = kNwk;
  d.app_s_key = kApp;
  d.f_cnt_up = fcnt_up;
  d.current_downlink = std::move(current);
  return d;
}

// A publisher that takes everything at once and keeps it.
class Recorder {
 public:
  Recorder() : state_(std::make_shared<State>()) {
    state_->sink = std::make_shared<Sink>();
    TakeUp(state_);
    TakeEvent(state_);
  }
  // The waiting takes hold the state: a sink no fan-out closed ends them here.
  ~Recorder() {
    state_->sink->Uplinks().Close();
    state_->sink->Events().Close();
  }
  const std::shared_ptr<Sink>& sink() const { return state_->sink; }

  std::vector<types::UplinkMessage> Uplinks() const {
    std::lock_guard l(state_->mu);
    return state_->uplinks;
  }
  std::vector<types::DeviceEvent> Events(std::string_view name) const {
    std::lock_guard l(state_->mu);
    std::vector<types::DeviceEvent> out;
    for (const auto& e : state_->events) {
      if (e.Event == name) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> EventNames() const {
    std::lock_guard l(state_->mu);
    std::vector<std::string> out;
    for (const auto& e : state_->events) out.push_back(e.Event);
    return out;
  }
  void Clear() {
    std::lock_guard l(state_->mu);
    state_->uplinks.clear();
    state_->events.clear();
  }

 private:
  struct State {
    std::shared_ptr<Sink> sink;
    mutable std::mutex mu;
    std::vector<types::UplinkMessage> uplinks;
    std::vector<types::DeviceEvent> events;
  };
  static void TakeUp(std::shared_ptr<State> s) {
    s->sink->Uplinks().Take([s](std::optional<types::UplinkMessage> m) {
      if (!m) return;
      {
        std::lock_guard l(s->mu);
        s->uplinks.push_back(std::move(*m));
      }
      TakeUp(s);
    });
  }
  static void TakeEvent(std::shared_ptr<State> s) {
    s->sink->Events().Take([s](std::optional<types::DeviceEvent> e) {
      if (!e) return;
      {
        std::lock_guard l(s->mu);
        s->events.push_back(std::move(*e));
      }
      TakeEvent(s);
    });
  }
  std::shared_ptr<State> state_;
};

inline constexpr char kHandlerID[] = "handler-1";

// The handler on the test's Redis, linked to the rig's broker.
class ChainTest : public test::RedisTest {
 protected:
  void SetUp() override {
    RedisTest::SetUp();
    test::network::Options o;
    o.routers = {"r1"};
    test::network::HandlerSpec own;
    own.id = kHandlerID;
    own.apps = {"app"};
    own.stand_in = false;
    o.handlers = {own};
    o.log = logs_.logger();
    net_ = std::make_unique<test::network::Network>(address(), Prefix("net"), std::move(o));
    ASSERT_EQ(net_->error(), "");
    // The handler dials the broker by its announcement: its real address then.
    component::Component& broker = net_->broker_component();
    broker.Identity().NetAddress = net_->broker_target();
    ASSERT_TRUE(broker.Announce().ok());
    storage::redis::Options ro;
    ro.address = address();
    redis_ = std::make_shared<storage::redis::Client>(ro);
    devices_ = device::NewRedisDeviceStore(redis_, Prefix("handler"));
    apps_ = application::NewRedisApplicationStore(redis_, Prefix("handler"));
    handler_ = std::make_unique<Handler>(
        devices_, apps_, config::MemoryReader{{std::string(kBrokerIDKey), "broker-1"}}, options_);
    if (stalled_) handler_->AddSink(stalled_);
    handler_->AddSink(recorder_.sink());
    Status s = handler_->Init(component());
    ASSERT_TRUE(s.ok()) << s.error().message();
  }
  void TearDown() override {
    if (handler_) handler_->Shutdown();
    handler_.reset();
    net_.reset();
    if (HasFailure()) {
      for (const auto& e : logs_.Entries()) {
        if (e.level >= log::Level::kWarn) std::cerr << e.console << "\n";
      }
    }
  }

  component::Component& component() { return net_->Handler(kHandlerID).component(); }

  void Put(device::Device d) {
    Status s = devices_->Set(d);
    ASSERT_TRUE(s.ok()) << s.error().message();
  }
  device::Device Stored() {
    auto d = devices_->Get("app", "dev");
    EXPECT_TRUE(d.ok());
    return d.ok() ? *d : device::Device{};
  }
  std::int64_t QueueLength() { return *devices_->DownlinkQueue("app", "dev")->Length(); }

  // HandleUplink as the link runs it, on a worker, and its result.
  Status Handle(api::broker::DeduplicatedUplinkMessage msg) {
    auto done = std::make_shared<std::promise<Status>>();
    std::future<Status> got = done->get_future();
    EXPECT_TRUE(component()
                    .Workers()
                    .TrySubmit([this, msg = std::move(msg), done]() mutable {
                      handler_->HandleUplink(std::move(msg),
                                             [done](Status s) { done->set_value(std::move(s)); });
                    })
                    .ok());
    if (got.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the uplink was not handled";
      return utils::errors::NewErrInternal("timed out");
    }
    return got.get();
  }

  // Events are handed over to the recorder before the chain goes on, so they are there when
  // the chain's result is.
  std::vector<types::DeviceEvent> Events(std::string_view name) { return recorder_.Events(name); }
  // Events reach the recorder through the fan-out, which may be busy with the uplink a moment.
  std::vector<types::DeviceEvent> Events(std::string_view name, std::size_t want) {
    EXPECT_TRUE(test::Eventually([&] { return recorder_.Events(name).size() >= want; }));
    return recorder_.Events(name);
  }

  test::LogCapture logs_;
  Recorder recorder_;
  // Set before SetUp: a first sink nobody reads, which holds the recorder's.
  std::shared_ptr<Sink> stalled_;
  Options options_;
  std::unique_ptr<test::network::Network> net_;
  std::shared_ptr<storage::redis::Client> redis_;
  std::shared_ptr<device::Store> devices_;
  std::shared_ptr<application::Store> apps_;
  std::unique_ptr<Handler> handler_;
};

}  // namespace crv::core::handler::testutil

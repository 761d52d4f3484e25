#pragma once

// A network server on the test's own keys of the real redis-server, its component as the command
// makes it, and the messages the broker sends it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/protocol/lorawan/conversion.h"
#include "api/protocol/message.h"
#include "config/memory_reader.h"
#include "core/component/component.h"
#include "core/networkserver/device/redis_device_store.h"
#include "core/networkserver/frame_access.h"
#include "core/networkserver/networkserver.h"
#include "core/storage/redis/client.h"
#include "testing/accountserver/account_server.h"
#include "testing/hex.h"
#include "testing/manual_clock.h"
#include "testing/redis_fixture.h"
#include "testing/temp_dir.h"
#include "utils/encoding/json_string.h"
#include "utils/security/keys.h"

namespace crv::core::networkserver {

namespace lw = ::crv::api::protocol::lorawan;

inline const types::AppEUI kAppEUI = test::FromHex<types::AppEUI>("70B3D57ED0000001");
inline const types::DevEUI kDevEUI = test::FromHex<types::DevEUI>("0102030405060708");
inline const types::DevAddr kAddr = test::FromHex<types::DevAddr>("26011B2C");
// The network session key of a session that a test starts.
inline const types::NwkSKey kNewKey =
    test::FromHex<types::NwkSKey>("AA0102030405060708090A0B0C0D0E0F");

// A store whose first save of one kind is held between the read and the write until the test lets
// it go, so that a test can put another task's step in between. Later saves pass.
class HeldStore final : public device::Store {
 public:
  enum Road { kSet, kUplink, kDownlink };
  HeldStore(std::shared_ptr<device::Store> inner, Road road)
      : inner_(std::move(inner)), road_(road) {}

  // Let go on every way out, so that a failing test cannot leave a road waiting.
  struct Releaser {
    HeldStore& h;
    ~Releaser() { h.Release(); }
  };
  // Whether the held save was reached within a generous time.
  bool WaitReached() {
    for (int i = 0; i < 4000 && !reached_.try_wait(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return reached_.try_wait();
  }
  void Release() {
    if (!released_.exchange(true)) release_.count_down();
  }

  Result<std::uint64_t> Count() override { return inner_->Count(); }
  Result<std::int64_t> CountForAddress(const types::DevAddr& a) override {
    return inner_->CountForAddress(a);
  }
  Status Delete(const types::AppEUI& a, const types::DevEUI& d) override {
    return inner_->Delete(a, d);
  }
  std::unique_ptr<device::FrameHistory> Frames(const types::AppEUI& a,
                                               const types::DevEUI& d) override {
    return inner_->Frames(a, d);
  }
  Result<device::Device> Get(const types::AppEUI& a, const types::DevEUI& d) override {
    return inner_->Get(a, d);
  }
  Result<device::Device> GetSession(const types::AppEUI& a, const types::DevEUI& d) override {
    return inner_->GetSession(a, d);
  }
  Result<std::vector<std::optional<device::Device>>> List(storage::ListOptions* o) override {
    return inner_->List(o);
  }
  Result<std::vector<std::optional<device::Device>>> ListForAddress(
      const types::DevAddr& a) override {
    return inner_->ListForAddress(a);
  }
  Status Set(device::Device& d, device::SetOptions o) override {
    Hold(kSet);
    return inner_->Set(d, o);
  }
  Status SetUplink(device::Device& d, bool clear_frames) override {
    Hold(kUplink);
    return inner_->SetUplink(d, clear_frames);
  }
  Status SetDownlink(device::Device& d, std::uint32_t f_cnt) override {
    Hold(kDownlink);
    return inner_->SetDownlink(d, f_cnt);
  }

 private:
  void Hold(Road road) {
    if (road != road_ || held_.exchange(true)) return;
    reached_.count_down();
    release_.wait();
  }

  std::shared_ptr<device::Store> inner_;
  const Road road_;
  std::atomic<bool> held_{false};
  std::latch reached_{1};
  std::latch release_{1};
  std::atomic<bool> released_{false};
};

class ServerTest : public test::RedisTest {
 protected:
  void SetUp() override {
    RedisTest::SetUp();
    storage::redis::Options o;
    o.address = address();
    client_ = std::make_shared<storage::redis::Client>(o);
    store_ = std::make_shared<device::RedisDeviceStore>(client_, Prefix("ns"), clock_);
  }

  NetworkServer& Server(Options o = {}) {
    if (o.clock == &utils::clock::SystemClock()) o.clock = &clock_;
    o.env = env_;
    server_ = std::make_unique<NetworkServer>(served_ ? served_ : store_, settings_, std::move(o));
    return *server_;
  }
  NetworkServer& ns() {
    if (!server_) Server();
    return *server_;
  }

  // The component of a "networkserver" on the manual clock: its key pair in a folder of the
  // test's, and the account-server stand-in as the only account server, serving account_pem.
  std::unique_ptr<component::Component> NewComponent(const std::string& account_pem,
                                                     component::Options o = {}) {
    if (!key_dir_) {
      key_dir_ = std::make_unique<test::TempDir>("crv-ns");
      EXPECT_TRUE(utils::security::GenerateKeypair(key_dir_->path()).ok());
    }
    if (!accounts_) accounts_ = std::make_unique<test::AccountServer>();
    std::string key = R"({"algorithm":"ES256","key":)";
    utils::encoding::AppendJSONString(key, account_pem);
    accounts_->SetKey(key + "}");
    const config::MemoryReader settings{
        {"id", "networkserver-1"},
        {"key-dir", key_dir_->path()},
        {"auth-servers", config::StringMap{{"account", accounts_->url()}}}};
    o.clock = &clock_;
    auto c = component::Component::New(settings, log::Noop(), "networkserver", "127.0.0.1:1903", o);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(*c) : nullptr;
  }
  // The component's own key, which signs the broker's tokens.
  utils::security::PrivateKey OwnKey() const {
    return *utils::security::LoadKeypair(key_dir_->path());
  }

  device::Device Sample() const {
    device::Device d;
    d.app_eui = kAppEUI;
    d.dev_eui = kDevEUI;
    d.app_id = "app";
    d.dev_id = "dev";
    d.dev_addr = kAddr;
    d.nwk_s_key = test::FromHex<types::NwkSKey>("000102030405060708090A0B0C0D0E0F");
    d.f_cnt_up = 3;
    d.f_cnt_down = 7;
    return d;
  }
  // Stored anew, whatever was stored before.
  void Put(device::Device d) {
    ASSERT_TRUE(store_->Delete(d.app_eui, d.dev_eui).ok());
    ASSERT_TRUE(store_->Set(d).ok());
  }
  device::Device Stored() {
    auto d = store_->Get(kAppEUI, kDevEUI);
    EXPECT_TRUE(d.ok()) << d.error().message();
    return d.ok() ? *d : device::Device{};
  }
  std::string HashKey() const {
    return Prefix("ns") + ":device:" + device::StoreKey(kAppEUI, kDevEUI);
  }

  // The handler's answer to a join of the device: its new session.
  static api::handler::DeviceActivationResponse Accepted(std::optional<types::DevAddr> addr,
                                                         std::optional<types::NwkSKey> key) {
    api::handler::DeviceActivationResponse res;
    lw::ActivationMetadata md;
    md.AppEUI = kAppEUI;
    md.DevEUI = kDevEUI;
    md.DevAddr = addr;
    md.NwkSKey = key;
    md.FrequencyPlan = lw::FrequencyPlan::AS_923;
    res.ActivationMetadata.Protocol =
        api::protocol::ActivationMetadata_LoRaWAN{api::runtime::Ptr<lw::ActivationMetadata>(md)};
    return res;
  }

  struct Up {
    std::uint32_t f_cnt = 10;
    bool adr = true;
    bool adr_ack_req = false;
    bool confirmed = false;
    std::int32_t f_port = 1;
    std::vector<lw::MACCommand> fopts{};
    std::string data_rate = "SF7BW125";
    lw::Modulation modulation = lw::Modulation::LORA;
    lw::FrequencyPlan plan = lw::FrequencyPlan::EU_863_870;
    bool metadata = true;
    std::vector<float> snrs = {5};
    bool option = true;  // the broker chose a downlink option
    std::uint64_t option_frequency = 868'100'000;
    types::DevAddr dev_addr = kAddr;
  };
  static broker::DeduplicatedUplinkMessage Uplink(const Up& u) {
    broker::DeduplicatedUplinkMessage m;
    m.AppEUI = kAppEUI;
    m.DevEUI = kDevEUI;
    m.AppID = "app";
    m.DevID = "dev";
    lw::Message& lm = api::protocol::InitLoRaWAN(m.Message.emplace());
    lw::MACPayload& mac = lw::InitUplink(lm);
    if (u.confirmed) lm.MHDR.MType = lw::MType::CONFIRMED_UP;
    mac.FHDR.DevAddr = u.dev_addr;
    mac.FHDR.FCnt = u.f_cnt;
    mac.FHDR.FCtrl.ADR = u.adr;
    mac.FHDR.FCtrl.ADRAckReq = u.adr_ack_req;
    mac.FHDR.FOpts = u.fopts;
    mac.FPort = u.f_port;
    if (u.metadata) {
      lw::Metadata md;
      md.Modulation = u.modulation;
      md.DataRate = u.modulation == lw::Modulation::LORA ? u.data_rate : "";
      md.BitRate = u.modulation == lw::Modulation::FSK ? 50000 : 0;
      md.FrequencyPlan = u.plan;
      md.FCnt = u.f_cnt;
      m.ProtocolMetadata.Protocol =
          api::protocol::RxMetadata_LoRaWAN{api::runtime::Ptr<lw::Metadata>(std::move(md))};
    }
    for (float snr : u.snrs) m.GatewayMetadata.emplace_back().SNR = snr;
    if (u.option) {
      broker::DownlinkOption& o = m.ResponseTemplate.emplace().DownlinkOption.emplace();
      o.GatewayConfiguration.Frequency = u.option_frequency;
      lw::TxConfiguration tx;
      tx.DataRate = u.data_rate;
      o.ProtocolConfiguration.Protocol =
          api::protocol::TxConfiguration_LoRaWAN{api::runtime::Ptr<lw::TxConfiguration>(tx)};
    }
    return m;
  }

  // The template's frame; fails the test when the answer carries none.
  static const lw::MACPayload& Answer(const broker::DeduplicatedUplinkMessage& m) {
    static const lw::MACPayload kNone;
    EXPECT_TRUE(m.ResponseTemplate);
    if (!m.ResponseTemplate) return kNone;
    const lw::MACPayload* p =
        MutableMACPayload(const_cast<api::protocol::Message*>(m.ResponseTemplate->Message.get()));
    EXPECT_NE(p, nullptr);
    return p != nullptr ? *p : kNone;
  }

  static std::vector<std::uint32_t> CIDs(const lw::MACPayload& p) {
    std::vector<std::uint32_t> out;
    for (const lw::MACCommand& c : p.FHDR.FOpts) out.push_back(c.CID);
    return out;
  }

  // "event" or "event[key=value]" of every node, earliest first.
  static std::vector<std::string> Events(const api::runtime::Ptr<api::trace::Trace>& t,
                                         const std::string& key = "reason") {
    std::vector<std::string> out;
    for (const api::trace::Trace* n = t.get(); n != nullptr;
         n = n->Parents.empty() ? nullptr : &n->Parents[0]) {
      std::string e = n->Event;
      if (auto it = n->Metadata.find(key); it != n->Metadata.end()) e += "[" + it->second + "]";
      out.insert(out.begin(), e);
    }
    return out;
  }

  test::ManualClock clock_;
  config::MemoryReader settings_{{"networkserver.net-id", std::int64_t{19}},
                                 {"eu-rx2-dr", std::int64_t{3}},
                                 {"us-fsb", std::int64_t{1}},
                                 {"au-fsb", std::int64_t{1}}};
  config::EnvLookup env_ = [](const std::string&) { return std::optional<std::string>(); };
  std::shared_ptr<storage::redis::Client> client_;
  std::shared_ptr<device::RedisDeviceStore> store_;
  // What the server is made on; the Redis store when null.
  std::shared_ptr<device::Store> served_;
  std::unique_ptr<test::TempDir> key_dir_;
  std::unique_ptr<test::AccountServer> accounts_;
  // Before the server, which holds the component's pool and timers: it goes last.
  std::unique_ptr<component::Component> component_;
  std::unique_ptr<NetworkServer> server_;
};

}  // namespace crv::core::networkserver

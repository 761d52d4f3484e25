#pragma once

// A broker whose roads run on the test's manual clock, worker pool and timers, with a network
// server that answers from a table and a discovery that lists handlers from one; and the frames
// its tests send.

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/protocol/message.h"
#include "config/memory_reader.h"
#include "core/broker/broker.h"
#include "lorawan/phy_payload.h"
#include "testing/eventually.h"
#include "testing/hex.h"
#include "testing/logcapture/log_capture.h"
#include "testing/manual_clock.h"
#include "utils/errors/errors.h"

namespace crv::core::broker {

namespace lw = ::crv::api::protocol::lorawan;
namespace codec = ::crv::lorawan;
using namespace std::chrono_literals;

inline const types::DevAddr kAddr = test::FromHex<types::DevAddr>("26011B2C");
inline const types::NwkSKey kKey =
    test::FromHex<types::NwkSKey>("000102030405060708090A0B0C0D0E0F");
inline const types::NwkSKey kOtherKey =
    test::FromHex<types::NwkSKey>("0F0E0D0C0B0A09080706050403020100");

// The network server as a table: the devices of an address (the real one also filters them by
// counter), and what each call received.
class TableNS final : public NetworkServer {
 public:
  std::mutex mu;
  std::vector<lw::Device> devices;
  Error devices_error, uplink_error, downlink_error, prepare_error, activate_error;
  std::string join_app = "app", join_dev = "dev";
  std::vector<broker_api::DeduplicatedUplinkMessage> uplinks;
  std::vector<broker_api::DownlinkMessage> downlinks;
  std::vector<broker_api::DeduplicatedDeviceActivationRequest> prepared;
  std::vector<api::handler::DeviceActivationResponse> activated;
  int devices_asked = 0;

  // Where GetDevices and Uplink answer: at once on the caller's thread when empty; else the
  // answer goes to it (to come from another thread, as a gRPC callback's does).
  std::function<void(std::function<void()>)> deliver;

  void GetDevices(const api::networkserver::DevicesRequest& req, const CallOptions&,
                  Callback<api::networkserver::DevicesResponse> done) override {
    api::networkserver::DevicesResponse res;
    {
      std::lock_guard l(mu);
      ++devices_asked;
      if (devices_error) return done(devices_error);
      for (const auto& d : devices) {
        if (d.DevAddr && *d.DevAddr == req.DevAddr) res.Results.push_back(d);
      }
    }
    if (deliver) {
      return deliver([done = std::move(done), res = std::move(res)]() mutable {
        done(std::move(res));
      });
    }
    done(std::move(res));
  }
  void PrepareActivation(const broker_api::DeduplicatedDeviceActivationRequest& req,
                         const CallOptions&,
                         Callback<broker_api::DeduplicatedDeviceActivationRequest> done) override {
    broker_api::DeduplicatedDeviceActivationRequest out = req;
    {
      std::lock_guard l(mu);
      prepared.push_back(req);
      if (prepare_error) return done(prepare_error);
      out.AppID = join_app;
      out.DevID = join_dev;
    }
    done(std::move(out));
  }
  void Activate(const api::handler::DeviceActivationResponse& req, const CallOptions&,
                Callback<api::handler::DeviceActivationResponse> done) override {
    {
      std::lock_guard l(mu);
      activated.push_back(req);
      if (activate_error) return done(activate_error);
    }
    done(req);
  }
  void Uplink(broker_api::DeduplicatedUplinkMessage req, const CallOptions&,
              Callback<broker_api::DeduplicatedUplinkMessage> done) override {
    {
      std::lock_guard l(mu);
      uplinks.push_back(req);
      if (uplink_error) return done(uplink_error);
    }
    if (deliver) {
      return deliver([done = std::move(done), req = std::move(req)]() mutable {
        done(std::move(req));
      });
    }
    done(std::move(req));
  }
  void Downlink(const broker_api::DownlinkMessage& req, const CallOptions&,
                Callback<broker_api::DownlinkMessage> done) override {
    {
      std::lock_guard l(mu);
      downlinks.push_back(req);
      if (downlink_error) return done(downlink_error);
    }
    done(req);
  }
};

// Discovery as a table of the handlers each application lists; no handler can be dialled.
class TableDirectory final : public Directory {
 public:
  std::mutex mu;
  std::map<std::string, AnnouncementList> apps;

  void Add(const std::string& app, const std::string& handler_id) {
    auto a = std::make_shared<Announcement>();
    a->ID = handler_id;
    a->ServiceName = "handler";
    std::lock_guard l(mu);
    apps[app].push_back(a);
  }
  Result<AnnouncementList> HandlersFor(std::string_view app_id) override {
    std::lock_guard l(mu);
    auto it = apps.find(std::string(app_id));
    return it == apps.end() ? AnnouncementList{} : it->second;
  }
  std::optional<Result<AnnouncementList>> TryHandlersFor(std::string_view app_id) override {
    if (blocking_lookups) return std::nullopt;
    return HandlersFor(app_id);
  }
  // Every lookup as one that would fetch: the roads take their worker path.
  std::atomic<bool> blocking_lookups{false};
  Result<rpc::server::Connection> DialHandler(const Announcement& a) override {
    return utils::errors::NewErrUnavailable("cannot dial " + a.ID);
  }
};

class BrokerTest : public ::testing::Test {
 protected:
  // The roads on the test's parts; directory: the test's discovery (null: directory_); logger:
  // what the roads log on (null: the capture).
  void Start(Options o = {}, utils::workers::Options w = {},
             std::shared_ptr<Directory> directory = nullptr, log::InterfacePtr logger = nullptr) {
    workers_ = std::make_unique<utils::workers::Pool>(w);
    broker_ = std::make_unique<Broker>(settings_, o);
    Runtime rt;
    rt.workers = workers_.get();
    rt.timers = &timers_;
    rt.log = logger ? std::move(logger) : logs_.logger();
    rt.ns = ns_;
    rt.directory = directory ? std::move(directory) : directory_;
    rt.handler_context = [] { return rpc::crvctx::Context(); };
    ASSERT_TRUE(broker_->Start(std::move(rt)).ok());
  }
  void TearDown() override {
    if (broker_) broker_->Shutdown();
    if (workers_) workers_->Stop();
  }

  // Moves the clock past a deduplication window and lets the workers run what it ended.
  void EndWindow() {
    clock_.Advance(200ms);
    ASSERT_TRUE(test::Eventually([&] { return workers_->pending() == 0; }));
  }

  // A data uplink of the device at kAddr signed with key and the full counter; only its low 16
  // bits travel.
  static std::vector<std::uint8_t> Frame(std::uint32_t fcnt, const types::NwkSKey& key = kKey,
                                         bool confirmed = false, std::uint8_t body = 1) {
    codec::PHYPayload p;
    p.MHDR.MType = confirmed ? codec::MType::ConfirmedDataUp : codec::MType::UnconfirmedDataUp;
    auto mac = std::make_unique<codec::MACPayload>();
    mac->FHDR.DevAddr = codec::DevAddr(kAddr.bytes);
    mac->FHDR.FCnt = fcnt;
    mac->FPort = 1;
    mac->FRMPayload.emplace_back(
        std::make_unique<codec::DataPayload>(std::vector<std::uint8_t>{body}));
    p.MACPayload = std::move(mac);
    codec::AES128Key k;
    k.bytes = key.bytes;
    EXPECT_TRUE(p.SetMIC(k).ok());
    return *p.MarshalBinary();
  }
  static broker_api::UplinkMessage Copy(
      const std::vector<std::uint8_t>& frame, std::string gateway = "gw",
      std::vector<std::pair<std::string, std::uint32_t>> options = {}) {
    broker_api::UplinkMessage up;
    up.Payload = frame;
    up.ProtocolMetadata.Protocol =
        api::protocol::RxMetadata_LoRaWAN{api::runtime::Ptr<lw::Metadata>(lw::Metadata{})};
    up.GatewayMetadata.GatewayID = std::move(gateway);
    for (auto& [id, score] : options) {
      broker_api::DownlinkOption& o = up.DownlinkOptions.emplace_back();
      o.Identifier = id;
      o.Score = score;
    }
    return up;
  }
  static lw::Device Device(std::uint32_t fcnt_up, const types::NwkSKey& key = kKey) {
    lw::Device d;
    d.AppEUI = test::FromHex<types::AppEUI>("70B3D57ED0000001");
    d.DevEUI = test::FromHex<types::DevEUI>("0102030405060708");
    d.AppID = "app";
    d.DevID = "dev";
    d.DevAddr = kAddr;
    d.NwkSKey = key;
    d.FCntUp = fcnt_up;
    return d;
  }

  // Sends the copies, ends the window and gives each road's outcome, in copy order.
  std::vector<Status> Uplinks(std::vector<broker_api::UplinkMessage> copies) {
    std::vector<std::shared_ptr<std::promise<Status>>> outcomes;
    for (auto& c : copies) {
      auto p = std::make_shared<std::promise<Status>>();
      outcomes.push_back(p);
      broker_->HandleUplink(std::move(c), [p](Status s) { p->set_value(s); });
    }
    EndWindow();
    std::vector<Status> out;
    for (auto& p : outcomes) {
      auto f = p->get_future();
      EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
      out.push_back(f.get());
    }
    return out;
  }

  test::ManualClock clock_;
  utils::timer::Service timers_{clock_};
  config::MemoryReader settings_{{"broker.deduplication-delay", std::int64_t{200}},
                                 {"broker.networkserver-address", "127.0.0.1:1"}};
  test::LogCapture logs_;
  std::shared_ptr<TableNS> ns_ = std::make_shared<TableNS>();
  std::shared_ptr<TableDirectory> directory_ = std::make_shared<TableDirectory>();
  std::unique_ptr<utils::workers::Pool> workers_;
  std::unique_ptr<Broker> broker_;
};

}  // namespace crv::core::broker

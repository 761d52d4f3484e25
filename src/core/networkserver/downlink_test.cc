/*
 * Runs NetworkServer::HandleDownlink against a stored device and checks both what it returns and
 * the record it leaves. Each test puts a device in the store, hands in a template frame whose
 * address and counter match or miss that record, then reads the record back. The counter is the
 * main witness: it moves up by one when a frame leaves and stays when one is refused.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <future>
#include <thread>

#include "api/protocol/frame.h"
#include "core/networkserver/server_test_util.h"
#include "utils/errors/errors.h"

namespace crv::core::networkserver {
namespace {

class DownlinkTest : public ServerTest {
 protected:
  // A frame built from the template of an uplink, under the counter f_cnt.
  static broker::DownlinkMessage Downlink(const types::DevAddr& addr = kAddr,
                                          std::uint32_t f_cnt = 7) {
    // The default counter 7 is the FCntDown that Sample() stores, so a frame with default
    // arguments passes the counter check and leaves 8 behind.
    broker::DownlinkMessage m;
    m.AppEUI = kAppEUI;
    m.DevEUI = kDevEUI;
    m.AppID = "app";
    m.DevID = "dev";
    lw::MACPayload& p = lw::InitDownlink(api::protocol::InitLoRaWAN(m.Message.emplace()));
    p.FHDR.DevAddr = addr;
    p.FHDR.FCtrl.Ack = true;
    p.FHDR.FCnt = f_cnt;
    return m;
  }
  // A stored device whose LinkADRReq is due.
  device::Device WithDueRequest() const {
    device::Device d = Sample();
    d.adr = {.band = "EU_863_870",
             .margin = 15,
             .send_req = true,
             .data_rate = "SF7BW125",
             .tx_power = 14,
             .nb_trans = 1};
    return d;
  }
};

TEST_F(DownlinkTest, CompletesTheFrameAsOutsideCodecsDo) {
  device::Device d = Sample();
  d.dev_addr = types::DevAddr{{0x01, 0x02, 0x03, 0x04}};
  d.nwk_s_key = test::FromHex<types::NwkSKey>("44024241ED4CE9A68C6A8BC055233FD3");
  d.f_cnt_down = 5;
  d.adr = {.band = "EU_863_870",
           .margin = 15,
           .send_req = true,
           .data_rate = "SF7BW125",
           .tx_power = 20,
           .nb_trans = 1};
  Put(d);
  auto got = ns().HandleDownlink(Downlink(d.dev_addr, 5));
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_TRUE(got->Payload.has_value());
  // Byte by byte: 60 is the header of an unconfirmed downlink, 04030201 the address in
  // little-endian order, a5 the ADR and ACK bits with five bytes of options, 0500 the counter 5,
  // 0350ff0001 the LinkADRReq and f896d2dc the MIC.
  EXPECT_EQ(test::ToHex(*got->Payload), "6004030201a505000350ff0001f896d2dc");
  const device::Device s = Stored();
  EXPECT_EQ(s.f_cnt_down, 6u);
  EXPECT_TRUE(s.adr.expect_res);
  EXPECT_TRUE(s.adr.sent_initial);
}

TEST_F(DownlinkTest, RefusesFramesOfAnotherDeviceOrSession) {
  Put(Sample());
  // Everything else matches, so the refusal can only come from the DevID comparison.
  broker::DownlinkMessage other = Downlink();
  other.DevID = "another";
  auto got = ns().HandleDownlink(std::move(other));
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("AppID and DevID do not match AppEUI and DevEUI"),
            std::string::npos);
  got = ns().HandleDownlink(Downlink(types::DevAddr{{9, 9, 9, 9}}));
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("DevAddr does not match device"), std::string::npos);
  // Both refusals return before SetDownlink, so neither uses up a counter.
  EXPECT_EQ(Stored().f_cnt_down, 7u);
}

TEST_F(DownlinkTest, ParallelCopiesOfOneTemplateLetOneThrough) {
  Put(Sample());
  ns();
  constexpr int kThreads = 32;
  std::barrier start(kThreads);
  std::atomic<int> sent{0}, refused{0};
  std::vector<std::thread> threads;
  const broker::DownlinkMessage tmpl = Downlink();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      broker::DownlinkMessage m = tmpl;
      // The copy is made before the barrier, so that the calls start as close together as
      // possible.
      start.arrive_and_wait();
      auto got = ns().HandleDownlink(std::move(m));
      if (got.ok()) {
        sent++;
      } else if (got.error().message().find("FCnt does not match device") != std::string::npos) {
        // A thread gets this text either from the handler, when it reads the counter already at 8,
        // or from SetDownlink, when it read 7 but another save came first. Other errors raise
        // neither count and so fail the sums below.
        refused++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(refused, kThreads - 1);
  EXPECT_EQ(Stored().f_cnt_down, 8u);
}

// A downlink built for the old session, read before a join that reset the counter to the very value
// it carries, must not leave: the device dropped that session's key.
TEST_F(DownlinkTest, ADownlinkOfTheOldSessionDoesNotOutliveARejoin) {
  device::Device d = WithDueRequest();
  d.f_cnt_down = 0;
  Put(d);
  auto held = std::make_shared<HeldStore>(store_, HeldStore::kDownlink);
  NetworkServer s(held, settings_, {.clock = &clock_, .env = env_});
  auto late = std::async(std::launch::async, [&] { return s.HandleDownlink(Downlink(kAddr, 0)); });
  // Declared after late so that it is destroyed first: the future of std::async blocks in its
  // destructor until the call returns, which a save still held would prevent when an ASSERT leaves
  // early.
  HeldStore::Releaser releaser{*held};
  ASSERT_TRUE(held->WaitReached()) << "the downlink never reached its save";

  // The rejoin keeps the address and the counter is 0 in both sessions, so only a different
  // activation time tells them apart.
  clock_.Advance(std::chrono::seconds(3));
  ASSERT_TRUE(ns().HandleActivate(Accepted(kAddr, kNewKey)).ok());
  held->Release();

  auto got = late.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(utils::errors::GetErrType(got.error()), "invalid argument") << got.error().message();
  const device::Device st = Stored();
  EXPECT_EQ(st.f_cnt_down, 0u);
  EXPECT_FALSE(st.adr.expect_res);  // no request of the old session recorded in the new one
  EXPECT_FALSE(st.adr.sent_initial);
}

// On port 0 the payload holds the MAC commands and the header none: a due LinkADRReq waits for
// another frame, and this one leaves under its counter.
TEST_F(DownlinkTest, APortZeroPayloadCarriesNoDueRequest) {
  device::Device d = WithDueRequest();
  Put(d);
  broker::DownlinkMessage m = Downlink();
  // Both port 0 and a non-empty payload are needed for the handler to skip SetADR.
  lw::MACPayload& p = *MutableMACPayload(m.Message.get());
  p.FPort = 0;
  p.FRMPayload = {0x02, 0x05, 0x01};
  auto got = ns().HandleDownlink(std::move(m));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(MutableMACPayload(got->Message.get())->FHDR.FOpts.empty());
  const device::Device st = Stored();
  EXPECT_EQ(st.f_cnt_down, 8u);
  EXPECT_TRUE(st.adr.send_req);  // still due
  EXPECT_FALSE(st.adr.expect_res);
  EXPECT_FALSE(st.adr.sent_initial);
}

}  // namespace
}  // namespace crv::core::networkserver

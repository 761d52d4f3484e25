/*
 * Checks adaptive data rate at two levels. The first tests call the free functions directly with
 * real frequency plans and compare masks, power indexes and SNR figures. The UplinkADRTest cases
 * store a device, send an uplink through the whole server and then look at three places: the
 * commands in the response template, the events in the trace and the device as saved. A request
 * can be due without having been sent, so send_req and expect_res are checked separately.
 */
#include "core/networkserver/adr.h"

#include <gtest/gtest.h>

#include "core/networkserver/server_test_util.h"

namespace crv::core::networkserver {
namespace {

namespace codec = ::crv::lorawan;

band::FrequencyPlan PlanOf(std::string_view name) {
  auto p = band::Get(name, band::FixedConfig{});
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. The names passed in must be known plans.
  EXPECT_TRUE(p.ok());
  return *p;
}

// Turns a mask into the ascending list of its set flags, so that a table row can state it directly
// and a mismatch prints readably.
std::vector<int> Flags(const codec::ChMask& m) {
  std::vector<int> out;
  for (int i = 0; i < 16; ++i) {
    if (m[static_cast<std::size_t>(i)]) out.push_back(i);
  }
  return out;
}

TEST(ADRReqPayloads, MasksOfEachKindOfPlan) {
  struct Case {
    std::string_view band;
    int failed, dr;
    // (ChMaskCntl, data rate, flags) per payload
    std::vector<std::tuple<int, int, std::vector<int>>> want;
  };
  // The two EU rows differ only in the failure count, which narrows eight channels to the first
  // three. AS_923 gives flags 0 and 1 either way, once from the channels' rates and once from the
  // fallback. The US and AU plans enable channels 8 to 15 and 65: 65 - 64 is flag 1 of the leading
  // payload, and the rest fall into block 0. CN_470_510 has no rule of its own and yields no
  // payload.
  const Case cases[] = {
      {"EU_863_870", 0, 5, {{0, 5, {0, 1, 2, 3, 4, 5, 6, 7}}}},
      {"EU_863_870", 2, 5, {{0, 5, {0, 1, 2}}}},
      {"AS_923", 0, 5, {{0, 5, {0, 1}}}},
      {"AS_923", 1, 5, {{0, 5, {0, 1}}}},
      {"AS_920_923", 0, 6, {{0, 6, {}}}},
      {"US_902_928", 0, 2, {{7, 4, {1}}, {0, 2, {8, 9, 10, 11, 12, 13, 14, 15}}}},
      {"AU_915_928", 0, 3, {{7, 6, {1}}, {0, 3, {8, 9, 10, 11, 12, 13, 14, 15}}}},
      {"CN_470_510", 0, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.band) + " failed " + std::to_string(c.failed));
    device::Device d;
    d.adr.band = std::string(c.band);
    d.adr.failed = c.failed;
    d.adr.nb_trans = 1;
    // The same power index goes into every row, as only masks, rates and repetitions are compared
    // here.
    auto got = ADRReqPayloads(d, PlanOf(c.band), c.dr, 1);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      const auto& [cntl, dr, flags] = c.want[i];
      EXPECT_EQ(got[i].Redundancy.ChMaskCntl, cntl);
      EXPECT_EQ(got[i].Redundancy.NbRep, 1);
      EXPECT_EQ(got[i].DataRate, dr);
      EXPECT_EQ(Flags(got[i].ChMask), flags);
    }
  }
}

TEST(ADRReqPayloads, EUWithFailuresCapsThePowerIndex) {
  device::Device d;
  // One failure is enough for the cap. nb_trans is 2 so that NbRep is seen to come from the device
  // and not from a constant 1.
  d.adr = {.band = "EU_863_870", .failed = 1, .nb_trans = 2};
  auto got = ADRReqPayloads(d, PlanOf("EU_863_870"), 0, 7);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].TXPower, 5);
  EXPECT_EQ(got[0].Redundancy.NbRep, 2);
}

TEST(TxPowerIndexAtLeast, TakesTheNearestPowerTheListAllows) {
  struct Case {
    std::string_view band;
    int target, want_index;
  };
  // EU targets 14 and 13 share index 1, since 14 is the lowest listed power that reaches 13. KR
  // target 12 goes up to 14 at index 1 and not down to 10. Where the list cannot reach the target,
  // as with KR 23, the strongest entry at index 0 is expected.
  const Case cases[] = {
      {"EU_863_870", 14, 1}, {"EU_863_870", 2, 5}, {"EU_863_870", 13, 1},
      {"AS_923", 2, 5},       // the list stops at 4
      {"KR_920_923", 23, 0},  // the plan's own default is above its list
      {"KR_920_923", 12, 1}, {"KR_920_923", 6, 3}, {"US_902_928", 10, 10},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TxPowerIndexAtLeast(PlanOf(c.band), c.target), c.want_index)
        << c.band << " " << c.target;
  }
}

TEST(SNR, BestSortsAndMaxScans) {
  std::vector<api::gateway::RxMetadata> rx(3);
  rx[0].SNR = 3;
  rx[1].SNR = -2;
  rx[2].SNR = 9;
  EXPECT_EQ(BestSNR(rx), 9);
  // Shows that the vector itself was sorted: -2 started in second place and is now first.
  EXPECT_EQ(rx[0].SNR, -2);
  std::vector<api::gateway::RxMetadata> none;
  EXPECT_EQ(BestSNR(none), 0);
  // The fields are counter, SNR and gateway count. With SNRs all below zero, a scan that started
  // from 0 would wrongly return 0.
  const device::Frame frames[] = {{1, -4, 1}, {2, -1, 1}, {3, -9, 1}};
  EXPECT_EQ(MaxSNR(frames), -1);
  EXPECT_EQ(MaxSNR({}), 0);
}

class UplinkADRTest : public ServerTest {
 protected:
  // An ADR device of the plan whose rule has settled on the uplink's own rate.
  device::Device ADRDevice(std::string band, std::string data_rate = "SF7BW125") {
    device::Device d = Sample();
    // confirmed_initial keeps US and AU devices out of the initial case, and a filled rate, power
    // and repetition count keep defaults from being applied. A test that wants the initial case
    // must clear the flag itself.
    d.adr = {.band = std::move(band),
             .margin = 15,
             .confirmed_initial = true,
             .data_rate = std::move(data_rate),
             .tx_power = 14,
             .nb_trans = 1};
    return d;
  }
};

TEST_F(UplinkADRTest, DecisionOrder) {
  struct Case {
    std::string name;
    std::string band;
    bool confirmed_initial;
    bool adr_ack_req;
    std::string data_rate;
    float snr;
    bool force;
    std::string want_reason;  // empty: nothing due
    bool want_sent;
  };
  // The first row also sets ADRAckReq, which proves that the initial case is tested before it. In
  // the settled row SNR 10 lies 17.5 dB above the -7.5 dB that SF7 needs, exactly the widened
  // margin, so no step is left. The adr-ack-req row has the same link and still sends, because the
  // device asked.
  const Case cases[] = {
      {"initial", "US_902_928", false, true, "SF10BW125", 10, false, "initial", true},
      {"adr-ack-req", "EU_863_870", true, true, "SF7BW125", 10, false, "adr-ack-req", true},
      {"optimize at index 0", "EU_863_870", true, false, "SF12BW125", 10, false, "optimize", true},
      {"optimize at index 2", "EU_863_870", true, false, "SF10BW125", 10, false, "optimize", false},
      {"forced at index 2", "EU_863_870", true, false, "SF10BW125", 10, true, "optimize", true},
      {"settled", "EU_863_870", true, false, "SF7BW125", 10, false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.Set("networkserver.force-adr-optimize", c.force);
    Server();
    // Read once: a later change of the settings does not reach the running server.
    settings_.Set("networkserver.force-adr-optimize", !c.force);
    device::Device d = ADRDevice(c.band, c.data_rate);
    d.adr.confirmed_initial = c.confirmed_initial;
    Put(d);
    // Each case must start without frames: history left by the case before would change the
    // highest SNR and could narrow the margin.
    ASSERT_TRUE(store_->Frames(kAppEUI, kDevEUI)->Clear().ok());
    Up u{.adr_ack_req = c.adr_ack_req, .data_rate = c.data_rate, .snrs = {c.snr}};
    u.plan = c.band == "US_902_928" ? lw::FrequencyPlan::US_902_928 : lw::FrequencyPlan::EU_863_870;
    auto got = ns().HandleUplink(Uplink(u));
    ASSERT_TRUE(got.ok()) << got.error().message();
    const std::vector<std::string> events = Events(got->Trace);
    // For the settled row this searches for an event with an empty reason, which is not found, so
    // scheduled is false as wanted.
    const bool scheduled = std::find(events.begin(), events.end(),
                                     "schedule mac command[" + c.want_reason + "]") != events.end();
    EXPECT_EQ(scheduled, !c.want_reason.empty());
    const device::Device s = Stored();
    // A request that left stays due until the device answers it.
    EXPECT_EQ(s.adr.send_req, !c.want_reason.empty());
    EXPECT_EQ(s.adr.expect_res, c.want_sent);
    const lw::MACPayload& a = Answer(*got);
    // A US request takes two commands, one for the 500 kHz channels and one for block 0; an EU
    // request takes one.
    EXPECT_EQ(CIDs(a), c.want_sent ? std::vector<std::uint32_t>(c.band == "US_902_928" ? 2 : 1, 3)
                                   : std::vector<std::uint32_t>{});
    EXPECT_EQ(a.FHDR.FCtrl.ADR, c.want_sent);
    // The initial row asked for an answer too but gets no Ack, since that flag is set only in the
    // adr-ack-req case.
    EXPECT_EQ(a.FHDR.FCtrl.Ack, c.adr_ack_req && c.want_reason == "adr-ack-req");
  }
}

// Without a downlink option the template is dropped: a request that would have ridden in it stays
// due, and nothing records it as sent.
TEST_F(UplinkADRTest, ARequestInADroppedTemplateIsNotRecordedAsSent) {
  Put(ADRDevice("EU_863_870", "SF7BW125"));
  // ADRAckReq would normally send the request at once, so the missing downlink option is the one
  // thing holding it back.
  auto got = ns().HandleUplink(Uplink({.adr_ack_req = true, .option = false}));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_FALSE(got->ResponseTemplate);
  const device::Device s = Stored();
  EXPECT_TRUE(s.adr.send_req);
  EXPECT_FALSE(s.adr.expect_res);
  EXPECT_FALSE(s.adr.sent_initial);
}

// A frame without the ADR bit forgets what the device's earlier frames taught, history included.
TEST_F(UplinkADRTest, AFrameWithoutADRClearsTheHistory) {
  Put(ADRDevice("EU_863_870", "SF7BW125"));
  auto frames = store_->Frames(kAppEUI, kDevEUI);
  // Gives the history something to lose; on an empty one the check below would pass without any
  // clearing.
  ASSERT_TRUE(frames->Push({.f_cnt = 1, .snr = 5, .gateway_count = 1}).ok());
  auto got = ns().HandleUplink(Uplink({.adr = false}));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(frames->Get()->empty());
  EXPECT_TRUE(Stored().adr.data_rate.empty());
}

TEST_F(UplinkADRTest, MarginIsWiderUntilTwentyFramesAreKnown) {
  // SNR 10.5 at SF7BW125 leaves 3 dB above a margin of 15: one power step, but none with 17.5.
  for (int known : {18, 19}) {
    SCOPED_TRACE(known);
    Put(ADRDevice("EU_863_870"));
    auto frames = store_->Frames(kAppEUI, kDevEUI);
    ASSERT_TRUE(frames->Clear().ok());
    for (int i = 0; i < known; ++i) {
      // The older frames have SNR 0, below the uplink's 10.5, so the highest SNR is the same in
      // both rounds and only the margin differs.
      ASSERT_TRUE(frames->Push({static_cast<std::uint32_t>(i), 0, 1}).ok());
    }
    auto got = ns().HandleUplink(Uplink({.snrs = {10.5f}}));
    ASSERT_TRUE(got.ok()) << got.error().message();
    const device::Device s = Stored();
    if (known + 1 < device::kMaxFrames) {
      EXPECT_FALSE(s.adr.send_req);
      EXPECT_EQ(s.adr.tx_power, 14);
    } else {
      EXPECT_TRUE(s.adr.send_req);
      // One step lowers the power by 3 dB, from 14 to 11.
      EXPECT_EQ(s.adr.tx_power, 11);
    }
  }
}

TEST_F(UplinkADRTest, ElevenFailuresStopTheRequests) {
  device::Device d = ADRDevice("US_902_928", "SF10BW125");
  // Brings the uplink into the initial case, which calls SetADR at once; the failure count is
  // checked there.
  d.adr.confirmed_initial = false;
  d.adr.failed = 11;
  // Starts as true so that the final check shows it being cleared.
  d.adr.expect_res = true;
  Put(d);
  auto got =
      ns().HandleUplink(Uplink({.data_rate = "SF10BW125", .plan = lw::FrequencyPlan::US_902_928}));
  // Giving up on the request does not fail the uplink; the error appears only as a trace event.
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(CIDs(Answer(*got)).empty());
  const std::vector<std::string> errs = Events(got->Trace, "error");
  EXPECT_NE(std::find(errs.begin(), errs.end(), "mac error[too many failed ADR requests]"),
            errs.end());
  const device::Device s = Stored();
  EXPECT_FALSE(s.adr.send_req);
  EXPECT_FALSE(s.adr.expect_res);
}

TEST_F(UplinkADRTest, PlanWithoutADRChangesNothingDue) {
  Put(ADRDevice("CN_470_510", "SF12BW125"));
  // Both a strong signal and ADRAckReq would give a reason on another plan. Here the handler
  // returns before any reason is looked at, so no request is scheduled.
  auto got = ns().HandleUplink(Uplink({.adr_ack_req = true,
                                       .data_rate = "SF12BW125",
                                       .plan = lw::FrequencyPlan::CN_470_510,
                                       .snrs = {20}}));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(CIDs(Answer(*got)).empty());
  EXPECT_FALSE(Stored().adr.send_req);
}

TEST_F(UplinkADRTest, PowerBelowThePlansListIsSentAsItsNearestAndStored) {
  // A strong AS_923 link: the rule wants 2 dBm, which the plan's list (down to 4) cannot say.
  Put(ADRDevice("AS_923"));
  auto got = ns().HandleUplink(
      Uplink({.adr_ack_req = true, .plan = lw::FrequencyPlan::AS_923, .snrs = {30}}));
  ASSERT_TRUE(got.ok()) << got.error().message();
  const lw::MACPayload& a = Answer(*got);
  ASSERT_EQ(CIDs(a), (std::vector<std::uint32_t>{3}));
  codec::LinkADRReqPayload req;
  ASSERT_TRUE(req.UnmarshalBinary(a.FHDR.FOpts[0].Payload).ok());
  EXPECT_EQ(req.TXPower, 5);  // 4 dBm, not index 0 (full power)
  // The stored power is the 4 dBm that was really requested and not the 2 dBm the rule wanted, so
  // the next decision starts from what the device was told.
  EXPECT_EQ(Stored().adr.tx_power, 4);
}

TEST_F(UplinkADRTest, KoreanTwoDecibelStepIsSentAsTheNextPowerUp) {
  // One step at SF7BW125 asks 12 dBm, between the list's 14 and 10.
  Put(ADRDevice("KR_920_923"));
  // SNR 14 is 21.5 dB above what SF7 needs; less the widened margin of 17.5 that leaves 4 dB,
  // enough for one step.
  auto got = ns().HandleUplink(
      Uplink({.adr_ack_req = true, .plan = lw::FrequencyPlan::KR_920_923, .snrs = {14}}));
  ASSERT_TRUE(got.ok()) << got.error().message();
  const lw::MACPayload& a = Answer(*got);
  ASSERT_EQ(CIDs(a), (std::vector<std::uint32_t>{3}));
  codec::LinkADRReqPayload req;
  ASSERT_TRUE(req.UnmarshalBinary(a.FHDR.FOpts[0].Payload).ok());
  EXPECT_EQ(req.TXPower, 1);
  // The request was rounded up to 14, so 14 is stored again although the rule asked for 12.
  EXPECT_EQ(Stored().adr.tx_power, 14);
}

TEST_F(UplinkADRTest, FSKUplinkIsCarriedWithoutADR) {
  device::Device d = ADRDevice("EU_863_870");
  Put(d);
  auto got = ns().HandleUplink(
      Uplink({.f_cnt = 11, .adr_ack_req = true, .modulation = lw::Modulation::FSK}));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(CIDs(Answer(*got)).empty());
  const device::Device s = Stored();
  EXPECT_EQ(s.f_cnt_up, 11u);
  // The whole ADR state must be equal, even though the frame set ADRAckReq: an uplink without a
  // LoRa rate leaves before any of it is touched. The counter above shows that the frame was still
  // accepted.
  EXPECT_EQ(s.adr, d.adr);
}

TEST_F(UplinkADRTest, CommandsThatDoNotFitWaitForTheNextDownlink) {
  // Two LinkCheckAns take 6 bytes; the two LinkADRReq of a US device would need 10 more.
  device::Device d = ADRDevice("US_902_928", "SF10BW125");
  // Makes the request go out at once, so that it competes with the link checks for the same
  // header.
  d.adr.confirmed_initial = false;
  Put(d);
  const lw::MACCommand check{.CID = 2, .Payload = {}};
  auto got = ns().HandleUplink(Uplink(
      {.fopts = {check, check}, .data_rate = "SF10BW125", .plan = lw::FrequencyPlan::US_902_928}));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(CIDs(Answer(*got)), (std::vector<std::uint32_t>{2, 2}));
  EXPECT_FALSE(Answer(*got).FHDR.FCtrl.ADR);
  device::Device s = Stored();
  // 6 + 10 = 16 bytes exceed the 15 allowed, so the request stays due and none of the sent flags
  // is set.
  EXPECT_TRUE(s.adr.send_req);
  EXPECT_FALSE(s.adr.expect_res);
  EXPECT_FALSE(s.adr.sent_initial);

  // The next downlink has room and takes them.
  broker::DownlinkMessage down;
  down.AppEUI = kAppEUI;
  down.DevEUI = kDevEUI;
  down.AppID = "app";
  down.DevID = "dev";
  // A fresh frame has no commands yet, so the two requests take 10 of its 15 bytes.
  lw::MACPayload& frame = lw::InitDownlink(api::protocol::InitLoRaWAN(down.Message.emplace()));
  frame.FHDR.DevAddr = kAddr;
  frame.FHDR.FCnt = 7;
  auto sent = ns().HandleDownlink(std::move(down));
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  EXPECT_EQ(CIDs(*MutableMACPayload(sent->Message.get())), (std::vector<std::uint32_t>{3, 3}));
  s = Stored();
  EXPECT_TRUE(s.adr.expect_res);
}

TEST_F(UplinkADRTest, LinkChecksBeyondTheHeaderAreDropped) {
  Put(Sample());
  const lw::MACCommand check{.CID = 2, .Payload = {}};
  // The ADR bit is off, so link check answers alone fill the header. Each takes 3 bytes: five fill
  // the 15 exactly, and a sixth would make 18.
  auto got = ns().HandleUplink(Uplink({.adr = false, .fopts = std::vector(6, check)}));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(CIDs(Answer(*got)), std::vector<std::uint32_t>(5, 2));
}

}  // namespace
}  // namespace crv::core::networkserver

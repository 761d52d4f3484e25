/*
 * Drives a network server through whole uplinks and checks the answer it returns, the device
 * record left in the store, and the log lines and trace events. A test usually puts a sample
 * device, sends a frame built from a few named options, then reads the record back. Later tests
 * set several roads against one device: many threads at once, a road parked between its read and
 * its save, and uplinks that keep arriving while the device is deleted or activated anew. They
 * rest on a save failing or being redone when the record changed after the read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <numeric>
#include <random>
#include <thread>

#include "api/protocol/frame.h"
#include "core/networkserver/server_test_util.h"
#include "core/storage/redis/errors.h"
#include "testing/logcapture/log_capture.h"
#include "utils/errors/errors.h"

namespace crv::core::networkserver {
namespace {

using utils::errors::GetErrType;

// Adds a log capture to the shared server fixture, which supplies the store, clock, settings and
// environment that tests also hand to servers they build themselves.
class UplinkTest : public ServerTest {
 protected:
  test::LogCapture logs_;
};

TEST_F(UplinkTest, GetDevicesNamesTheSessionFields) {
  device::Device d = Sample();
  d.f_cnt_up = 70000;
  d.options.uses_32_bit_fcnt = true;
  Put(d);
  // 70000 is 65536 + 4464, so these 16-bit counters lie one above and one below the low half of
  // the stored counter. The device is returned for both, with its full 32-bit counter.
  for (std::uint32_t f_cnt : {4465u, 4463u}) {
    auto got = ns().HandleGetDevices({.DevAddr = kAddr, .FCnt = f_cnt});
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->Results.size(), 1u);
    const lw::Device& e = got->Results[0];
    EXPECT_EQ(e.AppID, "app");
    EXPECT_EQ(e.NwkSKey, d.nwk_s_key);
    EXPECT_EQ(e.FCntUp, 70000u);
    EXPECT_TRUE(e.Uses32BitFCnt);
    EXPECT_FALSE(e.DevAddr.has_value());
  }
  // An address without a device is an empty result and not an error.
  auto other = ns().HandleGetDevices({.DevAddr = types::DevAddr{{1, 2, 3, 4}}, .FCnt = 1});
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->Results.empty());
}

TEST_F(UplinkTest, LinkCheckMargins) {
  struct Case {
    std::string data_rate;
    std::vector<float> snrs;
    bool metadata;
    std::uint8_t margin, gateways;
  };
  // The margin is the best SNR less the demodulation floor of the spreading factor, cut to a whole
  // number and not below zero. At SF12 the floor is -20 dB, so 5 gives 25 and -21 gives 0; at SF7
  // it is -7.5 dB, so 2.9 gives 10.4 and then 10. The second byte counts the receiving gateways,
  // and is 1 even without metadata.
  const Case cases[] = {
      {"SF12BW125", {5, -3, 1}, true, 25, 3}, {"SF8BW500", {5}, true, 0, 1},
      {"SF12BW125", {-21}, true, 0, 1},       {"SF7BW125", {2.9f}, true, 10, 1},
      {"SF12BW125", {5}, false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_rate + (c.metadata ? "" : " without metadata"));
    // Writing the record afresh resets the counter, since each case sends the same frame counter
    // and a plain repeat would be refused.
    Put(Sample());
    auto got = ns().HandleUplink(Uplink({.adr = false,
                                         .f_port = 0,
                                         .fopts = {{.CID = 2, .Payload = {}}},
                                         .data_rate = c.data_rate,
                                         .metadata = c.metadata,
                                         .snrs = c.snrs}));
    ASSERT_TRUE(got.ok()) << got.error().message();
    const lw::MACPayload& a = Answer(*got);
    ASSERT_EQ(CIDs(a), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(a.FHDR.FOpts[0].Payload, (std::vector<std::uint8_t>{c.margin, c.gateways}));
    EXPECT_EQ(a.FPort, 1);  // commands on a frame without port
  }
}

TEST_F(UplinkTest, LinkADRAnswers) {
  // The three low bits accept the channel mask, the data rate and the power, from bit 0 up. 0x07
  // accepts all of them, 0x03 refuses the power and 0x06 refuses the channel mask; one refusal
  // makes the whole answer negative.
  for (std::uint8_t ans : {0x07, 0x03, 0x06}) {
    SCOPED_TRACE(int(ans));
    device::Device d = Sample();
    d.adr = {.band = "EU_863_870",
             .margin = 15,
             .send_req = true,
             .expect_res = true,
             .failed = 3,
             .data_rate = "SF9BW125",
             .tx_power = 14,
             .nb_trans = 1};
    Put(d);
    auto got = ns().HandleUplink(Uplink({.fopts = {{.CID = 3, .Payload = {ans}}}}));
    ASSERT_TRUE(got.ok()) << got.error().message();
    const device::Device s = Stored();
    // Either kind of answer ends the wait. Only the failure count tells them apart: it goes from 3
    // to 0 on acceptance and from 3 to 4 on refusal.
    EXPECT_FALSE(s.adr.expect_res);
    if (ans == 0x07) {
      EXPECT_EQ(s.adr.failed, 0);
      EXPECT_TRUE(s.adr.confirmed_initial);
    } else {
      EXPECT_EQ(s.adr.failed, 4);
      EXPECT_FALSE(s.adr.confirmed_initial);
    }
  }
}

TEST_F(UplinkTest, UnansweredRequestIsTakenOnlyAtTheExpectedRate) {
  device::Device d = Sample();
  d.adr = {.band = "EU_863_870",
           .margin = 15,
           .expect_res = true,
           .data_rate = "SF7BW125",
           .tx_power = 14,
           .nb_trans = 1};
  Put(d);
  // No reception metadata: no rate to compare, the answer stays expected.
  ASSERT_TRUE(ns().HandleUplink(Uplink({.metadata = false})).ok());
  EXPECT_TRUE(Stored().adr.expect_res);
  // This frame carries metadata, and so a rate to compare, which settles the request although no
  // LinkADRAns came. It has a counter of its own because an unconfirmed repeat of the stored one
  // is refused.
  ASSERT_TRUE(ns().HandleUplink(Uplink({.f_cnt = 11})).ok());
  EXPECT_FALSE(Stored().adr.expect_res);
}

TEST_F(UplinkTest, UnansweredRequestAtTheRX2FrequencyMovesRX2) {
  device::Device d = Sample();
  d.adr = {.band = "EU_863_870",
           .margin = 15,
           .expect_res = true,
           .data_rate = "SF9BW125",
           .tx_power = 14,
           .nb_trans = 1};
  Put(d);
  auto got = ns().HandleUplink(Uplink({.adr = false, .option_frequency = 869'525'000}));
  ASSERT_TRUE(got.ok()) << got.error().message();
  const lw::MACPayload& a = Answer(*got);
  // 869525000 / 100 is 8695250, or 0x84ADD2, which gives D2 AD 84 with the low byte first.
  ASSERT_EQ(CIDs(a), (std::vector<std::uint32_t>{5}));
  // 869525000 Hz (in 100 Hz units, little-endian) and data rate 3.
  EXPECT_EQ(a.FHDR.FOpts[0].Payload, (std::vector<std::uint8_t>{0x03, 0xD2, 0xAD, 0x84}));
  // The command asks for data rate 3, SF9BW125 in this band, but the downlink that carries it
  // still goes out at SF12BW125.
  EXPECT_EQ(got->ResponseTemplate->DownlinkOption->ProtocolConfiguration.GetLoRaWAN()->DataRate,
            "SF12BW125");

  // Not for a device that joined, nor at another frequency.
  d.activated_at = SysNanos{std::chrono::seconds{1}};
  // Putting the whole record back also restores the expected answer and the old counter, so the
  // same frame can be sent again and only the activation time differs.
  Put(d);
  got = ns().HandleUplink(Uplink({.adr = false, .option_frequency = 869'525'000}));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(CIDs(Answer(*got)).empty());
}

TEST_F(UplinkTest, TemplateCarriesTheDownlinkCounterAndEncodes) {
  Put(Sample());
  auto got = ns().HandleUplink(Uplink({.f_cnt = 42, .adr = false, .confirmed = true}));
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The payload is decoded again to show that the encoded bytes, and not just the template's
  // fields, hold the acknowledgement and the counter. The downlink counter must agree in three
  // places: the frame header, the downlink option and the stored record.
  const broker::DownlinkMessage& t = *got->ResponseTemplate;
  ASSERT_TRUE(t.Payload.has_value());
  auto decoded = api::protocol::MessageFromPayload(*t.Payload);
  ASSERT_TRUE(decoded.ok());
  const lw::MACPayload* p = decoded->GetLoRaWAN()->GetMACPayload();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->FHDR.FCnt, 7u);
  EXPECT_TRUE(p->FHDR.FCtrl.Ack);
  EXPECT_EQ(t.DownlinkOption->ProtocolConfiguration.GetLoRaWAN()->FCnt, 7u);
  const device::Device s = Stored();
  EXPECT_EQ(s.f_cnt_up, 42u);
  EXPECT_EQ(s.f_cnt_down, 7u);

  // Without a downlink option the template goes, the counter is still saved.
  got = ns().HandleUplink(Uplink({.f_cnt = 43, .option = false}));
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->ResponseTemplate);
  EXPECT_EQ(Stored().f_cnt_up, 43u);
}

TEST_F(UplinkTest, RefusedBeforeTheStore) {
  Put(Sample());
  broker::DeduplicatedUplinkMessage join = Uplink({});
  // The message type and the payload are changed together, so the frame is a consistent join
  // request and is refused for having no MAC payload.
  lw::Message& lm = api::protocol::InitLoRaWAN(*join.Message);
  lm.MHDR.MType = lw::MType::JOIN_REQUEST;
  lm.Payload = lw::Message_JoinRequestPayload{
      api::runtime::Ptr<lw::JoinRequestPayload>(lw::JoinRequestPayload{})};
  auto got = ns().HandleUplink(std::move(join));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "Uplink not valid: does not contain a MAC payload");

  // A frame of an earlier session of the device.
  got = ns().HandleUplink(Uplink({.f_cnt = 99, .dev_addr = types::DevAddr{{1, 2, 3, 4}}}));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(GetErrType(got.error()), "invalid argument");
  // The refused frame carried counter 99, so a stored 3 shows that nothing of it was saved.
  EXPECT_EQ(Stored().f_cnt_up, 3u);
}

TEST_F(UplinkTest, ShuffledCountersOnManyThreadsStoreTheHighest) {
  Put(Sample());
  // The first call is made here, before other threads exist, so that they all find the server
  // already set up.
  ns();
  std::vector<std::uint32_t> counters(200);
  std::iota(counters.begin(), counters.end(), 100u);
  // The fixed seed repeats the same order of the counters 100 to 299 on each run; only the thread
  // timing varies.
  std::shuffle(counters.begin(), counters.end(), std::mt19937(7));
  std::atomic<std::size_t> next{0};
  std::atomic<int> failed{0};
  std::atomic<std::uint32_t> highest{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      // The atomic increment gives each index to one thread, so no counter is sent twice and a
      // refusal as a repeat would be a real failure.
      for (std::size_t i; (i = next++) < counters.size();) {
        const std::uint32_t c = counters[i];
        auto got = ns().HandleUplink(Uplink({.f_cnt = c, .adr = false}));
        if (got.ok()) {
          // Raises the maximum without a lock. A failed exchange reloads h, so the loop ends once
          // c is stored or another thread has stored something at least as high: with c at 180 and
          // h reloaded as 190, it stops.
          for (std::uint32_t h = highest; h < c && !highest.compare_exchange_weak(h, c);) {
          }
        } else if (!storage::redis::IsTxFailed(got.error())) {
          // Only a save that lost to other roads every time may fail: no frame came twice.
          failed++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_GT(highest, 0u);
  // Compared with the highest counter that was accepted, not with 299, because the frame with 299
  // may itself be one that lost its save.
  EXPECT_EQ(Stored().f_cnt_up, highest);
}

// Two roads of one device whose reads both come before either saves: the held road reads, the
// other handles its frame whole, then the held one saves.
TEST_F(UplinkTest, RoadThatReadBeforeAnothersSave) {
  struct Case {
    const char* name;
    std::uint32_t other, held;  // the frames' counters
    bool held_handled;
  };
  // Each record starts with 3 failures. With 11 and 11 the other road saves 11 and 4 failures, and
  // the held one then finds its counter already stored and is refused. With 12 and 11 the held
  // frame counts as out of order: it is handled, the counter stays 12 and the failures reach 5.
  // With 11 and 12 the counter moves on to 12, also with 5.
  const Case cases[] = {{"same frame", 11, 11, false},
                        {"later frame saved first", 12, 11, true},
                        {"older frame saved first", 11, 12, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device::Device d = Sample();
    d.adr = {.band = "EU_863_870", .failed = 3, .data_rate = "SF9BW125", .tx_power = 14};
    Put(d);
    auto held = std::make_shared<HeldStore>(store_, HeldStore::kUplink);
    // This server works on the same store through the holding wrapper, while ns() reaches the
    // store directly and is not held up.
    NetworkServer s(held, settings_, {.clock = &clock_, .log = logs_.logger(), .env = env_});
    // Both frames answer a LinkADRReq negatively: each counts a failure.
    const std::vector<lw::MACCommand> nack = {{.CID = 3, .Payload = {0x06}}};
    auto late = std::async(std::launch::async, [&] {
      return s.HandleUplink(Uplink({.f_cnt = c.held, .adr = false, .fopts = nack}));
    });
    // Declared after the future so that it is destroyed first. A future from std::async blocks in
    // its destructor until its task ends, so an ASSERT that returns early would otherwise wait for
    // a road that is still held.
    HeldStore::Releaser releaser{*held};
    ASSERT_TRUE(held->WaitReached());
    auto first = ns().HandleUplink(Uplink({.f_cnt = c.other, .adr = false, .fopts = nack}));
    ASSERT_TRUE(first.ok()) << first.error().message();
    held->Release();
    auto got = late.get();
    const device::Device stored = Stored();
    if (c.held_handled) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      // Handled again on the record the other road saved, once.
      EXPECT_EQ(stored.f_cnt_up, std::max(c.held, c.other));
      EXPECT_EQ(stored.adr.failed, 5);
      const auto events = Events(got->Trace);
      // The first attempt must leave no event behind: the trace shows one state update although
      // the road ran twice.
      EXPECT_EQ(std::count(events.begin(), events.end(), "update state"), 1);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), "Uplink not valid: FCnt already handled");
      EXPECT_EQ(stored.f_cnt_up, c.other);
      EXPECT_EQ(stored.adr.failed, 4);
    }
  }
}

// The counters a road takes on its own read of the device, as the broker checks them.
TEST_F(UplinkTest, CounterAtOrBelowTheStoredOne) {
  struct Case {
    const char* name;
    std::uint32_t stored, frame;
    bool confirmed, check_off, handled;
    std::uint32_t want;  // the stored counter after it
  };
  // Only an unconfirmed repeat of a nonzero counter is refused. An older frame is handled but
  // leaves the stored 10 alone, whereas with the check off the stored counter follows the frame
  // down to 5. At 0 the first frame of a session equals the stored counter and still passes.
  const Case cases[] = {
      {"repeated", 10, 10, false, false, false, 10},
      {"confirmed repeat", 10, 10, true, false, true, 10},
      {"older, out of order", 10, 9, false, false, true, 10},
      {"first of a session", 0, 0, false, false, true, 0},
      {"counter check off", 10, 5, false, true, true, 5},
      {"beyond 16 bits", 70000, 70001, false, false, true, 70001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device::Device d = Sample();
    d.f_cnt_up = c.stored;
    d.options.disable_fcnt_check = c.check_off;
    d.options.uses_32_bit_fcnt = true;
    Put(d);
    auto got = ns().HandleUplink(Uplink({.f_cnt = c.frame, .confirmed = c.confirmed}));
    if (c.handled) {
      EXPECT_TRUE(got.ok()) << got.error().message();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), "Uplink not valid: FCnt already handled");
    }
    EXPECT_EQ(Stored().f_cnt_up, c.want);
  }
}

TEST_F(UplinkTest, LateUplinksLeaveNoHashAfterDelete) {
  Put(Sample());
  ns();
  std::atomic<bool> stop{false};
  std::atomic<int> handled{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Thread t sends 10 + t, 18 + t, 26 + t and so on, so no two threads share a counter. t is
      // captured by value because the loop that starts the threads goes on changing it.
      for (std::uint32_t f = 10 + t; !stop; f += 8) {
        if (ns().HandleUplink(Uplink({.f_cnt = f})).ok()) handled++;
      }
    });
  }
  while (handled < 20) std::this_thread::yield();
  // By now 20 uplinks have been handled and the threads are still sending, so the delete falls
  // among running roads.
  ASSERT_TRUE(ns().DeleteDevice({.AppEUI = kAppEUI, .DevEUI = kDevEUI}).ok());
  // The threads keep sending during the pause, which gives roads that read the device before the
  // delete time to try their saves. One that wrote regardless would bring the hash back.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_FALSE(Exists(HashKey()));
}

TEST_F(UplinkTest, LateUplinksLeaveTheNewSessionsCountersAfterActivate) {
  Put(Sample());
  ns();
  std::atomic<bool> stop{false};
  std::atomic<int> handled{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint32_t f = 10 + t; !stop; f += 8) {
        if (ns().HandleUplink(Uplink({.f_cnt = f})).ok()) handled++;
      }
    });
  }
  while (handled < 20) std::this_thread::yield();
  api::handler::DeviceActivationResponse res;
  lw::ActivationMetadata md;
  md.AppEUI = kAppEUI;
  md.DevEUI = kDevEUI;
  md.DevAddr = types::DevAddr{{0x26, 0x00, 0x00, 0x99}};
  md.NwkSKey = test::FromHex<types::NwkSKey>("FF0102030405060708090A0B0C0D0E0F");
  res.ActivationMetadata.Protocol =
      api::protocol::ActivationMetadata_LoRaWAN{api::runtime::Ptr<lw::ActivationMetadata>(md)};
  // The activation replaces address, key and counters under the running threads, whose frames
  // belong to the earlier session.
  ASSERT_TRUE(ns().HandleActivate(res).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  for (auto& t : threads) t.join();
  const device::Device s = Stored();
  EXPECT_EQ(s.dev_addr, *md.DevAddr);
  // The threads' counters start at 10, so any value but 0 would come from a late save written over
  // the new session.
  EXPECT_EQ(s.f_cnt_up, 0u);
  EXPECT_EQ(s.f_cnt_down, 0u);
}

// What the roads tell operators and traces, as the names they are read by.
TEST_F(UplinkTest, LogLinesAndTraceEventsOfTheRoads) {
  struct Case {
    const char* name;
    // Runs the road on the server; returns its trace events.
    std::function<std::vector<std::string>(NetworkServer&)> run;
    std::string message;              // the log line, empty for none
    std::vector<std::string> fields;  // that the line carries
    std::string event;                // the trace event, empty for none
  };
  const auto uplink = [](Up u) {
    // The options are captured by value, since the returned function runs long after the outer
    // call and its parameter are gone.
    return [u](NetworkServer& s) {
      auto got = s.HandleUplink(Uplink(u));
      EXPECT_TRUE(got.ok()) << got.error().message();
      return got.ok() ? Events(got->Trace) : std::vector<std::string>{};
    };
  };
  const Case cases[] = {
      {"handled", uplink({}), "Handled uplink", {"Duration", "DevEUI", "AppEUI"}, "update state"},
      {"confirmed", uplink({.confirmed = true}), "", {}, "set ack"},
      {"link check", uplink({.fopts = {{.CID = 2, .Payload = {}}}}), "", {}, "handle mac command"},
      {"negative LinkADRAns",
       uplink({.fopts = {{.CID = 3, .Payload = {0x06}}}}),
       "Negative LinkADRAns",
       {"DevEUI", "AppEUI", "AppID", "DevID", "DataRate", "TxPower", "NbTrans", "DataRateACK",
        "PowerACK", "ChannelMaskACK", "FailedReqs"},
       ""},
      {"failed save",
       [this](NetworkServer&) {
         // The device goes between the road's read and its save.
         auto held = std::make_shared<HeldStore>(store_, HeldStore::kUplink);
         // This row ignores the server it is given, as it needs one on a held store; the shared
         // logger still brings its line into the same capture.
         NetworkServer s(held, settings_, {.clock = &clock_, .log = logs_.logger(), .env = env_});
         auto late = std::async(std::launch::async, [&] { return s.HandleUplink(Uplink({})); });
         HeldStore::Releaser releaser{*held};
         // EXPECT is used because the ASSERT macros return without a value, which a function that
         // returns events cannot do.
         EXPECT_TRUE(held->WaitReached());
         EXPECT_TRUE(store_->Delete(kAppEUI, kDevEUI).ok());
         held->Release();
         EXPECT_FALSE(late.get().ok());
         return std::vector<std::string>{};
       },
       "Could not update device state",
       {"error"},
       ""},
      {"join",
       [](NetworkServer& s) {
         // The join needs a prefix marked for otaa before it can be given an address.
         EXPECT_TRUE(s.UsePrefix(*types::ParseDevAddrPrefix("26000000/20"), {"otaa"}).ok());
         broker::DeduplicatedDeviceActivationRequest r;
         r.AppEUI = kAppEUI;
         r.DevEUI = kDevEUI;
         lw::ActivationMetadata md;
         r.ActivationMetadata.emplace().Protocol = api::protocol::ActivationMetadata_LoRaWAN{
             api::runtime::Ptr<lw::ActivationMetadata>(md)};
         r.ResponseTemplate.emplace();
         auto got = s.HandlePrepareActivation(std::move(r));
         EXPECT_TRUE(got.ok()) << got.error().message();
         return got.ok() ? Events(got->Trace) : std::vector<std::string>{};
       },
       "",
       {},
       "allocate devaddr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps out the lines of earlier ones, which the check for
    // exactly one line relies on. It must come before the server is built, as the server takes its
    // logger from it.
    logs_ = test::LogCapture();
    Put(Sample());
    NetworkServer& s = Server({.log = logs_.logger()});
    const std::vector<std::string> events = c.run(s);
    if (!c.event.empty()) {
      EXPECT_NE(std::find(events.begin(), events.end(), c.event), events.end());
    }
    if (c.message.empty()) continue;
    const auto lines = logs_.With(c.message);
    ASSERT_EQ(lines.size(), 1u);
    for (const std::string& f : c.fields) EXPECT_TRUE(lines[0].Has(f)) << f;
  }
}

}  // namespace
}  // namespace crv::core::networkserver

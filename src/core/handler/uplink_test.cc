/*
 * Tests the uplink chain at two levels. The conversion tests call ConvertFromLoRaWAN directly and
 * look at the message, the device and the emitted events. The chain tests store a device and a
 * queue, send one frame through the handler, and compare what was published, what was saved and
 * which downlink left. Rows share one device, "app" and "dev", so the recorder is cleared and the
 * device is written anew before each frame.
 */
#include "core/handler/uplink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/handler/uplink_test_util.h"
#include "utils/errors/errors.h"
#include "utils/toa/toa.h"

namespace crv::core::handler {
namespace {

namespace errors = ::crv::utils::errors;
using namespace testutil;
using ::testing::HasSubstr;

// Covers how the frame's counter, the ACK bit and the kind of current downlink combine. The
// default frame has counter 10, so 9 stored means a new uplink and 10 stored means a retry.
TEST(ConvertFromLoRaWAN, CountersPortsAndAcknowledgements) {
  struct Case {
    std::string name{};
    Frame frame{};
    // The counter saved on the device before the frame arrives, not the one expected afterwards.
    std::uint32_t stored;
    std::optional<types::DownlinkMessage> current{};
    bool retry;
    bool keeps_current;
    bool acked;
  };
  const std::vector<Case> cases = {
      {"a new counter", {}, 9, std::nullopt, false, false, false},
      {"the stored counter is a retry", {}, 10, std::nullopt, true, false, false},
      {"a first uplink at 0 on a fresh device is a retry", {.fcnt = 0}, 0, std::nullopt, true,
       false, false},
      {"an unconfirmed current downlink goes", {}, 9, Down(false), false, false, false},
      {"a confirmed one without ACK stays", {}, 9, Down(true), false, true, false},
      {"a confirmed one with ACK is acknowledged", {.ack = true}, 9, Down(true), false, false,
       true},
      {"a retry leaves a confirmed one alone, ACK or not", {.ack = true}, 10, Down(true), true,
       true, false},
      {"a retry leaves an unconfirmed one alone", {}, 10, Down(false), true, true, false},
  };
  for (const Case& c : cases) {
    // Message and device are built for each row, because the conversion changes both.
    auto msg = Uplink(c.frame);
    device::Device dev = Device(c.stored, c.current);
    types::UplinkMessage up;
    up.AppID = "app";
    up.DevID = "dev";
    std::vector<types::DeviceEvent> events;
    Status st = ConvertFromLoRaWAN(msg, up, dev, [&](auto e) { events.push_back(e); });
    ASSERT_TRUE(st.ok()) << st.error().message()
        << c.name;
    EXPECT_EQ(up.IsRetry, c.retry) << c.name;
    EXPECT_EQ(up.FCnt, c.frame.fcnt) << c.name;
    // The counter is taken over in every row; for a retry that leaves the same value.
    EXPECT_EQ(dev.f_cnt_up, c.frame.fcnt) << c.name;
    EXPECT_EQ(up.HardwareSerial, "00AABBCCDDEEFF01") << c.name;
    // The plain bytes show that decryption with the application session key took place.
    EXPECT_EQ(up.PayloadRaw, (std::vector<std::uint8_t>{1, 2, 3})) << c.name;
    EXPECT_EQ(dev.current_downlink.has_value(), c.keeps_current) << c.name;
    // Dropping an unconfirmed downlink is silent; only a confirmed one with its ACK gives an
    // event.
    ASSERT_EQ(events.size(), c.acked ? 1u : 0u) << c.name;
    if (c.acked) {
      EXPECT_EQ(events[0].Event, "down/acks");
      // The event holds the downlink as it was before the device let go of it.
      EXPECT_EQ(std::get<types::DownlinkEventData>(events[0].Data).Message, Down(true));
    }
  }
}

TEST(ConvertFromLoRaWAN, PortZeroConfirmedAndRefusals) {
  {
    // A confirmed frame without application data: the confirmed flag depends on the message type,
    // not on the port.
    auto msg = Uplink({.port = 0, .confirmed = true, .payload = {}});
    device::Device dev = Device(1, std::nullopt);
    types::UplinkMessage up;
    // No event function is given, which the conversion accepts.
    ASSERT_TRUE(ConvertFromLoRaWAN(msg, up, dev, nullptr).ok());
    EXPECT_EQ(up.FPort, 0);
    EXPECT_FALSE(up.PayloadRaw.has_value());  // MAC commands are not decrypted
    EXPECT_TRUE(up.Confirmed);
  }
  {
    // The frame is signed with a key the device does not have, so the check fails before the
    // counter or the current downlink is reached.
    auto msg = Uplink({.mic_key = test::FromHex<types::NwkSKey>("FF0102030405060708090A0B0C0D0E0F")});
    device::Device dev = Device(1, Down(false));
    types::UplinkMessage up;
    Status s = ConvertFromLoRaWAN(msg, up, dev, nullptr);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), errors::NewErrInvalidArgument("Uplink", "Invalid MIC").message());
    EXPECT_EQ(dev.f_cnt_up, 1u);  // untouched
  }
  {
    // A join request is a proper LoRaWAN message but has no MAC payload, so it passes the first
    // form check and fails at the second.
    api::broker::DeduplicatedUplinkMessage join;
    api::protocol::Message m;
    lw::Message& lm = api::protocol::InitLoRaWAN(m);
    lm.MHDR.MType = lw::MType::JOIN_REQUEST;
    lm.Payload = lw::Message_JoinRequestPayload{};
    std::get<lw::Message_JoinRequestPayload>(lm.Payload).JoinRequestPayload.emplace();
    // The message is given as raw bytes, so the conversion has to parse it as it would one from
    // the broker.
    join.Payload = lw::PHYPayloadBytes(lm);
    // Borrowed from an ordinary uplink, so the kind of payload is what gets refused.
    join.ProtocolMetadata = Uplink({}).ProtocolMetadata;
    device::Device dev = Device(1, std::nullopt);
    types::UplinkMessage up;
    Status s = ConvertFromLoRaWAN(join, up, dev, nullptr);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message().find("does not contain a MAC payload"), std::string::npos)
        << s.error().message();
  }
}

using HandleUplinkTest = ChainTest;

// The chain on real Redis, one case per row: what is published, saved and sent.
TEST_F(HandleUplinkTest, Table) {
  // The defaults describe a new uplink that stores no downlink and sends nothing; a row names only
  // what differs.
  struct Case {
    std::string name{};
    Frame frame{};
    std::uint32_t stored = 9;
    std::optional<types::DownlinkMessage> current{};
    std::vector<types::DownlinkMessage> queue{};
    std::optional<Template> tmpl{};
    // Expected.
    std::optional<std::vector<std::uint8_t>> sent{};  // the frame's decrypted payload
    // Compared only when a frame is expected, so -1 stands for no port at all.
    std::int32_t sent_port = -1;
    bool fpending = false;
    bool keeps_current = false;
    std::int64_t queue_after = 0;
    std::size_t no_gateways = 0;  // "down/errors" with that text
  };
  // A downlink taken from the queue is still current after it was sent, confirmed or not. It
  // leaves only with a later uplink that is no retry, and for a confirmed one only with the ACK,
  // which is why keeps_current is true in the queue rows that send.
  const std::vector<Case> cases = {
      {.name = "nothing queued, no template"},
      {.name = "a retry at the stored counter sends the current downlink again",
       .stored = 10,
       .current = Down(false),
       .tmpl = Template{},
       .sent = std::vector<std::uint8_t>{0xAA},
       .sent_port = 2,
       .keeps_current = true},
      {.name = "a confirmed current downlink without ACK stays and goes again",
       .current = Down(true),
       .tmpl = Template{},
       .sent = std::vector<std::uint8_t>{0xAA},
       .sent_port = 2,
       .keeps_current = true},
      {.name = "a queue without template: no gateways, the queue stays",
       .queue = {Down(false)},
       .queue_after = 1,
       .no_gateways = 1},
      {.name = "a current downlink without template: no gateways, it stays",
       .current = Down(true),
       .keeps_current = true,
       .no_gateways = 1},
      {.name = "with a current downlink the queue is not read",
       .current = Down(true, {0x01}),
       .queue = {Down(false, {0x02})},
       .tmpl = Template{},
       .sent = std::vector<std::uint8_t>{0x01},
       .sent_port = 2,
       .fpending = true,
       .keeps_current = true,
       .queue_after = 1},
      {.name = "the queue's head goes, FPending while more wait",
       .queue = {Down(false, {0x01}), Down(false, {0x02})},
       .tmpl = Template{},
       .sent = std::vector<std::uint8_t>{0x01},
       .sent_port = 2,
       .fpending = true,
       .keeps_current = true,
       .queue_after = 1},
      {.name = "an ACK-only frame goes out empty on port 0",
       .frame = {.port = 0, .confirmed = true, .payload = {}},
       .tmpl = Template{.ack = true, .port = 0},
       .sent = std::vector<std::uint8_t>{},
       .sent_port = 0},
      {.name = "MAC commands alone go out too",
       .tmpl = Template{.mac_command = true},
       .sent = std::vector<std::uint8_t>{},
       .sent_port = 0},
      {.name = "nothing to send", .tmpl = Template{}},
      {.name = "application port 0 keeps the template's port",
       .frame = {.port = 7},
       .queue = {Down(false, {0x05}, 0)},
       .tmpl = Template{.port = 7},
       .sent = std::vector<std::uint8_t>{0x05},
       .sent_port = 7,
       .keeps_current = true},
      {.name = "port 0 on both sides goes out on port 1",
       .frame = {.port = 0, .payload = {}},
       .queue = {Down(false, {0x05}, 0)},
       .tmpl = Template{.port = 0},
       .sent = std::vector<std::uint8_t>{0x05},
       .sent_port = 1,
       .keeps_current = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, events of the row before would be counted in this one.
    recorder_.Clear();
    (void)devices_->Delete("app", "dev");
    Put(Device(c.stored, c.current));
    // Pushed at the end one by one, so the first entry in the row is the head that goes out first.
    for (const auto& d : c.queue) ASSERT_TRUE(devices_->DownlinkQueue("app", "dev")->PushLast(d).ok());
    auto msg = Uplink(c.frame);
    // A row without a template leaves the frame unanswerable, which leads to the "no gateways"
    // event if a downlink is waiting and to silence if not.
    if (c.tmpl) AddTemplate(msg, *c.tmpl);

    Status st = Handle(msg);
    ASSERT_TRUE(st.ok()) << st.error().message();

    // Published messages may reach the recorder after the chain has ended, so the test waits for
    // the one it expects.
    ASSERT_TRUE(test::Eventually([&] { return recorder_.Uplinks().size() == 1; }));
    const types::UplinkMessage up = recorder_.Uplinks()[0];
    EXPECT_EQ(up.FCnt, c.frame.fcnt);
    EXPECT_EQ(up.IsRetry, c.frame.fcnt == c.stored);
    EXPECT_EQ(up.Attributes.at("warning"), kShutdownNotice);
    if (c.frame.port > 0) {
      EXPECT_EQ(up.PayloadRaw, c.frame.payload);
    } else {
      // Unset, not empty: the application can tell a frame on port 0 from one with no bytes.
      EXPECT_FALSE(up.PayloadRaw.has_value());
    }
    // Read back from the store, so this checks what a following uplink would find, not what the
    // run held in memory.
    const device::Device stored = Stored();
    EXPECT_EQ(stored.f_cnt_up, c.frame.fcnt);
    EXPECT_EQ(stored.current_downlink.has_value(), c.keeps_current);
    // At most one entry is taken per uplink: two queued leave one, and a current downlink leaves
    // the queue alone.
    EXPECT_EQ(QueueLength(), c.queue_after);

    const auto sent = Events("down/sent", c.sent ? 1 : 0);
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      const auto& data = std::get<types::DownlinkEventData>(sent[0].Data);
      // The sent bytes are parsed again, so the checks below see the frame as the device would.
      const lw::Message frame = ReadDownlink(data.Payload);
      EXPECT_EQ(MAC(frame).FRMPayload, *c.sent);
      EXPECT_EQ(MAC(frame).FPort, c.sent_port);
      // Set exactly in the rows where the queue still holds a message after this one.
      EXPECT_EQ(MAC(frame).FHDR.FCtrl.FPending, c.fpending);
      // The frame type follows the downlink that is current afterwards. Frames with only an ACK or
      // MAC commands have none and go out unconfirmed.
      EXPECT_EQ(frame.MHDR.MType, stored.current_downlink && stored.current_downlink->Confirmed
                                      ? lw::MType::CONFIRMED_DOWN
                                      : lw::MType::UNCONFIRMED_DOWN);
      EXPECT_EQ(data.GatewayID, "gw-1");
      ASSERT_TRUE(data.Config);
      // Computed from the real frame size, as the rows differ in payload length.
      EXPECT_EQ(data.Config->Airtime,
                *utils::toa::ComputeLoRa(data.Payload.size(), "SF7BW125", "4/5"));
      EXPECT_EQ(data.Config->Frequency, 869525000u);
      EXPECT_EQ(data.Config->Power, 14);
      EXPECT_EQ(data.Config->FCnt, 3u);
    }
    std::size_t no_gateways = 0;
    // Counted one by one, so each event's text is checked as well as their number.
    for (const auto& e : Events("down/errors", c.no_gateways)) {
      EXPECT_EQ(std::get<types::DownlinkEventData>(e.Data).ErrorEventData.Error,
                "No gateways available for downlink");
      ++no_gateways;
    }
    EXPECT_EQ(no_gateways, c.no_gateways);
    // A missing gateway is a downlink matter and must not mark the uplink as failed.
    EXPECT_TRUE(Events("up/errors").empty());
  }
}

// Both failures come before the device is saved: one when it is looked up, the other at the MIC
// check. The caller, the event stream and the log must each hear of it once.
TEST_F(HandleUplinkTest, AFailureIsReportedOnceAndNothingIsSavedOrPublished) {
  struct Case {
    std::string name{};
    // When false, no device is stored, so the lookup is what fails.
    bool device = true;
    Frame frame{};
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an unknown device", false, {}, "not found"},
      {"a MIC by another key",
       true,
       {.mic_key = test::FromHex<types::NwkSKey>("FF0102030405060708090A0B0C0D0E0F")},
       "Invalid MIC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.Clear();
    (void)devices_->Delete("app", "dev");
    // Stored at 9 while the frame has 10, so a counter saved by mistake would show up below.
    if (c.device) Put(Device(9, Down(false)));
    // The log is not cleared between rows, so the warning is counted from here on.
    const std::size_t warned = logs_.Count("Could not handle uplink");
    auto msg = Uplink(c.frame);
    // With a template present a downlink could go out, so its absence below is due to the failure
    // and not to a lack of gateways.
    AddTemplate(msg, Template{});
    Status st = Handle(msg);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), HasSubstr(c.error));
    ASSERT_TRUE(test::Eventually([&] { return Events("up/errors").size() == 1; }));
    EXPECT_THAT(std::get<types::ErrorEventData>(Events("up/errors")[0].Data).Error,
                HasSubstr(c.error));
    EXPECT_EQ(logs_.Count("Could not handle uplink"), warned + 1);
    EXPECT_TRUE(recorder_.Uplinks().empty());
    EXPECT_TRUE(Events("down/sent").empty());
    if (c.device) {
      // Neither the counter nor the unconfirmed downlink has moved, although a good frame with
      // counter 10 would have changed both.
      EXPECT_EQ(Stored().f_cnt_up, 9u);
      EXPECT_TRUE(Stored().current_downlink.has_value());
    }
  }
}

// The time on air of "down/sent" follows the option's modulation; FSK without a bit rate has
// none rather than a division by zero.
TEST_F(HandleUplinkTest, SentAirtimeByModulation) {
  struct Case {
    Template tmpl;
    std::chrono::nanoseconds want;
  };
  // A 14-byte frame: (14 + 11) × 8 bits at 50 kbit/s.
  const std::vector<Case> cases = {
      {Template{.modulation = lw::Modulation::FSK, .bit_rate = 50000}, 4'000'000ns},
      {Template{.modulation = lw::Modulation::FSK, .bit_rate = 0}, 0ns},
  };
  for (const Case& c : cases) {
    recorder_.Clear();
    // A retry: the current downlink stays and goes with the template.
    Put(Device(10, Down(false)));
    // The counter equals the stored 10, which makes this the retry that keeps the downlink.
    auto msg = Uplink({.fcnt = 10});
    AddTemplate(msg, c.tmpl);
    ASSERT_TRUE(Handle(msg).ok());
    const auto sent = Events("down/sent", 1);
    ASSERT_EQ(sent.size(), 1u);
    const auto& data = std::get<types::DownlinkEventData>(sent[0].Data);
    // One byte of message header, seven of frame header, one of port, one of payload and four of
    // MIC make 14, the size the expected airtime rests on.
    EXPECT_EQ(data.Payload.size(), 14u);
    EXPECT_EQ(data.Config->Modulation, "FSK");
    // 25 bytes are 200 bits, and 200 / 50000 s is 4 ms; with a bit rate of 0 the result is zero.
    EXPECT_EQ(data.Config->Airtime, c.want);
  }
}

}  // namespace
}  // namespace crv::core::handler

// The downlink queue and the downlink chain on real Redis, the frames read back by the codec.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/handler/uplink_test_util.h"

namespace crv::core::handler {
namespace {

using namespace testutil;
using ::testing::HasSubstr;

using DownlinkTest = ChainTest;

// The queue's entries, head first, taken off.
std::vector<std::vector<std::uint8_t>> Drain(device::Store& devices) {
  std::vector<std::vector<std::uint8_t>> out;
  auto q = devices.DownlinkQueue("app", "dev");
  for (;;) {
    auto next = q->Next();
    // A read error ends the list just as an empty queue does, so it shows up as missing entries in
    // the comparison.
    if (!next.ok() || !*next) return out;
    out.push_back((*next)->PayloadRaw);
  }
}

types::DownlinkMessage Scheduled(std::vector<std::uint8_t> raw, std::string schedule,
                                 bool confirmed = false) {
  types::DownlinkMessage d = Down(confirmed, std::move(raw));
  d.Schedule = std::move(schedule);
  return d;
}

// Each case starts from a device whose current downlink is the confirmed {9}, enqueues its
// messages in order and then compares the reported event, the current downlink and the queue.
TEST_F(DownlinkTest, EnqueueBySchedule) {
  struct Case {
    std::string name{};
    std::vector<types::DownlinkMessage> enqueue;  // the last one's result is checked
    std::string error;                            // of the last one; empty: success
    std::vector<std::vector<std::uint8_t>> queue;
    // Whether {9} is still current at the end. Replacing, named or by default, is what drops it.
    bool keeps_current = true;
  };
  // Has fields but no bytes. Enqueueing does not convert fields, so the case expects one queue
  // entry with an empty PayloadRaw, written {{}}, which differs from the empty queue {}.
  types::DownlinkMessage fields = Down(false, {});
  fields.PayloadFields = {{"led", types::JSONValue{true}}};
  // Wrong in two ways at once, so the error text shows which check comes first.
  types::DownlinkMessage empty_unknown = Down(false, {});
  empty_unknown.Schedule = "soon";
  // In the first case {1} goes to the head, {2} goes ahead of it and {3} to the tail, which gives
  // {2}, {1}, {3}.
  const std::vector<Case> cases = {
      {"first twice, then last",
       {Scheduled({1}, "first"), Scheduled({2}, "first"), Scheduled({3}, "last")},
       "",
       {{2}, {1}, {3}}},
      {"replace drops the current downlink and the queue",
       {Scheduled({1}, "last"), Scheduled({2}, "replace", true)},
       "",
       {{2}},
       false},
      {"no schedule is replace", {Scheduled({1}, "last"), Scheduled({2}, "")}, "", {{2}}, false},
      {"fields alone are a payload", {fields}, "", {{}}, false},
      {"an unknown schedule leaves the queue",
       {Scheduled({1}, "last"), Scheduled({2}, "soon")},
       "ScheduleType",
       {{1}}},
      {"empty is refused before the schedule is looked at", {empty_unknown}, "empty", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)devices_->Delete("app", "dev");
    // Follows a Delete that also removes the queue, so entries of the previous case cannot leak
    // into this one.
    Put(Device(1, Down(true, {9})));
    recorder_.Clear();
    Status last;
    // Earlier results are overwritten. In the successful cases the count of scheduled events below
    // shows that those enqueues went through too.
    for (const auto& d : c.enqueue) last = handler_->EnqueueDownlink(d);
    if (c.error.empty()) {
      ASSERT_TRUE(last.ok()) << last.error().message();
      // Events are awaited because they are delivered apart from the call that emits them.
      ASSERT_TRUE(test::Eventually([&] { return Events("down/scheduled").size() == c.enqueue.size(); }));
      // The stored form: no identifiers, no schedule.
      const auto data = std::get<types::DownlinkEventData>(Events("down/scheduled").back().Data);
      ASSERT_TRUE(data.Message);
      EXPECT_EQ(data.Message->AppID, "");
      EXPECT_EQ(data.Message->Schedule, "");
      EXPECT_EQ(Events("down/scheduled").back().DevID, "dev");
    } else {
      ASSERT_FALSE(last.ok());
      EXPECT_THAT(last.error().message(), HasSubstr(c.error));
      // Exactly one: the enqueues before the refused one succeed and emit a different event.
      ASSERT_TRUE(test::Eventually([&] { return Events("down/errors").size() == 1; }));
      const auto data = std::get<types::DownlinkEventData>(Events("down/errors")[0].Data);
      EXPECT_THAT(data.ErrorEventData.Error, HasSubstr(c.error));
      EXPECT_GE(logs_.Count("Could not enqueue downlink"), 1u);
    }
    // Read back from the store, so this checks what was saved. Draining comes last because it
    // empties the queue.
    EXPECT_EQ(Stored().current_downlink.has_value(), c.keeps_current);
    EXPECT_EQ(Drain(*devices_), c.queue);
  }
}

// The two refusals happen on either side of the point where EnqueueDownlink clears the identifiers
// and the schedule, and their events show the difference.
TEST_F(DownlinkTest, RefusalsCarryTheDownlinkInItsStateThen) {
  Put(Device(1, std::nullopt));
  // Refused for being empty: still with its identifiers.
  ASSERT_FALSE(handler_->EnqueueDownlink(Down(false, {})).ok());
  // Refused for its schedule: the identifiers and schedule are off already.
  ASSERT_FALSE(handler_->EnqueueDownlink(Scheduled({1}, "soon")).ok());
  // Both events must have arrived before they are indexed; the first belongs to the empty
  // downlink.
  ASSERT_TRUE(test::Eventually([&] { return Events("down/errors").size() == 2; }));
  const auto errors = Events("down/errors");
  const auto& empty = *std::get<types::DownlinkEventData>(errors[0].Data).Message;
  EXPECT_EQ(empty.AppID, "app");
  EXPECT_EQ(empty.DevID, "dev");
  const auto& unknown = *std::get<types::DownlinkEventData>(errors[1].Data).Message;
  EXPECT_EQ(unknown.AppID, "");
  EXPECT_EQ(unknown.Schedule, "");
  // The payload survives the clearing, so an application can still tell which downlink was
  // refused.
  EXPECT_EQ(unknown.PayloadRaw, std::vector<std::uint8_t>{1});

  // No device: nothing was read, so there is no event either.
  recorder_.Clear();
  (void)devices_->Delete("app", "dev");
  Status s = handler_->EnqueueDownlink(Scheduled({1}, "last"));
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), HasSubstr("not found"));
  EXPECT_TRUE(Events("down/errors").empty());
}

// The device's current downlink, uplink by uplink: what each sends, what stays current.
TEST_F(DownlinkTest, CurrentDownlinkStateTable) {
  // One uplink and what it should lead to. Steps share the device and its queue, so a step's
  // expectations depend on those before it and reordering them changes the results.
  struct Step {
    std::string name{};
    std::optional<types::DownlinkMessage> enqueue{};  // before the uplink
    Frame frame{};
    // Whether the uplink offers a way to answer. Without a template nothing can be sent, and a
    // waiting downlink has to stay where it is.
    bool tmpl = true;
    // Expected.
    std::optional<std::vector<std::uint8_t>> sent{};
    // Compared with the frame's message type, so it matters in steps that send something.
    bool confirmed = false;
    // The payload still stored as current after the uplink; none means that no downlink may be
    // current.
    std::optional<std::vector<std::uint8_t>> current{};
    // How many error events the uplink causes. Having no template counts as one when a downlink is
    // waiting.
    std::size_t no_gateways = 0;
    std::size_t acks = 0;
  };
  // A repeated counter is a retry. {1} goes at 1, again at the retry of 1, and is dropped at 2
  // because it is unconfirmed. {2} is confirmed: it stays queued at 3 for want of a template, goes
  // at 4 and 5, and is held through 6. The ACK at 7 releases it and {3} goes. Replacing then drops
  // {3}, so the second 7 finds nothing to repeat and takes {4} from the queue.
  const std::vector<Step> steps = {
      {.name = "none, queue not empty, template: the head goes",
       .enqueue = Scheduled({1}, "last"),
       .frame = {.fcnt = 1},
       .sent = std::vector<std::uint8_t>{1},
       .current = std::vector<std::uint8_t>{1}},
      {.name = "a retry sends it again",
       .frame = {.fcnt = 1},
       .sent = std::vector<std::uint8_t>{1},
       .current = std::vector<std::uint8_t>{1}},
      {.name = "unconfirmed, next uplink: gone, queue empty, nothing to send",
       .frame = {.fcnt = 2}},
      {.name = "none, queue not empty, no template: no gateways",
       .enqueue = Scheduled({2}, "last", true),
       .frame = {.fcnt = 3},
       .tmpl = false,
       .no_gateways = 1},
      {.name = "the confirmed one goes with the next template",
       .frame = {.fcnt = 4},
       .sent = std::vector<std::uint8_t>{2},
       .confirmed = true,
       .current = std::vector<std::uint8_t>{2}},
      {.name = "confirmed, no ACK: it goes again",
       .frame = {.fcnt = 5},
       .sent = std::vector<std::uint8_t>{2},
       .confirmed = true,
       .current = std::vector<std::uint8_t>{2}},
      {.name = "confirmed, no ACK, no template: it stays, no gateways",
       .frame = {.fcnt = 6},
       .tmpl = false,
       .current = std::vector<std::uint8_t>{2},
       .no_gateways = 1},
      {.name = "confirmed, ACK: acknowledged, then the queue is read",
       .enqueue = Scheduled({3}, "last"),
       .frame = {.fcnt = 7, .ack = true},
       .sent = std::vector<std::uint8_t>{3},
       .current = std::vector<std::uint8_t>{3},
       .acks = 1},
      {.name = "replace while current: the new one alone goes",
       .enqueue = Scheduled({4}, "replace"),
       .frame = {.fcnt = 7},  // a retry, but nothing is current any more
       .sent = std::vector<std::uint8_t>{4},
       .current = std::vector<std::uint8_t>{4}},
  };
  // Stored once, outside the loop, because each step continues from the state the previous one
  // left.
  Put(Device(0, std::nullopt));
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Makes the event counts below those of this step alone.
    recorder_.Clear();
    if (s.enqueue) {
      ASSERT_TRUE(handler_->EnqueueDownlink(*s.enqueue).ok());
    }
    auto msg = Uplink(s.frame);
    if (s.tmpl) AddTemplate(msg, Template{});
    Status st = Handle(msg);
    // Holds for the steps without a template too: a missing gateway is reported as an event, not
    // as a failure of the uplink.
    ASSERT_TRUE(st.ok()) << st.error().message();

    const auto sent = Events("down/sent", s.sent ? 1 : 0);
    ASSERT_EQ(sent.size(), s.sent ? 1u : 0u);
    if (s.sent) {
      const lw::Message frame =
          ReadDownlink(std::get<types::DownlinkEventData>(sent[0].Data).Payload);
      // The expected bytes are plain, so this also shows that the payload was encrypted in a way
      // the reader can undo.
      EXPECT_EQ(MAC(frame).FRMPayload, *s.sent);
      EXPECT_EQ(frame.MHDR.MType,
                s.confirmed ? lw::MType::CONFIRMED_DOWN : lw::MType::UNCONFIRMED_DOWN);
    }
    const device::Device dev = Stored();
    // Stops the step on a mismatch, which keeps the access to the stored downlink below from
    // reading an empty optional.
    ASSERT_EQ(dev.current_downlink.has_value(), s.current.has_value());
    if (s.current) {
      EXPECT_EQ(dev.current_downlink->PayloadRaw, *s.current);
    }
    EXPECT_EQ(Events("down/errors", s.no_gateways).size(), s.no_gateways);
    EXPECT_EQ(Events("down/acks", s.acks).size(), s.acks);
  }
}

}  // namespace
}  // namespace crv::core::handler

/*
 * Drives the hand-over queue of one peer on a single thread, with a manual clock in place of real
 * time, so each completion happens at a known step. Streams are opened with Activate, messages are
 * put with HandOver, and the tests play the reading stream by calling Take or Claim on the shared
 * queue. Every outcome lands in one list in completion order, which lets a test check both the
 * verdict and when it came.
 */
#include "core/broker/peers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/manual_clock.h"

namespace crv::core::broker {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Note's callback keeps a pointer to this object, so it must outlive any hand-over that can still
// complete.
struct Outcomes {
  std::vector<std::string> seen;
  Peers<int>::Done Note(std::string what) {
    return [this, what](Status s) {
      seen.push_back(what + ": " + (s.ok() ? "ok" : s.error().message()));
    };
  }
};

// A manual clock with the hand-overs' timers on it.
struct Clocked {
  test::ManualClock clock;
  // Built on clock, so it has to be declared after it.
  utils::timer::Service timers{clock};
};

TEST(PeersTest, StreamsShareOneQueueUntilTheLastEnds) {
  Clocked c;
  Peers<int> routers("Router", c.timers);
  Outcomes o;
  routers.HandOver("r1", 1, o.Note("unknown"));  // no record is made for it
  EXPECT_EQ(routers.records(), 0u);
  auto a = routers.Activate("r1");
  auto b = routers.Activate("r1");
  EXPECT_EQ(a, b);
  EXPECT_EQ(routers.streams(), 2u);

  std::vector<int> took;
  // This reader is already waiting when 2 is handed over, whereas 3 is put first and waits for b's
  // Take.
  a->Take([&](std::optional<int> v) { took.push_back(v.value_or(-1)); });
  routers.HandOver("r1", 2, o.Note("taken"));
  ASSERT_TRUE(routers.Deactivate("r1").ok());
  routers.HandOver("r1", 3, o.Note("one stream left"));
  b->Take([&](std::optional<int> v) { took.push_back(v.value_or(-1)); });
  routers.HandOver("r1", 4, o.Note("waiting at the end"));
  // The count of open streams falls from 1 to 0, which closes the queue and fails the waiting 4.
  ASSERT_TRUE(routers.Deactivate("r1").ok());
  routers.HandOver("r1", 5, o.Note("closed"));
  EXPECT_THAT(took, ElementsAre(2, 3));
  EXPECT_THAT(o.seen, ElementsAre("unknown: Internal error: Router r1 not active", "taken: ok",
                                  "one stream left: ok",
                                  "waiting at the end: Internal error: Router r1 not active",
                                  "closed: Internal error: Router r1 not active"));
  EXPECT_FALSE(routers.Deactivate("r1").ok());
  EXPECT_FALSE(routers.Deactivate("r2").ok());
  // The record of r1 outlives its streams, and the failed Deactivate of r2 made none.
  EXPECT_EQ(routers.records(), 1u);
  EXPECT_EQ(routers.streams(), 0u);
}

TEST(PeersTest, AStreamThatStopsReadingMakesThePeerBusy) {
  Clocked c;
  auto& clock = c.clock;
  Peers<int> handlers("Handler", c.timers, PeerOptions{.max_waiting = 2, .put_timeout = 5s});
  auto q = handlers.Activate("h1");
  Outcomes o;
  handlers.HandOver("h1", 1, o.Note("first"));
  // Staggers the deadlines: the first expires at 5 s, the second at 6 s.
  clock.Advance(1s);
  handlers.HandOver("h1", 2, o.Note("second"));
  handlers.HandOver("h1", 3, o.Note("third"));  // two wait already
  EXPECT_THAT(o.seen, ElementsAre("third: Internal error: Handler h1 busy"));
  clock.Advance(4s);  // the first has waited 5 s
  EXPECT_THAT(o.seen, ElementsAre("third: Internal error: Handler h1 busy",
                                  "first: Internal error: Handler h1 busy"));
  // The timeout withdrew the first message, so the next Take gets 2 and not 1.
  EXPECT_EQ(q->waiting_puts(), 1u);
  std::optional<int> took;
  q->Take([&](std::optional<int> v) { took = v; });
  EXPECT_EQ(took, 2);
  clock.Advance(10s);  // a completed put's timer does nothing
  EXPECT_EQ(o.seen.size(), 3u);
  EXPECT_EQ(o.seen.back(), "second: ok");
  handlers.HandOver("h1", 4, o.Note("room again"));
  EXPECT_EQ(q->waiting_puts(), 1u);
  ASSERT_TRUE(handlers.Deactivate("h1").ok());
  EXPECT_EQ(o.seen.back(), "room again: Internal error: Handler h1 not active");
}

// A stream that claims a message holds its hand-over until the message is sent: the send's
// verdict is the hand-over's, and a send still under way at put_timeout fails it as busy.
TEST(PeersTest, AClaimedHandOverEndsWithItsSendOrTheTimeout) {
  Clocked c;
  Peers<int> handlers("Handler", c.timers, PeerOptions{.max_waiting = 4, .put_timeout = 5s});
  auto q = handlers.Activate("h1");
  Outcomes o;
  std::vector<Peers<int>::Queue::Held> held;
  // Keeping the Held leaves the send under way until the test calls its done.
  auto claim = [&] {
    q->Claim([&](std::optional<int>, Peers<int>::Queue::Held h) { held.push_back(std::move(h)); });
  };
  claim();
  handlers.HandOver("h1", 1, o.Note("sent"));
  handlers.HandOver("h1", 2, o.Note("lost in the send"));
  claim();
  handlers.HandOver("h1", 3, o.Note("stuck in the send"));
  claim();
  ASSERT_EQ(held.size(), 3u);
  EXPECT_TRUE(o.seen.empty());
  held[0].done(true);
  held[1].done(false);
  // Only the third is still unfinished, so its timer alone reports busy.
  c.clock.Advance(5s);
  EXPECT_THAT(o.seen, ElementsAre("sent: ok", "lost in the send: Internal error: Handler h1 not active",
                                  "stuck in the send: Internal error: Handler h1 busy"));
  held[2].done(true);  // too late: the hand-over has ended
  EXPECT_EQ(o.seen.size(), 3u);
  // The three no longer count as waiting.
  for (int i = 4; i < 8; ++i) handlers.HandOver("h1", i, o.Note("room"));
  // Four fit only if the waiting count is back at 0: with one left over, the fourth would find 4
  // waiting and fail as busy at once.
  EXPECT_EQ(o.seen.size(), 3u);
}

}  // namespace
}  // namespace crv::core::broker

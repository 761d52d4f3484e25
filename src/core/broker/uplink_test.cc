/*
 * Sends uplink frames through a real broker and checks what comes out at three ends: the handler's
 * queue, the fake network server and the captured log. A fixture starts the broker, enters a
 * handler in the directory and activates its stream. A test then sets the devices the network
 * server will offer, sends copies of a frame, and lets the deduplication window end before it
 * looks at the results. Later fixtures vary one condition at a time: answers on foreign threads, a
 * handler that takes nothing, and a logger without info entries. State written by callbacks is
 * guarded by mutexes, since they may run on other threads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>
#include <thread>

#include "core/broker/broker_test_util.h"

namespace crv::core::broker {
namespace {

using ::testing::HasSubstr;

// Base fixture with one application, "app", served by one handler, "h1", whose messages are
// collected in received_. Derived fixtures repeat the set-up steps instead of calling this SetUp,
// because they start the broker with other options.
class UplinkTest : public BrokerTest {
 protected:
  // The broker must run before Subscribe, which takes the queue from broker_->handlers(). The
  // directory entry and the active stream are both needed: FailuresDropTheFrameAndLogOnce shows
  // that a frame fails when either is absent.
  void SetUp() override {
    Start();
    directory_->Add("app", "h1");
    Subscribe("h1");
  }

  // A stream of the handler that takes every message it is given.
  void Subscribe(const std::string& id) {
    auto q = broker_->handlers().Activate(id);
    Drain(q);
  }
  // One Take yields one message, so the callback calls Drain again to wait for the next. It holds
  // the queue weakly: a strong pointer in a callback stored by the queue would keep the queue
  // alive through itself. An empty optional ends the chain.
  void Drain(const std::shared_ptr<Peers<broker_api::DeduplicatedUplinkMessage>::Queue>& q) {
    std::weak_ptr weak = q;
    q->Take([this, weak](std::optional<broker_api::DeduplicatedUplinkMessage> m) {
      if (!m) return;
      {
        // The inner block releases mu_ before Drain is called again. If Take called back at once
        // for a message already waiting, the nested callback would otherwise lock the same
        // non-recursive mutex twice.
        std::lock_guard l(mu_);
        received_.push_back(std::move(*m));
      }
      if (auto queue = weak.lock()) Drain(queue);
    });
  }
  // Returns a copy, so that a test can inspect it without the lock while further messages arrive.
  std::vector<broker_api::DeduplicatedUplinkMessage> Received() {
    std::lock_guard l(mu_);
    return received_;
  }
  // Gives an empty string when nothing was logged, so a HasSubstr check fails with a readable
  // message instead of back() being called on an empty vector.
  std::string LastWarning() {
    auto w = logs_.With("Could not handle uplink");
    return w.empty() ? "" : w.back().Field("error");
  }

  std::mutex mu_;
  std::vector<broker_api::DeduplicatedUplinkMessage> received_;
};

TEST_F(UplinkTest, CopiesOfAFrameReachTheHandlerAsOneMessage) {
  ns_->devices = {Device(5)};
  const auto frame = Frame(6);
  // The three options carry 30, 10 and 20. The template must take the lowest, 10, which belongs to
  // the second gateway, so picking the first or the last copy would fail the test.
  auto outcomes = Uplinks({Copy(frame, "gw-a", {{"r1:1", 30}}), Copy(frame, "gw-b", {{"r2:1", 10}}),
                           Copy(frame, "gw-c", {{"r1:2", 20}})});
  for (const Status& s : outcomes) EXPECT_TRUE(s.ok()) << s.error().message();
  // Three copies give three log entries and three good outcomes, though the handler gets one
  // message.
  EXPECT_EQ(logs_.Count("Handled uplink"), 3u);
  auto got = Received();
  ASSERT_EQ(got.size(), 1u);
  // m refers into got and is no longer valid once got is assigned again below.
  const auto& m = got[0];
  ASSERT_EQ(m.GatewayMetadata.size(), 3u);
  EXPECT_EQ(m.GatewayMetadata[0].GatewayID, "gw-a");
  EXPECT_EQ(m.GatewayMetadata[1].GatewayID, "gw-b");
  EXPECT_EQ(m.GatewayMetadata[2].GatewayID, "gw-c");
  ASSERT_TRUE(m.ResponseTemplate);
  ASSERT_TRUE(m.ResponseTemplate->DownlinkOption);
  EXPECT_EQ(m.ResponseTemplate->DownlinkOption->Identifier, "r2:1");
  EXPECT_EQ(m.ResponseTemplate->DevID, "dev");
  EXPECT_EQ(m.AppID, "app");
  EXPECT_EQ(m.DevID, "dev");
  EXPECT_EQ(*m.Payload, frame);
  EXPECT_NE(m.ServerTime, 0);
  ASSERT_TRUE(m.Trace);
  EXPECT_EQ(m.Trace->Event, "forward");
  // The count includes the first copy: three arrivals are logged as 3, not as 2 repeats.
  EXPECT_EQ(logs_.With("Handled uplink").back().Field("Duplicates"), "3");

  // Without options there is no template.
  ASSERT_TRUE(Uplinks({Copy(Frame(7))})[0].ok());
  got = Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[1].ResponseTemplate);
}

// The frame carries the low 16 bits of its counter: 70016 - 65536 = 4480. The stored 70000 lies in
// the same upper half, so 4480 widens back to 70016. The MIC is checked first with 4480 and then
// with 70016, which makes the two checks.
TEST_F(UplinkTest, AWidenedCounterMatchesA32BitDevice) {
  lw::Device d = Device(70000);
  d.Uses32BitFCnt = true;
  ns_->devices = {d};
  ASSERT_TRUE(Uplinks({Copy(Frame(70016))})[0].ok());
  const auto entry = logs_.With("Handled uplink").back();
  EXPECT_EQ(entry.Field("MICChecks"), "2");
  EXPECT_EQ(entry.Field("FCnt"), "4480");
  EXPECT_EQ(entry.Field("RealFCnt"), "70016");
  ASSERT_EQ(ns_->uplinks.size(), 1u);
  // The network server must be given the widened counter, not the 4480 that was on the air.
  // std::get throws if the metadata holds another protocol.
  const auto& md =
      std::get<api::protocol::RxMetadata_LoRaWAN>(ns_->uplinks[0].ProtocolMetadata.Protocol);
  EXPECT_EQ(md.LoRaWAN->FCnt, 70016u);
}

// A candidate's rank is its stored counter, or twice that plus 100 when its counter check is
// disabled, and lower ranks are tried first. MICChecks counts the attempts, so it shows where the
// search stopped.
TEST_F(UplinkTest, CandidatesAreTriedInRankOrderUntilOneMatches) {
  struct Row {
    const char* name;
    std::vector<lw::Device> candidates;
    std::uint32_t fcnt;
    std::string matched;  // DevID
    std::string mic_checks;
  };
  auto dev = [](std::string id, std::uint32_t fcnt, const types::NwkSKey& key, bool disable,
                bool uses32) {
    lw::Device d = Device(fcnt, key);
    d.DevID = std::move(id);
    d.DisableFCntCheck = disable;
    d.Uses32BitFCnt = uses32;
    return d;
  };
  // A device without a session key can't be checked, so it must not add to MICChecks: the expected
  // count stays 1.
  lw::Device no_key = dev("none", 1, kKey, false, false);
  no_key.NwkSKey.reset();
  // In the first row both ranks are 5 and the listed order decides: the wrong key costs one check,
  // the right one the second. In the second row device a is tried with 2 and with 65538 before b
  // matches on the third check.
  const std::vector<Row> rows = {
      {"second key matches",
       {dev("a", 5, kOtherKey, false, false), dev("b", 5, kKey, false, false)},
       6,
       "b",
       "2"},
      // GetFull(3, 2) is 65538: the first is checked twice; rank 3 before 2 x 1 + 100.
      {"first widens in vain",
       {dev("b", 1, kKey, true, false), dev("a", 3, kOtherKey, false, true)},
       2,
       "b",
       "3"},
      // Rank 5 before 2 x 3 + 100: both keys match, the first tried wins.
      {"rank",
       {dev("three", 3, kKey, true, false), dev("five", 5, kKey, false, false)},
       7,
       "five",
       "1"},
      {"no key is skipped", {no_key, dev("b", 5, kKey, false, false)}, 8, "b", "1"},
  };
  for (const Row& row : rows) {
    ns_->devices = row.candidates;
    const Status s = Uplinks({Copy(Frame(row.fcnt))})[0];
    ASSERT_TRUE(s.ok()) << row.name << ": " << s.error().message();
    // The log keeps the entries of earlier rows, so the last one is this row's.
    const auto entry = logs_.With("Handled uplink").back();
    EXPECT_EQ(entry.Field("DevID"), row.matched) << row.name;
    EXPECT_EQ(entry.Field("MICChecks"), row.mic_checks) << row.name;
  }
}

// With 10 stored, a gap of up to 16384 passes: 16394 is accepted and 16395 is not. A repeat of 10
// passes when the frame is confirmed. A stored 0 accepts a far jump such as 40000, and a disabled
// check lets even a lower counter through.
TEST_F(UplinkTest, FrameCounterCheck) {
  struct Row {
    std::uint32_t stored;
    bool disable;
    std::uint32_t fcnt;
    bool confirmed;
    std::string error;  // empty: passes
  };
  const std::vector<Row> rows = {
      {10, false, 10, false, "not high enough"},
      {10, false, 10, true, ""},
      {10, false, 16394, false, ""},
      {10, false, 16395, false, "too high"},
      {10, false, 9, false, "not high enough"},
      {0, false, 40000, false, ""},
      {10, true, 3, false, ""},
  };
  // Changes with each row, so that frames with the same counter still differ in content.
  std::uint8_t body = 0;
  for (const Row& row : rows) {
    lw::Device d = Device(row.stored);
    d.DisableFCntCheck = row.disable;
    ns_->devices = {d};
    const Status s = Uplinks({Copy(Frame(row.fcnt, kKey, row.confirmed, ++body))})[0];
    if (row.error.empty()) {
      EXPECT_TRUE(s.ok()) << row.stored << "/" << row.fcnt << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s.ok()) << row.stored << "/" << row.fcnt;
      EXPECT_THAT(s.error().message(), HasSubstr(row.error));
    }
  }
}

// The rows run in order and build on each other: what a setup changes in ns_ or the directory
// stays for the rows after it. Moving or inserting a row can therefore change which error comes
// first.
TEST_F(UplinkTest, FailuresDropTheFrameAndLogOnce) {
  ns_->devices = {Device(5)};
  codec::PHYPayload join;
  join.MHDR.MType = codec::MType::JoinRequest;
  join.MACPayload = std::make_unique<codec::JoinRequestPayload>();
  broker_api::UplinkMessage no_metadata = Copy(Frame(6));
  no_metadata.ProtocolMetadata = {};
  struct Row {
    const char* name;
    // Runs just before the row's frame is sent, not while the table is built. Otherwise the last
    // change would apply to the whole table.
    std::function<void()> setup;
    broker_api::UplinkMessage up;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"join on the uplink road", [] {}, Copy(*join.MarshalBinary()),
       "does not contain a MAC payload"},
      {"no LoRaWAN metadata", [] {}, no_metadata, "does not contain LoRaWAN metadata"},
      {"no candidate", [&] { ns_->devices.clear(); }, Copy(Frame(7)),
       "Device with DevAddr 26011B2C and FCnt <= 7"},
      {"no key matches", [&] { ns_->devices = {Device(5, kOtherKey)}; }, Copy(Frame(8)),
       "device that validates MIC"},
      {"devices fail", [&] { ns_->devices_error = utils::errors::NewErrUnavailable("down"); },
       Copy(Frame(9)), "NetworkServer did not return devices"},
      {"uplink fails",
       [&] {
         // Clears the failure of the row before and restores a matching device, so that the frame
         // gets as far as the network server's uplink call.
         ns_->devices_error = {};
         ns_->devices = {Device(5)};
         ns_->uplink_error = utils::errors::NewErrInternal("no");
       },
       Copy(Frame(10)), "NetworkServer did not handle uplink"},
      {"no handler",
       [&] {
         // From here on the network server accepts the frame, and the AppID alone decides how the
         // hand-over fails.
         ns_->uplink_error = {};
         ns_->devices[0].AppID = "lonely";
       },
       Copy(Frame(11)), "Handler for AppID lonely"},
      {"two handlers",
       [&] {
         directory_->Add("two", "h1");
         directory_->Add("two", "h2");
         ns_->devices[0].AppID = "two";
       },
       Copy(Frame(12)), "Multiple Handlers for AppID two"},
      {"handler without stream",
       [&] {
         // h3 is in the directory but was not activated, so the lookup succeeds and the missing
         // stream is what fails.
         directory_->Add("quiet", "h3");
         ns_->devices[0].AppID = "quiet";
       },
       Copy(Frame(13)), "Handler h3 not active"},
  };
  for (const Row& row : rows) {
    row.setup();
    const Status s = Uplinks({row.up})[0];
    ASSERT_FALSE(s.ok()) << row.name;
    EXPECT_THAT(s.error().message(), HasSubstr(row.error)) << row.name;
    EXPECT_THAT(LastWarning(), HasSubstr(row.error)) << row.name;
  }
  // LastWarning sees one entry per row and would miss a second one; the total catches a failure
  // logged twice.
  EXPECT_EQ(logs_.Count("Could not handle uplink"), rows.size());
  EXPECT_TRUE(Received().empty());
}

// The network server's answers come on threads of their own, as gRPC's callbacks do. What
// follows them needs no worker, unless discovery has to be asked first.
class AnswersElsewhereTest : public UplinkTest {
 protected:
  // With a single worker, one blocked task is enough to occupy the whole pool.
  void SetUp() override {
    Start({}, {.threads = 1});
    directory_->Add("app", "h1");
    Subscribe("h1");
  }
  void TearDown() override {
    // Must come first: the held worker waits for this promise, and without it pending() would not
    // reach zero. A promise can be set once, so a test that has already released the worker has to
    // put a new one here.
    release_.set_value();
    // An answer may start the next one: join until none is left.
    for (;;) {
      std::vector<std::thread> running;
      {
        // The threads are swapped out under the lock and joined without it, because an answer
        // being joined may add another thread to answers_ and needs the mutex for that.
        std::lock_guard l(answers_mu_);
        running.swap(answers_);
      }
      // Both conditions are needed: a task still in the pool can start an answer after the list
      // was found empty.
      if (running.empty() && workers_->pending() == 0) break;
      for (auto& t : running) t.join();
      std::this_thread::sleep_for(10ms);
    }
    UplinkTest::TearDown();
  }
  // The pool's one worker is held from the first answer on; each answer comes once it is.
  void HoldTheWorkerWhileAnswering() {
    ns_->deliver = [this](std::function<void()> answer) {
      // Further answers must not submit the task again: held_ can be set once, and a second
      // set_value would throw.
      std::call_once(holding_, [this] {
        ASSERT_TRUE(workers_
                        ->TrySubmit([this] {
                          held_.set_value();
                          released_.wait();
                        })
                        .ok());
      });
      std::lock_guard l(answers_mu_);
      answers_.emplace_back([this, answer = std::move(answer)] {
        // Keeps the answer back until the worker is known to be blocked, so the test can't pass by
        // the worker having picked it up.
        held_future_.wait();
        answer();
      });
    };
  }
  std::once_flag holding_;
  // Declared before the futures below, whose initialisers use them; members are initialised in
  // order of declaration.
  std::promise<void> held_, release_;
  std::shared_future<void> held_future_ = held_.get_future().share();
  std::shared_future<void> released_ = release_.get_future().share();
  std::mutex answers_mu_;
  std::vector<std::thread> answers_;
};

TEST_F(AnswersElsewhereTest, AFrameGoesOnWhileEveryWorkerIsBusy) {
  ns_->devices = {Device(5)};
  broker_->HandleUplink(Copy(Frame(6)), [](Status) {});  // its devices are answered at once
  HoldTheWorkerWhileAnswering();
  clock_.Advance(200ms);  // the window ends on the worker, which is then held
  EXPECT_TRUE(test::Eventually([&] { return Received().size() == 1; }, 5s));
}

TEST_F(AnswersElsewhereTest, DiscoveryToBeAskedWaitsForAWorker) {
  ns_->devices = {Device(5)};
  // Makes the handler lookup one that can't be answered on the spot and so needs a worker.
  directory_->blocking_lookups = true;
  broker_->HandleUplink(Copy(Frame(6)), [](Status) {});
  HoldTheWorkerWhileAnswering();
  clock_.Advance(200ms);
  held_future_.wait();
  // Nothing signals that a message did not arrive, so the test waits a while in real time before
  // it looks.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(Received().empty());
  release_.set_value();
  // The worker's released_ still belongs to the first promise, which has just been set, so
  // replacing the promise doesn't hold it again.
  release_ = std::promise<void>();  // TearDown's
  EXPECT_TRUE(test::Eventually([&] { return Received().size() == 1; }, 5s));
}

// The devices are asked for as the first copy arrives; an answer that comes only after the window
// carries the road on from where it arrives.
TEST_F(AnswersElsewhereTest, DevicesAskedAtTheFirstCopyMayAnswerAfterTheWindow) {
  ns_->devices = {Device(5)};
  // Collects the answers unsent. deliver refers to this local, so it is reset below before the
  // vector goes out of scope.
  std::vector<std::function<void()>> held;
  ns_->deliver = [&](std::function<void()> answer) { held.push_back(std::move(answer)); };
  const auto frame = Frame(6);
  for (const char* gw : {"gw-a", "gw-b", "gw-c"}) {
    broker_->HandleUplink(Copy(frame, gw), [](Status) {});
  }
  {
    std::lock_guard l(ns_->mu);
    EXPECT_EQ(ns_->devices_asked, 1);
  }
  EndWindow();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(Received().empty());
  ns_->deliver = nullptr;
  // Answers from a thread that is neither the test's nor the pool's, after the window has ended.
  std::thread(held[0]).join();
  ASSERT_TRUE(test::Eventually([&] { return Received().size() == 1; }, 5s));
  EXPECT_EQ(Received()[0].GatewayMetadata.size(), 3u);
  std::lock_guard l(ns_->mu);
  EXPECT_EQ(ns_->devices_asked, 1);
}

// A handler as far behind as the hand-over allows: a frame for it is refused before the network
// server handles (and saves) it.
class BusyHandlerTest : public UplinkTest {
 protected:
  void SetUp() override {
    Start(Options{.max_waiting_puts = 1});
    directory_->Add("app", "h1");
    // No Take is called on this queue, so the first message stays in it and uses up the bound of
    // one.
    stalled_ = broker_->handlers().Activate("h1");  // a stream that takes nothing
  }
  std::shared_ptr<Peers<broker_api::DeduplicatedUplinkMessage>::Queue> stalled_;
};

TEST_F(BusyHandlerTest, AFrameForItNeverReachesTheNetworkServer) {
  ns_->devices = {Device(5)};
  // Shared because std::function needs a copyable callback, and because the callback may still run
  // after the test body has returned on a failed assertion.
  auto first = std::make_shared<std::promise<Status>>();
  broker_->HandleUplink(Copy(Frame(6)), [first](Status s) { first->set_value(s); });
  EndWindow();
  // The second frame may be sent only when the first has passed the network server; otherwise the
  // two would race for the one place.
  ASSERT_TRUE(test::Eventually([&] {
    std::lock_guard l(ns_->mu);
    return ns_->uplinks.size() == 1;
  }));
  const Status second = Uplinks({Copy(Frame(7))})[0];
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error().message(), HasSubstr("Handler h1 busy"));
  {
    std::lock_guard l(ns_->mu);
    EXPECT_EQ(ns_->uplinks.size(), 1u);
  }
  auto waiting = first->get_future();
  // The first frame has no outcome yet, since its message has not been taken.
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  // The stream ends: the frame that waited fails instead of holding the broker's shut-down.
  ASSERT_TRUE(broker_->handlers().Deactivate("h1").ok());
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiting.get().ok());
}

// The capture behind a logger that writes warnings and above only, as a production one does.
class WarnOnly final : public log::Interface {
 public:
  explicit WarnOnly(log::InterfacePtr base) : base_(std::move(base)) {}
  bool Enabled(log::Level l) const override { return l >= log::Level::kWarn && base_->Enabled(l); }
  void Log(log::Level l, const log::Message& m, std::span<const log::Field> f) override {
    if (Enabled(l)) base_->Log(l, m, f);
  }
  // Wraps the derived logger as well; otherwise a logger with added fields would let info entries
  // past the filter.
  std::shared_ptr<log::Interface> With(std::span<const log::Field> f) const override {
    return std::make_shared<WarnOnly>(base_->With(f));
  }

 private:
  log::InterfacePtr base_;
};

// With successes not logged, a copy's fields are made only when its road fails: from the first
// copy at its window's end, or from the copy itself when the deduplicator refuses it.
class WarnUplinkTest : public UplinkTest {
 protected:
  void SetUp() override {
    // One key at a time: while the window of one frame is open, a different frame is refused.
    Start(Options{.max_keys = 1}, {}, nullptr, std::make_shared<WarnOnly>(logs_.logger()));
    directory_->Add("app", "h1");
    Subscribe("h1");
  }
};

TEST_F(WarnUplinkTest, AFailureLogsTheFieldsOfItsCopy) {
  ns_->devices = {Device(5, kOtherKey)};
  const auto frame = Frame(6);
  // The third is a second key: over the bound of one.
  const auto outcomes = Uplinks({Copy(frame, "gw-a"), Copy(frame, "gw-b"), Copy(Frame(7), "gw-c")});
  ASSERT_FALSE(outcomes[0].ok());
  EXPECT_THAT(outcomes[0].error().message(), HasSubstr("device that validates MIC"));
  EXPECT_TRUE(outcomes[1].ok());  // the duplicate
  ASSERT_FALSE(outcomes[2].ok());
  EXPECT_THAT(outcomes[2].error().message(), HasSubstr("Deduplicator full"));
  EXPECT_EQ(logs_.Count("Handled uplink"), 0u);
  const auto warnings = logs_.With("Could not handle uplink");
  // Two warnings for three copies: the duplicate succeeds and logs none. The loop tells them apart
  // by their error text, so their order doesn't matter.
  ASSERT_EQ(warnings.size(), 2u);
  for (const auto& w : warnings) {
    if (w.Field("error").find("MIC") != std::string::npos) {
      EXPECT_EQ(w.Field("GatewayID"), "gw-a");  // the first copy's
      EXPECT_EQ(w.Field("Duplicates"), "2");
      EXPECT_EQ(w.Field("DevAddr"), "26011B2C");
    } else {
      EXPECT_EQ(w.Field("GatewayID"), "gw-c") << w.Field("error");
    }
  }
}

}  // namespace
}  // namespace crv::core::broker

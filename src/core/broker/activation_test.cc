/*
 * Runs joins through a broker whose handlers are in-process servers, and checks who wins the
 * challenge, what the router hears and what is sent on. ChallengedHandler plays a handler with a
 * given key, HandlerDirectory announces and dials such handlers, and ActivationTest builds signed
 * join frames and sends their copies. A test adds its handlers, calls StartWith and then Activate,
 * which hands in all copies before it moves the clock past the window. Two clocks matter: the
 * window follows the test's clock, the routers' deadlines the system clock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/handler/handler.crv.grpc.h"
#include "core/broker/broker_test_util.h"
#include "lorawan/join.h"
#include "testing/rpc/loopback.h"

namespace crv::core::broker {
namespace {

using ::testing::HasSubstr;

// JoinFrame signs with this key, so a handler built with it gives back the frame's own MIC and can
// win.
const codec::AES128Key kAppKey =
    test::FromHex<codec::AES128Key>("00112233445566778899AABBCCDDEEFF");
const codec::AES128Key kWrongKey =
    test::FromHex<codec::AES128Key>("FFEEDDCCBBAA99887766554433221100");

// A handler that answers the challenge with the MIC of its key, or holds it, or fails it.
class ChallengedHandler final : public api::handler::HandlerServer {
 public:
  enum class Mode { kAnswer, kHold, kFail };
  explicit ChallengedHandler(codec::AES128Key key, Mode mode = Mode::kAnswer)
      : key_(key), mode_(mode) {
    server_ = std::make_unique<test::Loopback>(
        [this](rpc::server::ServerBuilder& b) { api::handler::RegisterHandlerServer(b, *this); });
  }
  // Held challenges are finished before the server goes down, so none is left open on it. The
  // server then goes while the members its calls use still exist.
  ~ChallengedHandler() override {
    {
      std::lock_guard l(mu_);
      for (auto& r : held_) r.Finish(utils::errors::NewErrUnavailable("gone"));
      held_.clear();
    }
    server_.reset();
  }

  rpc::server::Connection Connect() { return server_->Connect(); }
  int challenges() const { return challenges_.load(); }
  int activations() const { return activations_.load(); }

  void ActivationChallenge(
      rpc::server::CallContext&, const broker_api::ActivationChallengeRequest& req,
      rpc::server::Responder<broker_api::ActivationChallengeResponse> r) override {
    // Counted before the mode is looked at, so failed and held challenges count too.
    challenges_.fetch_add(1);
    if (mode_ == Mode::kFail) return r.Finish(utils::errors::NewErrNotFound("device"));
    if (mode_ == Mode::kHold) {
      std::lock_guard l(mu_);
      // Keeping the responder keeps the call open: this handler sends no answer until the
      // destructor finishes it, so the broker's side can end earlier only by deadline or
      // cancellation.
      held_.push_back(std::move(r));
      return;
    }
    codec::PHYPayload frame;
    if (Status s = frame.UnmarshalBinary(*req.Payload); !s.ok()) return r.Finish(s.error());
    // The challenge arrives with its MIC cleared. Signing it anew with this handler's key gives
    // the device's MIC only if the keys are the same.
    if (Status s = frame.SetMIC(key_); !s.ok()) return r.Finish(s.error());
    broker_api::ActivationChallengeResponse res;
    res.Payload = *frame.MarshalBinary();
    r.Finish(res);
  }
  void Activate(rpc::server::CallContext&, const broker_api::DeduplicatedDeviceActivationRequest&,
                rpc::server::Responder<api::handler::DeviceActivationResponse> r) override {
    activations_.fetch_add(1);
    api::handler::DeviceActivationResponse res;
    res.Payload = {0x20, 1, 2, 3};
    r.Finish(res);
  }

 private:
  codec::AES128Key key_;
  Mode mode_;
  std::atomic<int> challenges_{0}, activations_{0};
  std::mutex mu_;
  std::vector<rpc::server::Responder<broker_api::ActivationChallengeResponse>> held_;
  std::unique_ptr<test::Loopback> server_;
};

// Discovery whose handlers are the test's servers; a handler without one cannot be dialled.
class HandlerDirectory final : public Directory {
 public:
  std::map<std::string, ChallengedHandler*> servers;
  AnnouncementList list;

  void Add(const std::string& id, ChallengedHandler* h) {
    auto a = std::make_shared<Announcement>();
    a->ID = id;
    a->ServiceName = "handler";
    list.push_back(a);
    // With a null handler the id is announced but has no server, so DialHandler fails for it.
    if (h != nullptr) servers[id] = h;
  }
  // The application is ignored, and the list is read at each lookup, so a test can change it
  // between joins.
  Result<AnnouncementList> HandlersFor(std::string_view) override { return list; }
  std::optional<Result<AnnouncementList>> TryHandlersFor(std::string_view) override {
    return Result<AnnouncementList>(list);
  }
  Result<rpc::server::Connection> DialHandler(const Announcement& a) override {
    auto it = servers.find(a.ID);
    if (it == servers.end()) return utils::errors::NewErrUnavailable("no address");
    return it->second->Connect();
  }
};

class ActivationTest : public BrokerTest {
 protected:
  void SetUp() override {
    handlers_ = std::make_shared<HandlerDirectory>();
    directory_ = nullptr;
  }
  void StartWith() { Start({}, {}, handlers_); }

  // The nonce makes one join differ from the next. Frames with different nonces are not copies of
  // each other, so one test can send several joins.
  static std::vector<std::uint8_t> JoinFrame(std::uint8_t nonce = 1) {
    codec::PHYPayload p;
    p.MHDR.MType = codec::MType::JoinRequest;
    auto jr = std::make_unique<codec::JoinRequestPayload>();
    jr->AppEUI = test::FromHex<codec::EUI64>("70B3D57ED0000001");
    jr->DevEUI = test::FromHex<codec::EUI64>("0102030405060708");
    jr->DevNonce.bytes = {nonce, 0};
    p.MACPayload = std::move(jr);
    // Signed last, because the MIC covers the fields set above.
    EXPECT_TRUE(p.SetMIC(kAppKey).ok());
    return *p.MarshalBinary();
  }
  static broker_api::DeviceActivationRequest Request(
      const std::vector<std::uint8_t>& frame,
      std::vector<std::pair<std::string, std::uint32_t>> options = {}) {
    broker_api::DeviceActivationRequest r;
    r.Payload = frame;
    for (auto& [id, score] : options) {
      auto& o = r.DownlinkOptions.emplace_back();
      o.Identifier = id;
      o.Score = score;
    }
    return r;
  }

  using Outcome = Result<broker_api::DeviceActivationResponse>;
  // Sends the copies, each from its router, ends the window and gives the outcomes in order.
  std::vector<Outcome> Activate(
      std::vector<std::pair<std::string, broker_api::DeviceActivationRequest>> copies,
      std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    std::vector<std::shared_ptr<std::promise<Outcome>>> ps;
    for (auto& [router, req] : copies) {
      auto p = std::make_shared<std::promise<Outcome>>();
      ps.push_back(p);
      Broker::Call call;
      call.router = router;
      // System time, which clock_ does not touch: moving the window on below uses up none of it.
      call.deadline = std::chrono::system_clock::now() + deadline;
      broker_->HandleActivation(std::move(req), std::move(call),
                                [p](Outcome r) { p->set_value(std::move(r)); });
    }
    clock_.Advance(200ms);
    std::vector<Outcome> out;
    for (auto& p : ps) {
      auto f = p->get_future();
      // Real time, and longer than the default deadline of 30 seconds, so a stalled road should
      // end by its own deadline before this gives up.
      EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
      out.push_back(f.get());
    }
    return out;
  }

  std::shared_ptr<HandlerDirectory> handlers_;
};

// The three copies end as one success and two duplicates. Outcomes keep the order of sending, so
// index 0 is the first copy, whose road carries the join.
TEST_F(ActivationTest, OneCopyIsAnsweredByTheHandlerThatKnowsTheKey) {
  ChallengedHandler wrong(kWrongKey), right(kAppKey);
  handlers_->Add("h-wrong", &wrong);
  handlers_->Add("h-right", &right);
  StartWith();
  const auto frame = JoinFrame();
  auto out = Activate({{"r1", Request(frame, {{"r1:1", 7}, {"r1:2", 9}})},
                       {"r2", Request(frame, {{"r2:1", 3}})},
                       {"r1", Request(frame)}});
  ASSERT_TRUE(out[0].ok()) << out[0].error().message();
  EXPECT_EQ(*out[0]->Payload, (std::vector<std::uint8_t>{0x20, 1, 2, 3}));
  for (int i : {1, 2}) {
    ASSERT_FALSE(out[i].ok());
    EXPECT_EQ(out[i].error(), DuplicateActivation());
  }
  EXPECT_EQ(logs_.Count("Could not handle activation"), 2u);
  EXPECT_EQ(logs_.Count("Duplicate Activation Response"), 0u);
  EXPECT_EQ(wrong.challenges(), 1);
  EXPECT_EQ(wrong.activations(), 0);
  EXPECT_EQ(right.activations(), 1);
  ASSERT_EQ(ns_->prepared.size(), 1u);
  // Only the calling router's options make the template: r2's lower score is not its to use.
  ASSERT_TRUE(ns_->prepared[0].ResponseTemplate);
  EXPECT_EQ(ns_->prepared[0].ResponseTemplate->DownlinkOption->Identifier, "r1:1");
  EXPECT_EQ(ns_->prepared[0].GatewayMetadata.size(), 3u);
  EXPECT_EQ(ns_->activated.size(), 1u);
  // The announced handlers, counted before any is dialled.
  EXPECT_EQ(logs_.With("Handled activation").back().Field("NumHandlers"), "2");

  // A caller without options of its own gets no template.
  out = Activate({{"r3", Request(JoinFrame(2), {{"r1:1", 1}})}});
  ASSERT_TRUE(out[0].ok());
  // The option's identifier begins with r1 while the caller is r3, so it is not r3's slot.
  EXPECT_FALSE(ns_->prepared[1].ResponseTemplate);
}

// Four joins on one broker, kept apart by the nonces 1 to 4.
TEST_F(ActivationTest, ChallengeOutcomes) {
  ChallengedHandler a(kAppKey), b(kAppKey), failing(kAppKey, ChallengedHandler::Mode::kFail);
  handlers_->Add("a", &a);
  handlers_->Add("b", &b);
  handlers_->Add("undialled", nullptr);
  StartWith();
  auto out = Activate({{"r1", Request(JoinFrame(1))}});
  ASSERT_TRUE(out[0].ok()) << out[0].error().message();
  // Both handlers know the key and the first answer to arrive wins, so only the sum is certain.
  EXPECT_EQ(a.activations() + b.activations(), 1);
  EXPECT_EQ(logs_.Count("Duplicate Activation Response"), 1u);
  EXPECT_EQ(logs_.Count("Could not dial handler for Activation"), 1u);

  // The list alone decides who is asked: a and b stay in servers but are no longer announced.
  handlers_->list.clear();
  handlers_->Add("failing", &failing);
  out = Activate({{"r1", Request(JoinFrame(2))}});
  ASSERT_FALSE(out[0].ok());
  EXPECT_EQ(out[0].error().message(), "Activation not accepted by any Handler");

  handlers_->list.clear();
  out = Activate({{"r1", Request(JoinFrame(3))}});
  ASSERT_FALSE(out[0].ok());
  EXPECT_THAT(out[0].error().message(), HasSubstr("Handler for AppID app"));

  ns_->prepare_error = utils::errors::NewErrNotFound("device");
  out = Activate({{"r1", Request(JoinFrame(4))}});
  ASSERT_FALSE(out[0].ok());
  EXPECT_THAT(out[0].error().message(), HasSubstr("NetworkServer refused to prepare activation"));
  // The 1 comes from the second join; the third and fourth ended before any challenge.
  EXPECT_EQ(failing.challenges(), 1);
}

// The router gives up while a handler holds the challenge: the road ends at the deadline and no
// Activate is sent on, to the handler or the network server.
TEST_F(ActivationTest, AStalledChallengeEndsAtTheRoutersDeadline) {
  ChallengedHandler stalled(kAppKey, ChallengedHandler::Mode::kHold), right(kAppKey);
  handlers_->Add("stalled", &stalled);
  handlers_->Add("right", &right);
  StartWith();
  auto out = Activate({{"r1", Request(JoinFrame())}}, std::chrono::milliseconds(500));
  ASSERT_FALSE(out[0].ok());
  // The right handler's match only takes pending from 2 to 1, and Decide waits for the stalled
  // one. By the time that call ends the deadline has passed, so the road fails with this error
  // although it had a winner.
  EXPECT_EQ(out[0].error().status_code(), utils::errors::Code::kDeadlineExceeded)
      << out[0].error().message();
  EXPECT_EQ(right.challenges(), 1);
  EXPECT_EQ(right.activations(), 0);
  EXPECT_TRUE(ns_->activated.empty());
}

}  // namespace
}  // namespace crv::core::broker

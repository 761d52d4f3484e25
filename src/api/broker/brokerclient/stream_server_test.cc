// The broker's stream server on real streams: generated Broker servers and clients on loopback,
// with queues the test plays the broker's side of.

#include "api/broker/brokerclient/stream_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "grpc/server/rpc_test_util.h"
#include "testing/eventually.h"
#include "testing/logcapture/log_capture.h"
#include "testing/rpc/loopback.h"

namespace crv::api::broker::brokerclient {
namespace {

using namespace std::chrono_literals;
namespace errors = utils::errors;
namespace server = rpc::server;

[[maybe_unused]] ::testing::Environment* const kKeepQueue =
    ::testing::AddGlobalTestEnvironment(new ::crv::rpc::server::testing::KeepCallbackQueue);

// The broker's service object: the three streams go to the stream server. It counts the streams
// that have ended.
struct Broker final : BrokerServer {
  BrokerStreamServer* streams;
  std::atomic<int> ended{0};
  void Associate(Broker_AssociateServer s) override {
    Watch(s);
    streams->Associate(std::move(s));
  }
  void Subscribe(const SubscribeRequest& r, Broker_SubscribeServer s) override {
    Watch(s);
    streams->Subscribe(r, std::move(s));
  }
  void Publish(Broker_PublishServer s) override {
    Watch(s);
    streams->Publish(std::move(s));
  }
  template <class S>
  void Watch(const S& s) {
    s.OnEnded([this](const Error&) { ++ended; });
  }
  void Activate(server::CallContext&, const DeviceActivationRequest&,
                server::Responder<DeviceActivationResponse> r) override {
    r.Finish(errors::NewErrInternal("not here"));
  }
};

// Takes from q, waiting up to d.
template <class T>
std::optional<T> TakeWithin(Queue<T>& q, std::chrono::milliseconds d = 5s) {
  auto p = std::make_shared<std::promise<std::optional<T>>>();
  auto t = q.Take([p](std::optional<T> v) { p->set_value(std::move(v)); });
  auto f = p->get_future();
  if (f.wait_for(d) == std::future_status::timeout) {
    q.Cancel(t);
    ADD_FAILURE() << "nothing came";
    return std::nullopt;
  }
  return f.get();
}

using ::crv::test::Eventually;

UplinkMessage Uplink(uint8_t n) {
  UplinkMessage m;
  m.AppID = "app";
  m.DevID = "dev" + std::to_string(n);
  return m;
}

DownlinkMessage Downlink(const std::string& dev) {
  DownlinkMessage m;
  m.AppID = "app";
  m.DevID = dev;
  DownlinkOption o;
  o.Identifier = "opt";
  o.GatewayID = "gw";
  m.DownlinkOption = o;
  return m;
}

class StreamServerTest : public ::testing::Test {
 protected:
  StreamServerTest() {
    broker_.streams = &streams_;
    streams_.SetLogger(log_.logger());
    streams_
        .router_associate_chan = [this](
                                     const rpc::crvctx::Metadata* md,
                                     BrokerStreamServer::Answer<BrokerStreamServer::AssociateQueues>
                                         a) {
      if (!md || !md->First("id") || *md->First("id") != "router-1") {
        return Reply(std::move(a), errors::NewErrPermissionDenied("unknown router"));
      }
      Reply(std::move(a), BrokerStreamServer::AssociateQueues{up_, down_, [this] { ++released_; }});
    };
    streams_
        .handler_subscribe_chan = [this](
                                      const rpc::crvctx::Metadata* md,
                                      BrokerStreamServer::Answer<BrokerStreamServer::SubscribeQueue>
                                          a) {
      if (!md || !md->First("id"))
        return Reply(std::move(a), errors::NewErrPermissionDenied("who are you"));
      Reply(std::move(a), BrokerStreamServer::SubscribeQueue{subscribed_, [this] { ++released_; }});
    };
    streams_.handler_publish_chan =
        [this](const rpc::crvctx::Metadata* md,
               BrokerStreamServer::Answer<std::shared_ptr<Queue<DownlinkMessage>>> a) {
          if (!md || !md->First("id"))
            return Reply(std::move(a), errors::NewErrPermissionDenied("who are you"));
          Reply(std::move(a), published_);
        };
  }
  ~StreamServerTest() override {
    for (auto& t : answers_) t.join();
  }

  // Answers a factory's call at once, after delay_ from a thread of its own, or when the test
  // lets the held answers go.
  template <class Q, class V>
  void Reply(BrokerStreamServer::Answer<Q> a, V v) {
    Result<Q> r(std::move(v));
    if (hold_) {
      std::lock_guard l(answers_mu_);
      held_.push_back([a = std::move(a), r = std::move(r)]() mutable { a(std::move(r)); });
      return;
    }
    if (delay_ == 0ms) return a(std::move(r));
    std::lock_guard l(answers_mu_);
    answers_.emplace_back([a = std::move(a), r = std::move(r), d = delay_]() mutable {
      std::this_thread::sleep_for(d);
      a(std::move(r));
    });
  }
  void SetUp() override { ASSERT_EQ(server_.error(), ""); }

  // Puts m until a put is not done within a second, the peer reading nothing: that put. None
  // when all were done.
  template <class T>
  static std::future<bool> PutUntilStuck(Queue<T>& q, const T& m) {
    for (int i = 0; i < 64; ++i) {
      auto p = std::make_shared<std::promise<bool>>();
      q.Put(m, [p](bool ok) { p->set_value(ok); });
      auto f = p->get_future();
      if (f.wait_for(1s) != std::future_status::ready) return f;
      EXPECT_TRUE(f.get());
    }
    return {};
  }

  static server::Context As(const std::string& id) {
    return server::Context().WithOutgoingMetadata(rpc::crvctx::Metadata{{"id", id}});
  }

  test::LogCapture log_;
  BrokerStreamServer streams_;
  Broker broker_;
  std::shared_ptr<Queue<UplinkMessage>> up_ = std::make_shared<Queue<UplinkMessage>>(1);
  std::shared_ptr<Queue<DownlinkMessage>> down_ = std::make_shared<Queue<DownlinkMessage>>(4);
  std::shared_ptr<Queue<DeduplicatedUplinkMessage>> subscribed_ =
      std::make_shared<Queue<DeduplicatedUplinkMessage>>(4);
  std::shared_ptr<Queue<DownlinkMessage>> published_ = std::make_shared<Queue<DownlinkMessage>>(4);
  std::atomic<int> released_{0};
  std::chrono::milliseconds delay_{0};
  bool hold_ = false;
  std::mutex answers_mu_;
  std::vector<std::function<void()>> held_;
  std::vector<std::thread> answers_;
  test::Loopback server_{[this](server::ServerBuilder& b) { RegisterBrokerServer(b, broker_); }};
  BrokerClient client_{server_.Connect()};
};

// A caller the factory refuses gets its error, before any header, and nothing is released.
TEST_F(StreamServerTest, RefusedCallerEndsAtOnce) {
  struct Case {
    std::string name;
    std::function<Error()> open;
  };
  const std::vector<Case> cases = {
      {"associate from an unknown router",
       [&] {
         auto s = client_.Associate(As("router-2"));
         return s.ok() ? s->Recv().error() : s.error();
       }},
      {"associate without metadata",
       [&] {
         auto s = client_.Associate(server::Context());
         return s.ok() ? s->Recv().error() : s.error();
       }},
      {"subscribe without metadata",
       [&] {
         auto s = client_.Subscribe(server::Context(), SubscribeRequest{});
         return s.ok() ? s->Recv().error() : s.error();
       }},
      {"publish without metadata",
       [&] {
         auto s = client_.Publish(server::Context());
         return s.ok() ? s->CloseAndRecv().error() : s.error();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.open();
    // Without the component's error links the kind travels in the text alone.
    EXPECT_NE(err.message().find("permission denied"), std::string::npos) << err.message();
  }
  EXPECT_EQ(released_.load(), 0);
  EXPECT_FALSE(up_->closed());
}

// A factory that answers later opens the stream only then, and a later refusal still ends the
// stream with the factory's error and releases nothing.
TEST_F(StreamServerTest, LaterAnswersOpenOrRefuseTheStreamThen) {
  delay_ = 200ms;
  auto refused = client_.Associate(As("router-2"));
  auto s = client_.Associate(As("router-1"));
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->SendAndWait(Uplink(1)).ok());
  auto up = TakeWithin(*up_);
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->DevID, "dev1");
  Error err = refused.ok() ? refused->Recv().error() : refused.error();
  EXPECT_NE(err.message().find("unknown router"), std::string::npos) << err.message();
  s->CloseSend();
  EXPECT_TRUE(s->Recv().error().Is(errors::Type::kEOF));
  ASSERT_TRUE(Eventually([&] { return released_.load() == 1; }));
}

// Callers that go before the factory answers: their headers can no longer go out, and the end
// of each stream, which the cancel brings, releases what the factory then hands over.
TEST_F(StreamServerTest, CallersGoneBeforeTheHeaderReleaseTheQueues) {
  hold_ = true;
  auto assoc = client_.Associate(As("router-1"));
  auto sub = client_.Subscribe(As("handler-1"), SubscribeRequest{});
  auto pub = client_.Publish(As("handler-1"));
  ASSERT_TRUE(assoc.ok() && sub.ok() && pub.ok());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(answers_mu_);
    return held_.size() == 3;
  }));
  assoc->Cancel();
  sub->Cancel();
  pub->Cancel();
  ASSERT_TRUE(Eventually([&] { return broker_.ended.load() == 3; }));
  std::vector<std::function<void()>> answers;
  {
    std::lock_guard l(answers_mu_);
    answers.swap(held_);
  }
  for (auto& answer : answers) answer();
  EXPECT_EQ(released_.load(), 2);  // Associate and Subscribe, once each
  EXPECT_TRUE(up_->closed());
  EXPECT_TRUE(published_->closed());
  // Nothing takes from the broker's queues for the ended streams.
  down_->Put(Downlink("d"), {});
  DeduplicatedUplinkMessage up;
  up.DevID = "dev";
  subscribed_->Put(up, {});
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(down_->size(), 1u);
  EXPECT_EQ(subscribed_->size(), 1u);
}

// An invalid uplink is dropped with a warning; one whose payload does not parse goes on without
// a parsed message; downlinks reach the router; the router's half-close ends the stream cleanly.
TEST_F(StreamServerTest, AssociatePumpsBothWaysAndEndsOnHalfClose) {
  auto s = client_.Associate(As("router-1"));
  ASSERT_TRUE(s.ok());
  UplinkMessage invalid = Uplink(1);
  invalid.Message = protocol::Message{};
  UplinkMessage garbled = Uplink(2);
  garbled.Payload = std::vector<uint8_t>{0x01};
  garbled.ProtocolMetadata.MutableLoRaWAN().FCnt = 1;
  ASSERT_TRUE(s->SendAndWait(invalid).ok());
  ASSERT_TRUE(s->SendAndWait(garbled).ok());
  ASSERT_TRUE(s->SendAndWait(Uplink(3)).ok());

  auto first = TakeWithin(*up_);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->DevID, "dev2");
  EXPECT_FALSE(first->Message);
  auto second = TakeWithin(*up_);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->DevID, "dev3");
  EXPECT_EQ(log_.Count("Invalid Uplink"), 1u);
  EXPECT_EQ(log_.Count("Could not unmarshal uplink payload"), 1u);

  down_->Put(Downlink("d1"), {});
  auto got = s->Recv();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->DevID, "d1");

  s->CloseSend();
  ASSERT_TRUE(Eventually([&] { return up_->closed(); }));
  EXPECT_TRUE(s->Recv().error().Is(errors::Type::kEOF));
  EXPECT_EQ(released_.load(), 1);
  auto closed = log_.With("Closed Associate stream");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].level, log::Level::kDebug);
  EXPECT_FALSE(closed[0].Has("error"));
  // A downlink put after the end stays for the next stream.
  down_->Put(Downlink("d2"), {});
  EXPECT_EQ(down_->size(), 1u);
}

// A take that completed at once must not forget the take its send started: the put's completion
// holds the first take's thread until the stream has drained the queue and waits again. A
// downlink put after the stream ended then stays for the next stream.
TEST_F(StreamServerTest, TakesAtOnceKeepTheWaitingTakeWithdrawable) {
  delay_ = 1ms;  // the first take runs on the answer's own thread, which the put holds
  for (int i = 0; i < 4; ++i) down_->Put(Downlink("d" + std::to_string(i)), {});
  std::atomic<bool> held{false};
  down_->Put(Downlink("d4"), [&](bool) {
    held = true;
    std::this_thread::sleep_for(300ms);
  });
  auto s = client_.Associate(As("router-1"));
  ASSERT_TRUE(s.ok());
  for (int i = 0; i < 5; ++i) {
    auto got = s->Recv();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->DevID, "d" + std::to_string(i));
  }
  ASSERT_TRUE(Eventually([&] { return held.load(); }));
  std::this_thread::sleep_for(400ms);  // the held take has returned
  s->Cancel();
  ASSERT_TRUE(Eventually([&] { return released_.load() == 1; }));
  down_->Put(Downlink("d5"), {});
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(down_->size(), 1u);
}

// The broker closing the down queue ends the router's stream without error.
TEST_F(StreamServerTest, ClosedDownQueueEndsAssociate) {
  auto s = client_.Associate(As("router-1"));
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->SendAndWait(Uplink(1)).ok());
  ASSERT_TRUE(TakeWithin(*up_).has_value());  // the stream is set up
  down_->Close();
  EXPECT_TRUE(s->Recv().error().Is(errors::Type::kEOF));
  ASSERT_TRUE(Eventually([&] { return released_.load() == 1; }));
  EXPECT_TRUE(up_->closed());
}

// A full up queue makes the server stop reading, so the router is slowed down, and every uplink
// arrives in order once the broker takes them.
TEST_F(StreamServerTest, FullUpQueueSlowsTheRouterAndLosesNothing) {
  constexpr int kUplinks = 40;
  auto s = client_.Associate(As("router-1"));
  ASSERT_TRUE(s.ok());
  std::thread router([&] {
    for (int i = 0; i < kUplinks; ++i) ASSERT_TRUE(s->SendAndWait(Uplink(i)).ok());
  });
  // Nobody takes: one uplink fills the queue of one, and the server holds off the rest.
  ASSERT_TRUE(Eventually([&] { return up_->size() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(up_->size(), 1u);
  for (int i = 0; i < kUplinks; ++i) {
    auto m = TakeWithin(*up_);
    ASSERT_TRUE(m.has_value()) << i;
    EXPECT_EQ(m->DevID, "dev" + std::to_string(i));
    if (i % 8 == 0) std::this_thread::sleep_for(5ms);  // a slow broker
  }
  router.join();
  s->CloseSend();
  EXPECT_TRUE(s->Recv().error().Is(errors::Type::kEOF));
}

// A handler's half-close of Publish gets the empty reply; the broker sees the downlinks, then the
// queue closed.
TEST_F(StreamServerTest, PublishHalfCloseAnswersAndClosesTheQueue) {
  auto s = client_.Publish(As("handler-1"));
  ASSERT_TRUE(s.ok());
  DownlinkMessage invalid = Downlink("bad");
  invalid.DevID.clear();
  ASSERT_TRUE(s->SendAndWait(invalid).ok());
  ASSERT_TRUE(s->SendAndWait(Downlink("d1")).ok());
  auto reply = s->CloseAndRecv();
  EXPECT_TRUE(reply.ok()) << reply.error().message();
  auto d = TakeWithin(*published_);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->DevID, "d1");
  EXPECT_FALSE(TakeWithin(*published_).has_value());
  EXPECT_EQ(log_.Count("Invalid Downlink"), 1u);
}

// Subscribe sends what the broker queues; a handler that goes away releases the queue once.
TEST_F(StreamServerTest, SubscribeDeliversAndReleasesOnDisconnect) {
  auto s = client_.Subscribe(As("handler-1"), SubscribeRequest{});
  ASSERT_TRUE(s.ok());
  DeduplicatedUplinkMessage up;
  up.AppID = "app";
  up.DevID = "dev";
  subscribed_->Put(up, {});
  auto got = s->Recv();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->DevID, "dev");

  s->Cancel();
  ASSERT_TRUE(Eventually([&] { return released_.load() == 1; }));
  // What the broker queues after the end is not taken by the ended stream.
  subscribed_->Put(up, {});
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(subscribed_->size(), 1u);
  subscribed_->Close();
  EXPECT_EQ(released_.load(), 1);
}

// A hand-over to a handler counts as done once its write has gone to the transport: when the
// handler stops reading, the message stuck in the stalled write is not done, and it fails when
// the handler leaves, instead of having counted as delivered.
TEST_F(StreamServerTest, AHandOverStuckInTheWriteFailsWhenTheHandlerGoes) {
  subscribed_ = std::make_shared<Queue<DeduplicatedUplinkMessage>>(0);
  auto s = client_.Subscribe(As("handler-1"), SubscribeRequest{});
  ASSERT_TRUE(s.ok());
  DeduplicatedUplinkMessage up;
  up.AppID = "app";
  up.DevID = "dev";
  up.Payload = std::vector<std::uint8_t>(1 << 20, 0x5a);  // a few fill the flow-control windows

  std::future<bool> stuck = PutUntilStuck(*subscribed_, up);
  ASSERT_TRUE(stuck.valid()) << "the stream never stalled";
  EXPECT_EQ(subscribed_->waiting_puts(), 0u);  // claimed by the stream, not waiting

  s->Cancel();
  ASSERT_EQ(stuck.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(stuck.get());
  EXPECT_TRUE(Eventually([&] { return released_.load() == 1; }));
}

// The same for a router's downlinks.
TEST_F(StreamServerTest, ADownlinkStuckInTheWriteFailsWhenTheRouterGoes) {
  down_ = std::make_shared<Queue<DownlinkMessage>>(0);
  auto s = client_.Associate(As("router-1"));
  ASSERT_TRUE(s.ok());
  DownlinkMessage down = Downlink("d1");
  down.Payload = std::vector<std::uint8_t>(1 << 20, 0x5a);
  std::future<bool> stuck = PutUntilStuck(*down_, down);
  ASSERT_TRUE(stuck.valid()) << "the stream never stalled";
  EXPECT_EQ(down_->waiting_puts(), 0u);

  s->Cancel();
  ASSERT_EQ(stuck.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(stuck.get());
}

}  // namespace
}  // namespace crv::api::broker::brokerclient

// The broker client against generated Broker servers on loopback, over pooled connections whose
// stream chain holds the error and restart links, as a component's does.

#include "api/broker/brokerclient/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/broker/brokerclient/log_stream_err.h"
#include "api/pool/options.h"
#include "api/pool/pool.h"
#include "grpc/crvctx/crvctx.h"
#include "grpc/restartstream/restartstream.h"
#include "grpc/rpcerror/rpcerror.h"
#include "grpc/server/rpc_test_util.h"
#include "testing/eventually.h"
#include "testing/logcapture/log_capture.h"
#include "testing/rpc/loopback.h"
#include "utils/clock/clock.h"
#include "utils/timer/timer.h"

namespace crv::api::broker::brokerclient {
namespace {

using namespace std::chrono_literals;
namespace errors = utils::errors;
namespace server = rpc::server;
using Entry = test::LogCapture::Entry;

[[maybe_unused]] ::testing::Environment* const kKeepQueue =
    ::testing::AddGlobalTestEnvironment(new ::crv::rpc::server::testing::KeepCallbackQueue);

using ::crv::test::Eventually;

// Takes from q, waiting up to d; nullopt also when nothing came.
template <class T>
std::optional<std::optional<T>> TakeWithin(Queue<T>& q, std::chrono::milliseconds d = 5s) {
  auto p = std::make_shared<std::promise<std::optional<T>>>();
  auto t = q.Take([p](std::optional<T> v) { p->set_value(std::move(v)); });
  auto f = p->get_future();
  if (f.wait_for(d) == std::future_status::timeout) {
    q.Cancel(t);
    return std::nullopt;
  }
  return f.get();
}

template <class T>
bool ClosedWithin(Queue<T>& q, std::chrono::milliseconds d = 5s) {
  auto got = TakeWithin(q, d);
  return got && !*got;
}

std::shared_ptr<const UplinkMessage> Uplink(const std::string& dev, std::size_t payload = 0) {
  auto m = std::make_shared<UplinkMessage>();
  m->AppID = "app";
  m->DevID = dev;
  if (payload > 0) m->Payload = std::vector<std::uint8_t>(payload, 0x5a);
  return m;
}

std::shared_ptr<const DownlinkMessage> Downlink(const std::string& dev) {
  auto m = std::make_shared<DownlinkMessage>();
  m->AppID = "app";
  m->DevID = dev;
  return m;
}

// A broker that records what reaches it and sends what the test hands it.
class TestBroker final : public BrokerServer {
 public:
  enum class Associating {
    kServe,   // reads every uplink
    kStall,   // never reads
    kEnd,     // ends the stream OK after its header
    kFail,    // ends it after its header with a status the restart link leaves alone
    kRefuse,  // ends it before any header with such a status
  };
  std::atomic<Associating> associating{Associating::kServe};

  // A stream is counted once the test can send on it.
  void Associate(Broker_AssociateServer s) override {
    switch (associating.load()) {
      case Associating::kRefuse:
        Seen(s.context());
        s.Finish(errors::NewStatus(errors::Code::kPermissionDenied, "not you"));
        return;
      case Associating::kEnd:
        Seen(s.context());
        s.SendHeader();
        s.Finish();
        return;
      case Associating::kFail:
        Seen(s.context());
        s.SendHeader();
        s.Finish(errors::NewStatus(errors::Code::kFailedPrecondition, "broken"));
        return;
      case Associating::kStall:
      case Associating::kServe:
        break;
    }
    s.SendHeader();
    {
      std::lock_guard l(mu_);
      associates_.push_back(s);
    }
    Seen(s.context());
    if (associating.load() == Associating::kStall) return;
    test::RecvAll<UplinkMessage>(
        s,
        [this](UplinkMessage m) {
          std::lock_guard l(mu_);
          uplinks_.push_back(m.DevID);
        },
        [](const Error&) {});
  }

  void Subscribe(const SubscribeRequest&, Broker_SubscribeServer s) override {
    s.SendHeader();
    {
      std::lock_guard l(mu_);
      subscribers_.push_back(s);
    }
    Seen(s.context());
  }

  void Publish(Broker_PublishServer s) override {
    s.SendHeader();
    {
      std::lock_guard l(mu_);
      publishers_.push_back(s);
    }
    Seen(s.context());
    test::RecvAll<DownlinkMessage>(
        s,
        [this](DownlinkMessage m) {
          std::lock_guard l(mu_);
          downlinks_.push_back(m.DevID);
        },
        [](const Error&) {});
  }

  void Activate(server::CallContext&, const DeviceActivationRequest&,
                server::Responder<DeviceActivationResponse> r) override {
    r.Finish(errors::NewErrInternal("not here"));
  }

  // Sends on every open stream of that kind.
  void SendDownlink(const std::string& dev) {
    for (auto& s : Copy(associates_)) {
      DownlinkMessage m;
      m.AppID = "app";
      m.DevID = dev;
      EXPECT_TRUE(s.Send(m).ok());
    }
  }
  void SendUplink(const std::string& dev) {
    for (auto& s : Copy(subscribers_)) {
      DeduplicatedUplinkMessage m;
      m.AppID = "app";
      m.DevID = dev;
      EXPECT_TRUE(s.Send(m).ok());
    }
  }
  // Ends the first n Subscribe streams that are still open, from the broker's side.
  void EndSubscribers(std::size_t n) {
    std::vector<Broker_SubscribeServer> ending;
    {
      std::lock_guard l(mu_);
      const std::size_t k = std::min(n, subscribers_.size());
      ending.assign(subscribers_.begin(), subscribers_.begin() + static_cast<std::ptrdiff_t>(k));
      subscribers_.erase(subscribers_.begin(), subscribers_.begin() + static_cast<std::ptrdiff_t>(k));
    }
    for (auto& s : ending) s.Finish();
  }
  void AnswerPublish() {
    for (auto& s : Copy(publishers_)) s.SendAndClose(runtime::Empty{});
  }

  std::vector<std::string> uplinks() const { return Copy(uplinks_); }
  std::vector<std::string> downlinks() const { return Copy(downlinks_); }
  std::size_t streams() const {
    std::lock_guard l(mu_);
    return metadata_.size();
  }
  // The "id" and "token" each stream came with.
  std::vector<std::string> credentials() const { return Values({"id", "token"}); }
  // The first value of each key, "-" when absent, joined by "/", per stream.
  std::vector<std::string> Values(std::initializer_list<const char*> keys) const {
    std::vector<std::string> out;
    for (const auto& md : Copy(metadata_)) {
      std::string line;
      for (const char* k : keys) {
        const std::string* v = md.First(k);
        line += (line.empty() ? "" : "/") + (v ? *v : std::string("-"));
      }
      out.push_back(line);
    }
    return out;
  }

 private:
  template <class T>
  std::vector<T> Copy(const std::vector<T>& v) const {
    std::lock_guard l(mu_);
    return v;
  }
  void Seen(const server::CallContext& ctx) {
    std::lock_guard l(mu_);
    metadata_.push_back(ctx.Incoming().incoming());
  }

  mutable std::mutex mu_;
  std::vector<rpc::crvctx::Metadata> metadata_;
  std::vector<Broker_AssociateServer> associates_;
  std::vector<Broker_SubscribeServer> subscribers_;
  std::vector<Broker_PublishServer> publishers_;
  std::vector<std::string> uplinks_;
  std::vector<std::string> downlinks_;
};

// A link that refuses every opening, as one does that cannot get what the call needs.
class Refuse final : public server::StreamClientLink {
 public:
  void Open(const server::ClientCall&, server::Next, server::Done done) override {
    done(errors::NewErrPermissionDenied("no token"));
  }
};

class ClientTest : public ::testing::Test {
 protected:
  ClientTest()
      : timers_(utils::clock::SystemClock()),
        pool_(rpc::crvctx::Context(), pool::DefaultDialOptions(Chains())) {}

  void SetUp() override {
    for (auto* s : {&a_, &b_}) ASSERT_EQ(s->error(), "");
  }

  server::ClientChains Chains() {
    return {{},
            {rpc::rpcerror::StreamClientLink(),
             std::make_shared<rpc::restartstream::Link>(
                 timers_, rpc::restartstream::DefaultSettings(), log::Noop())}};
  }

  // As a component makes it, with its background context.
  Client NewTestClient(std::size_t subscribe_streams = 1) {
    ClientConfig config = DefaultClientConfig(rpc::crvctx::OutgoingContextWithServiceInfo(
        rpc::crvctx::OutgoingContextWithID(rpc::crvctx::Context(), "component-1"), "handler", "v1",
        "127.0.0.1:1904"));
    config.Logger = logs_.logger();
    config.SubscribeStreams = subscribe_streams;
    return NewClient(std::move(config));
  }
  server::Connection Conn(const test::Loopback& s) {
    auto conn = pool_.DialInsecure(s.target());
    EXPECT_TRUE(conn.ok());
    return *conn;
  }

  std::vector<Entry> Logged(std::string_view m) const { return logs_.With(m); }
  // The "Brokers" field of the last fan-out entry.
  std::string LastBrokers(std::string_view m) const {
    auto e = logs_.With(m);
    return e.empty() ? "" : e.back().Field("Brokers");
  }

  utils::timer::Service timers_;
  test::LogCapture logs_;
  TestBroker broker_a_, broker_b_;
  test::Loopback a_{[this](server::ServerBuilder& b) { RegisterBrokerServer(b, broker_a_); }};
  test::Loopback b_{[this](server::ServerBuilder& b) { RegisterBrokerServer(b, broker_b_); }};
  pool::Pool pool_;
};

// Uplinks reach every broker, downlinks of every broker come out of the one queue, and Close ends
// every stream before the queue closes.
TEST_F(ClientTest, RouterFansOutMergesAndCloses) {
  Client client = NewTestClient();
  client.AddServer("broker-a", Conn(a_));
  client.AddServer("broker-b", Conn(b_));
  EXPECT_EQ(Logged("Adding Broker server").at(1).Field("Broker"), "broker-b");

  auto streams = client.NewRouterStreams("router-1", "");
  ASSERT_TRUE(Eventually([&] { return broker_a_.streams() == 1 && broker_b_.streams() == 1; }));
  EXPECT_EQ(broker_a_.credentials(), (std::vector<std::string>{"router-1/"}));

  for (const char* dev : {"dev-1", "dev-2"}) streams->Uplink(Uplink(dev));
  EXPECT_EQ(LastBrokers("Sending UplinkMessage to broker"), "2");
  for (auto* b : {&broker_a_, &broker_b_}) {
    EXPECT_TRUE(Eventually([&] { return b->uplinks().size() == 2; }));
    EXPECT_EQ(b->uplinks(), (std::vector<std::string>{"dev-1", "dev-2"}));
  }

  broker_a_.SendDownlink("from-a");
  auto first = TakeWithin(*streams->Downlink());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((**first)->DevID, "from-a");
  broker_b_.SendDownlink("from-b");
  auto second = TakeWithin(*streams->Downlink());
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((**second)->DevID, "from-b");

  streams->Close();
  EXPECT_TRUE(ClosedWithin(*streams->Downlink()));
  EXPECT_TRUE(Eventually([&] { return logs_.Count("Done handling Associate stream") == 2u; }));
  auto canceled = Logged("Associate stream canceled");
  ASSERT_EQ(canceled.size(), 2u);
  for (const Entry& e : canceled) EXPECT_EQ(e.level, log::Level::kDebug);
  EXPECT_EQ(logs_.Count("Associate stream closed unexpectedly"), 0u);
  EXPECT_EQ(logs_.Count("Could not send UplinkMessage to broker"), 0u);

  // Nothing goes anywhere after the close.
  streams->Uplink(Uplink("late"));
  EXPECT_EQ(LastBrokers("Sending UplinkMessage to broker"), "0");
}

// A broker whose stream a link refuses is left out at once; the set still works with the other.
TEST_F(ClientTest, BrokerThatCannotBeOpenedIsLeftOut) {
  Client client = NewTestClient();
  client.AddServer("broker-a", Conn(a_));
  client.AddServer("broker-b", b_.Connect({{}, {std::make_shared<Refuse>()}}));

  const auto start = std::chrono::steady_clock::now();
  auto streams = client.NewRouterStreams("router-1", "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWaitForStreams);

  auto refused = Logged("Could not set up Associate stream");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, log::Level::kWarn);
  EXPECT_EQ(refused[0].Field("Broker"), "broker-b");
  EXPECT_NE(refused[0].Field("error"), "");

  streams->Uplink(Uplink("dev-1"));
  EXPECT_EQ(LastBrokers("Sending UplinkMessage to broker"), "1");
  EXPECT_TRUE(Eventually([&] { return broker_a_.uplinks().size() == 1; }));
  EXPECT_EQ(broker_b_.streams(), 0u);

  // The refused broker's receiving side counts as over: the queue closes with broker-a's.
  streams->Close();
  EXPECT_TRUE(ClosedWithin(*streams->Downlink()));
  // A sending side ends apart from the receiving sides the queue waits for.
  EXPECT_TRUE(Eventually([&] { return logs_.Count("Done handling Associate stream") == 2u; }));
}

// A broker that reads nothing soon has a send that does not complete; once the stream's queue and
// the set's ten are full, each further uplink is dropped for it alone.
TEST_F(ClientTest, SlowBrokerDropsOnlyItsOwnUplinks) {
  broker_a_.associating = TestBroker::Associating::kStall;
  Client client = NewTestClient();
  client.AddServer("broker-a", Conn(a_));
  client.AddServer("broker-b", Conn(b_));
  auto streams = client.NewRouterStreams("router-1", "");
  ASSERT_TRUE(Eventually([&] { return broker_a_.streams() == 1 && broker_b_.streams() == 1; }));

  // Big, so that the transport's buffers and the stream's queue fill after a few hundred.
  constexpr std::size_t kBig = 64 << 10;
  int sent = 0;
  while (logs_.Count("UplinkMessage buffer full") == 0 && sent < 2000) {
    streams->Uplink(Uplink("dev-" + std::to_string(sent++), kBig));
    std::this_thread::sleep_for(1ms);
  }
  // One in flight and ten queued at least before the first drop.
  EXPECT_GE(sent, 12);
  for (int i = 0; i < 3; ++i) streams->Uplink(Uplink("dev-" + std::to_string(sent++), kBig));
  auto full = Logged("UplinkMessage buffer full");
  ASSERT_EQ(full.size(), 4u);
  for (const Entry& e : full) {
    EXPECT_EQ(e.level, log::Level::kWarn);
    EXPECT_EQ(e.Field("Broker"), "broker-a");
  }
  EXPECT_TRUE(Eventually([&] { return broker_b_.uplinks().size() == static_cast<size_t>(sent); }));

  streams->Close();
  EXPECT_TRUE(ClosedWithin(*streams->Downlink()));
  // The close is no send failure.
  EXPECT_EQ(logs_.Count("Could not send UplinkMessage to broker"), 0u);
}

// A burst faster than writes complete, to a broker that reads: the stream's own send queue takes
// what the ten of the set's queue cannot, about what a connection's window takes, so nothing
// is dropped and the order holds.
TEST_F(ClientTest, BurstToAReadingBrokerIsNotDropped) {
  Client client = NewTestClient();
  client.AddServer("broker-a", Conn(a_));
  auto streams = client.NewRouterStreams("router-1", "");
  ASSERT_TRUE(Eventually([&] { return broker_a_.streams() == 1; }));
  std::vector<std::string> want;
  for (int i = 0; i < 200; ++i) want.push_back("dev-" + std::to_string(i));
  for (const std::string& dev : want) streams->Uplink(Uplink(dev));
  EXPECT_EQ(logs_.Count("UplinkMessage buffer full"), 0u);
  EXPECT_TRUE(Eventually([&] { return broker_a_.uplinks().size() == want.size(); }));
  EXPECT_EQ(broker_a_.uplinks(), want);
  streams->Close();
}

// Ten unread downlinks fill the shared queue; the eleventh is dropped, the ten stay in order.
TEST_F(ClientTest, FullDownlinkQueueDrops) {
  Client client = NewTestClient();
  client.AddServer("broker-a", Conn(a_));
  auto streams = client.NewRouterStreams("router-1", "");
  ASSERT_TRUE(Eventually([&] { return broker_a_.streams() == 1; }));

  for (int i = 0; i < 11; ++i) broker_a_.SendDownlink("down-" + std::to_string(i));
  ASSERT_TRUE(Eventually([&] { return logs_.Count("Downlink buffer full") == 1; }));
  EXPECT_EQ(Logged("Downlink buffer full")[0].level, log::Level::kWarn);
  for (int i = 0; i < 10; ++i) {
    auto got = TakeWithin(*streams->Downlink(), 1s);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((**got)->DevID, "down-" + std::to_string(i));
  }
  EXPECT_FALSE(TakeWithin(*streams->Downlink(), 50ms).has_value());
  streams->Close();
}

// How a broker's end of the stream is logged; either way its receiving side is over and, as the
// only broker, the shared queue closes.
TEST_F(ClientTest, BrokerEndsAreLogged) {
  struct Case {
    TestBroker::Associating mode;
    std::string entry;
    log::Level level;
  };
  const std::vector<Case> cases = {
      {TestBroker::Associating::kEnd, "Associate stream ended", log::Level::kDebug},
      {TestBroker::Associating::kFail, "Associate stream closed unexpectedly", log::Level::kWarn},
      {TestBroker::Associating::kRefuse, "Associate stream closed unexpectedly", log::Level::kWarn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry + " " + std::to_string(static_cast<int>(c.mode)));
    broker_a_.associating = c.mode;
    const std::size_t before = logs_.Count(c.entry);
    Client client = NewTestClient();
    client.AddServer("broker-a", Conn(a_));
    auto streams = client.NewRouterStreams("router-1", "");
    EXPECT_TRUE(ClosedWithin(*streams->Downlink()));
    auto logged = Logged(c.entry);
    ASSERT_EQ(logged.size(), before + 1);
    EXPECT_EQ(logged.back().level, c.level);
    EXPECT_EQ(logged.back().Field("Broker"), "broker-a");
    EXPECT_NE(logged.back().Field("error"), "");
    streams->Close();
  }
}

// Once the restart link gave a refused stream up, a send gets its closed error: that broker's
// sending side ends and later uplinks go to no broker. The end runs inside the fan-out that
// made the send.
TEST_F(ClientTest, ClosedStreamEndsTheBrokersSendingSide) {
  broker_a_.associating = TestBroker::Associating::kRefuse;
  Client client = NewTestClient();
  client.AddServer("broker-a", Conn(a_));
  auto streams = client.NewRouterStreams("router-1", "");
  ASSERT_TRUE(ClosedWithin(*streams->Downlink()));

  streams->Uplink(Uplink("dev-1"));
  EXPECT_EQ(LastBrokers("Sending UplinkMessage to broker"), "1");
  auto failed = Logged("Could not send UplinkMessage to broker");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Field("error"), rpc::restartstream::ErrStreamClosed().message());
  EXPECT_TRUE(Eventually([&] { return logs_.Count("Done handling Associate stream") == 1u; }));

  streams->Uplink(Uplink("dev-2"));
  EXPECT_EQ(LastBrokers("Sending UplinkMessage to broker"), "0");
  EXPECT_EQ(logs_.Count("Could not send UplinkMessage to broker"), 1u);
  streams->Close();
}

TEST_F(ClientTest, SetWithoutBrokers) {
  Client client = NewTestClient();
  auto router = client.NewRouterStreams("router-1", "");
  EXPECT_TRUE(ClosedWithin(*router->Downlink(), 0ms));
  router->Uplink(Uplink("dev-1"));
  EXPECT_EQ(LastBrokers("Sending UplinkMessage to broker"), "0");

  auto handler = client.NewHandlerStreams("handler-1", "");
  EXPECT_TRUE(ClosedWithin(*handler->Uplink(), 0ms));
  EXPECT_FALSE(handler->Downlink(Downlink("dev-1")));  // no broker took it
  EXPECT_EQ(LastBrokers("Sending DownlinkMessage to broker"), "0");
}

// Subscribe brings deduplicated uplinks in, Publish takes downlinks out; when the broker answers
// Publish, downlinks stop going to it while Subscribe goes on.
TEST_F(ClientTest, HandlerStreams) {
  Client client = NewTestClient();
  client.AddServer("broker-a", Conn(a_));
  auto streams = client.NewHandlerStreams("handler-1", "secret");
  ASSERT_TRUE(Eventually([&] { return broker_a_.streams() == 2; }));
  EXPECT_EQ(broker_a_.credentials(),
            (std::vector<std::string>{"handler-1/secret", "handler-1/secret"}));
  // The component's identity goes along, for the broker to check the caller with.
  EXPECT_EQ(broker_a_.Values({"service-name", "service-version", "net-address"}),
            (std::vector<std::string>{"handler/v1/127.0.0.1:1904", "handler/v1/127.0.0.1:1904"}));
  EXPECT_EQ(logs_.Count("Start handling Publish/Subscribe streams"), 1u);

  EXPECT_TRUE(streams->Downlink(Downlink("down-1")));
  EXPECT_EQ(LastBrokers("Sending DownlinkMessage to broker"), "1");
  EXPECT_TRUE(Eventually([&] { return broker_a_.downlinks().size() == 1; }));

  broker_a_.SendUplink("up-1");
  auto got = TakeWithin(*streams->Uplink());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((**got)->DevID, "up-1");

  broker_a_.AnswerPublish();
  ASSERT_TRUE(Eventually([&] { return logs_.Count("Publish stream closed") == 1; }));
  EXPECT_EQ(Logged("Publish stream closed")[0].level, log::Level::kDebug);
  EXPECT_FALSE(streams->Downlink(Downlink("down-2")));
  EXPECT_EQ(LastBrokers("Sending DownlinkMessage to broker"), "0");

  broker_a_.SendUplink("up-2");
  got = TakeWithin(*streams->Uplink());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((**got)->DevID, "up-2");

  streams->Close();
  EXPECT_TRUE(ClosedWithin(*streams->Uplink()));
  EXPECT_EQ(logs_.Count("Done handling Publish/Subscribe streams"), 1u);
  EXPECT_EQ(logs_.Count("Subscribe stream canceled"), 1u);
}

// Several Subscribe streams to one broker feed the one queue, which stays open until the last of
// them ends.
TEST_F(ClientTest, SubscribeStreamsShareTheQueueUntilTheLastEnds) {
  Client client = NewTestClient(3);
  client.AddServer("broker-a", Conn(a_));
  auto streams = client.NewHandlerStreams("handler-1", "secret");
  ASSERT_TRUE(Eventually([&] { return broker_a_.streams() == 4; }));  // and one Publish

  broker_a_.SendUplink("up-1");  // once on every Subscribe stream
  for (int i = 0; i < 3; ++i) {
    auto got = TakeWithin(*streams->Uplink());
    ASSERT_TRUE(got && *got) << i;
    EXPECT_EQ((**got)->DevID, "up-1");
  }

  broker_a_.EndSubscribers(2);
  ASSERT_TRUE(Eventually([&] { return logs_.Count("Subscribe stream ended") == 2; }));
  broker_a_.SendUplink("up-2");
  auto got = TakeWithin(*streams->Uplink());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((**got)->DevID, "up-2");
  EXPECT_TRUE(streams->Downlink(Downlink("down-1")));

  broker_a_.EndSubscribers(1);
  EXPECT_TRUE(ClosedWithin(*streams->Uplink()));
}

// Fan-outs from several threads while the set closes: every uplink a broker got was sent, none
// twice, and the close ends everything.
TEST_F(ClientTest, ConcurrentUplinksAndClose) {
  Client client = NewTestClient();
  client.AddServer("broker-a", Conn(a_));
  client.AddServer("broker-b", Conn(b_));
  auto streams = client.NewRouterStreams("router-1", "");
  ASSERT_TRUE(Eventually([&] { return broker_a_.streams() == 1 && broker_b_.streams() == 1; }));

  std::atomic<bool> go{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        streams->Uplink(Uplink("dev-" + std::to_string(t) + "-" + std::to_string(i)));
      }
    });
  }
  go = true;
  std::this_thread::sleep_for(1ms);
  streams->Close();
  for (auto& s : senders) s.join();
  EXPECT_TRUE(ClosedWithin(*streams->Downlink()));
  EXPECT_TRUE(Eventually([&] { return logs_.Count("Done handling Associate stream") == 2u; }));
  for (auto* b : {&broker_a_, &broker_b_}) {
    auto got = b->uplinks();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
  }
}

TEST(LogStreamErrTest, EndsByKind) {
  struct Case {
    Error err;
    log::Level level;
    std::string entry;
  };
  const std::vector<Case> cases = {
      {Error(), log::Level::kDebug, "Associate stream closed"},
      {errors::EndOfStream(), log::Level::kDebug, "Associate stream ended"},
      {errors::Canceled(), log::Level::kDebug, "Associate stream canceled"},
      {errors::NewStatus(errors::Code::kCanceled, "context canceled"), log::Level::kDebug,
       "Associate stream canceled"},
      {errors::NewStatus(errors::Code::kDeadlineExceeded, "too late"), log::Level::kDebug,
       "Associate stream deadline exceeded"},
      {errors::NewStatus(errors::Code::kUnavailable, std::string(kClientConnClosing)),
       log::Level::kDebug, "Associate stream connection closed"},
      {errors::NewStatus(errors::Code::kUnavailable, "gone"), log::Level::kWarn,
       "Associate stream closed unexpectedly"},
      {errors::NewErrPermissionDenied("not you"), log::Level::kWarn,
       "Associate stream closed unexpectedly"},
  };
  for (const Case& c : cases) {
    test::LogCapture logs;
    LogStreamErr(*logs.logger(), "Associate", c.err);
    auto e = logs.Entries();
    ASSERT_EQ(e.size(), 1u) << c.entry;
    EXPECT_EQ(e[0].message, c.entry);
    EXPECT_EQ(e[0].level, c.level) << c.entry;
    EXPECT_EQ(e[0].Has("error"), static_cast<bool>(c.err)) << c.entry;
  }
}

}  // namespace
}  // namespace crv::api::broker::brokerclient

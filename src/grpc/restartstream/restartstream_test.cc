// The restart link on loopback with the generated broker: a server stopped under open streams and
// started again on its port, a connection lost under a write, one that keeps refusing, ends that
// are final, and cancels during a restart. Every wait runs on a manual clock; the link's log
// entries tell when it waits and opens.

#include "grpc/restartstream/restartstream.h"

#include <arpa/inet.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/broker/broker.crv.grpc.h"
#include "grpc/server/rpc_test_util.h"
#include "testing/eventually.h"
#include "testing/manual_clock.h"
#include "testing/rpc/loopback.h"
#include "utils/timer/timer.h"

namespace crv::rpc::restartstream {
namespace {

namespace errors = ::crv::utils::errors;
using namespace std::chrono_literals;
using ::crv::api::broker::BrokerClient;
using ::crv::api::broker::DeduplicatedUplinkMessage;
using ::crv::api::broker::DownlinkMessage;
using ::crv::api::broker::SubscribeRequest;
using ::crv::api::broker::UplinkMessage;
using ::crv::rpc::server::Context;
using ::crv::test::ManualClock;
using ::crv::test::RecvAll;

[[maybe_unused]] ::testing::Environment* const kKeepQueue =
    ::testing::AddGlobalTestEnvironment(new ::crv::rpc::server::testing::KeepCallbackQueue);

// The entries the link writes, with the manual time each was written at.
class Recorder final : public log::Interface {
 public:
  struct Entry {
    log::Level level;
    std::string message;
    utils::clock::SteadyTime at;
    std::chrono::nanoseconds duration{-1};
  };
  struct Shared {
    explicit Shared(ManualClock& c) : clock(c) {}
    ManualClock& clock;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Entry> entries;
  };

  explicit Recorder(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  bool Enabled(log::Level) const override { return true; }
  void Log(log::Level l, const log::Message& m, std::span<const log::Field> fields) override {
    std::string buf;
    Entry e{l, std::string(m.Text(buf)), s_->clock.Now()};
    for (const auto& f : fields) {
      if (f.name().view() == "duration") e.duration = f.value().AsDuration();
    }
    std::lock_guard lock(s_->mu);
    s_->entries.push_back(std::move(e));
    s_->cv.notify_all();
  }
  log::InterfacePtr With(std::span<const log::Field>) const override {
    return std::make_shared<Recorder>(s_);
  }

  std::vector<Entry> Find(std::string_view message) const {
    std::lock_guard lock(s_->mu);
    std::vector<Entry> out;
    for (const auto& e : s_->entries) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }
  std::size_t Count(std::string_view message) const { return Find(message).size(); }
  // Waits, in real time, until there are n entries of the message.
  bool WaitFor(std::string_view message, std::size_t n) const {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, 10s, [&] {
      return std::ranges::count_if(s_->entries, [&](const Entry& e) {
               return e.message == message;
             }) >= static_cast<std::ptrdiff_t>(n);
    });
  }
  std::vector<Entry> All() const {
    std::lock_guard lock(s_->mu);
    return s_->entries;
  }

 private:
  std::shared_ptr<Shared> s_;
};

// Each stream gets a header and one message "name/n" (unless told not to: the message makes sure
// the header went before an end), then the given end or none. Associate echoes uplinks after it.
// Subscribe may be told to send its header alone.
class Broker final : public api::broker::BrokerServer {
 public:
  explicit Broker(std::string name) : name_(std::move(name)) {}

  // How the streams opened from now on are answered: finish is how each ends at once (none: it
  // stays open).
  void Answer(bool header, std::optional<Error> finish, bool message = true) {
    std::lock_guard l(mu_);
    header_ = header;
    finish_ = std::move(finish);
    message_ = message;
  }
  // Associate streams opened from now on get their header and are held without a read, so that
  // the client's writes stall in flow control.
  void Stall() {
    std::lock_guard l(mu_);
    stall_ = true;
  }
  std::atomic<int> subscribes{0}, associates{0};

  std::vector<std::string> Uplinks() {
    std::lock_guard l(mu_);
    return uplinks_;
  }

  void Activate(server::CallContext&, const api::broker::DeviceActivationRequest&,
                server::Responder<api::broker::DeviceActivationResponse> r) override {
    r.Finish(api::broker::DeviceActivationResponse{});
  }
  void Publish(api::broker::Broker_PublishServer s) override { s.Finish(); }
  void Subscribe(const SubscribeRequest&, api::broker::Broker_SubscribeServer s) override {
    const int n = ++subscribes;
    const auto [header, finish] = Answers();
    if (header) s.SendHeader();
    if (header && Message()) {
      DeduplicatedUplinkMessage m;
      m.AppID = name_ + "/" + std::to_string(n);
      EXPECT_TRUE(s.Send(m).ok());
    }
    if (finish) {
      s.Finish(*finish);
      return;
    }
    std::lock_guard l(mu_);
    subscribed_.push_back(s);
  }
  void Associate(api::broker::Broker_AssociateServer s) override {
    const int n = ++associates;
    const auto [header, finish] = Answers();
    if (header) {
      s.SendHeader();
      DownlinkMessage m;
      m.AppID = name_ + "/" + std::to_string(n);
      EXPECT_TRUE(s.Send(m).ok());
    }
    if (finish) {
      s.Finish(*finish);
      return;
    }
    {
      std::lock_guard l(mu_);
      if (stall_) {
        s.SendHeader();
        stalled_.push_back(s);
        return;
      }
    }
    RecvAll<UplinkMessage>(
        s,
        [this, s](UplinkMessage up) {
          {
            std::lock_guard l(mu_);
            uplinks_.push_back(up.AppID);
          }
          DownlinkMessage down;
          down.AppID = up.AppID;
          EXPECT_TRUE(s.Send(down).ok());
        },
        [s](const Error&) { s.Finish(); });
  }

 private:
  std::pair<bool, std::optional<Error>> Answers() {
    std::lock_guard l(mu_);
    return {header_, finish_};
  }
  bool Message() {
    std::lock_guard l(mu_);
    return message_;
  }

  std::string name_;
  std::mutex mu_;
  bool header_ = true;
  bool message_ = true;
  std::optional<Error> finish_;
  std::vector<std::string> uplinks_;
  std::vector<api::broker::Broker_SubscribeServer> subscribed_;
  bool stall_ = false;
  std::vector<api::broker::Broker_AssociateServer> stalled_;
};

// A cancel ends a stream as the cancellation error, or as the status the framework gives it.
errors::Code CodeOfTest(const Error& err) {
  return err.root().Is(errors::Type::kCanceled) ? errors::Code::kCanceled : err.status_code();
}

UplinkMessage Up(std::string app) {
  UplinkMessage m;
  m.AppID = std::move(app);
  return m;
}

class RestartTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Stop();
    for (const auto& e : log_.All()) EXPECT_EQ(e.level, log::Level::kDebug) << e.message;
  }

  // Serves b on the test's port (a new one the first time).
  void Start(Broker& b) {
    server::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port_),
                             ::grpc::InsecureServerCredentials(), &port_);
    // The stream window stays at its first size, which a large message does not fit.
    builder.grpc().AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    api::broker::RegisterBrokerServer(builder, b);
    auto built = builder.BuildAndStart();
    ASSERT_TRUE(built.ok()) << built.error().message();
    server_ = std::move(*built);
    if (!channel_) channel_ = Dial(port_);
  }
  // The channel comes back soon after the server does; the link's own waits are the clock's.
  static std::shared_ptr<::grpc::Channel> Dial(int port) {
    ::grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 20);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 20);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 100);
    return ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                       ::grpc::InsecureChannelCredentials(), args);
  }
  void Stop() {
    if (!server_) return;
    server_->Shutdown(std::chrono::system_clock::now());
    server_.reset();
  }
  // A Subscribe stream that had its first message, broke with the server (stopped here) and now
  // waits to open again, with its next receive pending.
  void WaitingToReopen(BrokerClient& client,
                       std::optional<api::broker::Broker_SubscribeClient>& sub,
                       std::future<Result<DeduplicatedUplinkMessage>>& next);
  // Stops the server when it goes. A test declares it after the brokers it serves, so that no
  // call that comes in late reaches a broker that is gone.
  class StopFirst {
   public:
    explicit StopFirst(RestartTest& t) : t_(t) {}
    StopFirst(const StopFirst&) = delete;
    StopFirst& operator=(const StopFirst&) = delete;
    ~StopFirst() { t_.Stop(); }

   private:
    RestartTest& t_;
  };
  // Whether a call reaches the server: after a restart the channel may take a while to notice that
  // its old connection is gone.
  // The channel reaches the server again. A call made just after a cut may still go out on the
  // dying connection and fail there, so one that goes through is waited for.
  bool Connected() {
    return ::crv::test::Eventually([&] {
      server::CallOptions options = ::crv::test::Within();
      options.wait_for_ready = true;
      return BrokerClient(server::Connection(channel_))
          .Activate(Context(), api::broker::DeviceActivationRequest{}, options)
          .ok();
    });
  }
  BrokerClient Client() {
    server::ClientChains chains;
    chains.stream.push_back(std::make_shared<Link>(timers_, DefaultSettings(), log_ptr_));
    return BrokerClient(server::Connection(channel_, chains));
  }

  ManualClock clock_;
  utils::timer::Service timers_{clock_};
  std::shared_ptr<Recorder> log_ptr_ =
      std::make_shared<Recorder>(std::make_shared<Recorder::Shared>(clock_));
  Recorder& log_ = *log_ptr_;
  int port_ = 0;
  std::shared_ptr<::grpc::Channel> channel_;
  std::unique_ptr<server::Server> server_;
};

template <class M>
std::future<Result<M>> Pending(const server::ClientReader<M>& s) {
  auto p = std::make_shared<std::promise<Result<M>>>();
  s.Recv([p](Result<M> r) { p->set_value(std::move(r)); });
  return p->get_future();
}

void RestartTest::WaitingToReopen(BrokerClient& client,
                                  std::optional<api::broker::Broker_SubscribeClient>& sub,
                                  std::future<Result<DeduplicatedUplinkMessage>>& next) {
  auto opened = client.Subscribe(Context(), SubscribeRequest{});
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(opened->Recv().ok());
  sub.emplace(*opened);
  next = Pending(*sub);
  Stop();
  ASSERT_TRUE(log_.WaitFor("restartstream: backing off", 1));
}

TEST_F(RestartTest, StreamsComeBackAfterTheServerRestarts) {
  Broker first("first"), second("second");
  const StopFirst stop_first(*this);
  Start(first);
  BrokerClient client = Client();
  auto sub = client.Subscribe(Context(), SubscribeRequest{});
  auto assoc = client.Associate(Context());
  ASSERT_TRUE(sub.ok() && assoc.ok());
  ASSERT_TRUE(assoc->Send(Up("a")).ok());
  auto got = sub->Recv();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->AppID, "first/1");
  for (const char* want : {"first/1", "a"}) {
    auto down = assoc->Recv();
    ASSERT_TRUE(down.ok()) << down.error().message();
    EXPECT_EQ(down->AppID, want);
  }

  auto sub_next = Pending(*sub);
  auto assoc_next = Pending(*assoc);
  Stop();
  ASSERT_TRUE(log_.WaitFor("restartstream: backing off", 2));
  // Sent while no stream is open: it waits for the new one.
  std::promise<Status> b_sent;
  ASSERT_TRUE(assoc->Send(Up("b"), [&](Status st) { b_sent.set_value(st); }).ok());
  Start(second);
  ASSERT_TRUE(Connected());

  // A broken stream waits once, the back-off of 0 (1 s), before it opens again.
  clock_.Advance(1s - 1ns);
  EXPECT_EQ(log_.Count("restartstream: starting"), 2u);
  clock_.Advance(1ns);
  EXPECT_EQ(log_.Count("restartstream: starting"), 4u);
  for (const auto& e : log_.Find("restartstream: backing off")) EXPECT_EQ(e.duration, 1s);

  ASSERT_EQ(sub_next.wait_for(10s), std::future_status::ready);
  got = sub_next.get();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->AppID, "second/1");  // the request went again, or the server had not answered
  ASSERT_EQ(assoc_next.wait_for(10s), std::future_status::ready);
  auto down = assoc_next.get();
  ASSERT_TRUE(down.ok()) << down.error().message();
  EXPECT_EQ(down->AppID, "second/1");
  auto b_future = b_sent.get_future();
  ASSERT_EQ(b_future.wait_for(10s), std::future_status::ready);
  const Status b_status = b_future.get();
  ASSERT_TRUE(b_status.ok()) << b_status.error().message();
  for (int i = 0; i < 1000 && second.Uplinks().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(second.Uplinks(), std::vector<std::string>{"b"});  // nothing sent again
  EXPECT_EQ(first.Uplinks(), std::vector<std::string>{"a"});
  EXPECT_EQ(second.subscribes, 1);
  EXPECT_EQ(second.associates, 1);
  sub->Cancel();
  assoc->Cancel();
}

// What a send's done reports, once; it may come after the test.
struct Sent {
  std::shared_ptr<std::promise<Status>> p = std::make_shared<std::promise<Status>>();
  std::future<Status> f = p->get_future();
  server::SendDone Done() const {
    return [p = p](Status st) { p->set_value(std::move(st)); };
  }
};

// A TCP relay on loopback in front of the server. Cut drops its connections as a server that dies
// or a network that fails does: without the goodbye of a server that stops, whose end of a stream
// lets the framework report a write under way as done.
class Relay {
 public:
  Relay() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(listen(listener_, 16), 0);
    EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~Relay() {
    shutdown(listener_, SHUT_RDWR);  // wakes the accept
    acceptor_.join();
    Cut();
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) close(fd);
    close(listener_);
  }

  int port() const { return port_; }
  void To(int port) { to_ = port; }
  void Cut() {
    std::lock_guard l(mu_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
  }
  void Accept() {
    for (;;) {
      const int in = accept(listener_, nullptr, nullptr);
      if (in < 0) return;
      const int out = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = Loopback(to_);
      std::lock_guard l(mu_);
      fds_.push_back(in);
      fds_.push_back(out);
      if (connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        shutdown(in, SHUT_RDWR);
        continue;
      }
      pumps_.emplace_back([in, out] { Pump(in, out); });
      pumps_.emplace_back([in, out] { Pump(out, in); });
    }
  }
  static void Pump(int from, int to) {
    char buf[16384];
    for (;;) {
      const ssize_t n = read(from, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = send(to, buf + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
        if (w <= 0) return;
        done += w;
      }
    }
    shutdown(to, SHUT_RDWR);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> to_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

// Opens an Associate stream on a stalling server and breaks it while a large message is being
// written, with two more queued behind it; the link is waiting to open it again.
class InFlightTest : public RestartTest {
 protected:
  void SetUp() override {
    old_.Stall();
    channel_ = Dial(relay_.port());
    Start(old_);
    relay_.To(port_);
    auto assoc = Client().Associate(Context());
    ASSERT_TRUE(assoc.ok());
    assoc_.emplace(*assoc);
    // The caller reads, as a stream's user does: a stream's end comes after its messages.
    RecvAll<DownlinkMessage>(
        *assoc_, [](DownlinkMessage) {}, [](const Error&) {});
    UplinkMessage big = Up("big");
    big.Payload.emplace(1 << 20, 0x5a);
    ASSERT_TRUE(assoc_->Send(big, sent_[0].Done()).ok());
    ASSERT_TRUE(assoc_->Send(Up("b"), sent_[1].Done()).ok());
    ASSERT_TRUE(assoc_->Send(Up("c"), sent_[2].Done()).ok());
    for (int i = 0; i < 1000 && old_.associates == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(old_.associates, 1);
    // The server does not read: the write cannot complete.
    ASSERT_EQ(sent_[0].f.wait_for(300ms), std::future_status::timeout);
    relay_.Cut();
    Stop();
    ASSERT_TRUE(log_.WaitFor("restartstream: backing off", 1));
  }

  void TearDown() override {
    if (assoc_) assoc_->Cancel();
    RestartTest::TearDown();
  }

  Relay relay_;
  Broker old_{"old"};
  std::optional<api::broker::Broker_AssociateClient> assoc_;
  Sent sent_[3];
};

TEST_F(InFlightTest, TheBrokenWriteGoesFirstOnTheNewStream) {
  // Kept for the new stream, not failed.
  EXPECT_EQ(sent_[0].f.wait_for(0s), std::future_status::timeout);
  Broker next("next");
  const StopFirst stop_first(*this);
  Start(next);
  ASSERT_TRUE(Connected());
  clock_.Advance(1s);
  clock_.Advance(1s);
  ASSERT_TRUE(log_.WaitFor("restartstream: starting", 2));
  for (auto& s : sent_) {
    ASSERT_EQ(s.f.wait_for(10s), std::future_status::ready);
    const Status st = s.f.get();
    EXPECT_TRUE(st.ok()) << st.error().message();
  }
  for (int i = 0; i < 1000 && next.Uplinks().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(next.Uplinks(), (std::vector<std::string>{"big", "b", "c"}));
  EXPECT_TRUE(old_.Uplinks().empty());
}

TEST_F(InFlightTest, AFinalRefusalStillDropsIt) {
  Broker refusing("refusing");
  const StopFirst stop_first(*this);
  refusing.Answer(false, errors::NewStatus(errors::Code::kPermissionDenied, "no"));
  Start(refusing);
  ASSERT_TRUE(Connected());
  clock_.Advance(1s);
  clock_.Advance(1s);
  // Each send hears of its end. The framework may report the first, on the wire when the server
  // ended the stream, as written; the others never went.
  for (auto& s : sent_) ASSERT_EQ(s.f.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(sent_[1].f.get().ok());
  EXPECT_FALSE(sent_[2].f.get().ok());
  const Status late = assoc_->Send(Up("late"));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), ErrStreamClosed().message());
  EXPECT_TRUE(refusing.Uplinks().empty());
}

// The delay before retry n: exactly the base for 0, else the growth capped, ±20 %.
std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> Bounds(int n) {
  if (n == 0) return {1s, 1s};
  const double d = std::min(std::pow(1.6, std::max(n, 0)), 120.0) * 1e9;
  return {std::chrono::nanoseconds(static_cast<std::int64_t>(d * 0.8)),
          std::chrono::nanoseconds(static_cast<std::int64_t>(d * 1.2))};
}

// A loopback port held without a listener: every connection to it is refused.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  ~RefusingPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(RestartTest, RefusedOpeningsWaitTwiceUpToTheCap) {
  const RefusingPort refusing;
  channel_ = Dial(refusing.port());
  BrokerClient client = Client();
  auto sub = client.Subscribe(Context(), SubscribeRequest{});
  ASSERT_TRUE(sub.ok());
  auto next = Pending(*sub);

  // Opening k is refused and waits the back-off of k-1, then that of k, before opening k+1.
  constexpr int kOpenings = 15;
  for (int k = 0; k < kOpenings; ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(log_.WaitFor("restartstream: backing off Start", k + 1));
    const auto first = log_.Find("restartstream: backing off Start").back().duration;
    const auto [lo1, hi1] = Bounds(k - 1);
    EXPECT_GE(first, lo1);
    EXPECT_LE(first, hi1);
    clock_.Advance(first - 1ns);
    ASSERT_EQ(log_.Count("restartstream: backing off"), static_cast<std::size_t>(k));
    clock_.Advance(1ns);
    ASSERT_EQ(log_.Count("restartstream: backing off"), static_cast<std::size_t>(k + 1));
    const auto second = log_.Find("restartstream: backing off").back().duration;
    const auto [lo2, hi2] = Bounds(k);
    EXPECT_GE(second, lo2);
    EXPECT_LE(second, hi2);
    clock_.Advance(second - 1ns);
    ASSERT_EQ(log_.Count("restartstream: starting"), static_cast<std::size_t>(k + 1));
    clock_.Advance(1ns);
    ASSERT_EQ(log_.Count("restartstream: starting"), static_cast<std::size_t>(k + 2));
  }
  ASSERT_TRUE(log_.WaitFor("restartstream: setup unsuccessful", kOpenings + 1));
  EXPECT_EQ(next.wait_for(0s), std::future_status::timeout);  // the caller only waited
  sub->Cancel();
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
}

// A stream the server took but sent nothing on before its connection was cut had opened: each
// break waits once, the back-off of the breaks since the last message, as for a stream whose
// header came; a refused opening's back-off, which grows until a header comes, is not added.
TEST_F(RestartTest, AStreamCutOffBeforeItsHeaderHadOpened) {
  Relay relay;
  Broker quiet("quiet");
  channel_ = Dial(relay.port());
  const StopFirst stop_first(*this);
  Start(quiet);
  relay.To(port_);
  BrokerClient client = Client();
  struct Case {
    const char* name;
    bool header;
  };
  for (const Case c : {Case{"header alone", true}, Case{"nothing", false}}) {
    SCOPED_TRACE(c.name);
    quiet.Answer(c.header, std::nullopt, false);
    const std::size_t waits = log_.Count("restartstream: backing off");
    const std::size_t starts = log_.Count("restartstream: starting");
    const int subscribes = quiet.subscribes;
    auto sub = client.Subscribe(Context(), SubscribeRequest{});
    ASSERT_TRUE(sub.ok());
    auto next = Pending(*sub);
    for (int k = 0; k < 2; ++k) {
      SCOPED_TRACE(k);
      // The server has the stream, and the client its header when one was sent.
      ASSERT_TRUE(::crv::test::Eventually([&] {
        return quiet.subscribes == subscribes + k + 1 &&
               (!c.header || sub->call().openings_accepted() == static_cast<std::uint64_t>(k + 1));
      }));
      relay.Cut();
      ASSERT_TRUE(log_.WaitFor("restartstream: backing off", waits + k + 1));
      const auto wait = log_.Find("restartstream: backing off").back().duration;
      const auto [lo, hi] = Bounds(k);
      EXPECT_GE(wait, lo);
      EXPECT_LE(wait, hi);
      EXPECT_EQ(log_.Count("restartstream: setup unsuccessful"), 0u);
      ASSERT_TRUE(Connected());
      clock_.Advance(wait - 1ns);
      ASSERT_EQ(log_.Count("restartstream: starting"), starts + k + 1);
      clock_.Advance(1ns);
      ASSERT_EQ(log_.Count("restartstream: starting"), starts + k + 2);
    }
    ASSERT_TRUE(::crv::test::Eventually([&] { return quiet.subscribes == subscribes + 3; }));
    sub->Cancel();
    ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  }
  EXPECT_EQ(log_.Count("restartstream: backing off Start"), 0u);
}

TEST_F(RestartTest, EndsThatAreFinal) {
  const Error denied = errors::NewStatus(errors::Code::kPermissionDenied, "no");
  struct Case {
    const char* name;
    bool header;
    Error finish;
    Error first;  // what the stream ends with
    bool closed;  // later operations give "grpc: stream closed"
  };
  const Case cases[] = {
      {"ended OK", true, Error(), Error(), false},
      {"refused for good", false, denied, denied, true},
      {"broke for good", true, denied, denied, false},
  };
  Broker b("b");
  const StopFirst stop_first(*this);
  Start(b);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    b.Answer(c.header, c.finish);
    const int subscribes = b.subscribes, associates = b.associates;
    BrokerClient client = Client();
    auto sub = client.Subscribe(Context(), SubscribeRequest{});
    auto assoc = client.Associate(Context());
    ASSERT_TRUE(sub.ok() && assoc.ok());
    std::promise<Error> sub_end, assoc_end;
    sub->OnEnded([&](const Error& e) { sub_end.set_value(e); });
    assoc->OnEnded([&](const Error& e) { assoc_end.set_value(e); });
    // The streams learn of their end by reading.
    RecvAll<DeduplicatedUplinkMessage>(
        *sub, [](DeduplicatedUplinkMessage) {}, [](const Error&) {});
    RecvAll<DownlinkMessage>(
        *assoc, [](DownlinkMessage) {}, [](const Error&) {});
    for (auto* end : {&sub_end, &assoc_end}) {
      auto f = end->get_future();
      ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
      const Error e = f.get();
      EXPECT_EQ(e.status_code(), c.first.status_code()) << e.message();
      EXPECT_EQ(e.ok(), c.first.ok()) << e.message();
    }
    clock_.Advance(10min);
    EXPECT_EQ(b.subscribes, subscribes + 1);
    EXPECT_EQ(b.associates, associates + 1);

    Result<DeduplicatedUplinkMessage> later = sub->Recv();
    while (later.ok()) later = sub->Recv();  // the message that came before the end
    const Status sent = assoc->Send(Up("late"));
    ASSERT_FALSE(sent.ok());
    if (c.closed) {
      EXPECT_EQ(later.error().message(), ErrStreamClosed().message());
      EXPECT_EQ(assoc->Recv().error().message(), ErrStreamClosed().message());
      EXPECT_EQ(sent.error().message(), ErrStreamClosed().message());
    } else {
      EXPECT_NE(later.error().message(), ErrStreamClosed().message());
      EXPECT_EQ(later.error().status_code(), c.first.status_code());
      EXPECT_NE(sent.error().message(), ErrStreamClosed().message());
    }
  }
}

TEST_F(RestartTest, CancelDuringARestartEndsIt) {
  Broker b("b");
  const StopFirst stop_first(*this);
  Start(b);
  BrokerClient client = Client();
  std::optional<api::broker::Broker_SubscribeClient> sub;
  std::future<Result<DeduplicatedUplinkMessage>> next;
  ASSERT_NO_FATAL_FAILURE(WaitingToReopen(client, sub, next));

  sub->Cancel();  // the clock stands still: only the cancel can end the wait
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  const auto r = next.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().root().Is(errors::Type::kCanceled)) << r.error().message();
  Start(b);
  ASSERT_TRUE(Connected());
  clock_.Advance(10min);
  EXPECT_EQ(log_.Count("restartstream: starting"), 1u);
  EXPECT_EQ(b.subscribes, 1);
}

TEST_F(RestartTest, StopEndsTheWaitingStreamsAndThoseThatBreakLater) {
  Broker b("b");
  const StopFirst stop_first(*this);
  Start(b);
  auto link = std::make_shared<Link>(timers_, DefaultSettings(), log_ptr_);
  server::ClientChains chains;
  chains.stream.push_back(link);
  BrokerClient client(server::Connection(channel_, chains));
  std::optional<api::broker::Broker_SubscribeClient> waiting;
  std::future<Result<DeduplicatedUplinkMessage>> next;
  ASSERT_NO_FATAL_FAILURE(WaitingToReopen(client, waiting, next));

  link->Stop();  // the clock stands still: only the stop can end the wait
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  auto r = next.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOfTest(r.error()), errors::Code::kUnavailable) << r.error().message();

  // Opened after the stop, it lives until it breaks, and then ends without a wait.
  Start(b);
  ASSERT_TRUE(Connected());
  auto later = client.Subscribe(Context(), SubscribeRequest{});
  ASSERT_TRUE(later.ok());
  ASSERT_TRUE(later->Recv().ok());
  next = Pending(*later);
  Stop();
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(next.get().ok());
  clock_.Advance(10min);
  EXPECT_EQ(log_.Count("restartstream: backing off"), 1u);
  EXPECT_EQ(log_.Count("restartstream: starting"), 2u);
}

TEST_F(RestartTest, CancelsRaceTheWaitsAndOpenings) {
  Broker refusing("refusing");
  const StopFirst stop_first(*this);
  refusing.Answer(false, errors::NewStatus(errors::Code::kUnavailable, "not now"));
  Start(refusing);
  BrokerClient client = Client();
  constexpr int kStreams = 8;
  std::vector<server::ClientReader<DeduplicatedUplinkMessage>> subs;
  std::vector<std::future<Result<DeduplicatedUplinkMessage>>> ends;
  for (int i = 0; i < kStreams; ++i) {
    auto sub = client.Subscribe(Context(), SubscribeRequest{});
    ASSERT_TRUE(sub.ok());
    ends.push_back(Pending(*sub));
    subs.push_back(*sub);
  }
  std::atomic<bool> stop{false};
  std::thread mover([&] {
    while (!stop) {
      clock_.Advance(100ms);
      std::this_thread::sleep_for(100us);
    }
  });
  // Each cancel lands somewhere in a wait or an opening.
  for (int i = 0; i < kStreams; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + 3 * i));
    subs[i].Cancel();
  }
  for (auto& end : ends) {
    ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
    const auto r = end.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(CodeOfTest(r.error()), errors::Code::kCanceled) << r.error().message();
  }
  const std::size_t opened = log_.Count("restartstream: starting");
  const auto until = clock_.Now() + 10min;
  while (clock_.Now() < until) std::this_thread::sleep_for(1ms);
  stop = true;
  mover.join();
  EXPECT_EQ(log_.Count("restartstream: starting"), opened);
}

}  // namespace
}  // namespace crv::rpc::restartstream

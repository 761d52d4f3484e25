/*
 * Measures how many uplinks per second each hop of the path could carry with nothing but the
 * transport at work. MeasureFloor starts a gRPC server in this process and drives the gateway,
 * broker, handler and network server hops against it one after the other, then Redis, then MQTT
 * with a child process as publisher. The gRPC and Redis hops share one pattern: start the writers
 * or callers, let Measure sample a counter they raise, set a stop flag, wait for them to end. Each
 * rate is divided by what one uplink costs that hop, so that uplinks() can compare them.
 */
#include "e2e/floor.h"

#include <MQTTClient.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <hiredis/hiredis.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "e2e/mqtt_reader.h"

namespace crv::bench::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// The method name alone tells ServerCall which hop a call belongs to: the first three are streams
// it counts, the last two are unary calls it answers.
constexpr char kGatewayMethod[] = "/floor.Floor/Gateway";
constexpr char kBrokerMethod[] = "/floor.Floor/Broker";
constexpr char kHandlerMethod[] = "/floor.Floor/Handler";
constexpr char kDevicesMethod[] = "/floor.Floor/Devices";
constexpr char kUplinkMethod[] = "/floor.Floor/Uplink";

::grpc::ByteBuffer Bytes(std::size_t n) {
  // At least one byte, since ServerCall takes an answer of length 0 to mean there is none and
  // echoes the request.
  const std::string s(std::max<std::size_t>(n, 1), 'x');
  ::grpc::Slice slice(s);
  return ::grpc::ByteBuffer(&slice, 1);
}

// The first three are raised by the server as messages arrive, unary and redis by the calling side
// once an answer is back.
struct Counts {
  std::atomic<long> gateway{0}, broker{0}, handler{0}, unary{0}, redis{0};
};

// Reads every message of a stream; a unary method's one request gets its answer.
class ServerCall final : public ::grpc::ServerGenericBidiReactor {
 public:
  ServerCall(::grpc::GenericCallbackServerContext* ctx, Counts& counts,
             const ::grpc::ByteBuffer& devices_answer) {
    // A method matching none of these names is still read to its end, but nothing is counted.
    const std::string& m = ctx->method();
    if (m == kGatewayMethod) counter_ = &counts.gateway;
    if (m == kBrokerMethod) counter_ = &counts.broker;
    if (m == kHandlerMethod) counter_ = &counts.handler;
    if (m == kDevicesMethod) answer_ = devices_answer;
    unary_ = m == kDevicesMethod || m == kUplinkMethod;
    StartRead(&in_);
  }
  // A failed read is the normal end of a stream: the writer has half-closed it, and finishing here
  // is what brings the writer its OnDone.
  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(::grpc::Status::OK);
      return;
    }
    if (unary_) {
      // The network server's uplink answer is about the size of its request.
      StartWriteAndFinish(answer_.Length() > 0 ? &answer_ : &in_, ::grpc::WriteOptions(),
                          ::grpc::Status::OK);
      // No further read: the call is already finishing, and in_ may be the very buffer being
      // written.
      return;
    }
    // Relaxed order is enough, as the count guards no other data.
    if (counter_ != nullptr) counter_->fetch_add(1, std::memory_order_relaxed);
    StartRead(&in_);
  }
  // gRPC calls this last, once no operation is using in_ or answer_ any more, so the object can
  // free itself.
  void OnDone() override { delete this; }

 private:
  ::grpc::ByteBuffer in_, answer_;
  std::atomic<long>* counter_ = nullptr;
  bool unary_ = false;
};

// Makes one ServerCall per incoming call, whatever its method. The counts are only referenced and
// must outlive the server.
class Service final : public ::grpc::CallbackGenericService {
 public:
  Service(Counts& counts, std::size_t devices_answer)
      : counts_(counts), devices_answer_(Bytes(devices_answer)) {}
  ::grpc::ServerGenericBidiReactor* CreateReactor(
      ::grpc::GenericCallbackServerContext* ctx) override {
    return new ServerCall(ctx, counts_, devices_answer_);
  }

 private:
  Counts& counts_;
  ::grpc::ByteBuffer devices_answer_;
};

// Tells when every writer and caller of the floor has ended.
class Pending {
 public:
  void Add() {
    std::lock_guard l(mu_);
    ++n_;
  }
  void Done() {
    // Notified with the lock held: Wait cannot return, and its caller destroy the condition
    // variable, while notify_all is still running.
    std::lock_guard l(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  bool Wait(std::chrono::seconds d) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, d, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// One stream writing one message after the other, each once the last one went.
class Writer final : public ::grpc::ClientBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer> {
 public:
  // Add comes before the call starts, so that a call failing at once cannot bring the count to
  // zero too early. The first write is queued ahead of StartCall and goes out with it.
  Writer(::grpc::GenericStub& stub, const char* method, const ::grpc::ByteBuffer& m,
         const std::atomic<bool>& stop, Pending& pending)
      : msg_(m), stop_(stop), pending_(pending) {
    pending_.Add();
    stub.PrepareBidiStreamingCall(&ctx_, method, ::grpc::StubOptions(), this);
    StartWrite(&msg_);
    StartCall();
  }
  void OnWriteDone(bool ok) override {
    // On stop the stream is half-closed, the server's read then fails and it finishes the call.
    // After a failed write the stream is already broken and OnDone follows without more from here.
    if (!ok || stop_.load(std::memory_order_relaxed)) {
      if (ok) StartWritesDone();
      return;
    }
    StartWrite(&msg_);
  }
  void OnDone(const ::grpc::Status&) override { pending_.Done(); }

 private:
  ::grpc::ClientContext ctx_;
  ::grpc::ByteBuffer msg_;
  const std::atomic<bool>& stop_;
  Pending& pending_;
};

// Unary calls one after the other: the devices lookup, then the uplink, again and again.
class Caller {
 public:
  Caller(::grpc::GenericStub& stub, const ::grpc::ByteBuffer& devices,
         const ::grpc::ByteBuffer& uplink, std::atomic<long>& done,
         const std::atomic<bool>& stop, Pending& pending)
      : stub_(stub), devices_(devices), uplink_(uplink), done_(done), stop_(stop),
        pending_(pending) {
    pending_.Add();
    Next();
  }

 private:
  void Next() {
    // A ClientContext serves a single call, so each call gets a new one.
    ctx_ = std::make_unique<::grpc::ClientContext>();
    // n_ of 0, 2, 4 looks up the devices and 1, 3, 5 sends the uplink, so two successful calls
    // make one uplink.
    const bool lookup = (n_++ % 2) == 0;
    stub_.UnaryCall(ctx_.get(), lookup ? kDevicesMethod : kUplinkMethod, ::grpc::StubOptions(),
                    lookup ? &devices_ : &uplink_, &answer_, [this](::grpc::Status st) {
                      if (st.ok()) done_.fetch_add(1, std::memory_order_relaxed);
                      // A failed call ends the chain as stop does; it is not tried again.
                      if (!st.ok() || stop_.load(std::memory_order_relaxed)) {
                        pending_.Done();
                        return;
                      }
                      Next();
                    });
  }

  ::grpc::GenericStub& stub_;
  const ::grpc::ByteBuffer& devices_;
  const ::grpc::ByteBuffer& uplink_;
  std::atomic<long>& done_;
  const std::atomic<bool>& stop_;
  Pending& pending_;
  std::unique_ptr<::grpc::ClientContext> ctx_;
  ::grpc::ByteBuffer answer_;
  long n_ = 0;
};

// The server's own certificate serves as the root. Waiting for the connection keeps the TLS
// handshake out of the measured stretch.
std::shared_ptr<::grpc::Channel> Dial(int port, const std::string& ca, int index) {
  ::grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = ca;
  ::grpc::ChannelArguments args;
  // A connection of its own for each channel, as each gateway link or component link has.
  args.SetInt("crv.floor.channel", index);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto ch = ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                        ::grpc::SslCredentials(tls), args);
  ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10));
  return ch;
}

std::pair<std::string, int> HostPort(const std::string& address) {
  std::string a = address;
  if (auto p = a.find("://"); p != std::string::npos) a = a.substr(p + 3);
  const auto colon = a.rfind(':');
  return {a.substr(0, colon), std::stoi(a.substr(colon + 1))};
}

// Returns an authenticated connection that the caller must redisFree, or null when connecting or
// AUTH fails; failed contexts are freed here.
redisContext* DialRedis(const FloorShape& s) {
  auto [host, port] = HostPort(s.redis_address);
  redisContext* c = redisConnect(host.c_str(), port);
  if (c == nullptr || c->err) {
    if (c != nullptr) redisFree(c);
    return nullptr;
  }
  if (!s.redis_password.empty()) {
    auto* r = static_cast<redisReply*>(redisCommand(c, "AUTH %s", s.redis_password.c_str()));
    const bool ok = r != nullptr && r->type != REDIS_REPLY_ERROR;
    if (r != nullptr) freeReplyObject(r);
    if (!ok) {
      redisFree(c);
      return nullptr;
    }
  }
  return c;
}

// Counts over a measured stretch once the work has got going: per second.
double Measure(const std::atomic<long>& count, std::chrono::milliseconds d) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long a = count.load();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(d);
  const long z = count.load();
  return static_cast<double>(z - a) / std::chrono::duration<double>(Clock::now() - t0).count();
}

// Messages per second of n streams spread over the stubs, each writing msg after msg.
double Streams(std::vector<std::unique_ptr<::grpc::GenericStub>>& stubs, const char* method,
               int n, const ::grpc::ByteBuffer& msg, const std::atomic<long>& counted,
               std::chrono::milliseconds d) {
  // Declared before the writers, which hold references to both, so that they are destroyed after
  // them.
  std::atomic<bool> stop{false};
  Pending pending;
  std::vector<std::unique_ptr<Writer>> writers;
  for (int i = 0; i < n; ++i) {
    // Round robin: 48 streams over 16 stubs put 3 on each. The stubs must not be empty.
    writers.push_back(std::make_unique<Writer>(*stubs[static_cast<std::size_t>(i) % stubs.size()],
                                               method, msg, stop, pending));
  }
  const double rate = Measure(counted, d);
  // The order matters: gRPC calls into the writers until their OnDone, so they are told to stop
  // and waited for before they go out of scope.
  stop = true;
  pending.Wait(std::chrono::seconds(60));
  return rate;
}

// One publisher as the handler has, in a process of its own (paho's synchronous clients of one
// process share one loop, mqtt_reader.h), and a reader here counting what arrives.
void Mqtt(const FloorShape& s, FloorRates& out) {
  const auto [host, port] = HostPort(s.mqtt_address);
  const std::string uri = "tcp://" + host + ":" + std::to_string(port);
  const std::string topic = "crv-floor/devices/floor/up";
  // Declared ahead of the reader, whose callback refers to it, so that it outlives the reader.
  std::atomic<long> arrived{0};
  MqttReader reader({.uri = uri, .user = s.mqtt_user, .password = s.mqtt_password,
                     .filter = topic, .id = "crv-floor-sub"},
                    [&](std::string_view, std::string_view) {
                      arrived.fetch_add(1, std::memory_order_relaxed);
                    });
  if (!reader.ok()) {
    out.error = "MQTT at " + s.mqtt_address + " refused the floor's reader";
    return;
  }
  // The publisher must outlast Measure: with a duration of 3 s it sends for 5 s, while measuring
  // takes 3.5 s, which leaves 1.5 s for the process to start and connect.
  const long ms = (s.duration + std::chrono::seconds(2)).count();
  // main takes these eight arguments by position, the program's name included, and the order must
  // match there. The password goes as a file's path, so it does not show on the command line.
  std::vector<std::string> args{s.program,      "--publish-floor", uri,
                                s.mqtt_user,    s.mqtt_password_file, topic,
                                std::to_string(s.mqtt_bytes), std::to_string(ms)};
  // argv points into the strings of args, which must not change until the process is spawned; the
  // list ends with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, s.program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    out.error = "could not start the floor's MQTT publisher";
    return;
  }
  out.mqtt = Measure(arrived, s.duration);
  int status = 0;
  // Reaps the child and waits for its own deadline to pass. A publisher that could not connect or
  // publish exits with 1, which voids the rate just taken.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    out.error = "the floor's MQTT publisher failed";
  }
}

}  // namespace

// Runs in the child process and returns its exit status: 0 after publishing for all of d, 1 when
// connecting or a publish fails.
int PublishFloor(const std::string& uri, const std::string& user,
                 const std::string& password_file, const std::string& topic, std::size_t bytes,
                 std::chrono::milliseconds d) {
  std::ifstream in(password_file);
  std::string password;
  // Only the first line counts, without its line break.
  std::getline(in, password);
  MQTTClient pub = nullptr;
  MQTTClient_connectOptions o = MQTTClient_connectOptions_initializer;
  o.username = user.c_str();
  o.password = password.c_str();
  o.cleansession = 1;
  if (MQTTClient_create(&pub, uri.c_str(), "crv-floor-pub", MQTTCLIENT_PERSISTENCE_NONE,
                        nullptr) != MQTTCLIENT_SUCCESS ||
      MQTTClient_connect(pub, &o) != MQTTCLIENT_SUCCESS) {
    return 1;
  }
  const std::string payload(std::max<std::size_t>(bytes, 1), 'x');
  const auto end = Clock::now() + d;
  int rc = 0;
  while (Clock::now() < end) {
    MQTTClient_deliveryToken token;
    if (MQTTClient_publish(pub, topic.c_str(), static_cast<int>(payload.size()),
                           const_cast<char*>(payload.data()), 0, 0,
                           &token) != MQTTCLIENT_SUCCESS) {
      rc = 1;
      break;
    }
  }
  MQTTClient_disconnect(pub, 1000);
  MQTTClient_destroy(&pub);
  return rc;
}

// The slowest hop limits the path: 9000 at the gateway and 4000 at Redis give at most 4000. A hop
// that never ran is still 0 and makes the result 0.
double FloorRates::uplinks() const {
  return std::min({gateway, broker, networkserver, handler, redis, mqtt});
}

FloorRates MeasureFloor(const FloorShape& s) {
  FloorRates out;
  // counts and service are declared before the server, which uses both, and so are destroyed after
  // it.
  Counts counts;

  Service service(counts, s.ns_answer_bytes);
  ::grpc::ServerBuilder b;
  // The system picks a free port, and BuildAndStart writes it here, so dialling has to come later.
  int port = 0;
  ::grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({s.key_pem, s.cert_pem});
  b.AddListeningPort("127.0.0.1:0", ::grpc::SslServerCredentials(tls), &port);
  // One connection may carry hundreds of streams: 3750 gateway streams over 16 channels are about
  // 235 on each.
  b.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, 65535);
  b.RegisterCallbackGenericService(&service);
  std::unique_ptr<::grpc::Server> server = b.BuildAndStart();
  if (!server) {
    out.error = "the floor's gRPC server did not start";
    return out;
  }
  // At least one, since Streams takes an index modulo the number of stubs.
  const int channels = std::max(1, s.channels);
  std::vector<std::unique_ptr<::grpc::GenericStub>> gateway_stubs, one;
  for (int i = 0; i < channels; ++i) {
    gateway_stubs.push_back(std::make_unique<::grpc::GenericStub>(Dial(port, s.cert_pem, i)));
  }
  one.push_back(std::make_unique<::grpc::GenericStub>(Dial(port, s.cert_pem, channels)));

  // Every frame is heard by its cluster's three gateways, and the router forwards each copy.
  out.gateway = Streams(gateway_stubs, kGatewayMethod, s.gateway_streams, Bytes(s.gateway_bytes),
                        counts.gateway, s.duration) / 3;
  // One stream from each router to the broker, on a connection of its own.
  out.broker = Streams(gateway_stubs, kBrokerMethod, channels, Bytes(s.broker_bytes),
                       counts.broker, s.duration) / 3;
  // The broker passes on one deduplicated message per uplink, so this rate is not divided.
  out.handler =
      Streams(one, kHandlerMethod, 1, Bytes(s.handler_bytes), counts.handler, s.duration);
  {
    // The devices lookup and the uplink: two calls per uplink.
    std::atomic<bool> stop{false};
    // The flag, the counter and the request buffers come before the callers, which refer to them.
    Pending pending;
    const ::grpc::ByteBuffer devices_req = Bytes(s.ns_request_bytes),
                             uplink_req = Bytes(s.handler_bytes);
    std::vector<std::unique_ptr<::grpc::GenericStub>> ns;
    for (int i = 0; i < std::max(1, s.ns_channels); ++i) {
      // The index goes on from the earlier channels: with 16 of them, 0 to 15 are the gateways',
      // 16 the handler's, and these start at 17.
      ns.push_back(std::make_unique<::grpc::GenericStub>(Dial(port, s.cert_pem, channels + 1 + i)));
    }
    std::vector<std::unique_ptr<Caller>> callers;
    for (int i = 0; i < s.unary_callers; ++i) {
      callers.push_back(std::make_unique<Caller>(*ns[static_cast<std::size_t>(i) % ns.size()],
                                                 devices_req, uplink_req, counts.unary, stop,
                                                 pending));
    }
    // 10000 calls per second are 5000 uplinks.
    out.networkserver = Measure(counts.unary, s.duration) / 2;
    stop = true;
    pending.Wait(std::chrono::seconds(60));
  }
  // Calls still open after five seconds are cancelled. With the server down, it takes no processor
  // time from the Redis and MQTT stretches.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));

  // Redis: a small hash like a device's, read back again and again.
  const std::string key = "crv-floor:device";
  redisContext* c = DialRedis(s);
  // Returning here skips MQTT as well; redis and mqtt stay 0, and so does uplinks().
  if (c == nullptr) {
    out.error = "no Redis at " + s.redis_address;
    return out;
  }
  if (auto* r = static_cast<redisReply*>(redisCommand(
          c, "HSET %s app_id bench dev_id floor dev_addr 26010000 f_cnt_up 1 f_cnt_down 0 "
             "last_seen 1700000000 nwk_s_key 00112233445566778899AABBCCDDEEFF",
          key.c_str()))) {
    freeReplyObject(r);
  }
  {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < s.redis_callers; ++i) {
      threads.emplace_back([&] {
        // A hiredis context must not be shared between threads, so each caller dials its own; one
        // that cannot connect adds nothing to the count.
        redisContext* rc = DialRedis(s);
        if (rc == nullptr) return;
        while (!stop.load(std::memory_order_relaxed)) {
          auto* r = static_cast<redisReply*>(redisCommand(rc, "HGETALL %s", key.c_str()));
          // A null reply means the connection is broken, and hiredis cannot use that context
          // again.
          if (r == nullptr) break;
          freeReplyObject(r);
          counts.redis.fetch_add(1, std::memory_order_relaxed);
        }
        redisFree(rc);
      });
    }
    // 36000 round trips per second at 9 per uplink are 4000 uplinks. The tiny lower bound avoids
    // dividing by zero.
    out.redis = Measure(counts.redis, s.duration) / std::max(s.redis_per_uplink, 1e-9);
    stop = true;
    // The threads refer to key, counts and stop, so they must end before any of these goes.
    for (auto& t : threads) t.join();
  }
  if (auto* r = static_cast<redisReply*>(redisCommand(c, "DEL %s", key.c_str()))) {
    freeReplyObject(r);
  }
  redisFree(c);

  // Reports its own failures through out.error; the rates measured so far are kept.
  Mqtt(s, out);
  return out;
}

}  // namespace crv::bench::e2e

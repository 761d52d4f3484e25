// Uplinks (three payload fields, field topics off) handed to the MQTT and AMQP sinks and published
// to the real brokers bench/run starts (CRV_MQTT_ADDRESS, CRV_AMQP_ADDRESS), beside bare paho and
// bare amqp_basic_publish sending the same JSON bytes under the same topic or routing key. A
// subscriber counts what arrives; each run ends when all its messages have, so both sides are
// timed by the wall clock up to delivery. Goal: the sinks reach at least 70 % of the bare rate.

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <benchmark/benchmark.h>
#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "amqp/default_client.h"
#include "amqp/publisher.h"
#include "amqp/sink.h"
#include "amqp/subscriber.h"
#include "mqtt/default_client.h"
#include "mqtt/sink.h"
#include "utils/clock/clock.h"
#include "utils/random/random.h"
#include "utils/timer/timer.h"

namespace {

namespace types = crv::core::types;
using namespace std::chrono_literals;

// Every run in both the sink and the bare benchmarks builds its message here, so both sides
// serialise identical content. The IDs matter too: the counters listen for bench-app and the bare
// loops spell out bench-app and bench-dev in their topic and routing key, so a change here must be
// repeated there.
std::shared_ptr<types::UplinkMessage> Uplink() {
  auto up = std::make_shared<types::UplinkMessage>();
  up->AppID = "bench-app";
  up->DevID = "bench-dev";
  up->FPort = 1;
  up->FCnt = 1234;
  up->PayloadRaw = std::vector<std::uint8_t>{0x09, 0xc4, 0x17, 0x70, 0x25};
  up->PayloadFields = {{"temperature", 25.0}, {"humidity", 60.0}, {"battery", 3.7}};
  up->Metadata.Frequency = 868.1f;
  up->Metadata.DataRate = "SF7BW125";
  up->Metadata.Modulation = "LORA";
  up->Metadata.CodingRate = "4/5";
  up->Metadata.Gateways.resize(1);
  up->Metadata.Gateways[0].GtwID = "bench-gateway";
  up->Metadata.Gateways[0].RSSI = -42;
  up->Metadata.Gateways[0].SNR = 9.5f;
  return up;
}

// Returns null after marking the run as skipped, so the caller has to return at once instead of
// entering its loop.
const char* Address(benchmark::State& state, const char* var) {
  const char* a = std::getenv(var);
  if (a == nullptr) state.SkipWithError((std::string(var) + " is not set").c_str());
  return a;
}

// Waits until n messages have been counted (or a minute has passed).
void AwaitCount(const std::atomic<std::int64_t>& count, std::int64_t n) {
  // The steady clock keeps the one-minute limit unaffected by changes to the system time. With n
  // at 0 the loop ends at once.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (count.load() < n && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100us);
  }
}

// Counts what arrives on the uplink topic, outside the package.
struct MQTTCounter {
  // The random suffix keeps client IDs distinct, since an MQTT broker drops an existing session
  // when another client connects with the same ID.
  explicit MQTTCounter(const std::string& address)
      : client("tcp://" + address, "crvbench-count-" + crv::utils::random::String(16)) {
    // The callback is set before connecting and the subscription is waited for, so a publication
    // sent after construction finds the counter listening. paho calls it on its own thread, which
    // is why count is atomic.
    client.set_message_callback([this](::mqtt::const_message_ptr) { ++count; });
    client.connect()->wait();
    // The + matches exactly one topic level, here the device ID, so bench-app/devices/bench-dev/up
    // is counted while deeper topics are not.
    client.subscribe("bench-app/devices/+/up", 0)->wait();
  }
  ~MQTTCounter() { client.disconnect()->wait(); }
  ::mqtt::async_client client;
  std::atomic<std::int64_t> count{0};
};

void BM_MQTTSinkUplink(benchmark::State& state) {
  const char* address = Address(state, "CRV_MQTT_ADDRESS");
  if (address == nullptr) return;
  // The constructor can throw, so it runs inside the try block, while the pointer declared outside
  // keeps the counter alive for the rest of the run.
  std::unique_ptr<MQTTCounter> made;
  try {
    made = std::make_unique<MQTTCounter>(address);
  } catch (const ::mqtt::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  MQTTCounter& counter = *made;
  crv::utils::timer::Service timers(crv::utils::clock::SystemClock());
  crv::mqtt::DefaultClient client(crv::log::Noop(), "crvhdl", "", "",
                                  {std::string("tcp://") + address});
  if (!client.Connect().ok()) {
    state.SkipWithError("no mosquitto at CRV_MQTT_ADDRESS");
    return;
  }
  std::int64_t sent = 0;
  {
    crv::mqtt::Sink::Options o;
    // Topics per field would add publications that the bare loop does not send.
    o.fields = false;
    crv::mqtt::Sink sink(client, timers, crv::log::Noop(), o);
    auto up = Uplink();
    for (auto _ : state) {
      sink.Uplink(up);
      ++sent;
    }
    // Waits inside the sink's scope, so the sink is still alive while its last messages are on
    // their way.
    AwaitCount(counter.count, sent);
  }
  state.SetItemsProcessed(sent);
  state.SetLabel("vs BM_BarePahoPublish/real_time goal <= 1.43 (70 % of the bare rate)");
}
// Wall time sets the iteration count and the item rate, because much of the work happens on other
// threads. It also adds the /real_time suffix by which the labels name their counterpart.
BENCHMARK(BM_MQTTSinkUplink)->UseRealTime();

void BM_BarePahoPublish(benchmark::State& state) {
  const char* address = Address(state, "CRV_MQTT_ADDRESS");
  if (address == nullptr) return;
  // paho reports failures by exceptions: the run stops with the reason.
  try {
    auto counter = std::make_unique<MQTTCounter>(address);
    ::mqtt::async_client client(std::string("tcp://") + address,
                                "crvbench-bare-" + crv::utils::random::String(16));
    client.connect()->wait();
    const auto up = Uplink();
    const std::string topic = "bench-app/devices/bench-dev/up";
    // At most ten publications open, as the fan-out's sink holds: paho refuses more than it
    // buffers.
    std::vector<::mqtt::delivery_token_ptr> open(10);
    std::int64_t sent = 0;
    for (auto _ : state) {
      // The sink writes each uplink's JSON: so does the bare loop.
      const std::string json = types::MarshalJSON(*up);
      // The slots form a ring: publication 10 maps to slot 0 and first waits for the token of
      // publication 0. During the first ten turns the slots are still empty, hence the null check.
      auto& slot = open[sent % open.size()];
      if (slot) slot->wait();
      slot = client.publish(topic, json.data(), json.size(), 0, false);
      ++sent;
    }
    AwaitCount(counter->count, sent);
    client.disconnect()->wait();
    state.SetItemsProcessed(sent);
  } catch (const ::mqtt::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_BarePahoPublish)->UseRealTime();

// Counts deliveries of the exchange's uplink key on a queue of its own.
struct AMQPCounter {
  // Each step runs only if the one before succeeded, and ok keeps the outcome. The queue is
  // declared before its name is read for the binding, and the consumer starts last, once the
  // binding exists.
  AMQPCounter(const std::string& address, const std::string& exchange)
      : client(crv::log::Noop(), user(), password(), address) {
    ok = client.Connect().ok() && client.EnsureExchange(exchange).ok();
    if (!ok) return;
    sub = client.NewSubscriber(exchange, "", false, true);
    ok = sub->Open().ok() && sub->QueueDeclare().ok() &&
         sub->QueueBind(sub->queue(), "bench-app.devices.*.up").ok();
    if (!ok) return;
    auto consumer = std::make_shared<crv::amqp::Consumer>();
    consumer->queue = sub->queue();
    // The handler captures this, so the counter must stay at one place in memory while the
    // consumer runs.
    consumer->handler = [this](const crv::amqp::Delivery&) {
      ++count;
      return crv::amqp::Settle::kAck;
    };
    ok = client.StartConsumer(sub.get(), consumer).ok();
  }
  // The counter, the sink's client and the bare connection all log in with these same credentials.
  static std::string user() {
    const char* u = std::getenv("CRV_SERVICES_USER");
    return u ? u : "guest";
  }
  static std::string password() {
    const char* p = std::getenv("CRV_SERVICES_PASSWORD");
    return p ? p : "guest";
  }
  crv::amqp::DefaultClient client;
  std::unique_ptr<crv::amqp::Subscriber> sub;
  std::atomic<std::int64_t> count{0};
  bool ok = false;
};

const std::string kExchange = "crvbench.handler";

void BM_AMQPSinkUplink(benchmark::State& state) {
  const char* address = Address(state, "CRV_AMQP_ADDRESS");
  if (address == nullptr) return;
  // Comes before any publishing, because it ensures the exchange and binds the queue; RabbitMQ
  // drops messages that no binding matches.
  AMQPCounter counter(address, kExchange);
  crv::amqp::DefaultClient client(crv::log::Noop(), AMQPCounter::user(), AMQPCounter::password(),
                                  address);
  if (!counter.ok || !client.Connect().ok()) {
    state.SkipWithError("no rabbitmq-server at CRV_AMQP_ADDRESS");
    return;
  }
  auto pub = client.NewPublisher(kExchange);
  if (!pub->Open().ok()) {
    state.SkipWithError("could not open a channel");
    return;
  }
  std::int64_t sent = 0;
  {
    crv::amqp::Sink sink(*pub, crv::log::Noop(), {});
    auto up = Uplink();
    for (auto _ : state) {
      sink.Uplink(up);
      ++sent;
    }
  }
  AwaitCount(counter.count, sent);
  state.SetItemsProcessed(sent);
  state.SetLabel("vs BM_BareAMQPPublish/real_time goal <= 1.43 (70 % of the bare rate)");
}
BENCHMARK(BM_AMQPSinkUplink)->UseRealTime();

void BM_BareAMQPPublish(benchmark::State& state) {
  const char* address = Address(state, "CRV_AMQP_ADDRESS");
  if (address == nullptr) return;
  AMQPCounter counter(address, kExchange);
  const std::string a = address;
  // Splits at the last colon: for "host:5672" rfind gives 4, so the host is the first four
  // characters and atoi reads 5672 from index 5.
  const std::string host = a.substr(0, a.rfind(':'));
  const int port = std::atoi(a.c_str() + a.rfind(':') + 1);
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* sock = amqp_tcp_socket_new(conn);
  // The counter is checked first, so a failed one skips the dialling. The login asks for virtual
  // host "/", no channel limit, frames up to 131072 bytes and a 10-second heartbeat.
  if (!counter.ok || amqp_socket_open(sock, host.c_str(), port) != AMQP_STATUS_OK ||
      amqp_login(conn, "/", 0, 131072, 10, AMQP_SASL_METHOD_PLAIN, AMQPCounter::user().c_str(),
                 AMQPCounter::password().c_str())
              .reply_type != AMQP_RESPONSE_NORMAL) {
    amqp_destroy_connection(conn);
    state.SkipWithError("no rabbitmq-server at CRV_AMQP_ADDRESS");
    return;
  }
  amqp_channel_open(conn, 1);
  const auto up = Uplink();
  const std::string key = "bench-app.devices.bench-dev.up";
  amqp_basic_properties_t props{};
  // The library sends just the properties whose flag is set, so each field filled in below needs
  // its bit here.
  props._flags =
      AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_TIMESTAMP_FLAG;
  props.content_type = amqp_cstring_bytes("application/json");
  // Mode 2 marks the message as persistent.
  props.delivery_mode = 2;
  props.timestamp = 1;
  std::int64_t sent = 0;
  for (auto _ : state) {
    const std::string json = types::MarshalJSON(*up);
    // Mandatory and immediate are both off. The body points into json without copying it, so the
    // string has to outlive the call; the cast is needed because amqp_bytes_t holds a non-const
    // pointer.
    amqp_basic_publish(conn, 1, amqp_cstring_bytes(kExchange.c_str()),
                       amqp_cstring_bytes(key.c_str()), 0, 0, &props,
                       amqp_bytes_t{json.size(), const_cast<char*>(json.data())});
    ++sent;
  }
  AwaitCount(counter.count, sent);
  // Channel, connection and state are released in that order, since each close still needs the
  // connection state that the last call frees.
  amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_BareAMQPPublish)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

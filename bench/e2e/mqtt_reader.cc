/*
 * Connects and subscribes at QoS 0, then polls on a background thread that hands each message to
 * the handler. A failed connect or subscribe leaves a null client and no thread, which the
 * destructor accepts. Destruction joins the thread before closing the client it polls.
 */
#include "e2e/mqtt_reader.h"

#include <MQTTClient.h>

#include <cstring>

namespace crv::bench::e2e {

MqttReader::MqttReader(const MqttReaderOptions& o, Handler handler)
    : handler_(std::move(handler)) {
  MQTTClient c = nullptr;
  MQTTClient_connectOptions co = MQTTClient_connectOptions_initializer;
  co.username = o.user.c_str();
  co.password = o.password.c_str();
  co.cleansession = 1;
  if (MQTTClient_create(&c, o.uri.c_str(), o.id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
      MQTTCLIENT_SUCCESS) {
    return;
  }
  if (MQTTClient_connect(c, &co) != MQTTCLIENT_SUCCESS ||
      MQTTClient_subscribe(c, o.filter.c_str(), 0) != MQTTCLIENT_SUCCESS) {
    MQTTClient_destroy(&c);
    return;
  }
  client_ = c;
  thread_ = std::thread([this, c] {
    while (!stop_.load(std::memory_order_relaxed)) {
      char* topic = nullptr;
      int len = 0;
      MQTTClient_message* m = nullptr;
      // A timeout also returns success, but with a null message. The 100 ms limit lets an idle
      // loop notice stop_ soon.
      if (MQTTClient_receive(c, &topic, &len, &m, 100) != MQTTCLIENT_SUCCESS || m == nullptr) {
        continue;
      }
      // The views point into paho's buffers, freed right after this call, so the handler must copy
      // what it keeps.
      handler_(std::string_view(topic,
                                len > 0 ? static_cast<std::size_t>(len) : std::strlen(topic)),
               std::string_view(static_cast<const char*>(m->payload),
                                static_cast<std::size_t>(m->payloadlen)));
      MQTTClient_freeMessage(&m);
      MQTTClient_free(topic);
    }
  });
}

MqttReader::~MqttReader() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (client_ != nullptr) {
    MQTTClient c = client_;
    MQTTClient_disconnect(c, 1000);
    MQTTClient_destroy(&c);
  }
}

}  // namespace crv::bench::e2e

#pragma once

// The floor of the uplink path: the bare cost of the messages one uplink makes on its way, with
// nothing of ours in between. For the time given it drives, all at once on this machine:
//   - gRPC with stock generic stubs over TLS (raw byte buffers of the hop messages' sizes): the
//     gateway hop on as many streams and channels as the load has, each stream writing its next
//     message when the last one went; a stream per channel for the routers' hop to their broker
//     and one for the broker's hop to its handler; unary calls for the broker's two calls to its
//     network server, from a number of callers at once over as many channels as the broker has;
//   - hiredis round trips, from as many connections as the components hold;
//   - mosquitto publishes of the application's message size from one client, to a subscriber
//     that counts them.
// Each hop's rate over its messages per uplink is an uplink rate; the floor is the lowest.

#include <chrono>
#include <cstddef>
#include <string>

namespace crv::bench::e2e {

struct FloorShape {
  std::chrono::milliseconds duration{10'000};
  int gateway_streams = 0;
  int channels = 1;
  int unary_callers = 16;
  int ns_channels = 1;
  int redis_callers = 8;
  double redis_per_uplink = 1;  // round trips the components make per uplink
  // The bytes of each hop's message.
  std::size_t gateway_bytes = 0, broker_bytes = 0, ns_request_bytes = 0, ns_answer_bytes = 0,
              handler_bytes = 0, mqtt_bytes = 0;
  // TLS of the floor's own gRPC server: a certificate for 127.0.0.1 and its key (PEM).
  std::string cert_pem, key_pem;
  std::string redis_address, redis_password;  // host:port
  std::string mqtt_address, mqtt_user, mqtt_password, mqtt_password_file;
  std::string program;  // this program, which publishes for the floor (PublishFloor)
};

struct FloorRates {
  // Uplinks per second each hop allows.
  double gateway = 0, broker = 0, networkserver = 0, handler = 0, redis = 0, mqtt = 0;
  double uplinks() const;
  std::string error;  // what did not run; the rates are then not a floor
};

FloorRates MeasureFloor(const FloorShape& shape);

// The floor's MQTT publisher, in a process of its own: QoS 0 messages of the given size, one
// after the other, for the time given; the process's exit status.
int PublishFloor(const std::string& uri, const std::string& user,
                 const std::string& password_file, const std::string& topic, std::size_t bytes,
                 std::chrono::milliseconds d);

}  // namespace crv::bench::e2e

#pragma once

// What publishers and subscribers share: a channel of the client's connection, recorded by the
// client so that it is reopened under its number after a reconnect.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "utils/errors/result.h"

namespace crv::amqp {

class DefaultClient;

// One delivery as the I/O thread read it.
struct Delivery {
  std::uint16_t channel = 0;
  std::uint64_t tag = 0;
  std::uint64_t generation = 0;  // of the connection it came on
  std::string exchange;
  std::string routing_key;
  std::string body;
  std::string content_type;
  std::uint64_t timestamp = 0;  // seconds since the epoch; 0 when absent
  std::uint8_t delivery_mode = 0;
};

enum class Settle { kAck, kReject };

// A consumption of one queue. The I/O thread hands its deliveries over; a thread of the consumer
// runs the handler on each in order and then settles it, so a slow handler never holds up the
// connection.
struct Consumer {
  std::string queue;
  std::function<Settle(const Delivery&)> handler;
  std::string tag;  // the broker's, on the I/O thread only
  struct State;
  std::shared_ptr<State> state;
};

class ChannelClient {
 public:
  ChannelClient(DefaultClient& client, std::string name, std::string exchange)
      : client_(client), name_(std::move(name)), exchange_(std::move(exchange)) {}
  virtual ~ChannelClient();
  ChannelClient(const ChannelClient&) = delete;
  ChannelClient& operator=(const ChannelClient&) = delete;

  // "Could not open AMQP channel (...)".
  Status Open();
  // Ends the consumers (their handlers finish first), then closes the channel.
  Status Close();

  const std::string& name() const { return name_; }
  const std::string& exchange() const { return exchange_; }
  std::uint16_t channel() const { return channel_.load(); }

 protected:
  DefaultClient& client_;

 private:
  const std::string name_;
  const std::string exchange_;
  std::atomic<std::uint16_t> channel_{0};
};

}  // namespace crv::amqp

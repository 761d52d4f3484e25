#pragma once

// The AMQP 0-9-1 client of the application side, on rabbitmq-c. A connection of rabbitmq-c is
// not thread-safe, so one I/O thread owns it: every operation (channel, declaration, publish,
// acknowledgement) is posted to that thread, which between them reads deliveries and keeps the
// heartbeat (10 s). After the connection breaks the thread reconnects without end, reopens every
// recorded channel under its number and starts each consumer's consumption again.
//
//   DefaultClient client(logger, user, password, "127.0.0.1:5672");
//   if (Status s = client.Connect(); !s.ok()) ...
//   auto publisher = client.NewPublisher("crv.handler");
//   if (Status s = publisher->Open(); ...) ...
//   publisher->PublishUplink(up);
//
// The client holds no credentials of its own: a caller with no user name passes the deployment's
// defaults in Options.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "utils/errors/result.h"

struct amqp_connection_state_t_;

namespace crv::amqp {

class Publisher;
class Subscriber;
class ChannelClient;
struct Consumer;

using Connection = amqp_connection_state_t_*;

struct Options {
  int connect_retries = 10;
  std::chrono::milliseconds connect_retry_delay{1000};
  std::uint16_t prefetch_count = 3;
  std::uint32_t prefetch_size = 0;
  // Used when the user name is empty.
  std::string default_username;
  std::string default_password;
};

class DefaultClient {
 public:
  // host is "host:port" (port 5672 when absent). A null logger is the process's default one.
  DefaultClient(log::InterfacePtr logger, std::string username, std::string password,
                std::string host, Options options = {});
  // Disconnect.
  ~DefaultClient();
  DefaultClient(const DefaultClient&) = delete;
  DefaultClient& operator=(const DefaultClient&) = delete;

  // Up to connect_retries attempts, connect_retry_delay apart; then "Could not connect to AMQP
  // server (...)".
  Status Connect();
  // Closes every recorded channel and the connection; the client does not reconnect.
  void Disconnect();
  bool IsConnected() const;
  // "amqp://user@host": the password is never shown.
  std::string url() const;

  // Makes sure the topic exchange exists (durable), creating it when a passive declaration
  // fails.
  Status EnsureExchange(const std::string& name);

  std::unique_ptr<Publisher> NewPublisher(std::string exchange);
  std::unique_ptr<Subscriber> NewSubscriber(std::string exchange, std::string queue, bool durable,
                                            bool auto_delete);

  const log::InterfacePtr& logger() const { return log_; }
  const Options& options() const { return options_; }

  // For the channel clients. fn runs on the I/O thread with the connection, or with no
  // connection (null) and an error when there is none; it must not block.
  using Op = std::function<void(Connection, std::uint64_t generation)>;
  void Post(Op fn);
  // Posts fn and waits for its result. Never call it from the I/O thread or a delivery handler.
  Status Run(std::function<Status(Connection)> fn);
  // Channels: opened under a new number and recorded, so that they follow every reconnect.
  Result<std::uint16_t> OpenChannel(ChannelClient* owner);
  Status CloseChannel(ChannelClient* owner);
  // Starts a consumption on the I/O thread (and again after every reconnect); its deliveries go
  // to the consumer.
  Status StartConsumer(ChannelClient* owner, std::shared_ptr<Consumer> consumer);
  void StopConsumers(ChannelClient* owner);
  // The generation of the connection deliveries came on: acknowledgements of an older one are
  // dropped, since their tags mean nothing on the new channel.
  std::uint64_t generation() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  log::InterfacePtr log_;
  Options options_;
};

}  // namespace crv::amqp

#pragma once

// Reads one topic filter on paho's synchronous client, on a thread of its own: it keeps up with
// some 60,000 messages per second, where paho's asynchronous client falls behind (and the
// server then drops messages for it) above about 5,000. The synchronous clients of one process
// share one socket loop: a reader's loop may take a packet meant for another client that is
// still connecting, so connect any other client of the process before the reader starts.
//
//   MqttReader r({.uri = "tcp://127.0.0.1:1883", .user = u, .password = p, .filter = "app/#"},
//                [](std::string_view topic, std::string_view payload) { ... });
//   if (!r.ok()) ...

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace crv::bench::e2e {

struct MqttReaderOptions {
  std::string uri;  // tcp://host:port
  std::string user, password;
  std::string filter;
  std::string id = "crv-bench";  // the client ID
};

class MqttReader {
 public:
  // Runs on the reader's thread.
  using Handler = std::function<void(std::string_view topic, std::string_view payload)>;

  MqttReader(const MqttReaderOptions& options, Handler handler);
  ~MqttReader();
  MqttReader(const MqttReader&) = delete;
  MqttReader& operator=(const MqttReader&) = delete;

  // Whether the client connected and subscribed.
  bool ok() const { return client_ != nullptr; }

 private:
  Handler handler_;
  void* client_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace crv::bench::e2e

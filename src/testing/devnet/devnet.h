#pragma once

// The whole network of scripts/devnet.sh for a test: its own redis-server, mosquitto and
// rabbitmq-server, the five components of the build's crv, keys, certificates and tokens, in a
// temporary folder. Parts stop and start again through the same script, by the PIDs it wrote.
//
//   crv::test::Devnet net;                      // waits until every part is healthy
//   ASSERT_TRUE(net.ok()) << net.error();
//   net.Get("CRV_DEVNET_ROUTER_ADDRESS");       // what DIR/env lists
//   net.Part("stop", "redis");

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testing/process/process.h"
#include "testing/temp_dir.h"

namespace crv::test {

struct DevnetOptions {
  std::string crv;        // the crv executable
  std::string tools;      // the build's tools folder (devtoken)
  std::string source;     // the source tree (scripts/devnet.sh); empty: CRV_SOURCE_DIR
  std::chrono::seconds start_timeout{400};
  // A handler that does not start leaves the rest up (CRV_DEVNET_HANDLER_FAILED=1).
  bool handler_optional = false;
};

class Devnet {
 public:
  explicit Devnet(DevnetOptions options);
  // Stops every part by its PID and waits for the script to end.
  ~Devnet();
  Devnet(const Devnet&) = delete;
  Devnet& operator=(const Devnet&) = delete;

  bool ok() const { return error_.empty(); }
  // What went wrong on the way up, with the script's output.
  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_.path(); }
  // A value of DIR/env; empty when it lists none.
  std::string Get(const std::string& key) const;
  // The content of the file a value of DIR/env names, without its last newline.
  std::string File(const std::string& key) const;
  // "stop" or "start" of "redis" or a component, run to its end; the script's status.
  int Part(const std::string& action, const std::string& part);
  // Stops the script and with it every part; its exit status.
  int Stop();
  pid_t pid() { return script_ ? script_->pid() : -1; }
  std::string Output() const;

 private:
  void ReadEnv();

  DevnetOptions options_;
  TempDir dir_{"crv-devnet"};
  TempDir aside_{"crv-devnet-aside"};  // what the script must not empty
  std::unique_ptr<Process> script_;
  std::map<std::string, std::string> env_;
  Process::Env env_vars_;
  std::string error_;
};

// Whether http://address/healthz answers 200 within timeout.
bool WaitHealthy(const std::string& address, std::chrono::milliseconds timeout);

// The sum of a counter's samples on http://address/metrics whose labels contain every one of
// labels ("message_type=\"UnconfirmedUp\""); -1 when the page cannot be read.
double CounterSum(const std::string& address, std::string_view name,
                  const std::vector<std::string>& labels = {});

// mosquitto_sub on the network's MQTT server, printing "topic payload" lines; its options (and
// the password) come from the network's client file, never from its command line.
class MqttSubscriber {
 public:
  MqttSubscriber(const Devnet& net, const std::string& topic);
  // Lines so far.
  std::vector<std::string> Lines() const;
  // Waits until at least n lines came; the lines then.
  std::vector<std::string> WaitFor(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  std::unique_ptr<Process> process_;
};

}  // namespace crv::test

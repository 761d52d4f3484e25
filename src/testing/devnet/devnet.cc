/*
 * Runs scripts/devnet.sh as a child bash process and takes the appearance of the file "env" in the
 * network's folder as the sign that it is up. The KEY=VALUE lines of that file become the map
 * behind Get and File. Part runs the same script once more, to its end, on the same folder and
 * then reads the map again. The free functions and MqttSubscriber watch the running network from
 * outside, over HTTP and through the output of mosquitto_sub.
 */
#include "testing/devnet/devnet.h"

#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace crv::test {

namespace {

// The explicit option wins over CRV_SOURCE_DIR; with neither, paths are relative to the current
// directory.
std::string Source(const DevnetOptions& o) {
  if (!o.source.empty()) return o.source;
  const char* s = std::getenv("CRV_SOURCE_DIR");
  return s == nullptr ? "." : s;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

Devnet::Devnet(DevnetOptions options) : options_(std::move(options)) {
  const std::string script = Source(options_) + "/scripts/devnet.sh";
  std::vector<std::string> args{script, "--dir", dir(), "--crv", options_.crv, "--tools",
                                options_.tools, "--watch", std::to_string(::getpid())};
  if (options_.handler_optional) args.push_back("--handler-optional");
  args.push_back("up");
  // The resolver library's own leak in looking up "localhost", which no code of ours can free.
  const std::string supp = aside_.Path("lsan.supp");
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before the script starts with LSAN_OPTIONS naming it.
  std::ofstream(supp) << "leak:libcares.so\n";
  env_vars_ = {{"LSAN_OPTIONS", "suppressions=" + supp}};
  script_ = std::make_unique<Process>("/bin/bash", args, env_vars_, aside_.path());
  const auto end = std::chrono::steady_clock::now() + options_.start_timeout;
  while (!std::filesystem::exists(dir_.Path("env"))) {
    // Asked in each round, so a script that fails early ends the wait at once and not after
    // start_timeout. Both failures return without throwing: error_ makes ok() false, and env_
    // stays empty.
    if (!script_->Running()) {
      error_ = "scripts/devnet.sh ended on its way up:\n" + Output();
      return;
    }
    if (std::chrono::steady_clock::now() > end) {
      error_ = "scripts/devnet.sh was not up in time:\n" + Output();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ReadEnv();
}

Devnet::~Devnet() { Stop(); }

int Devnet::Stop() {
  if (!script_) return -1;
  // The destructor calls Stop again after a test's own call, so the signal goes out only while the
  // script still runs.
  if (script_->Running()) script_->Signal(SIGTERM);
  auto status = script_->Wait(std::chrono::seconds(120));
  // No status within the 120 seconds gives -1, the same as having no script.
  return status.value_or(-1);
}

std::string Devnet::Output() const {
  if (!script_) return "";
  return script_->Stdout() + script_->Stderr();
}

void Devnet::ReadEnv() {
  env_.clear();
  std::ifstream in(dir_.Path("env"));
  for (std::string line; std::getline(in, line);) {
    // Split at the first '=', so a value may hold more of them: "A=b=c" gives A the value "b=c".
    // Lines without '=' are skipped.
    const auto eq = line.find('=');
    if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
  }
}

std::string Devnet::Get(const std::string& key) const {
  auto it = env_.find(key);
  return it == env_.end() ? "" : it->second;
}

std::string Devnet::File(const std::string& key) const { return Trimmed(ReadFile(Get(key))); }

int Devnet::Part(const std::string& action, const std::string& part) {
  const std::string script = Source(options_) + "/scripts/devnet.sh";
  Ran r = RunToEnd("/bin/bash", {script, "--dir", dir(), action, part}, env_vars_,
                   std::chrono::seconds(120));
  if (r.status != 0) error_ = r.out + r.err;
  // Read again whatever the status, so that Get answers from the file as this run left it.
  ReadEnv();
  return r.status;
}

bool WaitHealthy(const std::string& address, std::chrono::milliseconds timeout) {
  const auto colon = address.rfind(':');
  httplib::Client c(address.substr(0, colon), std::stoi(address.substr(colon + 1)));
  c.set_connection_timeout(std::chrono::seconds(2));
  const auto end = std::chrono::steady_clock::now() + timeout;
  // The deadline is looked at between requests, so one under way can run past it. A failed
  // connection counts as not healthy yet and is tried again; a timeout of zero gives false without
  // asking.
  while (std::chrono::steady_clock::now() < end) {
    auto res = c.Get("/healthz");
    if (res && res->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

double CounterSum(const std::string& address, std::string_view name,
                  const std::vector<std::string>& labels) {
  const auto colon = address.rfind(':');
  httplib::Client c(address.substr(0, colon), std::stoi(address.substr(colon + 1)));
  c.set_connection_timeout(std::chrono::seconds(2));
  auto res = c.Get("/metrics");
  if (!res || res->status != 200) return -1;
  double sum = 0;
  std::istringstream in(res->body);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name, 0) != 0 || line.size() <= name.size()) continue;
    // The name must end here: "rx_total" takes "rx_total 4" and "rx_total{...} 4" but not
    // "rx_total_bytes 4". Lines starting with '#' already failed the prefix test.
    if (line[name.size()] != '{' && line[name.size()] != ' ') continue;
    bool all = true;
    for (const auto& l : labels) all = all && line.find(l) != std::string::npos;
    // The value follows the last blank: rx_total{type="a"} 3 adds 3. When no line matches, the sum
    // is 0, which differs from the -1 of an unreadable page.
    if (all) sum += std::stod(line.substr(line.rfind(' ') + 1));
  }
  return sum;
}

MqttSubscriber::MqttSubscriber(const Devnet& net, const std::string& topic) {
  // The variable names the folder where mosquitto_sub looks for its file of default options.
  process_ = std::make_unique<Process>(
      "/usr/bin/mosquitto_sub", std::vector<std::string>{"-t", topic, "-v"},
      Process::Env{{"XDG_CONFIG_HOME", net.Get("CRV_DEVNET_MQTT_CLIENT_CONFIG")}});
}

std::vector<std::string> MqttSubscriber::Lines() const {
  std::vector<std::string> lines;
  std::istringstream in(process_->Stdout());
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Counts all lines since the subscriber started, not those new since the last call; to wait for
// one more, pass Lines().size() + 1. On timeout the result is shorter than n.
std::vector<std::string> MqttSubscriber::WaitFor(std::size_t n,
                                                 std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  auto lines = Lines();
  while (lines.size() < n && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lines = Lines();
  }
  return lines;
}

}  // namespace crv::test

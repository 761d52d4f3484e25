#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "utils/clock/clock.h"

namespace crv::api::stats {

// Figures of the host, as the status answers carry them (single-precision reals).
struct SystemStats {
  struct Loadstats {
    float load1 = 0, load5 = 0, load15 = 0;
  };
  struct CPUStats {
    float user = 0, system = 0, idle = 0, percentage = 0;
  };
  struct MemoryStats {
    uint64_t total = 0, available = 0, used = 0;
  };
  std::optional<Loadstats> load;
  std::optional<CPUStats> cpu;
  std::optional<MemoryStats> memory;
};

// Figures of this process.
struct ComponentStats {
  struct CPUStats {
    float user = 0, system = 0, idle = 0, percentage = 0;
  };
  struct MemoryStats {
    uint64_t memory = 0, swap = 0, heap = 0, stack = 0;
  };
  uint64_t uptime = 0;
  std::optional<CPUStats> cpu;
  std::optional<MemoryStats> memory;
  uint64_t goroutines = 0;  // threads of the process
  float gc_cpu_fraction = 0;
};

// Measures the host and one process from a /proc tree. The two processor percentages come from
// samples taken every interval by a background thread; everything else is read when asked.
class Collector {
 public:
  struct Options {
    std::string proc = "/proc";
    std::string pid;  // empty: this process
    std::chrono::nanoseconds interval = std::chrono::seconds(10);
    utils::clock::Clock* clock = nullptr;  // null: the host's clock
  };

  // The start time is now.
  explicit Collector(Options options);
  Collector() : Collector(Options{}) {}
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Starts the sampling thread; at most once.
  void Start();
  // One sampling step of both tasks: the percentages over the time since the previous step. A
  // task whose measurement fails stops for good and its last percentage stays.
  void Sample();

  SystemStats GetSystem() const;
  ComponentStats GetComponent() const;

 private:
  struct HostTimes {
    double busy = 0, total = 0;
  };
  std::optional<HostTimes> ReadHostTimes() const;
  std::optional<double> ReadProcessSeconds() const;
  std::string ProcessPath(const char* file) const;

  const Options options_;
  utils::clock::Clock& clock_;
  const std::chrono::steady_clock::time_point start_;
  const double ticks_per_second_;

  mutable std::shared_mutex percent_mu_;
  double cpu_percentage_ = 0;
  double process_percentage_ = 0;

  // State of the sampling tasks; touched by Sample only.
  std::mutex sample_mu_;
  bool host_alive_ = true, process_alive_ = true, sampled_ = false;
  HostTimes last_host_;
  double last_process_ = 0;
  std::chrono::steady_clock::time_point last_sample_;

  std::mutex run_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread thread_;
};

// The process-wide collector over this process, made when the program starts. The command line
// starts its sampling before anything else.
Collector& Process();
void Start();
SystemStats GetSystem();
ComponentStats GetComponent();

}  // namespace crv::api::stats

/*
 * Reads host and process figures from proc text files and the allocator, and keeps CPU percentages
 * current on a background thread. Sample compares two successive readings, so a percentage first
 * changes with the second sample; the getters read the files afresh on each call and take just the
 * percentages from the sampler. In the collector, sample_mu_ covers the previous readings,
 * percent_mu_ the published percentages and run_mu_ the thread's start and stop. The free
 * functions at the end share one process-wide Collector.
 */
#include "api/stats/stats.h"

#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace crv::api::stats {

namespace {

// Reads until the end of the stream instead of asking for a size, which proc files commonly report
// as 0. An empty file gives an empty string; nullopt means it could not be opened.
std::optional<std::string> Slurp(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The views point into the caller's text, which must outlive them.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\n') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    // Only the first line is split, so callers may pass a whole file and get its summary line.
    if (j < line.size() && line[j] == '\n') break;
    i = j;
  }
  return out;
}

template <typename T>
bool Number(std::string_view s, T& out) {
  // The whole field must be a number: "12x" returns false, although out then already holds 12.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// "Key:   123 kB" lines of meminfo and status files, in bytes when a unit is given.
std::optional<uint64_t> KeyedValue(std::string_view text, std::string_view key) {
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(at, eol - at);
    at = eol + 1;
    // The key must open the line and be followed at once by a colon, so "Cached" does not match
    // "SwapCached:".
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') {
      continue;
    }
    const auto f = Fields(line.substr(key.size() + 1));
    uint64_t v = 0;
    if (f.empty() || !Number(f[0], v)) return std::nullopt;
    if (f.size() > 1 && f[1] == "kB") v *= 1024;
    return v;
  }
  return std::nullopt;
}

}  // namespace

// The options are moved first and the clock is then read from the member, which needs options_
// declared before clock_, and clock_ before start_.
Collector::Collector(Options options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : utils::clock::SystemClock()),
      start_(clock_.Now()),
      ticks_per_second_(
          static_cast<double>(sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100)) {}

Collector::~Collector() {
  {
    // Setting the flag under the lock keeps the thread from testing it, missing the notification
    // and then sleeping a full interval. The lock is released before the join because the thread
    // needs it to wake.
    std::lock_guard l(run_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::string Collector::ProcessPath(const char* file) const {
  const std::string pid = options_.pid.empty() ? std::to_string(getpid()) : options_.pid;
  return options_.proc + "/" + pid + "/" + file;
}

void Collector::Start() {
  std::lock_guard l(run_mu_);
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    Sample();  // the first step only takes the starting figures
    std::unique_lock lock(run_mu_);
    while (!stop_cv_.wait_for(lock, options_.interval, [this] { return stop_; })) {
      // Sampling runs unlocked, so file reads do not hold up Start or the setting of stop_; the
      // predicate sees a stop made meanwhile before the next sleep.
      lock.unlock();
      Sample();
      lock.lock();
    }
  });
}

std::optional<Collector::HostTimes> Collector::ReadHostTimes() const {
  const auto text = Slurp(options_.proc + "/stat");
  // The blank after "cpu" picks the line for the whole host, not one such as "cpu0".
  if (!text || text->rfind("cpu ", 0) != 0) return std::nullopt;
  const auto f = Fields(*text);
  // cpu user nice system idle iowait irq softirq steal [guest guest_nice], guests already
  // counted in user and nice.
  if (f.size() < 5) return std::nullopt;
  double v[8] = {};
  for (size_t i = 1; i < f.size() && i <= 8; ++i) {
    uint64_t n = 0;
    if (!Number(f[i], n)) return std::nullopt;
    v[i - 1] = static_cast<double>(n);
  }
  HostTimes t;
  for (double x : v) t.total += x;
  // Idle and iowait count as not busy: user 100, system 50, idle 800 and iowait 50 give total 1000
  // and busy 150.
  t.busy = t.total - v[3] - v[4];
  return t;
}

std::optional<double> Collector::ReadProcessSeconds() const {
  const auto text = Slurp(ProcessPath("stat"));
  if (!text) return std::nullopt;
  // The command name may hold blanks and parentheses: fields count from the last ")".
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const auto f = Fields(std::string_view(*text).substr(close + 1));
  // After the name: state is field 3, utime 14 and stime 15.
  uint64_t utime = 0, stime = 0;
  // The first entry is field 3, so field n sits at index n - 3: utime at 11, stime at 12.
  if (f.size() < 13 || !Number(f[11], utime) || !Number(f[12], stime)) return std::nullopt;
  return static_cast<double>(utime + stime) / ticks_per_second_;
}

void Collector::Sample() {
  std::lock_guard l(sample_mu_);
  const auto now = clock_.Now();
  std::optional<HostTimes> host = host_alive_ ? ReadHostTimes() : std::nullopt;
  std::optional<double> proc = process_alive_ ? ReadProcessSeconds() : std::nullopt;
  // A source that fails once is not read again, and its percentage keeps the last value.
  if (!host) host_alive_ = false;
  if (!proc) process_alive_ = false;
  if (sampled_) {
    const double wall = std::chrono::duration<double>(now - last_sample_).count();
    // Taken after the file reads, so the getters wait only for the arithmetic.
    std::unique_lock w(percent_mu_);
    if (host) {
      const double total = host->total - last_host_.total;
      // If total grew by 400 ticks and busy by 100, the host was 25 percent busy.
      double p = total > 0 ? (host->busy - last_host_.busy) / total * 100 : 0;
      cpu_percentage_ = p < 0 ? 0 : p > 100 ? 100 : p;
    }
    if (proc && wall > 0) {
      const double p = (*proc - last_process_) / wall * 100;
      // There is no upper limit, since several threads can use more than one CPU: 3 CPU seconds in
      // 2 wall seconds give 150.
      process_percentage_ = p < 0 ? 0 : p;
    }
  }
  if (host) last_host_ = *host;
  if (proc) last_process_ = *proc;
  last_sample_ = now;
  sampled_ = true;
}

SystemStats Collector::GetSystem() const {
  SystemStats s;
  if (const auto text = Slurp(options_.proc + "/loadavg")) {
    const auto f = Fields(*text);
    double l[3];
    bool ok = f.size() >= 3;
    // The load is reported with all three averages or not at all.
    for (int i = 0; ok && i < 3; ++i) ok = Number(f[i], l[i]);
    if (ok) {
      s.load = SystemStats::Loadstats{static_cast<float>(l[0]), static_cast<float>(l[1]),
                                      static_cast<float>(l[2])};
    }
  }
  SystemStats::CPUStats cpu;
  {
    std::shared_lock r(percent_mu_);
    cpu.percentage = static_cast<float>(cpu_percentage_);
  }
  if (const auto text = Slurp(options_.proc + "/stat"); text && text->rfind("cpu ", 0) == 0) {
    const auto f = Fields(*text);
    uint64_t user = 0, system = 0, idle = 0;
    if (f.size() >= 5 && Number(f[1], user) && Number(f[3], system) && Number(f[4], idle)) {
      cpu.user = static_cast<float>(static_cast<double>(user) / ticks_per_second_);
      cpu.system = static_cast<float>(static_cast<double>(system) / ticks_per_second_);
      cpu.idle = static_cast<float>(static_cast<double>(idle) / ticks_per_second_);
    }
  }
  s.cpu = cpu;
  if (const auto text = Slurp(options_.proc + "/meminfo")) {
    const auto total = KeyedValue(*text, "MemTotal");
    const auto free = KeyedValue(*text, "MemFree");
    if (total && free) {
      const uint64_t buffers = KeyedValue(*text, "Buffers").value_or(0);
      const uint64_t cached =
          KeyedValue(*text, "Cached").value_or(0) + KeyedValue(*text, "SReclaimable").value_or(0);
      SystemStats::MemoryStats m;
      m.total = *total;
      m.available = KeyedValue(*text, "MemAvailable").value_or(*free + buffers + cached);
      const uint64_t unused = *free + buffers + cached;
      // With total 1000, free 200, buffers 50 and cached 150, used is 600. When the unused sum
      // reaches the total, only free memory is subtracted, capped so that the unsigned result
      // cannot wrap.
      m.used = *total > unused ? *total - unused : *total - std::min(*total, *free);
      s.memory = m;
    }
  }
  return s;
}

ComponentStats Collector::GetComponent() const {
  ComponentStats c;
  c.uptime = static_cast<uint64_t>(std::chrono::duration<double>(clock_.Now() - start_).count());

  const auto status = Slurp(ProcessPath("status"));
  if (status) {
    const auto rss = KeyedValue(*status, "VmRSS");
    const auto swap = KeyedValue(*status, "VmSwap");
    if (rss) c.memory = ComponentStats::MemoryStats{*rss, swap.value_or(0), 0, 0};
    ComponentStats::CPUStats cpu;
    {
      std::shared_lock r(percent_mu_);
      cpu.percentage = static_cast<float>(process_percentage_);
    }
    if (const auto text = Slurp(ProcessPath("stat"))) {
      const size_t close = text->rfind(')');
      const auto f = close == std::string::npos ? std::vector<std::string_view>{}
                                                : Fields(std::string_view(*text).substr(close + 1));
      uint64_t utime = 0, stime = 0;
      if (f.size() >= 13 && Number(f[11], utime) && Number(f[12], stime)) {
        cpu.user = static_cast<float>(static_cast<double>(utime) / ticks_per_second_);
        cpu.system = static_cast<float>(static_cast<double>(stime) / ticks_per_second_);
      }
    }
    c.cpu = cpu;
    // This field carries the kernel's thread count for the process.
    c.goroutines = KeyedValue(*status, "Threads").value_or(0);
  }

  // No memory reclamation runs in this process.
  c.gc_cpu_fraction = 0;
  // Heap and stack are written through c.memory below, so it must exist even when VmRSS was not
  // found.
  if (!c.memory) c.memory = ComponentStats::MemoryStats{};
  const struct mallinfo2 mi = mallinfo2();
  // Blocks that malloc maps separately are not in uordblks; hblkhd adds them.
  c.memory->heap = mi.uordblks + mi.hblkhd;
  c.memory->stack = status ? KeyedValue(*status, "VmStk").value_or(0) : 0;
  return c;
}

// Built on first use, so a caller running during static initialization still gets a finished
// object.
Collector& Process() {
  static Collector process;
  return process;
}

namespace {
// Made while the program starts, so that the uptime counts from there.
[[maybe_unused]] const Collector& kStarted = Process();
}  // namespace

void Start() { Process().Start(); }
SystemStats GetSystem() { return Process().GetSystem(); }
ComponentStats GetComponent() { return Process().GetComponent(); }

}  // namespace crv::api::stats

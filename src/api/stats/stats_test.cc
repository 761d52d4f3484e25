#include "api/stats/stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/manual_clock.h"
#include "testing/temp_dir.h"

namespace crv::api::stats {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A /proc tree of a host with 100 ticks per second and process 4242.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sysconf(_SC_CLK_TCK), 100);
    fs::create_directory(root_ + "/4242");
    Write("loadavg", "0.52 0.41 0.30 2/431 98765\n");
    HostTicks(1000, 50, 500, 8000, 100);
    Write("meminfo",
          "MemTotal:       16000000 kB\nMemFree:         2000000 kB\n"
          "MemAvailable:    9000000 kB\nBuffers:          500000 kB\n"
          "Cached:          5000000 kB\nSwapCached:            0 kB\n"
          "SReclaimable:    1000000 kB\n");
    ProcessTicks(250, 50);
    Write("4242/status",
          "Name:\tcrv\nVmStk:\t     132 kB\nVmRSS:\t   20480 kB\nVmSwap:\t      64 kB\n"
          "Threads:\t17\n");
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(root_ + "/" + name) << text;
  }
  void HostTicks(int user, int nice, int system, int idle, int iowait) {
    Write("stat", "cpu  " + std::to_string(user) + " " + std::to_string(nice) + " " +
                      std::to_string(system) + " " + std::to_string(idle) + " " +
                      std::to_string(iowait) + " 0 0 0 0 0\ncpu0 1 2 3 4 5 0 0 0 0 0\n");
  }
  void ProcessTicks(int utime, int stime) {
    // A command name with blanks and a parenthesis must not shift the fields.
    Write("4242/stat", "4242 (crv (x) y) S 1 4242 4242 0 -1 4194304 100 0 0 0 " +
                           std::to_string(utime) + " " + std::to_string(stime) +
                           " 0 0 20 0 17 0 123 456 789\n");
  }

  Collector::Options Options() { return {root_, "4242", seconds(10), &clock_}; }

  test::TempDir dir_{"crv-proc"};
  const std::string root_ = dir_.path();
  test::ManualClock clock_;
};

TEST_F(FakeProc, SystemFigures) {
  Collector c(Options());
  const SystemStats s = c.GetSystem();
  ASSERT_TRUE(s.load.has_value());
  EXPECT_FLOAT_EQ(s.load->load1, 0.52f);
  EXPECT_FLOAT_EQ(s.load->load5, 0.41f);
  EXPECT_FLOAT_EQ(s.load->load15, 0.30f);
  ASSERT_TRUE(s.cpu.has_value());
  EXPECT_FLOAT_EQ(s.cpu->user, 10);
  EXPECT_FLOAT_EQ(s.cpu->system, 5);
  EXPECT_FLOAT_EQ(s.cpu->idle, 80);
  EXPECT_EQ(s.cpu->percentage, 0);
  ASSERT_TRUE(s.memory.has_value());
  EXPECT_EQ(s.memory->total, 16000000ull * 1024);
  EXPECT_EQ(s.memory->available, 9000000ull * 1024);
  EXPECT_EQ(s.memory->used, 7500000ull * 1024);  // less free, buffers and page cache

  // Without load averages the rest is still there.
  fs::remove(root_ + "/loadavg");
  const SystemStats noload = c.GetSystem();
  EXPECT_FALSE(noload.load.has_value());
  EXPECT_TRUE(noload.cpu.has_value());
  EXPECT_TRUE(noload.memory.has_value());
  // Nothing readable at all: processor percentage only.
  Collector empty({root_ + "/none", "4242", seconds(10), &clock_});
  const SystemStats bare = empty.GetSystem();
  EXPECT_FALSE(bare.load || bare.memory);
  ASSERT_TRUE(bare.cpu.has_value());
  EXPECT_EQ(bare.cpu->user, 0);
}

TEST_F(FakeProc, ComponentFigures) {
  Collector c(Options());
  clock_.Advance(milliseconds(2900));
  const ComponentStats s = c.GetComponent();
  EXPECT_EQ(s.uptime, 2u);
  ASSERT_TRUE(s.cpu.has_value());
  EXPECT_FLOAT_EQ(s.cpu->user, 2.5f);
  EXPECT_FLOAT_EQ(s.cpu->system, 0.5f);
  EXPECT_EQ(s.cpu->idle, 0);
  EXPECT_EQ(s.cpu->percentage, 0);
  ASSERT_TRUE(s.memory.has_value());
  EXPECT_EQ(s.memory->memory, 20480u * 1024);
  EXPECT_EQ(s.memory->swap, 64u * 1024);
  EXPECT_EQ(s.memory->stack, 132u * 1024);
  EXPECT_EQ(s.goroutines, 17u);
  EXPECT_EQ(s.gc_cpu_fraction, 0);

  // Memory figures that cannot be read leave memory and swap at 0, heap and stack set.
  Write("4242/status", "Name:\tcrv\nVmStk:\t     8 kB\nThreads:\t3\n");
  const ComponentStats nomem = c.GetComponent();
  ASSERT_TRUE(nomem.memory.has_value());
  EXPECT_EQ(nomem.memory->memory, 0u);
  EXPECT_EQ(nomem.memory->swap, 0u);
  EXPECT_EQ(nomem.memory->stack, 8u * 1024);
  EXPECT_TRUE(nomem.cpu.has_value());

  // A process that cannot be opened: no processor figures, memory still there.
  Collector gone({root_, "999", seconds(10), &clock_});
  const ComponentStats g = gone.GetComponent();
  EXPECT_FALSE(g.cpu.has_value());
  EXPECT_TRUE(g.memory.has_value());
}

TEST_F(FakeProc, PercentagesComeFromTheSampledIntervals) {
  Collector c(Options());
  c.Sample();  // starting figures: both percentages stay 0 until an interval has ended
  EXPECT_EQ(c.GetSystem().cpu->percentage, 0);
  EXPECT_EQ(c.GetComponent().cpu->percentage, 0);

  // Over 10 s: 400 busy ticks of 1000 in all (iowait counts as idle); the process ran 15 s.
  clock_.Advance(seconds(10));
  HostTicks(1200, 50, 700, 8500, 200);
  ProcessTicks(1250, 550);
  c.Sample();
  EXPECT_FLOAT_EQ(c.GetSystem().cpu->percentage, 40);
  EXPECT_FLOAT_EQ(c.GetComponent().cpu->percentage, 150);  // above 100: several processors

  // The process disappears: its task stops, its last percentage stays; the host goes on.
  fs::remove(root_ + "/4242/stat");
  clock_.Advance(seconds(10));
  HostTicks(1200, 50, 700, 9500, 200);
  c.Sample();
  EXPECT_FLOAT_EQ(c.GetSystem().cpu->percentage, 0);
  ProcessTicks(2250, 550);
  clock_.Advance(seconds(10));
  c.Sample();
  EXPECT_FLOAT_EQ(c.GetComponent().cpu->percentage, 150);
}

TEST(Process, MeasuresThisProcess) {
  Collector c({"/proc", "", milliseconds(5), {}});
  c.Start();
  const ComponentStats s = c.GetComponent();
  ASSERT_TRUE(s.cpu && s.memory);
  EXPECT_GT(s.memory->memory, 0u);
  EXPECT_GE(s.goroutines, 2u);  // this thread and the sampler
  const SystemStats h = GetSystem();
  EXPECT_TRUE(h.load && h.cpu && h.memory);
  EXPECT_GT(h.memory->total, 0u);
}

}  // namespace
}  // namespace crv::api::stats

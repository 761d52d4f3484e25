/*
 * Checks that the conversions keep absent parts absent and encode to the expected bytes, then
 * converts figures of the running process.
 */
#include "api/stats/messages.h"

#include <gtest/gtest.h>

namespace crv::api::stats {
namespace {

TEST(Messages, FiguresFillTheStatisticsMessages) {
  SystemStats s;
  s.cpu = SystemStats::CPUStats{1.5f, 2.5f, 3.5f, 40};
  s.memory = SystemStats::MemoryStats{100, 60, 30};
  const ::crv::api::SystemStats m = ToMessage(s);
  EXPECT_FALSE(m.Load);
  ASSERT_TRUE(m.Cpu && m.Memory);
  EXPECT_EQ(m.Cpu->Idle, 3.5f);
  EXPECT_EQ(m.Cpu->Percentage, 40);
  EXPECT_EQ(m.Memory->Available, 60u);
  EXPECT_TRUE(ToMessage(SystemStats{}).Marshal().empty());

  ComponentStats c;
  c.uptime = 7;
  // The two zeros are left out of the encoding below; 4096 becomes the varint 80 20 and 8192
  // becomes 80 40.
  c.memory = ComponentStats::MemoryStats{0, 0, 4096, 8192};
  c.goroutines = 12;
  const ::crv::api::ComponentStats cm = ToMessage(c);
  EXPECT_EQ(cm.Uptime, 7u);
  EXPECT_FALSE(cm.Cpu);
  ASSERT_TRUE(cm.Memory);
  EXPECT_EQ(cm.Memory->Heap, 4096u);
  EXPECT_EQ(cm.Memory->Stack, 8192u);
  EXPECT_EQ(cm.Goroutines, 12u);
  // uptime, memory with heap and stack only, the task count.
  EXPECT_EQ(cm.Marshal(), std::string("\x08\x07\x1a\x06\x50\x80\x20\x58\x80\x40\x20\x0c", 12));

  const ::crv::api::ComponentStats live = GetComponentMessage();
  ASSERT_TRUE(live.Memory);
  EXPECT_GT(live.Goroutines, 0u);
  // GetSystem fills the CPU part even when its file cannot be read, so this holds on any host.
  EXPECT_TRUE(GetSystemMessage().Cpu);
}

}  // namespace
}  // namespace crv::api::stats

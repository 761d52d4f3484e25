#include "cmd/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace crv::cmd {
namespace {

TEST(StopSignalTest, TheFirstStopsAndLaterOnesAreIgnored) {
  StopSignal::Install();
  ASSERT_EQ(raise(SIGTERM), 0);
  EXPECT_EQ(StopSignal::Wait(), SIGTERM);
  // A shut-down under way: more signals leave the process running.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(raise(SIGINT), 0);
  EXPECT_EQ(StopSignal::Wait(), SIGINT);
  EXPECT_STREQ(SignalName(SIGINT), "interrupt");
  EXPECT_STREQ(SignalName(SIGTERM), "terminated");
}

}  // namespace
}  // namespace crv::cmd

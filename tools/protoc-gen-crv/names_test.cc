#include "names.h"

#include <gtest/gtest.h>

namespace crv::gen {
namespace {

TEST(GenCamelCaseTest, FollowsTheCodeNameRule) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"gc_cpu_fraction", "GcCpuFraction"},
      {"uses32_bit_f_cnt", "Uses32BitFCnt"},
      {"load_1", "Load_1"},
      {"rx1_dr_offset", "Rx1DrOffset"},
      {"m_hdr", "MHdr"},
      {"_private", "XPrivate"},
      {"a__b", "A_B"},
      {"Already", "Already"},
  };
  for (const auto& c : cases) EXPECT_EQ(CamelCase(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace crv::gen

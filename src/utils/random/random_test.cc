#include "utils/random/random.h"

#include <gtest/gtest.h>

namespace crv::utils::random {
namespace {

TEST(UtilsRandom, String) {
  std::string a = String(16), b = String(16);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(String(32).size(), 32u);
  EXPECT_EQ(String(5).size(), 4u);
  EXPECT_EQ(New()->String(1), "");
}

}  // namespace
}  // namespace crv::utils::random

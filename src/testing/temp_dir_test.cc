/*
 * Checks that two folders made with the same prefix differ, and that destroying one removes its
 * nested contents but leaves the other alone.
 */
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace crv::test {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, EachIsFreshAndGoesWithWhatItHolds) {
  // The optional lets the test destroy this folder midway while b lives on.
  std::optional<TempDir> a(std::in_place, "crv-temp-test");
  TempDir b("crv-temp-test");
  ASSERT_NE(a->path(), b.path());
  ASSERT_TRUE(fs::is_directory(a->path()));
  EXPECT_TRUE(fs::is_empty(a->path()));
  EXPECT_EQ(fs::path(a->path()).filename().string().rfind("crv-temp-test-", 0), 0u);
  EXPECT_EQ(a->Path("x.txt"), a->path() + "/x.txt");
  fs::create_directory(a->Path("sub"));
  std::ofstream(a->Path("sub/f")) << "text";
  // Copied, because the folder object is gone after the reset.
  const std::string gone = a->path();
  a.reset();
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::is_directory(b.path()));
}

}  // namespace
}  // namespace crv::test

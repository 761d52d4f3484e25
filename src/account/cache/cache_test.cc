/*
 * Runs the caches against temporary folders and looks at the files themselves as well as at what
 * Get answers. Covered are absent keys, the folders and modes that Set makes, read errors that do
 * not count as absent, and a file filling an empty memory.
 */
#include "account/cache/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"

namespace crv::account::cache {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(MemoryCache, AbsentIsEmpty) {
  MemoryCache c;
  EXPECT_EQ(*c.Get("a"), "");
  ASSERT_TRUE(c.Set("a", "x").ok());
  EXPECT_EQ(*c.Get("a"), "x");
}

TEST(FileCache, MissingFolderIsEmptyAndSetMakesIt) {
  test::TempDir tmp;
  // Two missing levels, so Set has to make the parent before the folder.
  const std::string dir = tmp.Path("keys/nested");
  auto c = FileCacheWithFormat(dir, "auth-%s.pub");
  auto got = c->Get("crv");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "");
  ASSERT_TRUE(c->Set("crv", "{\"k\":1}").ok());
  EXPECT_EQ(Slurp(dir + "/auth-crv.pub"), "{\"k\":1}");
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(dir + "/auth-crv.pub"), 0644u);
  EXPECT_EQ(*c->Get("crv"), "{\"k\":1}");
}

TEST(FileCache, OtherReadFailuresAreReturned) {
  test::TempDir tmp;
  // A folder in the file's place can be opened for reading, but read fails with EISDIR, which is
  // not one of the errors taken as absent.
  std::filesystem::create_directory(tmp.Path("auth-x.pub"));
  auto c = FileCacheWithFormat(tmp.path(), "auth-%s.pub");
  EXPECT_FALSE(c->Get("x").ok());
}

TEST(WriteThroughCache, FileFillsMemory) {
  test::TempDir tmp;
  {
    // The block drops the first cache and its memory, leaving just the file.
    auto first = WriteThroughCacheWithFormat(tmp.path(), "auth-%s.pub");
    ASSERT_TRUE(first->Set("crv", "key").ok());
  }
  // A new process: empty memory, the file still there.
  auto c = WriteThroughCacheWithFormat(tmp.path(), "auth-%s.pub");
  EXPECT_EQ(*c->Get("crv"), "key");
  std::filesystem::remove(tmp.Path("auth-crv.pub"));
  EXPECT_EQ(*c->Get("crv"), "key");  // from memory now
  EXPECT_EQ(*c->Get("other"), "");
}

}  // namespace
}  // namespace crv::account::cache

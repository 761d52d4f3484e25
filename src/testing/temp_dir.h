#pragma once

// A temporary folder per test, so that tests run side by side (and in several build trees at
// once) never share a file.

#include <string>
#include <string_view>

namespace crv::test {

class TempDir {
 public:
  // A fresh folder prefix-XXXXXX under the system's temporary folder; throws std::runtime_error
  // when none can be made.
  explicit TempDir(std::string_view prefix = "crv");
  // Removes the folder with everything in it.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of name inside the folder.
  std::string Path(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace crv::test

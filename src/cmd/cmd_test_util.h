#pragma once

// The built crv run as a process: a home folder of its own with its configuration file and key
// folder, a log file, and the test's Redis.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/process/process.h"
#include "testing/temp_dir.h"

namespace crv::cmd::test {

using crv::test::Process;

class Home {
 public:
  Home() {
    keys_ = dir_.Path("keys");
    std::filesystem::create_directories(keys_);
    // The library's own leak in looking up "localhost", which no code of ours can free.
    supp_ = dir_.Path("lsan.supp");
    std::ofstream(supp_) << "leak:libcares.so\n";
    WriteConfig("");
  }
  const std::string& path() const { return dir_.path(); }
  const std::string& keys() const { return keys_; }
  std::string Path(std::string_view name) const { return dir_.Path(name); }
  std::string log() const { return dir_.Path("crv.log"); }

  // The configuration file; the account servers' key is the key folder's own public key, so
  // that nothing is fetched from outside.
  void WriteConfig(const std::string& extra) {
    std::ofstream(dir_.Path(".crv.yml"))
        << "key-dir: " << keys_ << "\n"
        << "auth-servers:\n  test: file://" << keys_ << "/server.pub\n"
        << extra;
  }

  Process::Env Env(Process::Env more = {}) const {
    Process::Env env{{"HOME", dir_.path()}, {"LSAN_OPTIONS", "suppressions=" + supp_}};
    for (auto& [k, v] : more) env[k] = v;
    return env;
  }

  crv::test::Ran Run(const std::vector<std::string>& args, Process::Env more = {}) const {
    return crv::test::RunToEnd(CRV_BINARY, args, Env(std::move(more)));
  }

 private:
  crv::test::TempDir dir_{"crvhome"};
  std::string keys_, supp_;
};

// The test's Redis.
inline std::string RedisAddress() {
  const char* a = std::getenv("CRV_REDIS_ADDRESS");
  return a == nullptr ? "" : a;
}

}  // namespace crv::cmd::test

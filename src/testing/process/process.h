#pragma once

// A program of the build run as a process of its own, for tests of what it does as a whole: its
// environment is the test's without any CRV_ variable, with the given entries and HOME on top;
// its standard output and error go to files; it is stopped by its PID and always reaped, also
// when the test fails half-way.
//
//   crv::test::Process p(CRV_BINARY, {"discovery", "--log-file", log}, {{"HOME", home}});
//   ...
//   p.Signal(SIGTERM);
//   EXPECT_EQ(p.Wait(), 0);

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace crv::test {

class Process {
 public:
  using Env = std::map<std::string, std::string>;

  // Starts path with args; out_dir holds the files of its standard output and error (a
  // temporary folder of its own when empty). Throws std::runtime_error when it cannot start.
  Process(std::string path, std::vector<std::string> args, Env env = {},
          std::string out_dir = "");
  // Kills the process when it still runs and reaps it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Sends sig while the process has not been reaped.
  void Signal(int sig);
  // Its exit status (128 + the signal's number when a signal ended it), once it has ended; none
  // when it still runs after timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  bool Running();

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string dir_;
  bool own_dir_ = false;
};

// A program run to its end: its status and output. A program still running after timeout is
// killed and gives status -1.
struct Ran {
  int status = -1;
  std::string out, err;
};
Ran RunToEnd(const std::string& path, const std::vector<std::string>& args,
             const Process::Env& env = {},
             std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// The file's whole content; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace crv::test

/*
 * Runs a program as a child process and collects its exit status and output. The constructor
 * prepares arguments, environment and output files, then forks; Wait polls until the child ends
 * and keeps its status in status_, which Signal, Running and the destructor rely on to know
 * whether the PID is still theirs. RunToEnd wraps one such run, and FreePort finds a port to hand
 * to a server under test.
 */
#include "testing/process/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace crv::test {

namespace {

// The map gives one entry per name, so extra replaces inherited values. CRV_ variables are dropped
// first, yet extra may set them again. Splitting at the first '=' keeps the rest: "A=b=c" gives A
// the value "b=c".
std::vector<std::string> Environment(const Process::Env& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos || entry.rfind("CRV_", 0) == 0) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

Process::Process(std::string path, std::vector<std::string> args, Env env, std::string out_dir)
    : dir_(std::move(out_dir)) {
  if (dir_.empty()) {
    // mkdtemp replaces the X's in this string in place, so tmpl then holds the real folder name.
    std::string tmpl = (std::filesystem::temp_directory_path() / "crvproc-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    own_dir_ = true;
  }
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = Environment(env);
  // These pointers refer into argv_s and env_s, which must stay unchanged until execve; both lists
  // end with the null pointer it requires.
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out_fd < 0 || err_fd < 0) throw std::runtime_error("cannot open the output files");
  pid_ = ::fork();
  // The descriptors made by dup2 lack the close-on-exec flag, so the program keeps 1 and 2 while
  // the originals close at execve.
  if (pid_ == 0) {
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    ::execve(path.c_str(), argv.data(), envp.data());
    // Reached only when execve fails: Wait then reports 127. _exit skips the exit handlers and
    // stdio buffers copied from the parent.
    _exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
}

Process::~Process() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (own_dir_) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void Process::Signal(int sig) {
  // Once reaped, the PID may belong to another process, so nothing is sent.
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A normal exit with 3 gives 3; an end by SIGTERM (15) gives 128 + 15 = 143.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    // An interrupted call is tried again; another error means there is no child to wait for,
    // recorded as -1 so that the loop ends.
    if (r < 0 && errno != EINTR) {
      status_ = -1;
      break;
    }
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

// A zero timeout still polls once, so this also reaps an ended child and keeps its status for a
// later Wait.
bool Process::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

std::string Process::Stdout() const { return ReadFile(dir_ + "/stdout"); }
std::string Process::Stderr() const { return ReadFile(dir_ + "/stderr"); }

Ran RunToEnd(const std::string& path, const std::vector<std::string>& args,
             const Process::Env& env, std::chrono::milliseconds timeout) {
  // On a timeout p is still running here; the output written so far is read before its destructor
  // kills it and removes the folder.
  Process p(path, args, env);
  Ran r;
  r.status = p.Wait(timeout).value_or(-1);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

int FreePort() {
  // Below the kernel's ephemeral range, from which outgoing connections and the port-0 servers of
  // tests running beside this one take their ports: a port chosen there can be taken before the
  // process under test binds it.
  int low = 20000, high = 32767;
  if (std::ifstream r("/proc/sys/net/ipv4/ip_local_port_range"); r) {
    int first = 0;
    // A range starting at 32768 leaves high at 32767; one starting at 1024 lowers it to 1023,
    // below low, so the loop asks for port 0.
    if (r >> first) high = std::min(high, first - 1);
  }
  std::random_device rd;
  // The distribution requires its upper bound not to be below the lower, hence the max.
  std::uniform_int_distribution<int> pick(low, std::max(low, high));
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // With no room below the ephemeral range, the kernel's choice.
    const int want = high - low >= 1000 ? pick(rd) : 0;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(want));
    socklen_t len = sizeof(a);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(fd);
    if (bound) return ntohs(a.sin_port);
  }
  throw std::runtime_error("no free port");
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace crv::test

/*
 * Carries signals out of the handler through one process-wide pipe: OnSignal writes a byte and
 * each Wait takes one, in order of arrival. Install must run first, since it creates the pipe that
 * both use.
 */
#include "cmd/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace crv::cmd {

namespace {

int pipe_fds[2] = {-1, -1};

extern "C" void OnSignal(int sig) {
  // The handler may interrupt code about to read errno, which write can change.
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  // Non-blocking: a full pipe drops signals the main thread no longer waits for.
  [[maybe_unused]] ssize_t n = ::write(pipe_fds[1], &b, 1);
  errno = saved;
}

}  // namespace

void StopSignal::Install() {
  if (pipe_fds[0] < 0 && ::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

int StopSignal::Wait() {
  // Only the read end is made blocking; the write end keeps O_NONBLOCK, so the handler cannot hang
  // on a full pipe.
  const int flags = ::fcntl(pipe_fds[0], F_GETFL);
  ::fcntl(pipe_fds[0], F_SETFL, flags & ~O_NONBLOCK);
  unsigned char b = 0;
  while (true) {
    const ssize_t n = ::read(pipe_fds[0], &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    std::abort();
  }
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return strsignal(sig);
  }
}

}  // namespace crv::cmd

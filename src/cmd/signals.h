#pragma once

// The stop signal of a server process. Until Install, SIGINT and SIGTERM end the process by
// their default action; from then on their handler only writes the signal's number to a pipe
// that Wait reads on the main thread, so that a second signal during the shut-down is ignored
// rather than ending the process half-way.

namespace crv::cmd {

class StopSignal {
 public:
  // Installs the handler; once per process.
  static void Install();
  // Blocks until the first SIGINT or SIGTERM since Install and gives its number.
  static int Wait();
};

// "interrupt" for SIGINT, "terminated" for SIGTERM, else the number's text.
const char* SignalName(int sig);

}  // namespace crv::cmd

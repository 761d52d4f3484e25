#pragma once

// A loopback port that another program listens on, for tests of what a server does when its
// port is taken.

namespace crv::test {

class TakenPort {
 public:
  // shared: the socket allows others to share the port (SO_REUSEPORT), as gRPC's do by default.
  explicit TakenPort(bool shared = false);
  ~TakenPort();
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace crv::test

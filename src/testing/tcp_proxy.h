#pragma once

// A TCP proxy on a loopback port of its own in front of a server, for tests that play a server
// restart without touching the shared server: Cut drops every connection and refuses new ones
// (accepted and closed at once), Hold keeps them open but passes nothing on, Restore lets them
// through again.
//
//   crv::test::TCPProxy proxy("127.0.0.1:5672");
//   Client client(proxy.address());
//   proxy.Cut();  ... the client notices and retries ...
//   proxy.Restore();

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace crv::test {

class TCPProxy {
 public:
  // target is "host:port" of an IPv4 address. Fails the test (and serves nothing) when the
  // proxy cannot listen.
  explicit TCPProxy(std::string target);
  ~TCPProxy();
  TCPProxy(const TCPProxy&) = delete;
  TCPProxy& operator=(const TCPProxy&) = delete;

  // "127.0.0.1:port".
  const std::string& address() const { return address_; }
  void Cut();
  void Restore();
  // Stops passing bytes on, keeping the connections open (a peer that went silent); Restore
  // lets them flow again.
  void Hold();
  // Connections accepted and passed on so far.
  int connections() const { return connections_.load(); }

 private:
  struct Pair;
  void Accept();

  std::string target_host_;
  std::uint16_t target_port_ = 0;
  std::string address_;
  int listener_ = -1;
  std::atomic<bool> cut_{false};
  std::atomic<bool> held_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<Pair>> pairs_;
  std::thread acceptor_;
};

}  // namespace crv::test

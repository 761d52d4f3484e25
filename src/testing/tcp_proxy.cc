/*
 * Relays TCP connections between a loopback port and a target, and can cut, refuse or freeze them
 * on demand. One thread accepts and dials the target; each connection then gets a Pair whose own
 * thread copies both ways. The threads are steered by flags that they poll and by socket shutdowns
 * that wake them. Pairs stay in pairs_, sockets open, until the destructor has joined their
 * threads.
 */
#include "testing/tcp_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace crv::test {

struct TCPProxy::Pair {
  // Points at the proxy's held_, so the pump must end before the proxy does.
  const std::atomic<bool>* held = nullptr;
  int client = -1;
  int server = -1;
  std::thread pump;

  // Shutting down wakes a pump blocked in poll or send yet keeps the descriptors reserved; they
  // are closed only after the join.
  void Shutdown() {
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
  }
  // Copies both ways until either side ends or Shutdown.
  void Pump() {
    char buf[16384];
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (true) {
      // While held nothing is read, so bytes wait in the kernel's buffers and flow on after
      // Restore.
      if (held->load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      // The timeout makes an idle pump look at held again every 20 ms.
      const int ready = ::poll(fds, 2, 20);
      if (ready < 0) return;
      if (ready == 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) return;
        // send may take only part of the data, so it repeats until all n bytes are out.
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
        for (ssize_t off = 0; off < n;) {
          const ssize_t w = ::send(fds[1 - i].fd, buf + off, n - off, MSG_NOSIGNAL);
          if (w <= 0) return;
          off += w;
        }
      }
    }
  }
};

TCPProxy::TCPProxy(std::string target) {
  const auto colon = target.rfind(':');
  target_host_ = target.substr(0, colon);
  target_port_ = static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1)));
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "TCPProxy could not listen";
    return;
  }
  address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  acceptor_ = std::thread([this] { Accept(); });
}

TCPProxy::~TCPProxy() {
  // Set before the listener is shut down, so the accept that then fails sees it and ends the
  // thread. held_ is cleared because a held pump ignores its sockets and could never be joined.
  stopping_ = true;
  held_ = false;
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ >= 0) ::close(listener_);
  std::vector<std::shared_ptr<Pair>> pairs;
  {
    std::lock_guard lock(mu_);
    pairs.swap(pairs_);
  }
  for (auto& p : pairs) {
    p->Shutdown();
    if (p->pump.joinable()) p->pump.join();
    ::close(p->client);
    ::close(p->server);
  }
}

void TCPProxy::Cut() {
  cut_ = true;
  std::lock_guard lock(mu_);
  for (auto& p : pairs_) p->Shutdown();
}

void TCPProxy::Restore() {
  // Connections already cut stay dead; only new ones get through.
  cut_ = false;
  held_ = false;
}

void TCPProxy::Hold() { held_ = true; }

void TCPProxy::Accept() {
  while (!stopping_) {
    const int c = ::accept(listener_, nullptr, nullptr);
    if (c < 0) {
      if (stopping_) return;
      continue;
    }
    if (cut_) {
      ::close(c);
      continue;
    }
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(target_port_);
    ::inet_pton(AF_INET, target_host_.c_str(), &addr.sin_addr);
    // With the target down, the client sees its connection accepted and then closed.
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (s >= 0) ::close(s);
      ::close(c);
      continue;
    }
    auto p = std::make_shared<Pair>();
    p->held = &held_;
    p->client = c;
    p->server = s;
    ++connections_;
    std::lock_guard lock(mu_);
    pairs_.push_back(p);
    // The captured p keeps the Pair alive while the thread runs. When either side ends, the final
    // Shutdown passes the end on to the other.
    p->pump = std::thread([p] {
      p->Pump();
      p->Shutdown();
    });
  }
}

}  // namespace crv::test

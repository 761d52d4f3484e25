/*
 * Finds the process's own sockets that lead to a broker and switches off Nagle's algorithm on
 * them. The broker URIs are resolved to addresses first; then the entries of /proc/self/fd, which
 * is Linux's list of open descriptors, are matched against these by peer address and port. It has
 * to run after connecting, since a socket without a peer cannot match.
 */
#include "mqtt/no_delay.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace crv::mqtt {

namespace {

struct Peer {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Compares fields rather than whole structures, whose padding and unused bytes may differ for the
// same endpoint.
bool SameEndpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

void Resolve(std::string_view uri, std::vector<Peer>& out) {
  std::string port = "1883";
  if (const auto scheme = uri.find("://"); scheme != std::string_view::npos) {
    if (uri.substr(0, scheme) == "ssl") port = "8883";
    uri.remove_prefix(scheme + 3);
  }
  std::string host(uri);
  // A colon after the last "]" starts the port.
  const auto colon = uri.rfind(':');
  // Splits "host:1884" and "[::1]:1884" at the last colon, but leaves a bare "::1" whole, because
  // its first and last colons differ.
  if (colon != std::string_view::npos && uri.find(']', colon) == std::string_view::npos &&
      (uri.front() == '[' || uri.find(':') == colon)) {
    host = uri.substr(0, colon);
    port = uri.substr(colon + 1);
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // A host that does not resolve adds nothing; the other brokers still count.
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    Peer peer;
    std::memcpy(&peer.addr, p->ai_addr, p->ai_addrlen);
    peer.len = p->ai_addrlen;
    out.push_back(peer);
  }
  freeaddrinfo(res);
}

}  // namespace

int NoDelayToward(const std::vector<std::string>& brokers) {
  std::vector<Peer> peers;
  for (const std::string& b : brokers) Resolve(b, peers);
  if (peers.empty()) return 0;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return 0;
  int changed = 0;
  while (const dirent* e = readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor of this listing itself.
    if (end == e->d_name || *end != '\0' || fd == dirfd(fds)) continue;
    struct stat st{};
    if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    for (const Peer& p : peers) {
      if (!SameEndpoint(addr, p.addr)) continue;
      const int on = 1;
      if (setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0) {
        ++changed;
      }
      // One match is enough: two broker names for one address must not count a socket twice.
      break;
    }
  }
  closedir(fds);
  return changed;
}

}  // namespace crv::mqtt

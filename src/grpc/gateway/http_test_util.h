#pragma once

// Raw HTTP/1.1 on loopback for the tests of the gateway and its routes: requests exactly as
// written, hostile headers and chunked bodies included, and the answer read to the connection's
// end.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace crv::rpc::gateway::test {

struct RawAnswer {
  int status = 0;  // 0: no answer
  std::string head, body;
};

// A connected loopback socket, or -1.
inline int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends raw (which must ask for "Connection: close": the server ends the exchange) while reading,
// so that a server that answers before it has read everything is heard.
inline RawAnswer Exchange(int port, std::string_view raw) {
  const int fd = Connect(port);
  if (fd < 0) return {};
  std::string in;
  std::thread reader([&] {
    char buf[16384];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, std::size_t(n));
  });
  for (std::size_t off = 0; off < raw.size();) {
    ssize_t n = ::send(fd, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += std::size_t(n);
  }
  reader.join();
  ::close(fd);
  RawAnswer a;
  std::size_t end = in.find("\r\n\r\n");
  if (in.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return a;
  a.status = std::atoi(in.c_str() + 9);
  a.head = in.substr(0, end);
  a.body = in.substr(end + 4);
  return a;
}

// A request without a body: method, target and extra header lines (each ending in \r\n).
inline RawAnswer Send(int port, std::string_view method, std::string_view target,
                      std::string_view headers = "", std::string_view body = "") {
  std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" +
                    std::string(headers) + "Connection: close\r\n";
  if (!body.empty() || method == "POST" || method == "PUT") {
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  raw += "\r\n";
  raw += body;
  return Exchange(port, raw);
}

}  // namespace crv::rpc::gateway::test

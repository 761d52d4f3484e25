#include "api/pool/probe.h"

#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "api/pool/host_port.h"

namespace crv::api::pool {

namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Waits for events on fd until the deadline; whether they came.
bool Wait(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// A non-blocking TCP connection to one of the addresses.
Result<int> Connect(const addrinfo* addrs, Clock::time_point deadline) {
  int last = ECONNREFUSED;
  for (const addrinfo* a = addrs; a != nullptr; a = a->ai_next) {
    Fd s{::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol)};
    if (s.fd < 0) {
      last = errno;
      continue;
    }
    if (::connect(s.fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = errno;
        continue;
      }
      if (!Wait(s.fd, POLLOUT, deadline)) return utils::errors::New("probe: connect timed out");
      int err = 0;
      socklen_t len = sizeof(err);
      ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = err;
        continue;
      }
    }
    const int fd = s.fd;
    s.fd = -1;
    return fd;
  }
  return utils::errors::Errorf("probe: connect: {}", std::strerror(last));
}

}  // namespace

Result<bool> AnswersInPlaintext(const std::string& target, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  CRV_ASSIGN_OR_RETURN(HostPort hp, SplitHostPort(target));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &found); rc != 0) {
    return utils::errors::Errorf("probe: lookup of {}: {}", hp.host, gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, AddrInfoFree> addrs(found);
  CRV_ASSIGN_OR_RETURN(int fd, Connect(addrs.get(), deadline));
  Fd sock{fd};

  // The client hello comes from a real handshake, so that a TLS server answers as it would.
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return utils::errors::New("probe: no TLS context");
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!ssl || in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    return utils::errors::New("probe: no TLS session");
  }
  SSL_set_bio(ssl.get(), in, out);  // ssl owns both now
  SSL_set_connect_state(ssl.get());
  SSL_do_handshake(ssl.get());  // wants to read: the hello is in out
  char* hello = nullptr;
  const long hello_len = BIO_get_mem_data(out, &hello);
  for (long sent = 0; sent < hello_len;) {
    const ssize_t n =
        ::send(sock.fd, hello + sent, static_cast<size_t>(hello_len - sent), MSG_NOSIGNAL);
    if (n > 0) {
      sent += n;
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!Wait(sock.fd, POLLOUT, deadline)) return utils::errors::New("probe: send timed out");
    } else {
      // A plaintext server may have answered and hung up already: read what it said.
      break;
    }
  }

  std::uint8_t header[5];
  size_t got = 0;
  while (got < sizeof(header)) {
    const ssize_t n = ::recv(sock.fd, header + got, sizeof(header) - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!Wait(sock.fd, POLLIN, deadline)) break;
    } else {
      break;
    }
  }
  if (got == 0) return utils::errors::New("probe: no answer");
  // A TLS server's first record is a handshake (22) or an alert (21) of a 3.x record version
  // and no more than 2^14 bytes of plaintext plus what protection may add.
  const bool record = (header[0] == 21 || header[0] == 22) && (got < 2 || header[1] == 3) &&
                      (got < 5 || ((header[3] << 8) | header[4]) <= 16384 + 2048);
  if (got < sizeof(header) && record) return utils::errors::New("probe: answer cut short");
  return !record;
}

}  // namespace crv::api::pool

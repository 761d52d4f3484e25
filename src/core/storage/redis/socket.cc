/*
 * Sends and probes directly on the file descriptor, telling a time-out from other failures by
 * errno.
 */
#include "core/storage/redis/socket.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "utils/errors/errors.h"

namespace crv::core::storage::redis {

namespace errors = utils::errors;

Error SendAll(int fd, std::string_view wire) {
  while (!wire.empty()) {
    const ssize_t n = send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      // A send may take only part: with 10 bytes offered and 4 taken, 6 remain for the next turn.
      wire.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return errors::New("redis: i/o timeout");
    return errors::NewErrUnavailable(std::string("redis: ") + std::strerror(errno));
  }
  return Error();
}

bool LooksAlive(int fd) {
  char b;
  // The peek leaves a waiting byte unread, and the probe returns at once instead of blocking on a
  // quiet connection.
  const ssize_t n = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace crv::core::storage::redis

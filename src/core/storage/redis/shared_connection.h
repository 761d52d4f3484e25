#pragma once

// One connection that many threads send on at once: each caller's commands are appended to what is
// waiting to go out, one caller at a time writes all of it in one send, and one waiting caller at a
// time reads, handing the replies it finds to their callers in order and, once its own are in, the
// reading to the next. Concurrent callers so share round trips: the server reads and answers many
// commands per wake-up, where a connection per caller costs it a wake-up each; and a caller alone
// reads its own reply, with no thread between it and the socket.
//
// Not for commands that hold the connection (WATCH, MULTI, blocking pops): a caller's commands
// could interleave with another's. A failed exchange, or a caller's time-out, closes the connection
// and fails every caller waiting on it: once replies can be late, their order no longer tells whose
// they are.

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/redis/reply.h"
#include "utils/errors/result.h"

struct redisContext;

namespace crv::core::storage::redis {

class SharedConnection {
 public:
  // Takes ctx, connected and set up, with the time-out on its socket.
  SharedConnection(redisContext* ctx, std::chrono::milliseconds timeout);
  ~SharedConnection();
  SharedConnection(const SharedConnection&) = delete;
  SharedConnection& operator=(const SharedConnection&) = delete;

  // Sends the commands (protocol form) and waits for as many replies, at most the time-out.
  Result<std::vector<Reply>> RoundTrip(std::string_view wire, std::size_t replies);
  // False once closed after an error, or when the server closed it while it was idle: a new
  // connection must take its place.
  bool Usable();

 private:
  struct Waiter;
  // Reads replies as the reader until me's are in or the connection breaks, then hands the
  // reading to the first waiter left.
  void ReadFor(const Waiter& me);
  // Fails every waiter with err and closes the socket; the first error stays. Under mu_.
  void BreakLocked(const Error& err);

  redisContext* ctx_;
  const std::chrono::milliseconds timeout_;

  mutable std::mutex mu_;
  std::string out_;     // written by the caller that holds writing_
  std::string spare_;   // the last batch's buffer, kept for its capacity
  bool writing_ = false;
  // In the order their commands went out. A waiter lives on its caller's stack: it leaves the
  // queue, under mu_, before its caller can see it done.
  std::deque<Waiter*> waiting_;
  bool reading_ = false;  // a caller reads the socket
  bool broken_ = false;
  Error error_;
};

}  // namespace crv::core::storage::redis

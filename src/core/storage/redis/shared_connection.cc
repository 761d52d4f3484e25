#include "core/storage/redis/shared_connection.h"

#include <hiredis/hiredis.h>
#include <linux/futex.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "core/storage/redis/socket.h"
#include "utils/errors/errors.h"

namespace crv::core::storage::redis {

namespace errors = utils::errors;

namespace {

// A wake-up on a bare futex: the standard semaphores spin and yield before they sleep, which on a
// busy host costs more than the sleep they save.
class Signal {
 public:
  void Set() {
    word_.store(1, std::memory_order_release);
    syscall(SYS_futex, Word(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  // False when d passed first.
  bool WaitFor(std::chrono::milliseconds d) {
    const auto deadline = std::chrono::steady_clock::now() + d;
    while (word_.load(std::memory_order_acquire) == 0) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return false;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      syscall(SYS_futex, Word(), FUTEX_WAIT_PRIVATE, 0, &ts, nullptr, 0);
    }
    return true;
  }
  void Reset() { word_.store(0, std::memory_order_relaxed); }

 private:
  std::uint32_t* Word() { return reinterpret_cast<std::uint32_t*>(&word_); }
  std::atomic<std::uint32_t> word_{0};
};
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

}  // namespace

struct SharedConnection::Waiter {
  explicit Waiter(std::size_t n) : want(n) { got.reserve(n); }
  const std::size_t want;
  std::vector<Reply> got;
  Error err;
  bool done = false;  // under mu_; got and err are the waiter's once it is
  Signal ready;       // set when done, or when it is this waiter's turn to read
};

SharedConnection::SharedConnection(redisContext* ctx, std::chrono::milliseconds timeout)
    : ctx_(ctx), timeout_(timeout) {}

SharedConnection::~SharedConnection() { redisFree(ctx_); }

bool SharedConnection::Usable() {
  std::lock_guard l(mu_);
  if (broken_) return false;
  // Busy, it would have heard of a close; idle, it is asked.
  if (reading_ || !waiting_.empty() || LooksAlive(ctx_->fd)) return true;
  BreakLocked(errors::NewErrUnavailable("redis: server closed the connection"));
  return false;
}

void SharedConnection::BreakLocked(const Error& err) {
  if (!broken_) {
    broken_ = true;
    error_ = err;
    // Wakes a reader blocked on the socket.
    ::shutdown(ctx_->fd, SHUT_RDWR);
  }
  for (auto& w : waiting_) {
    w->err = error_;
    w->done = true;
    w->ready.Set();
  }
  waiting_.clear();
}

Result<std::vector<Reply>> SharedConnection::RoundTrip(std::string_view wire,
                                                       std::size_t replies) {
  if (replies == 0) return std::vector<Reply>{};
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  Waiter me(replies);
  Waiter* const w = &me;
  std::unique_lock l(mu_);
  if (broken_) return error_;
  waiting_.push_back(w);
  out_.append(wire);
  if (!writing_) {
    // Whoever comes while this send is under way adds to out_: the next batch, sent below.
    writing_ = true;
    while (!out_.empty() && !broken_) {
      std::string batch = std::move(spare_);
      batch.clear();
      batch.swap(out_);
      l.unlock();
      const Error err = SendAll(ctx_->fd, batch);
      l.lock();
      spare_ = std::move(batch);
      if (err) BreakLocked(err);
    }
    writing_ = false;
  }
  while (!w->done) {
    if (!reading_) {
      reading_ = true;
      l.unlock();
      ReadFor(*w);
      l.lock();
      continue;
    }
    l.unlock();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const bool woken = left.count() > 0 && w->ready.WaitFor(left);
    l.lock();
    if (!woken && !w->done) BreakLocked(errors::New("redis: i/o timeout"));
    // Done, or the reading is this waiter's now; set again under mu_ if it is done meanwhile.
    w->ready.Reset();
  }
  l.unlock();
  if (w->err) return w->err;
  return std::move(w->got);
}

void SharedConnection::ReadFor(const Waiter& me) {
  redisReader* reader = ctx_->reader;
  std::vector<redisReply*> parsed;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = recv(ctx_->fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    Error bad;
    if (n == 0) {
      bad = errors::NewErrUnavailable("redis: server closed the connection");
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The socket's time-out: nothing came for that long.
      bad = errors::New("redis: i/o timeout");
    } else if (n < 0) {
      bad = errors::NewErrUnavailable(std::string("redis: ") + std::strerror(errno));
    } else if (redisReaderFeed(reader, buf, static_cast<std::size_t>(n)) != REDIS_OK) {
      bad = errors::New(std::string("redis: ") + reader->errstr);
    }
    // Parsed before the lock, so that senders do not wait on it.
    for (void* r = nullptr; !bad;) {
      if (redisReaderGetReply(reader, &r) != REDIS_OK) {
        bad = errors::New(std::string("redis: ") + reader->errstr);
      } else if (r == nullptr) {
        break;
      } else {
        parsed.push_back(static_cast<redisReply*>(r));
      }
    }
    std::lock_guard l(mu_);
    std::size_t i = 0;
    for (; i < parsed.size() && !waiting_.empty(); ++i) {
      Waiter& w = *waiting_.front();
      w.got.emplace_back(parsed[i]);
      if (w.got.size() == w.want) {
        w.done = true;
        w.ready.Set();
        waiting_.pop_front();
      }
    }
    if (i < parsed.size() && !bad) bad = errors::New("redis: a reply no command asked for");
    for (; i < parsed.size(); ++i) freeReplyObject(parsed[i]);
    parsed.clear();
    if (bad) BreakLocked(bad);
    if (me.done) {
      reading_ = false;
      if (!waiting_.empty()) waiting_.front()->ready.Set();
      return;
    }
  }
}

}  // namespace crv::core::storage::redis

/*
 * Sends commands in Redis protocol form and turns the replies into results, over pooled or shared
 * connections. A command is serialised to a wire string, Exchange writes it and reads a known
 * number of replies, and OnlyReply or EveryReply turns error and nil replies into errors. A leased
 * connection goes from Acquire through the Lease to Release, which either pools it again or closes
 * it. The mutex guards the idle list and the open count, and network calls are made outside it.
 */
#include "core/storage/redis/client.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>
#include <utility>

#include "core/storage/redis/errors.h"
#include "core/storage/redis/shared_connection.h"
#include "core/storage/redis/socket.h"

namespace crv::core::storage::redis {

namespace errors = utils::errors;

namespace detail {
struct Conn {
  redisContext* ctx = nullptr;
  bool broken = false;    // an I/O or protocol error: the connection is closed, not pooled
  bool watching = false;  // WATCH sent and no EXEC or UNWATCH since
};
}  // namespace detail

namespace {

// The number after $ is the byte length of the word that follows, so the two must change together.
constexpr std::string_view kMulti = "*1\r\n$5\r\nMULTI\r\n";
constexpr std::string_view kExec = "*1\r\n$4\r\nEXEC\r\n";
constexpr std::string_view kUnwatch = "*1\r\n$7\r\nUNWATCH\r\n";

timeval ToTimeval(std::chrono::milliseconds d) {
  // Whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us.
  return timeval{static_cast<time_t>(d.count() / 1000),
                 static_cast<suseconds_t>((d.count() % 1000) * 1000)};
}

// The client library reports a time-out as the socket's EAGAIN. A connection the server dropped
// means Redis is out of reach for now.
Error ConnError(const redisContext* ctx) {
  if (ctx->err == REDIS_ERR_IO && std::strcmp(ctx->errstr, std::strerror(EAGAIN)) == 0) {
    return errors::New("redis: i/o timeout");
  }
  if (ctx->err == REDIS_ERR_IO || ctx->err == REDIS_ERR_EOF) {
    return errors::NewErrUnavailable(std::string("redis: ") + ctx->errstr);
  }
  return errors::New(std::string("redis: ") + ctx->errstr);
}

// A reply that stands for a failed command: the server's error text, or ErrNil.
Error ReplyError(const ReplyView& r) {
  // Looks at the outer reply only: an array counts as success even when an element is an error, so
  // Exec checks the elements itself.
  switch (r.type()) {
    case ReplyType::kError:
      return errors::New(std::string(r.str()));
    case ReplyType::kNil:
      return ErrNil();
    default:
      return Error();
  }
}

Result<Reply> OnlyReply(Result<std::vector<Reply>> replies) {
  if (!replies.ok()) return replies.error();
  if (Error err = ReplyError((*replies)[0])) return err;
  return std::move((*replies)[0]);
}

Result<std::vector<Reply>> EveryReply(Result<std::vector<Reply>> replies) {
  if (!replies.ok()) return replies;
  // Stops at the first failure in command order; the server may still have run the commands after
  // it.
  for (const Reply& r : *replies) {
    if (Error err = ReplyError(r)) return err;
  }
  return replies;
}

// Sends the commands (protocol form) and reads as many replies. An I/O or protocol error marks the
// connection.
Result<std::vector<Reply>> Exchange(detail::Conn* conn, std::string_view wire,
                                    std::size_t replies) {
  if (conn->broken) return errors::New("redis: connection closed after an earlier error");
  redisContext* ctx = conn->ctx;
  // The library then only reads: its output buffer stays empty.
  if (Error err = SendAll(ctx->fd, wire)) {
    // Part of the command may have gone out, so nothing sent later could be told apart from its
    // remainder.
    conn->broken = true;
    return err;
  }
  std::vector<Reply> out;
  out.reserve(replies);
  for (std::size_t i = 0; i < replies; ++i) {
    void* r = nullptr;
    if (redisGetReply(ctx, &r) != REDIS_OK || r == nullptr) {
      // Replies still to come would be read as answers to the next command, so the connection
      // can't be used again.
      conn->broken = true;
      return ConnError(ctx);
    }
    out.emplace_back(static_cast<redisReply*>(r));
  }
  return out;
}

}  // namespace

Client::Client(Options options) : options_(std::move(options)) {
  pool_size_ = options_.pool_size;
  if (pool_size_ == 0) pool_size_ = 10 * std::max(1u, std::thread::hardware_concurrency());
  // With the default command time-out of 3 s and no pool time-out set, a caller waits up to 4 s.
  pool_timeout_ = options_.pool_timeout.count() > 0
                      ? options_.pool_timeout
                      : options_.command_timeout + std::chrono::seconds(1);
  // Splits at the last colon: "localhost:6379" gives that host and port 6379. Without a colon, or
  // without a number after it, port_ stays 0 and Dial refuses to connect.
  const auto colon = options_.address.rfind(':');
  host_ = options_.address.substr(0, colon);
  if (colon != std::string::npos) {
    const std::string_view p = std::string_view(options_.address).substr(colon + 1);
    std::from_chars(p.data(), p.data() + p.size(), port_);
  }
  if (options_.shared_connections > 0) {
    shared_ = std::make_unique<SharedSlot[]>(options_.shared_connections);
  }
}

Client::~Client() {
  for (detail::Conn* c : idle_) Close(c);
}

void Client::Close(detail::Conn* conn) {
  redisFree(conn->ctx);
  delete conn;
}

// Callers may be outside clients: the address is for the log only.
Error Client::Unreachable(const std::string& cause) const {
  const log::InterfacePtr& l = options_.logger ? options_.logger : log::Default();
  l->Warn("redis: could not connect", {{"address", options_.address}, {"error", cause}});
  return errors::NewErrUnavailable("redis: server unreachable");
}

Result<detail::Conn*> Client::Dial() {
  if (port_ <= 0 || port_ > 65535) return Unreachable("the address is not host:port");
  redisContext* ctx =
      redisConnectWithTimeout(host_.c_str(), port_, ToTimeval(options_.dial_timeout));
  if (ctx == nullptr) return Unreachable("out of memory");
  auto* conn = new detail::Conn{.ctx = ctx};
  // Counted before the outcome is known, so a refused connection counts as well.
  dials_.fetch_add(1, std::memory_order_relaxed);
  // The error is built before the call, so its text is copied from the context before Close frees
  // it.
  auto fail = [&](Error err) -> Error {
    Close(conn);
    return err;
  };
  if (ctx->err != 0) return fail(Unreachable(ConnError(ctx).message()));
  // The dial time-out covers the connect alone; without this a command could wait for ever.
  if (redisSetTimeout(ctx, ToTimeval(options_.command_timeout)) != REDIS_OK) {
    return fail(ConnError(ctx));
  }
  auto setup = [&](const Command& c) -> Status {
    std::string wire;
    c.AppendTo(wire);
    auto r = Exchange(conn, wire, 1);
    if (!r.ok()) return r.error();
    return ReplyError((*r)[0]);
  };
  Status st;
  // AUTH goes first because a server that requires a password refuses SELECT until then. A failure
  // of either closes the connection, so none is handed out unauthenticated or on the wrong
  // database.
  if (!options_.password.empty()) st = setup({"AUTH", options_.password});
  if (st.ok() && options_.db != 0) st = setup(Command{"SELECT"}.Int(options_.db));
  if (!st.ok()) return fail(st.error());
  return conn;
}

Result<Lease> Client::Acquire() {
  const auto deadline = std::chrono::steady_clock::now() + pool_timeout_;
  std::unique_lock lock(mu_);
  while (true) {
    if (!idle_.empty()) {
      // Takes the connection returned last, which leaves the longest idle ones at the front.
      detail::Conn* c = idle_.back();
      idle_.pop_back();
      lock.unlock();
      // A pooled connection closed by the server meanwhile is dropped before it is used.
      if (LooksAlive(c->ctx->fd)) return Lease(this, c);
      Close(c);
      lock.lock();
      // The slot is given up only after the close, and the loop then tries the next idle
      // connection or dials.
      --open_;
      continue;
    }
    if (open_ < pool_size_) {
      // The slot is reserved before unlocking; otherwise several threads could dial at once and
      // exceed pool_size_.
      ++open_;
      lock.unlock();
      auto c = Dial();
      if (c.ok()) return Lease(this, *c);
      lock.lock();
      --open_;
      // The freed slot lets one waiter try a dial of its own.
      returned_.notify_one();
      return c.error();
    }
    // A time-out counts only if there is still nothing to take: a connection or slot freed at the
    // last moment is used by another turn of the loop.
    if (returned_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= pool_size_) {
      return errors::New("redis: connection pool timeout");
    }
  }
}

void Client::Release(detail::Conn* conn) {
  // UNWATCH is sent before the lock is taken, so a slow server doesn't hold up other callers. If
  // it fails, the connection is closed, which ends the watch too.
  if (!conn->broken && conn->watching) {
    round_trips_.fetch_add(1, std::memory_order_relaxed);
    auto r = Exchange(conn, kUnwatch, 1);
    if (!r.ok() || ReplyError((*r)[0])) conn->broken = true;
    conn->watching = false;
  }
  if (conn->broken) {
    Close(conn);
    std::lock_guard lock(mu_);
    --open_;
  } else {
    std::lock_guard lock(mu_);
    idle_.push_back(conn);
  }
  // Needed in both cases: a waiter can take the pooled connection or dial in the place of the
  // closed one.
  returned_.notify_one();
}

Result<std::shared_ptr<SharedConnection>> Client::Shared() {
  // A thread keeps to its slot: no counter that every call writes.
  const std::size_t i =
      std::hash<std::thread::id>{}(std::this_thread::get_id()) % options_.shared_connections;
  SharedSlot& slot = shared_[i];
  // Held during the dial, so threads that meet on a slot make one connection between them.
  std::lock_guard lock(slot.mu);
  if (slot.conn && slot.conn->Usable()) return slot.conn;
  slot.conn.reset();
  CRV_ASSIGN_OR_RETURN(detail::Conn * c, Dial());
  slot.conn = std::make_shared<SharedConnection>(c->ctx, options_.command_timeout);
  // Frees the wrapper only; Close would also free the context that the shared connection now uses.
  delete c;
  return slot.conn;
}

Result<std::vector<Reply>> Client::SharedRoundTrip(std::string_view wire, std::size_t replies) {
  // This copy of the pointer keeps the connection alive during the exchange, even if another
  // thread replaces it in the slot.
  CRV_ASSIGN_OR_RETURN(auto conn, Shared());
  round_trips_.fetch_add(1, std::memory_order_relaxed);
  return conn->RoundTrip(wire, replies);
}

Result<Reply> Client::Do(const Command& c) {
  if (!shared_) {
    CRV_ASSIGN_OR_RETURN(Lease l, Acquire());
    return l.Do(c);
  }
  std::string wire;
  c.AppendTo(wire);
  return OnlyReply(SharedRoundTrip(wire, 1));
}

Result<std::vector<Reply>> Client::Pipelined(const Pipeline& p) {
  if (!shared_) {
    CRV_ASSIGN_OR_RETURN(Lease l, Acquire());
    return l.Pipelined(p);
  }
  // With no commands there is no reply to wait for, so nothing is sent.
  if (p.empty()) return std::vector<Reply>{};
  return EveryReply(SharedRoundTrip(p.wire(), p.size()));
}

Result<std::vector<Reply>> Client::PipelinedRaw(const Pipeline& p) {
  if (!shared_) {
    CRV_ASSIGN_OR_RETURN(Lease l, Acquire());
    return l.PipelinedRaw(p);
  }
  if (p.empty()) return std::vector<Reply>{};
  return SharedRoundTrip(p.wire(), p.size());
}

Status Client::Watch(std::initializer_list<std::string_view> keys,
                     const std::function<Status(Lease&)>& fn) {
  // Leased even when shared connections exist, because a watch belongs to its connection and other
  // callers' commands must not come between WATCH and EXEC.
  CRV_ASSIGN_OR_RETURN(Lease l, Acquire());
  CRV_RETURN_IF_ERROR(l.Watch(keys));
  return fn(l);
}

Lease::~Lease() {
  // A lease that was moved from holds null and returns nothing.
  if (conn_ != nullptr) client_->Release(conn_);
}

Result<std::vector<Reply>> Lease::RoundTrip(std::string_view wire, std::size_t replies) {
  client_->round_trips_.fetch_add(1, std::memory_order_relaxed);
  return Exchange(conn_, wire, replies);
}

Result<Reply> Lease::Do(const Command& c) {
  std::string wire;
  c.AppendTo(wire);
  return OnlyReply(RoundTrip(wire, 1));
}

Result<std::vector<Reply>> Lease::Pipelined(const Pipeline& p) {
  if (p.empty()) return std::vector<Reply>{};
  return EveryReply(RoundTrip(p.wire(), p.size()));
}

Result<std::vector<Reply>> Lease::PipelinedRaw(const Pipeline& p) {
  if (p.empty()) return std::vector<Reply>{};
  return RoundTrip(p.wire(), p.size());
}

Status Lease::Watch(std::initializer_list<std::string_view> keys) {
  Command c{"WATCH"};
  for (std::string_view k : keys) c.Arg(k);
  // Marked before the answer: a watch that may have been set is cleared on return.
  conn_->watching = true;
  return Do(c).error();
}

// An error doesn't always mean that nothing was written: a command that fails while EXEC runs, or
// a GET that answers nil, is reported although the other commands took effect.
Result<Reply> Lease::Exec(const Pipeline& p) {
  std::string wire;
  wire.reserve(kMulti.size() + p.wire().size() + kExec.size());
  wire.append(kMulti).append(p.wire()).append(kExec);
  // Two commands give four replies: one for MULTI, two for queueing and one for EXEC. If the
  // exchange fails, the connection is marked broken and Release closes it without UNWATCH.
  CRV_ASSIGN_OR_RETURN(auto replies, RoundTrip(wire, p.size() + 2));
  conn_->watching = false;  // EXEC ends every watch, whatever it answers
  // A command refused while queued (MULTI's own error included) aborts the transaction.
  for (std::size_t i = 0; i + 1 < replies.size(); ++i) {
    if (Error err = ReplyError(replies[i])) return err;
  }
  Reply& exec = replies.back();
  // Tested before ReplyError, which would report this nil as ErrNil and hide that a watched key
  // changed.
  if (exec.IsNil()) return ErrTxFailed();
  if (Error err = ReplyError(exec)) return err;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    if (Error err = ReplyError(exec[i])) return err;
  }
  return std::move(exec);
}

}  // namespace crv::core::storage::redis

#pragma once

// The Redis client of a process: connections to one server that any number of threads share.
// Commands and pipelines go out on a few shared connections, many callers' in one round trip
// (shared_connection.h); transactions lease a connection of the pool. Calls block until the server
// answers or the command time-out passes, so callers run them on a worker pool, never on an RPC
// callback thread.
//
//   Client client(options);
//   auto reply = client.Do({"GET", key});                  // one command
//   auto replies = client.Pipelined(pipeline);             // one round trip, first failure wins
//   auto st = client.Watch({key}, [&](Lease& tx) -> Status {
//     CRV_ASSIGN_OR_RETURN(auto n, tx.Do({"EXISTS", key}));
//     ...
//     return tx.Exec(writes).error();                      // MULTI ... EXEC
//   });
//
// A nil reply is the error ErrNil and an EXEC that a watched key made fail is ErrTxFailed
// (errors.h); an error reply of the server is an error with the server's text.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/redis/command.h"
#include "core/storage/redis/reply.h"
#include "log/log.h"
#include "utils/errors/result.h"

struct redisContext;

namespace crv::core::storage::redis {

class SharedConnection;

struct Options {
  std::string address = "localhost:6379";  // host:port
  std::string password;                    // AUTH on every new connection when not empty
  int db = 0;                              // SELECT on every new connection when not 0
  // Leased connections at most; 0 means 10 per processor. They are made when first needed.
  std::size_t pool_size = 0;
  // Connections that Do and Pipelined share; with 0 they lease one of the pool, a caller each,
  // which commands that hold their connection (blocking pops) need.
  std::size_t shared_connections = 4;
  std::chrono::milliseconds dial_timeout{5000};
  // Bounds every exchange with the server after the connection is made.
  std::chrono::milliseconds command_timeout{3000};
  // How long a caller waits for a connection when all are in use; 0 means the command time-out
  // and one second more.
  std::chrono::milliseconds pool_timeout{0};
  // Where a server that cannot be reached is reported with its address (callers get UNAVAILABLE
  // without one); the process logger when null.
  log::InterfacePtr logger;
};

class Client;

namespace detail {
struct Conn;
}

// One connection, taken from the pool for a while; it goes back when the lease ends, unless it
// failed (then it is closed, and a later lease dials anew). A lease is used by one thread at a
// time.
class Lease {
 public:
  Lease(Lease&& o) noexcept : client_(o.client_), conn_(o.conn_) { o.conn_ = nullptr; }
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  Result<Reply> Do(const Command& c);
  // Every command's reply; the error of the first command that failed (an error reply or nil)
  // instead when there is one.
  Result<std::vector<Reply>> Pipelined(const Pipeline& p);
  // Every command's reply as the server gave it, error replies and nil included, for callers that
  // judge each step by a rule of its own; only a failed exchange is an error.
  Result<std::vector<Reply>> PipelinedRaw(const Pipeline& p);
  // WATCH. A lease that watches sends UNWATCH when it goes back, unless an EXEC ended the watch: a
  // watch left on a pooled connection would fail a later, unrelated EXEC on it.
  Status Watch(std::initializer_list<std::string_view> keys);
  // MULTI, the commands and EXEC in one round trip; the reply of EXEC (an array of the commands'
  // replies). A watched key that changed gives ErrTxFailed and nothing is written; otherwise the
  // first failure among the commands, as Pipelined.
  Result<Reply> Exec(const Pipeline& p);

 private:
  friend class Client;
  Lease(Client* client, detail::Conn* conn) : client_(client), conn_(conn) {}
  Result<std::vector<Reply>> RoundTrip(std::string_view wire, std::size_t replies);

  Client* client_;
  detail::Conn* conn_;
};

class Client {
 public:
  explicit Client(Options options);
  // Every lease must have ended.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // An idle connection, or a new one while the pool has room; otherwise waits for one to come back.
  Result<Lease> Acquire();

  Result<Reply> Do(const Command& c);
  Result<std::vector<Reply>> Pipelined(const Pipeline& p);
  Result<std::vector<Reply>> PipelinedRaw(const Pipeline& p);
  // An optimistic transaction: WATCH the keys on one connection, then fn with that lease (which
  // reads, and writes with Exec). The watch ends with the lease, whatever fn did.
  Status Watch(std::initializer_list<std::string_view> keys,
               const std::function<Status(Lease&)>& fn);

  // Exchanges with the server so far (a command, a pipeline and a transaction's EXEC count one
  // each; the AUTH and SELECT of a new connection do not). For tests and benchmarks.
  std::uint64_t RoundTrips() const { return round_trips_.load(std::memory_order_relaxed); }
  // Connections made so far.
  std::uint64_t Dials() const { return dials_.load(std::memory_order_relaxed); }

  const Options& options() const { return options_; }

 private:
  friend class Lease;
  Result<detail::Conn*> Dial();
  // This thread's shared connection, dialled anew when it broke.
  Result<std::shared_ptr<SharedConnection>> Shared();
  Result<std::vector<Reply>> SharedRoundTrip(std::string_view wire, std::size_t replies);
  Error Unreachable(const std::string& cause) const;
  void Release(detail::Conn* conn);
  void Close(detail::Conn* conn);

  Options options_;
  std::size_t pool_size_;
  std::chrono::milliseconds pool_timeout_;
  std::string host_;
  int port_ = 0;

  std::mutex mu_;
  std::condition_variable returned_;
  std::vector<detail::Conn*> idle_;  // most recently returned last
  std::size_t open_ = 0;             // idle, leased and being dialled

  struct SharedSlot {
    std::mutex mu;
    std::shared_ptr<SharedConnection> conn;
  };
  std::unique_ptr<SharedSlot[]> shared_;

  std::atomic<std::uint64_t> round_trips_{0};
  std::atomic<std::uint64_t> dials_{0};
};

}  // namespace crv::core::storage::redis

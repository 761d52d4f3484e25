#pragma once

// The Elasticsearch output: entries collected in batches and sent with the bulk interface into
// one index per day. Sending happens on the handler's own threads, several batches at once; a
// failed or dropped batch costs its entries and one line on standard error, nothing more.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "utils/clock/clock.h"
#include "utils/errors/result.h"

namespace crv::utils::elasticsearch::handler {

// The server connection: one bulk request. The handler's senders call it concurrently.
class Elasticsearch {
 public:
  virtual ~Elasticsearch() = default;
  virtual Status Bulk(const std::string& body) = 0;
};

struct Config {
  int BufferSize = 0;  // entries per batch; 100 when 0
  std::shared_ptr<Elasticsearch> Client = nullptr;
  std::string Prefix = "";    // first part of every index name; "logs" when empty
  std::string Hostname = "";  // the field "hostname" of every entry; this machine's when empty
  int QueueSize = 0;          // full batches waiting to be sent; 64 when 0
  int Senders = 0;            // batches in flight at once; 8 when 0
  // How long the destructor waits for the last batches.
  std::chrono::milliseconds CloseWait{2000};
  // The clock that dates the index; the host's clock when null.
  clock::Clock* Clock = nullptr;

  // Fills the unset fields as described above.
  void Defaults();
};

class Handler final : public log::Handler {
 public:
  static std::shared_ptr<Handler> New(Config c);
  explicit Handler(Config c);
  // Sends what is left, waiting CloseWait at most.
  ~Handler() override;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Adds the entry to the current batch; never fails and never waits for the server.
  Status HandleLog(const log::Entry& e) override;
  // Hands the partial batch to the sender and waits until every batch is sent or the deadline.
  void Flush(log::Deadline d) override;

  // Prefix, "-" and the local date as YYYY.MM.DD.
  std::string IndexName() const;
  const Config& config() const { return cfg_; }

 private:
  struct Batch {
    std::string body;
    int entries = 0;
  };
  // Shared with the sender threads, which may outlive the handler when a send hangs.
  struct State {
    std::mutex mu;
    std::condition_variable wake, idle;
    std::deque<Batch> queue;
    int sending = 0;  // batches in flight
    bool stop = false;
  };
  static void Send(std::shared_ptr<State> s, std::shared_ptr<Elasticsearch> client);
  void Enqueue(Batch b, bool force);

  Config cfg_;
  std::mutex mu_;  // guards batch_, action_, has_batch_ and body_size_
  Batch batch_;
  std::string action_;  // the action line of the current batch
  bool has_batch_ = false;
  size_t body_size_ = 0;  // of the last full batch, to size the next one
  std::shared_ptr<State> state_;
  std::vector<std::thread> senders_;
};

}  // namespace crv::utils::elasticsearch::handler

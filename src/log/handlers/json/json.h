#pragma once

// The log file: one JSON object per entry and line, appended.
//
// Lines are written in batches without a thread of their own: an entry that finds no write under
// way writes, and goes on writing what other threads queued meanwhile until nothing is left; an
// entry that finds a write under way queues its line and returns. The file's lock is so held only
// for a copy, never for a write, and a busy process writes many lines per call. Nothing waits in
// memory once the writes under way return, so a crash loses at most the lines of that moment.

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "log/logger.h"

namespace crv::log::handlers::json {

class Handler final : public log::Handler {
 public:
  // Opens (creates) the file for appending.
  static Result<std::shared_ptr<Handler>> Open(const std::string& path);
  // Writes to an open stream, which stays the caller's.
  explicit Handler(std::FILE* f, std::string name = "log") : f_(f), name_(std::move(name)) {}
  ~Handler() override;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Each line goes out whole, by this call or by the write under way; a warning or worse returns
  // once its line is out. A failed write is reported by the call that made it and by the
  // warnings of its batch; the lines of that batch are lost.
  Status HandleLog(const Entry& e) override;
  // Waits for the write under way, until the deadline at most.
  void Flush(Deadline) override;

 private:
  std::mutex mu_;
  static constexpr std::size_t kMaxQueued = 4 << 20;
  std::condition_variable taken_;  // the queue went to a write, or the writes ended
  std::FILE* f_;
  std::string name_;
  bool owned_ = false;
  bool writing_ = false;
  std::string queued_;  // lines behind the write under way
  // Queued batches taken by a write, and written; the last that failed, with its error.
  std::uint64_t taken_batches_ = 0, written_batches_ = 0, failed_batch_ = 0;
  Status failed_;
};

}  // namespace crv::log::handlers::json

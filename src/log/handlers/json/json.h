#pragma once

// The log file: one JSON object per entry and line, appended.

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

  // Each line goes out whole before HandleLog returns; a failed write is reported.
  Status HandleLog(const Entry& e) override;
  void Flush(Deadline) override;

 private:
  std::mutex mu_;
  std::FILE* f_;
  std::string name_;
  bool owned_ = false;
};

}  // namespace crv::log::handlers::json

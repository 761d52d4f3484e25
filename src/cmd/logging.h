#pragma once

// The process logger the root command builds before any command's own hooks: the console, the
// JSON-lines log file and Elasticsearch, each behind a level filter (debug with the setting
// "debug", else info), in one fan-out under a logger that takes every level, counted by level,
// and installed as the process logger and the RPC framework's.

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "config/reader.h"
#include "log/log.h"
#include "log/logger.h"
#include "utils/errors/result.h"

namespace crv::cmd {

// url without its user information ("https://u:p@host/x" is "https://host/x").
std::string WithoutUserInfo(std::string_view url);

// The Elasticsearch index prefix of a command: "<elasticsearch-prefix>-<command>", or the
// command's name when no prefix is set.
std::string IndexPrefix(const config::Reader& settings, std::string_view command);

class Logging {
 public:
  // Builds and installs the logger. Fails only when the log file cannot be opened.
  static Result<std::unique_ptr<Logging>> SetUp(const config::Reader& settings,
                                                std::string_view command);
  ~Logging();
  Logging(const Logging&) = delete;
  Logging& operator=(const Logging&) = delete;

  const log::InterfacePtr& ctx() const { return ctx_; }
  // Hands on what the outputs hold back (the last Elasticsearch batch), waiting 2 s at most,
  // then closes the log file; later entries no longer reach the file.
  void Close();

 private:
  class File;
  Logging() = default;

  log::InterfacePtr ctx_;
  std::shared_ptr<log::Logger> logger_;
  std::shared_ptr<File> file_;
};

}  // namespace crv::cmd

#pragma once

// The console output: one readable line per entry, the level word, the message in 40 columns and
// the fields ordered by name, with colours on a colour terminal. Control characters in the text
// are escaped, so that no message or value can start a line or send the terminal an escape.

#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "log/logger.h"

namespace crv::log::handlers::cli {

inline constexpr std::array<std::string_view, 5> kStrings = {"DEBUG", "INFO", "WARN", "ERROR",
                                                             "FATAL"};
inline constexpr std::array<int, 5> kColors = {90, 34, 33, 31, 31};

// Whether the environment asks for colours: COLORTERM set and not empty, or TERM containing
// "color" or "xterm".
bool ColorFromEnvironment(const char* colorterm, const char* term);

class Handler final : public log::Handler {
 public:
  Handler(std::FILE* writer, bool use_color) : writer_(writer), use_color_(use_color) {}

  // Colours when the writer is a terminal and the environment (read once, here) asks for them.
  static std::shared_ptr<Handler> New(std::FILE* writer);

  // Writes the line; failures of the writer are ignored.
  Status HandleLog(const Entry& e) override;
  void Flush(Deadline) override;
  bool use_color() const { return use_color_; }

  // The line of an entry, line end included.
  static void Format(std::string& out, const Entry& e, bool color);

 private:
  std::mutex mu_;
  std::FILE* writer_;
  bool use_color_;
};

}  // namespace crv::log::handlers::cli

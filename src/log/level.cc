/*
 * Converts log levels to their lower-case names and back, reporting an unknown name as an error
 * value.
 */
#include "log/level.h"

#include <array>
#include <cctype>
#include <string>

namespace crv::log {

std::string_view LevelName(Level l) {
  static constexpr std::array<std::string_view, 5> kNames = {"debug", "info", "warn", "error",
                                                             "fatal"};
  // A number outside the enum gives "unknown" instead of an index past the table.
  auto i = static_cast<size_t>(l);
  return i < kNames.size() ? kNames[i] : "unknown";
}

Result<Level> ParseLevel(std::string_view text) {
  std::string lower;
  // The cast to unsigned char matters, since tolower is undefined for negative values other than
  // EOF.
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "debug") return Level::kDebug;
  if (lower == "info") return Level::kInfo;
  if (lower == "warn" || lower == "warning") return Level::kWarn;
  if (lower == "error") return Level::kError;
  if (lower == "fatal") return Level::kFatal;
  static const Error kInvalid = utils::errors::New("invalid level");
  return kInvalid;
}

}  // namespace crv::log

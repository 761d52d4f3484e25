#pragma once

#include <cstdint>
#include <string_view>

#include "utils/errors/result.h"

namespace crv::log {

enum class Level : uint8_t { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kFatal = 4 };

// "debug", "info", "warn", "error", "fatal".
std::string_view LevelName(Level l);
// Reads a level name in any case; "warning" also means warn. Other text fails with "invalid level".
Result<Level> ParseLevel(std::string_view text);

}  // namespace crv::log

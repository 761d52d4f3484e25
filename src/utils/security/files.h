#pragma once

#include <string>
#include <string_view>

#include "utils/errors/result.h"

namespace crv::utils::security {

// The path of a file of the key directory: dir, "/" and name, cleaned lexically.
std::string KeyDirPath(std::string_view dir, std::string_view name);
// Lexical clean-up of a slash-separated path: no empty or "." elements, ".." resolved where it
// can be, "." for nothing.
std::string CleanPath(std::string_view path);

Result<std::string> ReadFile(const std::string& path);
// Writes through a temporary file in the same folder that gets mode and is then renamed over
// path, so a reader never sees half a file and an old file's wider mode does not survive.
Status WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode);

}  // namespace crv::utils::security

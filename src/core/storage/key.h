#pragma once

// Keys as the stores take them. A key is relative to the store's prefix, and gets the prefix
// whatever it holds, so that a name from outside (a gateway ID "discovery:gateway_id:gw1") can
// never reach a key of its own choosing; only a full key that a store handed out (Keys, List) is
// used as it is, when it begins with the store's prefix.

#include <string>
#include <string_view>
#include <utility>

namespace crv::core::storage {

class Key {
 public:
  Key(std::string relative) : text_(std::move(relative)) {}  // NOLINT: implicit by design
  Key(std::string_view relative) : text_(relative) {}        // NOLINT
  Key(const char* relative) : text_(relative) {}             // NOLINT

  // A full Redis key as Keys gave it (or as this system wrote it under the store's prefix).
  static Key Full(std::string full_key) {
    Key k(std::move(full_key));
    k.full_ = true;
    return k;
  }

  const std::string& text() const { return text_; }
  bool full() const { return full_; }

 private:
  std::string text_;
  bool full_ = false;
};

// The name with the characters that SCAN's MATCH pattern reads as syntax ('*', '?', '[', ']' and
// '\') escaped, so that it matches itself only: a pattern is built as EscapeGlob(name) + ":*".
std::string EscapeGlob(std::string_view name);

}  // namespace crv::core::storage

/*
 * Finds a setting's row by a linear scan for the lowered key.
 */
#include "config/keys.h"

#include "config/value.h"

namespace crv::config {

const KeyInfo* FindKey(std::string_view key) {
  const std::string lower = Lower(key);
  for (const KeyInfo& k : kKeys) {
    if (k.key == lower) return &k;
  }
  return nullptr;
}

}  // namespace crv::config

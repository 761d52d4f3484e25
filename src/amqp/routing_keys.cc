/*
 * Builds topic keys for publishing and binding; an empty id becomes *, which matches exactly one
 * word.
 */
#include "amqp/routing_keys.h"

namespace crv::amqp {

namespace {
std::string OrWildcard(const std::string& id) { return id.empty() ? "*" : id; }
}  // namespace

std::string DeviceKey::String() const {
  std::string k = OrWildcard(AppID) + ".devices." + OrWildcard(DevID) + "." + Type;
  // Field counts only for events; left empty it becomes #, matching any remaining words.
  if (Type == kEvents) k += "." + (Field.empty() ? std::string("#") : Field);
  return k;
}

std::string ApplicationKey::String() const {
  std::string k = OrWildcard(AppID) + "." + Type;
  if (Type == kEvents) k += "." + (Field.empty() ? std::string("#") : Field);
  return k;
}

}  // namespace crv::amqp

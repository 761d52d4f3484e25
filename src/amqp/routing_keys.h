#pragma once

// The routing keys of application traffic on the handler's topic exchange:
//   <app>.devices.<dev>.up | .down | .events.<event>     and     <app>.events.<event>
// An empty application or device ID is the one-word wildcard "*", an empty event "#". Event
// names stay as they are: "down/sent" is one word.

#include <string>

namespace crv::amqp {

inline constexpr const char* kUplink = "up";
inline constexpr const char* kDownlink = "down";
inline constexpr const char* kEvents = "events";

struct DeviceKey {
  std::string AppID;
  std::string DevID;
  std::string Type;   // kUplink, kDownlink or kEvents
  std::string Field;  // the event of "events"; ignored for the other kinds

  std::string String() const;
};

struct ApplicationKey {
  std::string AppID;
  std::string Type;  // kEvents
  std::string Field;

  std::string String() const;
};

}  // namespace crv::amqp

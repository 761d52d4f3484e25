#pragma once

// The MQTT topics of application traffic:
//   <app>/devices/<dev>/up[/<field path>]   uplinks and their payload fields
//   <app>/devices/<dev>/down                downlinks from applications
//   <app>/devices/<dev>/events/<event>      device events ("activations", "down/sent", ...)
//   <app>/events/<event>                    application events
// An empty application or device ID is the one-level wildcard "+".

#include <string>
#include <string_view>

#include "utils/errors/result.h"

namespace crv::mqtt {

inline constexpr std::string_view kUplink = "up";
inline constexpr std::string_view kDownlink = "down";
inline constexpr std::string_view kEvents = "events";

struct DeviceTopic {
  std::string AppID;
  std::string DevID;
  std::string Type;   // kUplink, kDownlink or kEvents
  std::string Field;  // the field path of "up", the event of "events"; ignored for "down"

  std::string String() const;
  friend bool operator==(const DeviceTopic&, const DeviceTopic&) = default;
};

struct ApplicationTopic {
  std::string AppID;
  std::string Type;  // kEvents
  std::string Field;

  std::string String() const;
  friend bool operator==(const ApplicationTopic&, const ApplicationTopic&) = default;
};

// The error of both parsers is "Invalid topic format".
Result<DeviceTopic> ParseDeviceTopic(std::string_view topic);
Result<ApplicationTopic> ParseApplicationTopic(std::string_view topic);

// Whether the topic name matches the subscription filter with its "+" and "#" wildcards.
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace crv::mqtt

#pragma once

// The JSON records exchanged with applications: uplinks and activations published to them,
// downlinks they send (also the element of the downlink queue), and the data of device events.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/types/identifiers.h"
#include "core/types/json_time.h"
#include "core/types/json_value.h"
#include "utils/errors/result.h"

namespace crv::core::types {

using PayloadFields = std::map<std::string, JSONValue, std::less<>>;

// Written inside the record that holds it, after that record's own members.
struct LocationMetadata {
  float Latitude = 0;
  float Longitude = 0;
  std::int32_t Altitude = 0;
  std::int32_t Accuracy = 0;
  std::string Source;  // "registry" for a location from the device registry

  friend bool operator==(const LocationMetadata&, const LocationMetadata&) = default;
};

struct GatewayMetadata {
  std::string GtwID;
  bool GtwTrusted = false;
  std::uint32_t Timestamp = 0;
  std::uint64_t FineTimestamp = 0;
  std::vector<std::uint8_t> FineTimestampEncrypted;
  JSONTime Time;
  std::uint8_t Antenna = 0;
  std::uint32_t Channel = 0;
  float RSSI = 0;
  float SNR = 0;
  std::uint32_t RFChain = 0;
  ::crv::core::types::LocationMetadata LocationMetadata;

  friend bool operator==(const GatewayMetadata&, const GatewayMetadata&) = default;
};

struct Metadata {
  JSONTime Time;
  float Frequency = 0;  // MHz
  std::string Modulation;
  std::string DataRate;
  std::uint32_t Bitrate = 0;
  std::chrono::nanoseconds Airtime{0};
  std::string CodingRate;
  std::vector<GatewayMetadata> Gateways;
  ::crv::core::types::LocationMetadata LocationMetadata;

  friend bool operator==(const Metadata&, const Metadata&) = default;
};

struct UplinkMessage {
  std::string AppID;
  std::string DevID;
  std::string HardwareSerial;
  std::uint8_t FPort = 0;
  std::uint32_t FCnt = 0;
  bool Confirmed = false;
  bool IsRetry = false;
  // Absent (written as null) when the frame carried no port above 0.
  std::optional<std::vector<std::uint8_t>> PayloadRaw;
  ::crv::core::types::PayloadFields PayloadFields;
  ::crv::core::types::Metadata Metadata;
  std::map<std::string, std::string, std::less<>> Attributes;

  friend bool operator==(const UplinkMessage&, const UplinkMessage&) = default;
};

// Where a downlink goes in the device's queue; the empty text means "replace".
inline constexpr std::string_view kScheduleReplace = "replace";
inline constexpr std::string_view kScheduleFirst = "first";
inline constexpr std::string_view kScheduleLast = "last";
using ScheduleType = std::string;

struct DownlinkMessage {
  std::string AppID;
  std::string DevID;
  std::uint8_t FPort = 0;
  bool Confirmed = false;
  ScheduleType Schedule;
  std::vector<std::uint8_t> PayloadRaw;
  ::crv::core::types::PayloadFields PayloadFields;

  friend bool operator==(const DownlinkMessage&, const DownlinkMessage&) = default;
};

// The checks the handler makes of a downlink: a known schedule and some payload.
Status ValidateDownlink(const DownlinkMessage& msg);

struct Activation {
  std::string AppID;
  std::string DevID;
  ::crv::core::types::AppEUI AppEUI;
  ::crv::core::types::DevEUI DevEUI;
  ::crv::core::types::DevAddr DevAddr;
  ::crv::core::types::Metadata Metadata;

  friend bool operator==(const Activation&, const Activation&) = default;
};

// Event data records.

struct ErrorEventData {
  std::string Error;

  friend bool operator==(const ErrorEventData&, const ErrorEventData&) = default;
};

struct ActivationEventData {
  ::crv::core::types::ErrorEventData ErrorEventData;
  ::crv::core::types::AppEUI AppEUI;
  ::crv::core::types::DevEUI DevEUI;
  ::crv::core::types::DevAddr DevAddr;
  ::crv::core::types::Metadata Metadata;

  friend bool operator==(const ActivationEventData&, const ActivationEventData&) = default;
};

struct DownlinkEventConfigInfo {
  std::string Modulation;
  std::string DataRate;
  std::uint32_t BitRate = 0;
  std::chrono::nanoseconds Airtime{0};
  std::uint32_t FCnt = 0;
  std::uint64_t Frequency = 0;  // Hz
  std::int32_t Power = 0;

  friend bool operator==(const DownlinkEventConfigInfo&, const DownlinkEventConfigInfo&) = default;
};

struct DownlinkEventData {
  ::crv::core::types::ErrorEventData ErrorEventData;
  std::vector<std::uint8_t> Payload;
  std::optional<DownlinkMessage> Message;
  std::string GatewayID;
  std::optional<DownlinkEventConfigInfo> Config;

  friend bool operator==(const DownlinkEventData&, const DownlinkEventData&) = default;
};

// A device set through the management API; only the members the change touched are filled.
struct DeviceEventData {
  float Latitude = 0;
  float Longitude = 0;
  std::int32_t Altitude = 0;
  JSONTime UpdatedAt;  // written in its own zone

  friend bool operator==(const DeviceEventData&, const DeviceEventData&) = default;
};

// The data of one device event; monostate is no data (written as null).
using EventData = std::variant<std::monostate, ErrorEventData, ActivationEventData,
                               DownlinkEventData, DeviceEventData>;

// The text of a device event.
using EventType = std::string;
inline constexpr std::string_view kUplinkErrorEvent = "up/errors";
inline constexpr std::string_view kDownlinkScheduledEvent = "down/scheduled";
inline constexpr std::string_view kDownlinkSentEvent = "down/sent";
inline constexpr std::string_view kDownlinkErrorEvent = "down/errors";
inline constexpr std::string_view kDownlinkAckEvent = "down/acks";
inline constexpr std::string_view kActivationEvent = "activations";
inline constexpr std::string_view kActivationErrorEvent = "activations/errors";
inline constexpr std::string_view kCreateEvent = "create";
inline constexpr std::string_view kUpdateEvent = "update";
inline constexpr std::string_view kDeleteEvent = "delete";

// A new, empty data record of the kind the event carries; no data for create, update, delete
// and unknown events.
EventData Data(std::string_view event);

// One device event on its way to the publishers, which send Data under a topic built from the
// other fields.
struct DeviceEvent {
  std::string AppID;
  std::string DevID;
  EventType Event;
  EventData Data;
};

// An access right held in a token's claims.
struct Right {
  std::string text;
  const std::string& String() const { return text; }
  friend bool operator==(const Right&, const Right&) = default;
};
inline constexpr std::string_view kAppSettingsRight = "settings";
inline constexpr std::string_view kAppDevicesRight = "devices";
inline constexpr std::string_view kAppDeleteRight = "delete";
inline constexpr std::string_view kGatewayDeleteRight = "gateway:delete";

// JSON writers: append to out, never fail. An absent record writes null.
void AppendJSON(std::string& out, const UplinkMessage& msg);
void AppendJSON(std::string& out, const Metadata& md);
void AppendJSON(std::string& out, const GatewayMetadata& gw);
void AppendJSON(std::string& out, const DownlinkMessage& msg);
void AppendJSON(std::string& out, const Activation& msg);
void AppendJSON(std::string& out, const ErrorEventData& data);
void AppendJSON(std::string& out, const ActivationEventData& data);
void AppendJSON(std::string& out, const DownlinkEventData& data);
void AppendJSON(std::string& out, const DownlinkEventConfigInfo& config);
void AppendJSON(std::string& out, const DeviceEventData& data);
void AppendJSON(std::string& out, const EventData& data);
void AppendJSON(std::string& out, const JSONValue& v);
template <typename T>
void AppendJSON(std::string& out, const T* record) {
  if (record == nullptr) {
    out += "null";
  } else {
    AppendJSON(out, *record);
  }
}

template <typename T>
std::string MarshalJSON(const T& record) {
  std::string out;
  out.reserve(256);
  AppendJSON(out, record);
  return out;
}

// JSON readers. Keys match exactly or else without regard to case; unknown keys are ignored;
// a value of the wrong type or out of its field's range fails the whole record. On error the
// record may be partly filled.
Status UnmarshalJSON(std::string_view json, UplinkMessage& msg);
Status UnmarshalJSON(std::string_view json, DownlinkMessage& msg);
Status UnmarshalJSON(std::string_view json, Activation& msg);
// The members of one JSON object (null: none); any other value fails.
Status UnmarshalJSON(std::string_view json, PayloadFields& fields);
Status UnmarshalJSON(std::string_view json, ErrorEventData& data);
Status UnmarshalJSON(std::string_view json, ActivationEventData& data);
Status UnmarshalJSON(std::string_view json, DownlinkEventData& data);
Status UnmarshalJSON(std::string_view json, DeviceEventData& data);
// Into the record data holds (see Data); JSON null or no record: nothing is read.
Status UnmarshalJSON(std::string_view json, EventData& data);

}  // namespace crv::core::types

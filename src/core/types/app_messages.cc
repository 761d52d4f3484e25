/*
 * Writes application messages and event records as JSON, names the record type that belongs to an
 * event, and validates downlinks. The AppendJSON overloads pass through Write, which sets up a
 * Writer on the output string and calls the Put overload for the record. Put overloads nest for
 * inner records, while the IfSet helpers, PutLocation and PutError add members to an object the
 * caller has already opened. Data and ValidateDownlink stand apart from the writing.
 */
#include "core/types/app_messages.h"

#include "core/types/json_writer.h"

namespace crv::core::types {

namespace {

using json::Members;
using json::Writer;

void PutTime(Writer& w, const JSONTime& t) {
  w.Put('"');
  // The time text is appended to what Flushed() returns rather than put through the Writer, so the
  // opening quote has to be put before that call and the closing one after it.
  t.AppendText(w.Flushed());
  w.Put('"');
}

// Has no test for an unset ID: an all-zero one is written as zeros, so the member is present in
// each record that uses it.
template <typename T>
void PutID(Writer& w, const T& id) {
  w.Put('"');
  detail::AppendHEX(w.Flushed(), id.bytes);
  w.Put('"');
}

// The IfSet helpers leave the whole member out when the value is empty, zero or false; m.Key is
// not reached, so no dangling name is left. A reader has to take an absent member as that default.
void TextIfSet(Members& m, std::string_view key, std::string_view v) {
  if (!v.empty()) json::PutString(m.Key(key), v);
}
void FloatIfSet(Members& m, std::string_view key, float v) {
  // Negative zero compares equal to 0 and is dropped as well, whereas NaN compares unequal and is
  // passed on to Float32.
  if (v != 0) m.Float32(key, v);
}
void IntIfSet(Members& m, std::string_view key, std::int64_t v) {
  if (v != 0) m.Int(key, v);
}
void UintIfSet(Members& m, std::string_view key, std::uint64_t v) {
  if (v != 0) m.Uint(key, v);
}
void BoolIfSet(Members& m, std::string_view key, bool v) {
  if (v) m.Literal(key, "true");
}
void BytesIfSet(Members& m, std::string_view key, const std::vector<std::uint8_t>& v) {
  if (!v.empty()) json::PutBase64(m.Key(key), v);
}

// Adds its members straight to the caller's object, without braces, so location data sits beside
// the other members and not in an object of its own. A coordinate of exactly 0 is left out.
void PutLocation(Members& m, const LocationMetadata& l) {
  FloatIfSet(m, "latitude", l.Latitude);
  FloatIfSet(m, "longitude", l.Longitude);
  IntIfSet(m, "altitude", l.Altitude);
  IntIfSet(m, "location_accuracy", l.Accuracy);
  TextIfSet(m, "location_source", l.Source);
}

// Takes the open Members rather than a Writer so that "error" lands on the same level as the other
// members of an event record.
void PutError(Members& m, const ErrorEventData& e) { TextIfSet(m, "error", e.Error); }

// Declared ahead because values and field maps contain each other: PutFields calls this for each
// value, and this calls PutFields for objects.
void Put(Writer& w, const JSONValue& v);

void PutFields(Writer& w, const PayloadFields& fields) {
  w.Put('{');
  // Map iteration gives no index, so a flag decides on the comma: it goes before each entry except
  // the first. An empty map gives {}.
  bool first = true;
  for (const auto& [k, v] : fields) {
    if (!first) w.Put(',');
    first = false;
    json::PutString(w, k);
    w.Put(':');
    Put(w, v);
  }
  w.Put('}');
}

// Writes the alternative the value holds. Arrays and objects recurse, so the call depth follows
// the nesting depth of the value.
void Put(Writer& w, const JSONValue& v) {
  struct Visitor {
    Writer& w;
    void operator()(std::nullptr_t) const { w.Put("null"); }
    void operator()(bool b) const { w.Put(b ? "true" : "false"); }
    void operator()(double d) const { json::PutFloat64(w, d); }
    // A float has its own overload because widening changes the digits: 0.1f as a double is
    // 0.10000000149011612.
    void operator()(float f) const { json::PutFloat32(w, f); }
    void operator()(std::int64_t i) const { json::PutInt(w, i); }
    void operator()(const std::string& s) const { json::PutString(w, s); }
    void operator()(const JSONValue::Array& a) const {
      w.Put('[');
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i > 0) w.Put(',');
        Put(w, a[i]);
      }
      w.Put(']');
    }
    void operator()(const JSONValue::Object& o) const { PutFields(w, o); }
  };
  std::visit(Visitor{w}, v.value);
}

void Put(Writer& w, const GatewayMetadata& gw) {
  w.Put('{');
  Members m(w);
  TextIfSet(m, "gtw_id", gw.GtwID);
  BoolIfSet(m, "gtw_trusted", gw.GtwTrusted);
  UintIfSet(m, "timestamp", gw.Timestamp);
  UintIfSet(m, "fine_timestamp", gw.FineTimestamp);
  BytesIfSet(m, "fine_timestamp_encrypted", gw.FineTimestampEncrypted);
  // Time, channel, rssi, snr and rf_chain are written even when zero, unlike their neighbours: 0
  // is a real reading for them, such as channel 0. The order of these calls is the order of
  // members in the output.
  PutTime(m.Key("time"), gw.Time);
  UintIfSet(m, "antenna", gw.Antenna);
  m.Uint("channel", gw.Channel);
  m.Float32("rssi", gw.RSSI);
  m.Float32("snr", gw.SNR);
  m.Uint("rf_chain", gw.RFChain);
  PutLocation(m, gw.LocationMetadata);
  w.Put('}');
}

void Put(Writer& w, const Metadata& md) {
  w.Put('{');
  Members m(w);
  PutTime(m.Key("time"), md.Time);
  FloatIfSet(m, "frequency", md.Frequency);
  TextIfSet(m, "modulation", md.Modulation);
  TextIfSet(m, "data_rate", md.DataRate);
  UintIfSet(m, "bit_rate", md.Bitrate);
  // count() is the bare number of ticks in the duration's own unit; changing the type of Airtime
  // would change the number readers get.
  IntIfSet(m, "airtime", md.Airtime.count());
  TextIfSet(m, "coding_rate", md.CodingRate);
  // Without gateways the member is missing altogether; no empty array is written.
  if (!md.Gateways.empty()) {
    m.Key("gateways").Put('[');
    for (std::size_t i = 0; i < md.Gateways.size(); ++i) {
      if (i > 0) w.Put(',');
      Put(w, md.Gateways[i]);
    }
    w.Put(']');
  }
  PutLocation(m, md.LocationMetadata);
  w.Put('}');
}

void Put(Writer& w, const UplinkMessage& msg) {
  w.Put('{');
  Members m(w);
  TextIfSet(m, "app_id", msg.AppID);
  TextIfSet(m, "dev_id", msg.DevID);
  TextIfSet(m, "hardware_serial", msg.HardwareSerial);
  m.Uint("port", msg.FPort);
  m.Uint("counter", msg.FCnt);
  BoolIfSet(m, "confirmed", msg.Confirmed);
  BoolIfSet(m, "is_retry", msg.IsRetry);
  // "payload_raw" is present in every uplink: null when no payload is set, base64 text otherwise.
  // A payload that is set but has no bytes is thus kept apart from none at all.
  if (msg.PayloadRaw) {
    json::PutBase64(m.Key("payload_raw"), *msg.PayloadRaw);
  } else {
    m.Literal("payload_raw", "null");
  }
  if (!msg.PayloadFields.empty()) PutFields(m.Key("payload_fields"), msg.PayloadFields);
  Put(m.Key("metadata"), msg.Metadata);
  // Attributes are pairs of strings, so they are written here rather than by PutFields, which
  // expects JSON values.
  if (!msg.Attributes.empty()) {
    m.Key("attributes").Put('{');
    bool first = true;
    for (const auto& [k, v] : msg.Attributes) {
      if (!first) w.Put(',');
      first = false;
      json::PutString(w, k);
      w.Put(':');
      json::PutString(w, v);
    }
    w.Put('}');
  }
  w.Put('}');
}

void Put(Writer& w, const DownlinkMessage& msg) {
  w.Put('{');
  Members m(w);
  TextIfSet(m, "app_id", msg.AppID);
  TextIfSet(m, "dev_id", msg.DevID);
  m.Uint("port", msg.FPort);
  BoolIfSet(m, "confirmed", msg.Confirmed);
  TextIfSet(m, "schedule", msg.Schedule);
  // Here an empty payload drops the member, whereas an uplink would write it; a downlink may carry
  // payload_fields instead.
  BytesIfSet(m, "payload_raw", msg.PayloadRaw);
  if (!msg.PayloadFields.empty()) PutFields(m.Key("payload_fields"), msg.PayloadFields);
  w.Put('}');
}

void Put(Writer& w, const Activation& msg) {
  w.Put('{');
  Members m(w);
  TextIfSet(m, "app_id", msg.AppID);
  TextIfSet(m, "dev_id", msg.DevID);
  PutID(m.Key("app_eui"), msg.AppEUI);
  PutID(m.Key("dev_eui"), msg.DevEUI);
  PutID(m.Key("dev_addr"), msg.DevAddr);
  Put(m.Key("metadata"), msg.Metadata);
  w.Put('}');
}

void Put(Writer& w, const ErrorEventData& data) {
  w.Put('{');
  Members m(w);
  PutError(m, data);
  w.Put('}');
}

void Put(Writer& w, const ActivationEventData& data) {
  w.Put('{');
  Members m(w);
  // PutError writes into this object; calling Put on the error part would open a second one.
  // Without an error text the record starts at "app_eui".
  PutError(m, data.ErrorEventData);
  PutID(m.Key("app_eui"), data.AppEUI);
  PutID(m.Key("dev_eui"), data.DevEUI);
  PutID(m.Key("dev_addr"), data.DevAddr);
  Put(m.Key("metadata"), data.Metadata);
  w.Put('}');
}

void Put(Writer& w, const DownlinkEventConfigInfo& c) {
  w.Put('{');
  Members m(w);
  TextIfSet(m, "modulation", c.Modulation);
  TextIfSet(m, "data_rate", c.DataRate);
  UintIfSet(m, "bit_rate", c.BitRate);
  IntIfSet(m, "airtime", c.Airtime.count());
  UintIfSet(m, "counter", c.FCnt);
  UintIfSet(m, "frequency", c.Frequency);
  IntIfSet(m, "power", c.Power);
  w.Put('}');
}

void Put(Writer& w, const DownlinkEventData& data) {
  w.Put('{');
  Members m(w);
  PutError(m, data.ErrorEventData);
  BytesIfSet(m, "payload", data.Payload);
  // The message and config are optional and become nested objects when present. A config that is
  // set but all zero still appears, as {}.
  if (data.Message) Put(m.Key("message"), *data.Message);
  TextIfSet(m, "gateway_id", data.GatewayID);
  if (data.Config) Put(m.Key("config"), *data.Config);
  w.Put('}');
}

void Put(Writer& w, const DeviceEventData& data) {
  w.Put('{');
  Members m(w);
  FloatIfSet(m, "latitude", data.Latitude);
  FloatIfSet(m, "longitude", data.Longitude);
  IntIfSet(m, "altitude", data.Altitude);
  m.Key("update_at").Put('"');
  // Uses the text form with the zone, not the AppendText form that PutTime uses, so the quotes are
  // written by hand around it.
  data.UpdatedAt.AppendTextInZone(w.Flushed());
  w.Put("\"}");
}

void Put(Writer& w, const EventData& data) {
  std::visit(
      [&w](const auto& d) {
        // d is a const reference, so the type must be decayed before comparing; otherwise the test
        // would be false for every alternative and null would never be written.
        if constexpr (std::is_same_v<std::decay_t<decltype(d)>, std::monostate>) {
          w.Put("null");
        } else {
          Put(w, d);
        }
      },
      data);
}

// Stands below the Put overloads because they live in an unnamed namespace and must be declared
// before this template to be found by it.
template <typename T>
void Write(std::string& out, const T& record) {
  Writer w(out);
  Put(w, record);
}

}  // namespace

void AppendJSON(std::string& out, const JSONValue& v) { Write(out, v); }
void AppendJSON(std::string& out, const GatewayMetadata& gw) { Write(out, gw); }
void AppendJSON(std::string& out, const Metadata& md) { Write(out, md); }
void AppendJSON(std::string& out, const UplinkMessage& msg) { Write(out, msg); }
void AppendJSON(std::string& out, const DownlinkMessage& msg) { Write(out, msg); }
void AppendJSON(std::string& out, const Activation& msg) { Write(out, msg); }
void AppendJSON(std::string& out, const ErrorEventData& data) { Write(out, data); }
void AppendJSON(std::string& out, const ActivationEventData& data) { Write(out, data); }
void AppendJSON(std::string& out, const DownlinkEventConfigInfo& c) { Write(out, c); }
void AppendJSON(std::string& out, const DownlinkEventData& data) { Write(out, data); }
void AppendJSON(std::string& out, const DeviceEventData& data) { Write(out, data); }
void AppendJSON(std::string& out, const EventData& data) { Write(out, data); }

// Gives an empty record of the type that goes with the event name, ready to be filled. Names are
// compared exactly; one that matches none gives monostate, which is written as null.
// DeviceEventData is not chosen for any name here.
EventData Data(std::string_view event) {
  if (event == kUplinkErrorEvent) return ErrorEventData{};
  if (event == kDownlinkScheduledEvent || event == kDownlinkSentEvent ||
      event == kDownlinkErrorEvent || event == kDownlinkAckEvent) {
    return DownlinkEventData{};
  }
  if (event == kActivationEvent || event == kActivationErrorEvent) return ActivationEventData{};
  return std::monostate{};
}

Status ValidateDownlink(const DownlinkMessage& msg) {
  // An empty schedule is accepted. This check runs first, so a downlink with both an unknown
  // schedule and no payload reports "ScheduleType".
  if (!msg.Schedule.empty() && msg.Schedule != kScheduleReplace && msg.Schedule != kScheduleFirst &&
      msg.Schedule != kScheduleLast) {
    return utils::errors::NewErrInvalidArgument("ScheduleType", "unknown");
  }
  // One of the two payload forms is enough, and having both passes too.
  if (msg.PayloadRaw.empty() && msg.PayloadFields.empty()) {
    return utils::errors::NewErrInvalidArgument("Downlink Payload", "empty");
  }
  return {};
}

}  // namespace crv::core::types

#include "core/types/app_messages.h"

#include "core/types/json_writer.h"

namespace crv::core::types {

namespace {

using json::Members;

void AppendText(std::string& out, const JSONTime& t) {
  out += '"';
  t.AppendText(out);
  out += '"';
}

template <typename T>
void AppendID(std::string& out, const T& id) {
  out += '"';
  detail::AppendHEX(out, id.bytes);
  out += '"';
}

void TextIfSet(Members& m, std::string_view key, std::string_view v) {
  if (!v.empty()) json::AppendString(m.Key(key), v);
}
void FloatIfSet(Members& m, std::string_view key, float v) {
  if (v != 0) json::AppendFloat32(m.Key(key), v);
}
void IntIfSet(Members& m, std::string_view key, std::int64_t v) {
  if (v != 0) json::AppendInt(m.Key(key), v);
}
void UintIfSet(Members& m, std::string_view key, std::uint64_t v) {
  if (v != 0) json::AppendUint(m.Key(key), v);
}
void BoolIfSet(Members& m, std::string_view key, bool v) {
  if (v) m.Key(key) += "true";
}
void BytesIfSet(Members& m, std::string_view key, const std::vector<std::uint8_t>& v) {
  if (!v.empty()) json::AppendBase64(m.Key(key), v);
}

void AppendLocation(Members& m, const LocationMetadata& l) {
  FloatIfSet(m, "latitude", l.Latitude);
  FloatIfSet(m, "longitude", l.Longitude);
  IntIfSet(m, "altitude", l.Altitude);
  IntIfSet(m, "location_accuracy", l.Accuracy);
  TextIfSet(m, "location_source", l.Source);
}

void AppendFields(std::string& out, const PayloadFields& fields) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : fields) {
    if (!first) out += ',';
    first = false;
    json::AppendString(out, k);
    out += ':';
    AppendJSON(out, v);
  }
  out += '}';
}

void AppendError(Members& m, const ErrorEventData& e) { TextIfSet(m, "error", e.Error); }

}  // namespace

void AppendJSON(std::string& out, const JSONValue& v) {
  struct Visitor {
    std::string& out;
    void operator()(std::nullptr_t) const { out += "null"; }
    void operator()(bool b) const { json::AppendBool(out, b); }
    void operator()(double d) const { json::AppendFloat64(out, d); }
    void operator()(std::int64_t i) const { json::AppendInt(out, i); }
    void operator()(const std::string& s) const { json::AppendString(out, s); }
    void operator()(const JSONValue::Array& a) const {
      out += '[';
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i > 0) out += ',';
        AppendJSON(out, a[i]);
      }
      out += ']';
    }
    void operator()(const JSONValue::Object& o) const { AppendFields(out, o); }
  };
  std::visit(Visitor{out}, v.value);
}

void AppendJSON(std::string& out, const GatewayMetadata& gw) {
  out += '{';
  Members m(out);
  TextIfSet(m, "gtw_id", gw.GtwID);
  BoolIfSet(m, "gtw_trusted", gw.GtwTrusted);
  UintIfSet(m, "timestamp", gw.Timestamp);
  UintIfSet(m, "fine_timestamp", gw.FineTimestamp);
  BytesIfSet(m, "fine_timestamp_encrypted", gw.FineTimestampEncrypted);
  AppendText(m.Key("time"), gw.Time);
  UintIfSet(m, "antenna", gw.Antenna);
  json::AppendUint(m.Key("channel"), gw.Channel);
  json::AppendFloat32(m.Key("rssi"), gw.RSSI);
  json::AppendFloat32(m.Key("snr"), gw.SNR);
  json::AppendUint(m.Key("rf_chain"), gw.RFChain);
  AppendLocation(m, gw.LocationMetadata);
  out += '}';
}

void AppendJSON(std::string& out, const Metadata& md) {
  out += '{';
  Members m(out);
  AppendText(m.Key("time"), md.Time);
  FloatIfSet(m, "frequency", md.Frequency);
  TextIfSet(m, "modulation", md.Modulation);
  TextIfSet(m, "data_rate", md.DataRate);
  UintIfSet(m, "bit_rate", md.Bitrate);
  IntIfSet(m, "airtime", md.Airtime.count());
  TextIfSet(m, "coding_rate", md.CodingRate);
  if (!md.Gateways.empty()) {
    m.Key("gateways") += '[';
    for (std::size_t i = 0; i < md.Gateways.size(); ++i) {
      if (i > 0) out += ',';
      AppendJSON(out, md.Gateways[i]);
    }
    out += ']';
  }
  AppendLocation(m, md.LocationMetadata);
  out += '}';
}

void AppendJSON(std::string& out, const UplinkMessage& msg) {
  out += '{';
  Members m(out);
  TextIfSet(m, "app_id", msg.AppID);
  TextIfSet(m, "dev_id", msg.DevID);
  TextIfSet(m, "hardware_serial", msg.HardwareSerial);
  json::AppendUint(m.Key("port"), msg.FPort);
  json::AppendUint(m.Key("counter"), msg.FCnt);
  BoolIfSet(m, "confirmed", msg.Confirmed);
  BoolIfSet(m, "is_retry", msg.IsRetry);
  if (msg.PayloadRaw) {
    json::AppendBase64(m.Key("payload_raw"), *msg.PayloadRaw);
  } else {
    m.Key("payload_raw") += "null";
  }
  if (!msg.PayloadFields.empty()) AppendFields(m.Key("payload_fields"), msg.PayloadFields);
  AppendJSON(m.Key("metadata"), msg.Metadata);
  if (!msg.Attributes.empty()) {
    m.Key("attributes") += '{';
    bool first = true;
    for (const auto& [k, v] : msg.Attributes) {
      if (!first) out += ',';
      first = false;
      json::AppendString(out, k);
      out += ':';
      json::AppendString(out, v);
    }
    out += '}';
  }
  out += '}';
}

void AppendJSON(std::string& out, const DownlinkMessage& msg) {
  out += '{';
  Members m(out);
  TextIfSet(m, "app_id", msg.AppID);
  TextIfSet(m, "dev_id", msg.DevID);
  json::AppendUint(m.Key("port"), msg.FPort);
  BoolIfSet(m, "confirmed", msg.Confirmed);
  TextIfSet(m, "schedule", msg.Schedule);
  BytesIfSet(m, "payload_raw", msg.PayloadRaw);
  if (!msg.PayloadFields.empty()) AppendFields(m.Key("payload_fields"), msg.PayloadFields);
  out += '}';
}

void AppendJSON(std::string& out, const Activation& msg) {
  out += '{';
  Members m(out);
  TextIfSet(m, "app_id", msg.AppID);
  TextIfSet(m, "dev_id", msg.DevID);
  AppendID(m.Key("app_eui"), msg.AppEUI);
  AppendID(m.Key("dev_eui"), msg.DevEUI);
  AppendID(m.Key("dev_addr"), msg.DevAddr);
  AppendJSON(m.Key("metadata"), msg.Metadata);
  out += '}';
}

void AppendJSON(std::string& out, const ErrorEventData& data) {
  out += '{';
  Members m(out);
  AppendError(m, data);
  out += '}';
}

void AppendJSON(std::string& out, const ActivationEventData& data) {
  out += '{';
  Members m(out);
  AppendError(m, data.ErrorEventData);
  AppendID(m.Key("app_eui"), data.AppEUI);
  AppendID(m.Key("dev_eui"), data.DevEUI);
  AppendID(m.Key("dev_addr"), data.DevAddr);
  AppendJSON(m.Key("metadata"), data.Metadata);
  out += '}';
}

void AppendJSON(std::string& out, const DownlinkEventConfigInfo& c) {
  out += '{';
  Members m(out);
  TextIfSet(m, "modulation", c.Modulation);
  TextIfSet(m, "data_rate", c.DataRate);
  UintIfSet(m, "bit_rate", c.BitRate);
  IntIfSet(m, "airtime", c.Airtime.count());
  UintIfSet(m, "counter", c.FCnt);
  UintIfSet(m, "frequency", c.Frequency);
  IntIfSet(m, "power", c.Power);
  out += '}';
}

void AppendJSON(std::string& out, const DownlinkEventData& data) {
  out += '{';
  Members m(out);
  AppendError(m, data.ErrorEventData);
  BytesIfSet(m, "payload", data.Payload);
  if (data.Message) AppendJSON(m.Key("message"), *data.Message);
  TextIfSet(m, "gateway_id", data.GatewayID);
  if (data.Config) AppendJSON(m.Key("config"), *data.Config);
  out += '}';
}

void AppendJSON(std::string& out, const DeviceEventData& data) {
  out += '{';
  Members m(out);
  FloatIfSet(m, "latitude", data.Latitude);
  FloatIfSet(m, "longitude", data.Longitude);
  IntIfSet(m, "altitude", data.Altitude);
  m.Key("update_at") += '"';
  data.UpdatedAt.AppendTextInZone(out);
  out += '"';
  out += '}';
}

void AppendJSON(std::string& out, const EventData& data) {
  std::visit(
      [&out](const auto& d) {
        if constexpr (std::is_same_v<std::decay_t<decltype(d)>, std::monostate>) {
          out += "null";
        } else {
          AppendJSON(out, d);
        }
      },
      data);
}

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
  if (!msg.Schedule.empty() && msg.Schedule != kScheduleReplace && msg.Schedule != kScheduleFirst &&
      msg.Schedule != kScheduleLast) {
    return utils::errors::NewErrInvalidArgument("ScheduleType", "unknown");
  }
  if (msg.PayloadRaw.empty() && msg.PayloadFields.empty()) {
    return utils::errors::NewErrInvalidArgument("Downlink Payload", "empty");
  }
  return {};
}

}  // namespace crv::core::types

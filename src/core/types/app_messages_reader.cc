// Reading the application records from JSON. Not on a hot road: downlinks from applications and
// the queue, and clients reading uplinks and events.
#include <cfloat>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/types/app_messages.h"

namespace crv::core::types {

namespace {

using nlohmann::json;

// Payload fields nested deeper than this are refused rather than read recursively.
constexpr int kMaxDepth = 64;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view KindOf(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

// Reads the members of one JSON object into one record.
class Object {
 public:
  Object(const json& j, std::string_view record) : j_(j), record_(record) {}

  // The value of the key, exact match first; null values count as absent.
  const json* Find(std::string_view key) const {
    if (auto it = j_.find(key); it != j_.end()) return it->is_null() ? nullptr : &*it;
    for (auto it = j_.begin(); it != j_.end(); ++it) {
      if (EqualFold(it.key(), key)) return it->is_null() ? nullptr : &*it;
    }
    return nullptr;
  }

  Error TypeError(std::string_view key, const json& v, std::string_view type) const {
    return utils::errors::Errorf("json: cannot unmarshal {} into field {}.{} of type {}", KindOf(v),
                                 record_, key, type);
  }

  Status Text(std::string_view key, std::string& out) const {
    const json* v = Find(key);
    if (!v) return {};
    if (!v->is_string()) return TypeError(key, *v, "string");
    out = v->get<std::string>();
    return {};
  }

  Status Bool(std::string_view key, bool& out) const {
    const json* v = Find(key);
    if (!v) return {};
    if (!v->is_boolean()) return TypeError(key, *v, "bool");
    out = v->get<bool>();
    return {};
  }

  template <typename T>
  Status Integer(std::string_view key, T& out, std::string_view type) const {
    const json* v = Find(key);
    if (!v) return {};
    if (v->is_number_unsigned()) {
      const auto u = v->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return TypeError(key, *v, type);
      }
      out = static_cast<T>(u);
      return {};
    }
    if (v->is_number_integer()) {
      const auto i = v->get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        return TypeError(key, *v, type);  // negative
      } else {
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
          return TypeError(key, *v, type);
        }
        out = static_cast<T>(i);
        return {};
      }
    }
    return TypeError(key, *v, type);
  }

  Status Float32(std::string_view key, float& out) const {
    const json* v = Find(key);
    if (!v) return {};
    if (!v->is_number()) return TypeError(key, *v, "float32");
    const double d = v->get<double>();
    if (!(d >= -FLT_MAX && d <= FLT_MAX)) return TypeError(key, *v, "float32");
    out = static_cast<float>(d);
    return {};
  }

  Status Duration(std::string_view key, std::chrono::nanoseconds& out) const {
    std::int64_t ns = out.count();
    CRV_RETURN_IF_ERROR(Integer(key, ns, "duration"));
    out = std::chrono::nanoseconds(ns);
    return {};
  }

  Status Bytes(std::string_view key, std::vector<std::uint8_t>& out) const;
  Status OptionalBytes(std::string_view key, std::optional<std::vector<std::uint8_t>>& out) const;

  Status Time(std::string_view key, JSONTime& out) const {
    const json* v = Find(key);
    if (!v) return {};
    if (!v->is_string()) return TypeError(key, *v, "time");
    return out.UnmarshalText(v->get_ref<const std::string&>());
  }

  template <typename ID>
  Status Identifier(std::string_view key, ID& out) const {
    const json* v = Find(key);
    if (!v) return {};
    if (!v->is_string()) return TypeError(key, *v, "string");
    return out.UnmarshalText(v->get_ref<const std::string&>());
  }

  const json& raw() const { return j_; }
  std::string_view record() const { return record_; }

 private:
  const json& j_;
  std::string_view record_;
};

Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string clean;
  clean.reserve(s.size());
  for (char c : s) {
    if (c != '\r' && c != '\n') clean += c;
  }
  auto bad = [](std::size_t at) {
    return utils::errors::Errorf("illegal base64 data at input byte {}", at);
  };
  if (clean.size() % 4 != 0) return bad(clean.size() / 4 * 4);
  std::vector<std::uint8_t> out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = clean[i + static_cast<std::size_t>(k)];
      if (c == '=' && i + 4 == clean.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return bad(i + static_cast<std::size_t>(k));
      v[k] = value(c);
      if (v[k] < 0) return bad(i + static_cast<std::size_t>(k));
    }
    const std::uint32_t n =
        (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
        (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

Status Object::Bytes(std::string_view key, std::vector<std::uint8_t>& out) const {
  const json* v = Find(key);
  if (!v) return {};
  if (!v->is_string()) return TypeError(key, *v, "[]byte");
  CRV_ASSIGN_OR_RETURN(out, DecodeBase64(v->get_ref<const std::string&>()));
  return {};
}

Status Object::OptionalBytes(std::string_view key,
                             std::optional<std::vector<std::uint8_t>>& out) const {
  const json* v = Find(key);
  if (!v) {
    // Present as null: absent.
    if (auto it = j_.find(key); it != j_.end() && it->is_null()) out.reset();
    return {};
  }
  std::vector<std::uint8_t> bytes;
  CRV_RETURN_IF_ERROR(Bytes(key, bytes));
  out = std::move(bytes);
  return {};
}

Result<JSONValue> ToValue(const json& j, int depth) {
  if (depth > kMaxDepth) return utils::errors::New("json: payload fields nested too deep");
  switch (j.type()) {
    case json::value_t::null:
      return JSONValue(nullptr);
    case json::value_t::boolean:
      return JSONValue(j.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return JSONValue(j.get<double>());
    case json::value_t::string:
      return JSONValue(j.get<std::string>());
    case json::value_t::array: {
      JSONValue::Array a;
      a.reserve(j.size());
      for (const json& e : j) {
        CRV_ASSIGN_OR_RETURN(JSONValue v, ToValue(e, depth + 1));
        a.push_back(std::move(v));
      }
      return JSONValue(std::move(a));
    }
    case json::value_t::object: {
      JSONValue::Object o;
      for (auto it = j.begin(); it != j.end(); ++it) {
        CRV_ASSIGN_OR_RETURN(JSONValue v, ToValue(*it, depth + 1));
        o.insert_or_assign(it.key(), std::move(v));
      }
      return JSONValue(std::move(o));
    }
    default:
      return utils::errors::New("json: unsupported value");
  }
}

Status ReadFields(const Object& o, std::string_view key, PayloadFields& out) {
  const json* v = o.Find(key);
  if (!v) return {};
  if (!v->is_object()) return o.TypeError(key, *v, "map[string]interface {}");
  CRV_ASSIGN_OR_RETURN(JSONValue fields, ToValue(*v, 1));
  for (auto& [k, val] : std::get<JSONValue::Object>(fields.value)) out.insert_or_assign(k, val);
  return {};
}

Status ReadLocation(const Object& o, LocationMetadata& l) {
  CRV_RETURN_IF_ERROR(o.Float32("latitude", l.Latitude));
  CRV_RETURN_IF_ERROR(o.Float32("longitude", l.Longitude));
  CRV_RETURN_IF_ERROR(o.Integer("altitude", l.Altitude, "int32"));
  CRV_RETURN_IF_ERROR(o.Integer("location_accuracy", l.Accuracy, "int32"));
  return o.Text("location_source", l.Source);
}

// Calls read with the object under key, if there is one.
template <typename F>
Status Nested(const Object& o, std::string_view key, std::string_view record, F read) {
  const json* v = o.Find(key);
  if (!v) return {};
  if (!v->is_object()) return o.TypeError(key, *v, record);
  return read(Object(*v, record));
}

Status ReadGateway(const Object& o, GatewayMetadata& gw) {
  CRV_RETURN_IF_ERROR(o.Text("gtw_id", gw.GtwID));
  CRV_RETURN_IF_ERROR(o.Bool("gtw_trusted", gw.GtwTrusted));
  CRV_RETURN_IF_ERROR(o.Integer("timestamp", gw.Timestamp, "uint32"));
  CRV_RETURN_IF_ERROR(o.Integer("fine_timestamp", gw.FineTimestamp, "uint64"));
  CRV_RETURN_IF_ERROR(o.Bytes("fine_timestamp_encrypted", gw.FineTimestampEncrypted));
  CRV_RETURN_IF_ERROR(o.Time("time", gw.Time));
  CRV_RETURN_IF_ERROR(o.Integer("antenna", gw.Antenna, "uint8"));
  CRV_RETURN_IF_ERROR(o.Integer("channel", gw.Channel, "uint32"));
  CRV_RETURN_IF_ERROR(o.Float32("rssi", gw.RSSI));
  CRV_RETURN_IF_ERROR(o.Float32("snr", gw.SNR));
  CRV_RETURN_IF_ERROR(o.Integer("rf_chain", gw.RFChain, "uint32"));
  return ReadLocation(o, gw.LocationMetadata);
}

Status ReadMetadata(const Object& o, Metadata& md) {
  CRV_RETURN_IF_ERROR(o.Time("time", md.Time));
  CRV_RETURN_IF_ERROR(o.Float32("frequency", md.Frequency));
  CRV_RETURN_IF_ERROR(o.Text("modulation", md.Modulation));
  CRV_RETURN_IF_ERROR(o.Text("data_rate", md.DataRate));
  CRV_RETURN_IF_ERROR(o.Integer("bit_rate", md.Bitrate, "uint32"));
  CRV_RETURN_IF_ERROR(o.Duration("airtime", md.Airtime));
  CRV_RETURN_IF_ERROR(o.Text("coding_rate", md.CodingRate));
  if (const json* v = o.Find("gateways")) {
    if (!v->is_array()) return o.TypeError("gateways", *v, "[]GatewayMetadata");
    md.Gateways.clear();
    for (const json& e : *v) {
      GatewayMetadata gw;
      if (!e.is_null()) {
        if (!e.is_object()) return o.TypeError("gateways", e, "GatewayMetadata");
        CRV_RETURN_IF_ERROR(ReadGateway(Object(e, "GatewayMetadata"), gw));
      }
      md.Gateways.push_back(std::move(gw));
    }
  }
  return ReadLocation(o, md.LocationMetadata);
}

Status ReadMetadataAt(const Object& o, Metadata& md) {
  return Nested(o, "metadata", "Metadata", [&](const Object& m) { return ReadMetadata(m, md); });
}

Status ReadDownlink(const Object& o, DownlinkMessage& msg) {
  CRV_RETURN_IF_ERROR(o.Text("app_id", msg.AppID));
  CRV_RETURN_IF_ERROR(o.Text("dev_id", msg.DevID));
  CRV_RETURN_IF_ERROR(o.Integer("port", msg.FPort, "uint8"));
  CRV_RETURN_IF_ERROR(o.Bool("confirmed", msg.Confirmed));
  CRV_RETURN_IF_ERROR(o.Text("schedule", msg.Schedule));
  CRV_RETURN_IF_ERROR(o.Bytes("payload_raw", msg.PayloadRaw));
  return ReadFields(o, "payload_fields", msg.PayloadFields);
}

// Parses the text and hands the top-level object to read; JSON null reads nothing.
template <typename F>
Status Parse(std::string_view text, std::string_view record, F read) {
  json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return utils::errors::Errorf("json: invalid {}", record);
  if (j.is_null()) return {};
  if (!j.is_object()) {
    return utils::errors::Errorf("json: cannot unmarshal {} into {}", KindOf(j), record);
  }
  try {
    return read(Object(j, record));
  } catch (const std::exception& e) {
    return utils::errors::Errorf("json: {}: {}", record, e.what());
  }
}

}  // namespace

Status UnmarshalJSON(std::string_view text, UplinkMessage& msg) {
  return Parse(text, "UplinkMessage", [&](const Object& o) -> Status {
    CRV_RETURN_IF_ERROR(o.Text("app_id", msg.AppID));
    CRV_RETURN_IF_ERROR(o.Text("dev_id", msg.DevID));
    CRV_RETURN_IF_ERROR(o.Text("hardware_serial", msg.HardwareSerial));
    CRV_RETURN_IF_ERROR(o.Integer("port", msg.FPort, "uint8"));
    CRV_RETURN_IF_ERROR(o.Integer("counter", msg.FCnt, "uint32"));
    CRV_RETURN_IF_ERROR(o.Bool("confirmed", msg.Confirmed));
    CRV_RETURN_IF_ERROR(o.Bool("is_retry", msg.IsRetry));
    CRV_RETURN_IF_ERROR(o.OptionalBytes("payload_raw", msg.PayloadRaw));
    CRV_RETURN_IF_ERROR(ReadFields(o, "payload_fields", msg.PayloadFields));
    CRV_RETURN_IF_ERROR(ReadMetadataAt(o, msg.Metadata));
    if (const json* v = o.Find("attributes")) {
      if (!v->is_object()) return o.TypeError("attributes", *v, "map[string]string");
      for (auto it = v->begin(); it != v->end(); ++it) {
        if (!it->is_string()) return o.TypeError("attributes", *it, "string");
        msg.Attributes.insert_or_assign(it.key(), it->get<std::string>());
      }
    }
    return {};
  });
}

Status UnmarshalJSON(std::string_view text, DownlinkMessage& msg) {
  return Parse(text, "DownlinkMessage", [&](const Object& o) { return ReadDownlink(o, msg); });
}

Status UnmarshalJSON(std::string_view text, Activation& msg) {
  return Parse(text, "Activation", [&](const Object& o) -> Status {
    CRV_RETURN_IF_ERROR(o.Text("app_id", msg.AppID));
    CRV_RETURN_IF_ERROR(o.Text("dev_id", msg.DevID));
    CRV_RETURN_IF_ERROR(o.Identifier("app_eui", msg.AppEUI));
    CRV_RETURN_IF_ERROR(o.Identifier("dev_eui", msg.DevEUI));
    CRV_RETURN_IF_ERROR(o.Identifier("dev_addr", msg.DevAddr));
    return ReadMetadataAt(o, msg.Metadata);
  });
}

Status UnmarshalJSON(std::string_view text, ErrorEventData& data) {
  return Parse(text, "ErrorEventData",
               [&](const Object& o) { return o.Text("error", data.Error); });
}

Status UnmarshalJSON(std::string_view text, ActivationEventData& data) {
  return Parse(text, "ActivationEventData", [&](const Object& o) -> Status {
    CRV_RETURN_IF_ERROR(o.Text("error", data.ErrorEventData.Error));
    CRV_RETURN_IF_ERROR(o.Identifier("app_eui", data.AppEUI));
    CRV_RETURN_IF_ERROR(o.Identifier("dev_eui", data.DevEUI));
    CRV_RETURN_IF_ERROR(o.Identifier("dev_addr", data.DevAddr));
    return ReadMetadataAt(o, data.Metadata);
  });
}

Status UnmarshalJSON(std::string_view text, DownlinkEventData& data) {
  return Parse(text, "DownlinkEventData", [&](const Object& o) -> Status {
    CRV_RETURN_IF_ERROR(o.Text("error", data.ErrorEventData.Error));
    CRV_RETURN_IF_ERROR(o.Bytes("payload", data.Payload));
    CRV_RETURN_IF_ERROR(Nested(o, "message", "DownlinkMessage", [&](const Object& m) {
      if (!data.Message) data.Message.emplace();
      return ReadDownlink(m, *data.Message);
    }));
    CRV_RETURN_IF_ERROR(o.Text("gateway_id", data.GatewayID));
    return Nested(o, "config", "DownlinkEventConfigInfo", [&](const Object& c) -> Status {
      if (!data.Config) data.Config.emplace();
      DownlinkEventConfigInfo& cfg = *data.Config;
      CRV_RETURN_IF_ERROR(c.Text("modulation", cfg.Modulation));
      CRV_RETURN_IF_ERROR(c.Text("data_rate", cfg.DataRate));
      CRV_RETURN_IF_ERROR(c.Integer("bit_rate", cfg.BitRate, "uint"));
      CRV_RETURN_IF_ERROR(c.Duration("airtime", cfg.Airtime));
      CRV_RETURN_IF_ERROR(c.Integer("counter", cfg.FCnt, "uint"));
      CRV_RETURN_IF_ERROR(c.Integer("frequency", cfg.Frequency, "uint"));
      return c.Integer("power", cfg.Power, "int");
    });
  });
}

Status UnmarshalJSON(std::string_view text, DeviceEventData& data) {
  return Parse(text, "DeviceEventData", [&](const Object& o) -> Status {
    CRV_RETURN_IF_ERROR(o.Float32("latitude", data.Latitude));
    CRV_RETURN_IF_ERROR(o.Float32("longitude", data.Longitude));
    CRV_RETURN_IF_ERROR(o.Integer("altitude", data.Altitude, "int32"));
    const json* v = o.Find("update_at");
    if (!v) return {};
    if (!v->is_string()) return o.TypeError("update_at", *v, "time");
    const auto& s = v->get_ref<const std::string&>();
    // The zero time as written lies outside the range of the time type.
    if (s == "0001-01-01T00:00:00Z") {
      data.UpdatedAt = JSONTime();
      return {};
    }
    return data.UpdatedAt.UnmarshalText(s);
  });
}

Status UnmarshalJSON(std::string_view text, EventData& data) {
  return std::visit(
      [&](auto& d) -> Status {
        if constexpr (std::is_same_v<std::decay_t<decltype(d)>, std::monostate>) {
          return {};
        } else {
          return UnmarshalJSON(text, d);
        }
      },
      data);
}

}  // namespace crv::core::types

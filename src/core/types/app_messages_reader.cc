// Reading the application records from JSON. Not on a hot road: downlinks from applications and
// the queue, and clients reading uplinks and events.
#include <functional>
#include <nlohmann/json.hpp>
#include <span>

#include "core/types/app_messages.h"
#include "utils/encoding/base64.h"
#include "utils/encoding/json_number.h"

namespace crv::core::types {

namespace {

// An object's members in document order, a repeated key included: each member is matched to a
// field on its own as it comes, so a later member overrides an earlier one.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
struct MemberList : nlohmann::ordered_map<Key, T, IgnoredLess, Allocator> {
  using nlohmann::ordered_map<Key, T, IgnoredLess, Allocator>::ordered_map;
  // The parser adds each member through this: append, never merge.
  T& operator[](const Key& key) {
    // ordered_map stores its pairs in a vector, so the returned reference is good only until the
    // next append moves the storage. {"a":1,"a":2} leaves two entries here, and the code that
    // walks them decides which one counts.
    this->emplace_back(key, T{});
    return this->back().second;
  }
};

using json = nlohmann::basic_json<MemberList>;

// Payload fields nested deeper than this are refused rather than read recursively.
constexpr int kMaxDepth = 64;

// A member name against a field key (lower-case ASCII), without regard to case. Two non-ASCII
// letters fold onto ASCII ones: the Kelvin sign onto "k" and the long s onto "s".
bool EqualFold(std::string_view name, std::string_view key) {
  // i walks the name in bytes while the loop walks the key, because one key letter may match one,
  // two or three bytes of the name. "DATA_RATE" matches "data_rate", but the reverse does not
  // hold: the key must already be lower case, since only the name is folded.
  std::size_t i = 0;
  for (char k : key) {
    // The name ended before the key did. This check also keeps the index and the substr calls
    // below within the name.
    if (i == name.size()) return false;
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == k) {
      // The plain match is tried first, so an ordinary "k" or "s" moves one byte and the
      // multi-byte forms are looked at only when it fails.
      ++i;
    } else if (k == 'k' && name.substr(i, 3) == "\xE2\x84\xAA") {
      // The Kelvin sign takes three bytes in UTF-8, so the whole sequence is stepped over to land
      // on the start of the next character. The long s below takes two.
      i += 3;
    } else if (k == 's' && name.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return false;
    }
  }
  // The key is used up; bytes left over in the name mean it is longer, as "ports" is against
  // "port".
  return i == name.size();
}

// Names the JSON kind for error texts. The three number representations share one word because the
// document's author sees only a number.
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

// Declared ahead because Field::Fields calls it, while its definition stands after the record
// helpers.
Result<JSONValue> ToValue(const json& j, int depth);

// The value of one member, read into the field it matched. A null leaves texts, numbers, times,
// identifiers and nested records unchanged and empties bytes, lists, maps and references.
class Field {
 public:
  // Holds a reference and two views and copies nothing, so the parsed document and both names must
  // outlive the Field. ReadMembers builds one per matched member and drops it when the read
  // returns.
  Field(const json& v, std::string_view record, std::string_view key)
      : v_(v), record_(record), key_(key) {}

  const json& value() const { return v_; }
  bool null() const { return v_.is_null(); }

  Error TypeError(std::string_view type) const { return TypeError(v_, type); }
  // Takes the offending value separately so that a bad element inside a list or map is reported by
  // its own kind, not by that of the container held in v_.
  Error TypeError(const json& v, std::string_view type) const {
    return utils::errors::Errorf("json: cannot unmarshal {} into field {}.{} of type {}", KindOf(v),
                                 record_, key_, type);
  }

  Status Text(std::string& out) const {
    if (null()) return {};
    if (!v_.is_string()) return TypeError("string");
    out = v_.get<std::string>();
    return {};
  }

  Status Bool(bool& out) const {
    if (null()) return {};
    if (!v_.is_boolean()) return TypeError("bool");
    out = v_.get<bool>();
    return {};
  }

  // Only integers in the document: a number written with a fraction or an exponent does not fit,
  // whatever its value.
  template <typename T>
  Status Integer(T& out, std::string_view type) const {
    // A null returns success with out untouched, so a default or an earlier value stands.
    if (null()) return {};
    std::optional<T> v;
    // The unsigned test has to come first: is_number_integer is also true for unsigned values, and
    // reading those as int64 would lose the upper half of the uint64 range. The parser stores 5 as
    // unsigned and -5 as signed.
    if (v_.is_number_unsigned()) {
      v = utils::encoding::IntegerFromJSON<T>(v_.get<std::uint64_t>());
    } else if (v_.is_number_integer()) {
      v = utils::encoding::IntegerFromJSON<T>(v_.get<std::int64_t>());
    }
    // v is still empty for text, booleans and numbers held as floating point, and also when the
    // integer does not fit T. So 300 for a uint8, -1 for a uint32 and 1.0 for either all end here,
    // before out is written.
    if (!v) return TypeError(type);
    out = *v;
    return {};
  }

  Status Float32(float& out) const {
    if (null()) return {};
    // Integers are accepted as well, unlike the reverse case in Integer: 868 and 868.0 both read
    // as 868.
    if (!v_.is_number()) return TypeError("float32");
    // Read as double first and then narrowed; a number with no float result fails the member and
    // leaves out as it was.
    const std::optional<float> v = utils::encoding::FloatFromJSON(v_.get<double>());
    if (!v) return TypeError("float32");
    out = *v;
    return {};
  }

  Status Duration(std::chrono::nanoseconds& out) const {
    // Starts from the present value because Integer leaves ns alone on null; starting from zero
    // would turn a null into a zero duration. The document holds a whole number of nanoseconds, so
    // 56576000 is 56.576 ms.
    std::int64_t ns = out.count();
    CRV_RETURN_IF_ERROR(Integer(ns, "duration"));
    out = std::chrono::nanoseconds(ns);
    return {};
  }

  Status Bytes(std::vector<std::uint8_t>& out) const {
    if (null()) {
      out.clear();
      return {};
    }
    if (!v_.is_string()) return TypeError("[]byte");
    // The text must be padded base64. A decoding error is passed on as it is, without the record
    // and field names that TypeError adds.
    CRV_ASSIGN_OR_RETURN(out, utils::encoding::Base64Decode(v_.get_ref<const std::string&>(),
                                                            utils::encoding::kBase64Padded));
    return {};
  }

  Status OptionalBytes(std::optional<std::vector<std::uint8_t>>& out) const {
    // Null has to be handled before Bytes is called, because Bytes would accept it and the result
    // would be a present but empty vector instead of an absent one.
    if (null()) {
      out.reset();
      return {};
    }
    // Decoded into a local first, so a failed decode leaves the optional as it was.
    std::vector<std::uint8_t> bytes;
    CRV_RETURN_IF_ERROR(Bytes(bytes));
    out = std::move(bytes);
    return {};
  }

  Status Time(JSONTime& out) const {
    if (null()) return {};
    if (!v_.is_string()) return TypeError("time");
    return out.UnmarshalText(v_.get_ref<const std::string&>());
  }

  template <typename ID>
  Status Identifier(ID& out) const {
    if (null()) return {};
    if (!v_.is_string()) return TypeError("string");
    // The identifier type parses its own text form, so its error is returned unchanged. One
    // template serves the EUIs and the device address.
    return out.UnmarshalText(v_.get_ref<const std::string&>());
  }

  // Members are added to what the map holds; a later one replaces an earlier one of its key.
  Status Fields(PayloadFields& out) const {
    if (null()) {
      out.clear();
      return {};
    }
    if (!v_.is_object()) return TypeError("map[string]interface {}");
    // The whole object is converted before out is touched, so a value nested too deep leaves the
    // map unchanged. The object itself counts as depth 1.
    CRV_ASSIGN_OR_RETURN(JSONValue fields, ToValue(v_, 1));
    // ToValue returns an Object for a JSON object, so the std::get cannot miss. The merge covers
    // the top level only: {"a":{"x":1}} followed by {"a":{"y":2}} leaves a holding just y.
    for (auto& [k, val] : std::get<JSONValue::Object>(fields.value)) {
      out.insert_or_assign(k, std::move(val));
    }
    return {};
  }

  // A null member value stores the empty text, as it leaves a fresh text unchanged.
  Status TextMap(std::map<std::string, std::string, std::less<>>& out) const {
    if (null()) {
      out.clear();
      return {};
    }
    if (!v_.is_object()) return TypeError("map[string]string");
    // get_ptr gives null for anything but an object, so the check above must stay ahead of this
    // dereference. Entries are stored as they are read; a wrong type later in the object leaves
    // the earlier ones in the map.
    for (const auto& [k, val] : *v_.get_ptr<const json::object_t*>()) {
      std::string text;
      if (!val.is_null()) {
        if (!val.is_string()) return TypeError(val, "string");
        text = val.get<std::string>();
      }
      out.insert_or_assign(k, std::move(text));
    }
    return {};
  }

 private:
  const json& v_;
  std::string_view record_;
  std::string_view key_;
};

// One field of a record: its key and how a member's value is read into it.
struct Member {
  // The key must be lower-case ASCII, as EqualFold expects. The reader usually captures the target
  // record by reference, so a table must not outlive the record it fills.
  std::string_view key;
  std::function<Status(const Field&)> read;
};

// Reads each member of one JSON object, in document order, into the field whose key it matches
// exactly or, failing that, without regard to case; members matching no field are skipped.
Status ReadMembers(const json& j, std::string_view record, std::span<const Member> fields) {
  // The caller must have checked that j is an object. Members are applied one by one, so
  // {"port":1,"PORT":2} ends with port 2, and fields absent from the document keep their values.
  for (const auto& [name, value] : *j.get_ptr<const json::object_t*>()) {
    const Member* match = nullptr;
    for (const Member& m : fields) {
      if (m.key == name) {
        match = &m;
        break;
      }
    }
    // Runs only when no key matched exactly, which lets an exact key win wherever it stands in the
    // table.
    for (std::size_t i = 0; match == nullptr && i < fields.size(); ++i) {
      if (EqualFold(name, fields[i].key)) match = &fields[i];
    }
    // The first failure ends the read and leaves earlier members applied. The error carries the
    // table's key, not the document's spelling: {"PORT":300} in a downlink reports "cannot
    // unmarshal number into field DownlinkMessage.port of type uint8".
    if (match != nullptr) CRV_RETURN_IF_ERROR(match->read(Field(value, record, match->key)));
  }
  return {};
}

// Reads a nested record; null leaves it as it is.
Status ReadNested(const Field& f, std::string_view record, std::span<const Member> fields) {
  if (f.null()) return {};
  // The error names the outer record and key held in f, with the nested record's name as the
  // expected type.
  if (!f.value().is_object()) return f.TypeError(record);
  return ReadMembers(f.value(), record, fields);
}

Result<JSONValue> ToValue(const json& j, int depth) {
  // Checked before the switch, so plain values count as a level too. From a start at depth 1, a
  // number inside 63 nested containers sits at depth 64 and passes; inside 64 containers it sits
  // at 65 and is refused.
  if (depth > kMaxDepth) return utils::errors::New("json: payload fields nested too deep");
  switch (j.type()) {
    case json::value_t::null:
      return JSONValue(nullptr);
    case json::value_t::boolean:
      return JSONValue(j.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // All numbers become double, so 1 and 1.0 give the same value. Integers are exact up to
      // 2^53; beyond that they may be rounded.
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
        // Members come in document order, repeats included, so assigning lets the last one of a
        // key win: {"a":1,"a":2} gives 2.
        o.insert_or_assign(it.key(), std::move(v));
      }
      return JSONValue(std::move(o));
    }
    default:
      // Reached for kinds such as binary that JSON text cannot express.
      return utils::errors::New("json: unsupported value");
  }
}

// Adds the location keys to the table of the record that holds the location, so they are matched
// beside that record's own members and not inside a nested object. Capturing l by reference binds
// to the caller's object, so the readers stay valid after this returns.
void AddLocation(std::vector<Member>& m, LocationMetadata& l) {
  m.push_back({"latitude", [&l](const Field& f) { return f.Float32(l.Latitude); }});
  m.push_back({"longitude", [&l](const Field& f) { return f.Float32(l.Longitude); }});
  m.push_back({"altitude", [&l](const Field& f) { return f.Integer(l.Altitude, "int32"); }});
  m.push_back(
      {"location_accuracy", [&l](const Field& f) { return f.Integer(l.Accuracy, "int32"); }});
  m.push_back({"location_source", [&l](const Field& f) { return f.Text(l.Source); }});
}

Status ReadGateway(const json& j, GatewayMetadata& gw) {
  // A vector rather than the fixed array used by records without a location, because AddLocation
  // appends to it.
  std::vector<Member> m = {
      {"gtw_id", [&](const Field& f) { return f.Text(gw.GtwID); }},
      {"gtw_trusted", [&](const Field& f) { return f.Bool(gw.GtwTrusted); }},
      {"timestamp", [&](const Field& f) { return f.Integer(gw.Timestamp, "uint32"); }},
      {"fine_timestamp", [&](const Field& f) { return f.Integer(gw.FineTimestamp, "uint64"); }},
      {"fine_timestamp_encrypted",
       [&](const Field& f) { return f.Bytes(gw.FineTimestampEncrypted); }},
      {"time", [&](const Field& f) { return f.Time(gw.Time); }},
      {"antenna", [&](const Field& f) { return f.Integer(gw.Antenna, "uint8"); }},
      {"channel", [&](const Field& f) { return f.Integer(gw.Channel, "uint32"); }},
      {"rssi", [&](const Field& f) { return f.Float32(gw.RSSI); }},
      {"snr", [&](const Field& f) { return f.Float32(gw.SNR); }},
      {"rf_chain", [&](const Field& f) { return f.Integer(gw.RFChain, "uint32"); }},
  };
  AddLocation(m, gw.LocationMetadata);
  return ReadMembers(j, "GatewayMetadata", m);
}

Status ReadGateways(const Field& f, std::vector<GatewayMetadata>& out) {
  // Cleared before anything else, so a repeated "gateways" member replaces the list where a
  // repeated map member would be merged. A value of the wrong type also leaves the list empty.
  out.clear();
  if (f.null()) return {};
  if (!f.value().is_array()) return f.TypeError("[]GatewayMetadata");
  for (const json& e : f.value()) {
    // Each element starts from a fresh record. A null element is kept as a default gateway, so
    // later gateways keep their positions.
    GatewayMetadata gw;
    if (!e.is_null()) {
      if (!e.is_object()) return f.TypeError(e, "GatewayMetadata");
      CRV_RETURN_IF_ERROR(ReadGateway(e, gw));
    }
    // Added only after a full read; when an element fails, the list holds just the gateways before
    // it.
    out.push_back(std::move(gw));
  }
  return {};
}

// Fills md in place without resetting it, so a second "metadata" object changes only the members
// it carries. The exception is its gateway list, which is replaced.
Status ReadMetadata(const Field& field, Metadata& md) {
  std::vector<Member> m = {
      {"time", [&](const Field& f) { return f.Time(md.Time); }},
      {"frequency", [&](const Field& f) { return f.Float32(md.Frequency); }},
      {"modulation", [&](const Field& f) { return f.Text(md.Modulation); }},
      {"data_rate", [&](const Field& f) { return f.Text(md.DataRate); }},
      {"bit_rate", [&](const Field& f) { return f.Integer(md.Bitrate, "uint32"); }},
      {"airtime", [&](const Field& f) { return f.Duration(md.Airtime); }},
      {"coding_rate", [&](const Field& f) { return f.Text(md.CodingRate); }},
      {"gateways", [&](const Field& f) { return ReadGateways(f, md.Gateways); }},
  };
  AddLocation(m, md.LocationMetadata);
  return ReadNested(field, "Metadata", m);
}

// Takes the bare object rather than a Field, so it serves both a downlink at the top level of a
// document and the "message" reference of a downlink event.
Status ReadDownlink(const json& j, DownlinkMessage& msg) {
  const Member m[] = {
      {"app_id", [&](const Field& f) { return f.Text(msg.AppID); }},
      {"dev_id", [&](const Field& f) { return f.Text(msg.DevID); }},
      {"port", [&](const Field& f) { return f.Integer(msg.FPort, "uint8"); }},
      {"confirmed", [&](const Field& f) { return f.Bool(msg.Confirmed); }},
      {"schedule", [&](const Field& f) { return f.Text(msg.Schedule); }},
      {"payload_raw", [&](const Field& f) { return f.Bytes(msg.PayloadRaw); }},
      {"payload_fields", [&](const Field& f) { return f.Fields(msg.PayloadFields); }},
  };
  return ReadMembers(j, "DownlinkMessage", m);
}

// The frequency is a whole number here, whereas Metadata reads a float: 868100000 is accepted and
// 868.1 is refused.
Status ReadConfig(const json& j, DownlinkEventConfigInfo& cfg) {
  const Member m[] = {
      {"modulation", [&](const Field& f) { return f.Text(cfg.Modulation); }},
      {"data_rate", [&](const Field& f) { return f.Text(cfg.DataRate); }},
      {"bit_rate", [&](const Field& f) { return f.Integer(cfg.BitRate, "uint"); }},
      {"airtime", [&](const Field& f) { return f.Duration(cfg.Airtime); }},
      {"counter", [&](const Field& f) { return f.Integer(cfg.FCnt, "uint"); }},
      {"frequency", [&](const Field& f) { return f.Integer(cfg.Frequency, "uint"); }},
      {"power", [&](const Field& f) { return f.Integer(cfg.Power, "int"); }},
  };
  return ReadMembers(j, "DownlinkEventConfigInfo", m);
}

// A referenced record: null removes it, an object fills it (made when absent).
template <typename T, typename F>
Status ReadReference(const Field& f, std::string_view record, std::optional<T>& out, F read) {
  // Null is the only way for a document to remove the record; leaving the member out keeps it.
  if (f.null()) {
    out.reset();
    return {};
  }
  if (!f.value().is_object()) return f.TypeError(record);
  // An existing record is kept and filled further, so a repeated member merges into it. A failure
  // in read can leave a newly made record in out.
  if (!out) out.emplace();
  return read(f.value(), *out);
}

// Parses the text and hands the top-level object to read; JSON null reads nothing.
template <typename F>
Status Parse(std::string_view text, std::string_view record, F read) {
  // With exceptions off, malformed text, including anything extra after the first value, gives a
  // discarded value instead of a throw. That state must be tested before the type checks below.
  json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return utils::errors::Errorf("json: invalid {}", record);
  if (j.is_null()) return {};
  if (!j.is_object()) {
    return utils::errors::Errorf("json: cannot unmarshal {} into {}", KindOf(j), record);
  }
  // The readers report errors through Status, but the JSON and standard library calls beneath them
  // can throw. Catching here turns a std::exception into an error status for the caller.
  try {
    return read(j);
  } catch (const std::exception& e) {
    return utils::errors::Errorf("json: {}: {}", record, e.what());
  }
}

}  // namespace

// Does not reset msg first: members missing from the text keep what msg held, so a caller that
// wants only the document's content passes a new record. The other record readers below behave the
// same way.
Status UnmarshalJSON(std::string_view text, UplinkMessage& msg) {
  return Parse(text, "UplinkMessage", [&](const json& j) {
    const Member m[] = {
        {"app_id", [&](const Field& f) { return f.Text(msg.AppID); }},
        {"dev_id", [&](const Field& f) { return f.Text(msg.DevID); }},
        {"hardware_serial", [&](const Field& f) { return f.Text(msg.HardwareSerial); }},
        {"port", [&](const Field& f) { return f.Integer(msg.FPort, "uint8"); }},
        {"counter", [&](const Field& f) { return f.Integer(msg.FCnt, "uint32"); }},
        {"confirmed", [&](const Field& f) { return f.Bool(msg.Confirmed); }},
        {"is_retry", [&](const Field& f) { return f.Bool(msg.IsRetry); }},
        {"payload_raw", [&](const Field& f) { return f.OptionalBytes(msg.PayloadRaw); }},
        {"payload_fields", [&](const Field& f) { return f.Fields(msg.PayloadFields); }},
        {"metadata", [&](const Field& f) { return ReadMetadata(f, msg.Metadata); }},
        {"attributes", [&](const Field& f) { return f.TextMap(msg.Attributes); }},
    };
    return ReadMembers(j, "UplinkMessage", m);
  });
}

Status UnmarshalJSON(std::string_view text, DownlinkMessage& msg) {
  return Parse(text, "DownlinkMessage", [&](const json& j) { return ReadDownlink(j, msg); });
}

Status UnmarshalJSON(std::string_view text, Activation& msg) {
  return Parse(text, "Activation", [&](const json& j) {
    const Member m[] = {
        {"app_id", [&](const Field& f) { return f.Text(msg.AppID); }},
        {"dev_id", [&](const Field& f) { return f.Text(msg.DevID); }},
        {"app_eui", [&](const Field& f) { return f.Identifier(msg.AppEUI); }},
        {"dev_eui", [&](const Field& f) { return f.Identifier(msg.DevEUI); }},
        {"dev_addr", [&](const Field& f) { return f.Identifier(msg.DevAddr); }},
        {"metadata", [&](const Field& f) { return ReadMetadata(f, msg.Metadata); }},
    };
    return ReadMembers(j, "Activation", m);
  });
}

Status UnmarshalJSON(std::string_view text, PayloadFields& fields) {
  return Parse(text, "map[string]interface {}", [&](const json& j) -> Status {
    CRV_ASSIGN_OR_RETURN(JSONValue v, ToValue(j, 1));
    // Replaces the whole map, unlike a "payload_fields" member, which is merged. Parse passes on
    // only objects, so the variant holds an Object; on a conversion error fields is left alone.
    fields = std::move(std::get<JSONValue::Object>(v.value));
    return {};
  });
}

Status UnmarshalJSON(std::string_view text, ErrorEventData& data) {
  return Parse(text, "ErrorEventData", [&](const json& j) {
    const Member m[] = {{"error", [&](const Field& f) { return f.Text(data.Error); }}};
    return ReadMembers(j, "ErrorEventData", m);
  });
}

Status UnmarshalJSON(std::string_view text, ActivationEventData& data) {
  return Parse(text, "ActivationEventData", [&](const json& j) {
    // The error text sits beside the other keys in the document although the struct keeps it in a
    // nested record, so it is mapped straight to the inner field.
    const Member m[] = {
        {"error", [&](const Field& f) { return f.Text(data.ErrorEventData.Error); }},
        {"app_eui", [&](const Field& f) { return f.Identifier(data.AppEUI); }},
        {"dev_eui", [&](const Field& f) { return f.Identifier(data.DevEUI); }},
        {"dev_addr", [&](const Field& f) { return f.Identifier(data.DevAddr); }},
        {"metadata", [&](const Field& f) { return ReadMetadata(f, data.Metadata); }},
    };
    return ReadMembers(j, "ActivationEventData", m);
  });
}

Status UnmarshalJSON(std::string_view text, DownlinkEventData& data) {
  return Parse(text, "DownlinkEventData", [&](const json& j) {
    const Member m[] = {
        {"error", [&](const Field& f) { return f.Text(data.ErrorEventData.Error); }},
        {"payload", [&](const Field& f) { return f.Bytes(data.Payload); }},
        {"message",
         [&](const Field& f) {
           // Null drops the message and an object fills it. Its own errors name DownlinkMessage
           // rather than the event record.
           return ReadReference(f, "DownlinkMessage", data.Message, ReadDownlink);
         }},
        {"gateway_id", [&](const Field& f) { return f.Text(data.GatewayID); }},
        {"config",
         [&](const Field& f) {
           return ReadReference(f, "DownlinkEventConfigInfo", data.Config, ReadConfig);
         }},
    };
    return ReadMembers(j, "DownlinkEventData", m);
  });
}

Status UnmarshalJSON(std::string_view text, DeviceEventData& data) {
  return Parse(text, "DeviceEventData", [&](const json& j) {
    const Member m[] = {
        {"latitude", [&](const Field& f) { return f.Float32(data.Latitude); }},
        {"longitude", [&](const Field& f) { return f.Float32(data.Longitude); }},
        {"altitude", [&](const Field& f) { return f.Integer(data.Altitude, "int32"); }},
        {"update_at",
         [&](const Field& f) -> Status {
           // Repeats the null and type checks of Field::Time because the zero-time text must be
           // caught before UnmarshalText is given the string.
           if (f.null()) return {};
           if (!f.value().is_string()) return f.TypeError("time");
           const auto& s = f.value().get_ref<const std::string&>();
           // The zero time as written lies outside the range of the time type.
           if (s == "0001-01-01T00:00:00Z") {
             data.UpdatedAt = JSONTime();
             return {};
           }
           return data.UpdatedAt.UnmarshalText(s);
         }},
    };
    return ReadMembers(j, "DeviceEventData", m);
  });
}

Status UnmarshalJSON(std::string_view text, EventData& data) {
  // The alternative already in data picks the reader; the text has no influence on it. Callers
  // therefore set data to the right kind first, for example data = Data("down/sent").
  return std::visit(
      [&](auto& d) -> Status {
        // With no record held, the text is not even parsed. The test is made at compile time
        // because UnmarshalJSON has no overload for monostate, so the other branch would not
        // compile for it.
        if constexpr (std::is_same_v<std::decay_t<decltype(d)>, std::monostate>) {
          return {};
        } else {
          return UnmarshalJSON(text, d);
        }
      },
      data);
}

}  // namespace crv::core::types

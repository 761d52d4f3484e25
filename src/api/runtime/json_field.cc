/*
 * Writes and reads the JSON form of plain message members: numbers, booleans, texts and byte
 * strings. On the way out, a JsonField overload goes through Field, which writes the key and lets
 * overload resolution pick the JsonValue for the member's type. On the way in, a ReadJsonField
 * overload goes through Member, which looks the member up and hands its value to the matching
 * ReadJsonValue. Nothing is kept between calls beyond the writer and the member passed in, and
 * read errors travel back as a Status.
 */
#include "api/runtime/json_field.h"

namespace crv::api::runtime {

void JsonValue(JsonWriter& w, std::int32_t v) { w.Int(v); }
void JsonValue(JsonWriter& w, std::int64_t v) { w.Int64(v); }
void JsonValue(JsonWriter& w, std::uint32_t v) { w.Uint(v); }
void JsonValue(JsonWriter& w, std::uint64_t v) { w.Uint64(v); }
void JsonValue(JsonWriter& w, float v) { w.Float(v); }
void JsonValue(JsonWriter& w, double v) { w.Double(v); }
// A char pointer converts to bool ahead of std::string, so a text has to arrive as a std::string
// to reach the overload below.
void JsonValue(JsonWriter& w, bool v) { w.Bool(v); }
void JsonValue(JsonWriter& w, const std::string& v) { w.String(v); }
void JsonValue(JsonWriter& w, const std::vector<std::uint8_t>& v) { w.Bytes(v); }

// The test is for a name being present, not for its being non-empty. A number missing from the
// caller's table, say 7, is written as the bare number 7, so the value is not lost.
void JsonEnumValue(JsonWriter& w, std::int32_t v, std::optional<std::string_view> name) {
  if (name) {
    w.String(*name);
  } else {
    w.Int(v);
  }
}

namespace {

// Writes unconditionally: a zero, false or empty value gets its key too, so leaving defaults out
// is up to the caller. The key has to come before its value.
template <typename T>
void Field(JsonWriter& w, std::string_view key, const T& v) {
  w.Key(key);
  JsonValue(w, v);
}

// Looks the member up under both names, but passes on only the declared one, so that is the name
// the reader gets even when the JSON name matched.
template <typename T>
Status Member(const Json& j, std::string_view name, std::string_view json_name, T& member,
              int depth) {
  const Json* m = FindMember(j, name, json_name);
  // Absent and null both count as success and leave the member as it was; a value set before the
  // read survives.
  if (m == nullptr || IsNull(*m)) return {};
  return ReadJsonValue(*m, name, member, depth);
}

}  // namespace

void JsonField(JsonWriter& w, std::string_view key, std::int32_t v) { Field(w, key, v); }
void JsonField(JsonWriter& w, std::string_view key, std::int64_t v) { Field(w, key, v); }
void JsonField(JsonWriter& w, std::string_view key, std::uint32_t v) { Field(w, key, v); }
void JsonField(JsonWriter& w, std::string_view key, std::uint64_t v) { Field(w, key, v); }
void JsonField(JsonWriter& w, std::string_view key, float v) { Field(w, key, v); }
void JsonField(JsonWriter& w, std::string_view key, double v) { Field(w, key, v); }
void JsonField(JsonWriter& w, std::string_view key, bool v) { Field(w, key, v); }
void JsonField(JsonWriter& w, std::string_view key, const std::string& v) { Field(w, key, v); }
void JsonField(JsonWriter& w, std::string_view key, const std::vector<std::uint8_t>& v) {
  Field(w, key, v);
}

// The depth is unnamed because a number holds no nested message. It stays in the signature so that
// Member and the list templates can call every overload with the same arguments.
Status ReadJsonValue(const Json& v, std::string_view what, std::int32_t& out, int) {
  return ReadInt32(v, what, out);
}
Status ReadJsonValue(const Json& v, std::string_view what, std::int64_t& out, int) {
  return ReadInt64(v, what, out);
}
Status ReadJsonValue(const Json& v, std::string_view what, std::uint32_t& out, int) {
  return ReadUint32(v, what, out);
}
Status ReadJsonValue(const Json& v, std::string_view what, std::uint64_t& out, int) {
  return ReadUint64(v, what, out);
}
Status ReadJsonValue(const Json& v, std::string_view what, float& out, int) {
  return ReadFloat(v, what, out);
}
Status ReadJsonValue(const Json& v, std::string_view what, double& out, int) {
  return ReadDouble(v, what, out);
}
Status ReadJsonValue(const Json& v, std::string_view what, bool& out, int) {
  return ReadBool(v, what, out);
}
// Being no template, this overload wins over the header's one for class types, which would call
// UnmarshalText on the string.
Status ReadJsonValue(const Json& v, std::string_view what, std::string& out, int) {
  return ReadString(v, what, out);
}
Status ReadJsonValue(const Json& v, std::string_view what, std::vector<std::uint8_t>& out, int) {
  return ReadBytes(v, what, out);
}

// These overloads likewise win over the header's generic template, so plain members skip its
// Present step.
Status ReadJsonField(const Json& j, std::string_view name, std::string_view json_name,
                     std::int32_t& member, int depth) {
  return Member(j, name, json_name, member, depth);
}
Status ReadJsonField(const Json& j, std::string_view name, std::string_view json_name,
                     std::int64_t& member, int depth) {
  return Member(j, name, json_name, member, depth);
}
Status ReadJsonField(const Json& j, std::string_view name, std::string_view json_name,
                     std::uint32_t& member, int depth) {
  return Member(j, name, json_name, member, depth);
}
Status ReadJsonField(const Json& j, std::string_view name, std::string_view json_name,
                     std::uint64_t& member, int depth) {
  return Member(j, name, json_name, member, depth);
}
Status ReadJsonField(const Json& j, std::string_view name, std::string_view json_name,
                     float& member, int depth) {
  return Member(j, name, json_name, member, depth);
}
Status ReadJsonField(const Json& j, std::string_view name, std::string_view json_name,
                     double& member, int depth) {
  return Member(j, name, json_name, member, depth);
}
Status ReadJsonField(const Json& j, std::string_view name, std::string_view json_name, bool& member,
                     int depth) {
  return Member(j, name, json_name, member, depth);
}
Status ReadJsonField(const Json& j, std::string_view name, std::string_view json_name,
                     std::string& member, int depth) {
  return Member(j, name, json_name, member, depth);
}
Status ReadJsonField(const Json& j, std::string_view name, std::string_view json_name,
                     std::vector<std::uint8_t>& member, int depth) {
  return Member(j, name, json_name, member, depth);
}

}  // namespace crv::api::runtime

#pragma once

// The JSON form of messages: a streaming writer (no document tree) and small readers over a parsed
// document. Field names are the declared ones; 64-bit integers travel as strings, bytes as base64,
// enumerations by name.

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/encoding/base64.h"
#include "utils/encoding/json_string.h"
#include "utils/errors/result.h"

namespace crv::api::runtime {

// Appends JSON to a string. Commas between members and elements are placed by the writer.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  // A member name; the value follows.
  void Key(std::string_view name);

  void String(std::string_view s);
  void Bool(bool v);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  // 64-bit integers as JSON strings.
  void Int64(std::int64_t v);
  void Uint64(std::uint64_t v);
  void Float(float v);
  void Double(double v);
  void Bytes(std::span<const std::uint8_t> b);
  void Null();

 private:
  void Separate();
  void Open(char c);
  void Close(char c);

  std::string& out_;
  bool first_ = true;
  bool after_key_ = false;
};

using utils::encoding::AppendJSONString;

using Json = nlohmann::json;

// A parsed JSON document.
class JsonDocument {
 public:
  JsonDocument();
  ~JsonDocument();
  Status Parse(std::string_view text);
  const Json& root() const { return *root_; }

 private:
  std::unique_ptr<Json> root_;
};

// Readers of one JSON value; `what` names the field in error texts.
bool IsNull(const Json& v);
bool IsObject(const Json& v);
Status ExpectObject(const Json& v, std::string_view what);
// The member under the declared name or the JSON name; the JSON name wins when both come.
const Json* FindMember(const Json& obj, std::string_view declared, std::string_view json_name);
Status ReadString(const Json& v, std::string_view what, std::string& out);
Status ReadBytes(const Json& v, std::string_view what, std::vector<std::uint8_t>& out);
Status ReadBool(const Json& v, std::string_view what, bool& out);
Status ReadInt32(const Json& v, std::string_view what, std::int32_t& out);
Status ReadInt64(const Json& v, std::string_view what, std::int64_t& out);
Status ReadUint32(const Json& v, std::string_view what, std::uint32_t& out);
Status ReadUint64(const Json& v, std::string_view what, std::uint64_t& out);
Status ReadFloat(const Json& v, std::string_view what, float& out);
Status ReadDouble(const Json& v, std::string_view what, double& out);
// An enumeration by name (looked up through `lookup`) or by number.
template <typename Lookup>
Status ReadEnum(const Json& v, std::string_view what, Lookup&& lookup, std::int32_t& out);
// Elements of an array (null gives none).
Status ReadArray(const Json& v, std::string_view what, std::vector<const Json*>& out);
// Members of an object in document order (null gives none).
Status ReadObject(const Json& v, std::string_view what,
                  std::vector<std::pair<std::string_view, const Json*>>& out);
// A map key of a numeric or boolean map, from its member name.
Status ParseKey(std::string_view s, std::string_view what, std::int64_t& out);
Status ParseKey(std::string_view s, std::string_view what, std::uint64_t& out);
Status ParseKey(std::string_view s, std::string_view what, bool& out);

// Helpers of ReadEnum.
bool JsonIsString(const Json& v);
std::string_view JsonStringView(const Json& v);
Error UnknownEnumError(std::string_view what, std::string_view name);

template <typename Lookup>
Status ReadEnum(const Json& v, std::string_view what, Lookup&& lookup, std::int32_t& out) {
  if (JsonIsString(v)) {
    auto name = JsonStringView(v);
    auto n = lookup(name);
    if (!n) return UnknownEnumError(what, name);
    out = *n;
    return {};
  }
  return ReadInt32(v, what, out);
}

}  // namespace crv::api::runtime

#pragma once

// The JSON form of one field, for the generated code: writing a member (key and value) and reading
// one under its declared or JSON name, for every member type, so that the generated WriteJSON and
// ReadJSON are one call per field. Numbers, texts and byte strings are out of line; enumerations
// take their name tables from the caller; messages are written and read by their own WriteJSON
// and ReadJSON, one level deeper.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/runtime/field.h"
#include "api/runtime/json.h"
#include "api/runtime/ptr.h"
#include "utils/errors/result.h"

namespace crv::api::runtime {

// --- writing: a key and its value ---

void JsonValue(JsonWriter& w, std::int32_t v);
void JsonValue(JsonWriter& w, std::int64_t v);  // as a string
void JsonValue(JsonWriter& w, std::uint32_t v);
void JsonValue(JsonWriter& w, std::uint64_t v);  // as a string
void JsonValue(JsonWriter& w, float v);
void JsonValue(JsonWriter& w, double v);
void JsonValue(JsonWriter& w, bool v);
void JsonValue(JsonWriter& w, const std::string& v);
void JsonValue(JsonWriter& w, const std::vector<std::uint8_t>& v);  // base64
// An enumeration by its name, or its number when it has none.
void JsonEnumValue(JsonWriter& w, std::int32_t v, std::optional<std::string_view> name);

void JsonField(JsonWriter& w, std::string_view key, std::int32_t v);
void JsonField(JsonWriter& w, std::string_view key, std::int64_t v);
void JsonField(JsonWriter& w, std::string_view key, std::uint32_t v);
void JsonField(JsonWriter& w, std::string_view key, std::uint64_t v);
void JsonField(JsonWriter& w, std::string_view key, float v);
void JsonField(JsonWriter& w, std::string_view key, double v);
void JsonField(JsonWriter& w, std::string_view key, bool v);
void JsonField(JsonWriter& w, std::string_view key, const std::string& v);
void JsonField(JsonWriter& w, std::string_view key, const std::vector<std::uint8_t>& v);

// A message by its WriteJSON; an identifier by its text.
template <typename T>
requires std::is_class_v<T>
void JsonValue(JsonWriter& w, const T& v) {
  if constexpr (requires { v.WriteJSON(w); }) {
    v.WriteJSON(w);
  } else {
    w.String(v.String());
  }
}
template <typename T>
requires std::is_class_v<T>
void JsonField(JsonWriter& w, std::string_view key, const T& v) {
  w.Key(key);
  JsonValue(w, v);
}
template <typename E, typename Names>
requires std::is_enum_v<E>
void JsonField(JsonWriter& w, std::string_view key, E v, const Names& names) {
  w.Key(key);
  auto n = static_cast<std::int32_t>(v);
  JsonEnumValue(w, n, names.find(n));
}

// A list, left out when empty.
template <typename T>
void JsonList(JsonWriter& w, std::string_view key, const std::vector<T>& list) {
  if (list.empty()) return;
  w.Key(key);
  w.BeginArray();
  for (const T& e : list) JsonValue(w, e);
  w.EndArray();
}
template <typename E, typename Names>
requires std::is_enum_v<E>
void JsonList(JsonWriter& w, std::string_view key, const std::vector<E>& list, const Names& names) {
  if (list.empty()) return;
  w.Key(key);
  w.BeginArray();
  for (E e : list) {
    auto n = static_cast<std::int32_t>(e);
    JsonEnumValue(w, n, names.find(n));
  }
  w.EndArray();
}

// --- reading: the member under the declared or the JSON name; absent or null leaves it ---
// Lists are replaced, everything else is merged into; `depth` is the reading message's depth.

Status ReadJsonValue(const Json& v, std::string_view what, std::int32_t& out, int depth);
Status ReadJsonValue(const Json& v, std::string_view what, std::int64_t& out, int depth);
Status ReadJsonValue(const Json& v, std::string_view what, std::uint32_t& out, int depth);
Status ReadJsonValue(const Json& v, std::string_view what, std::uint64_t& out, int depth);
Status ReadJsonValue(const Json& v, std::string_view what, float& out, int depth);
Status ReadJsonValue(const Json& v, std::string_view what, double& out, int depth);
Status ReadJsonValue(const Json& v, std::string_view what, bool& out, int depth);
Status ReadJsonValue(const Json& v, std::string_view what, std::string& out, int depth);
Status ReadJsonValue(const Json& v, std::string_view what, std::vector<std::uint8_t>& out,
                     int depth);

Status ReadJsonField(const Json& j, std::string_view name, std::string_view json_name,
                     std::int32_t& member, int depth);
Status ReadJsonField(const Json& j, std::string_view name, std::string_view json_name,
                     std::int64_t& member, int depth);
Status ReadJsonField(const Json& j, std::string_view name, std::string_view json_name,
                     std::uint32_t& member, int depth);
Status ReadJsonField(const Json& j, std::string_view name, std::string_view json_name,
                     std::uint64_t& member, int depth);
Status ReadJsonField(const Json& j, std::string_view name, std::string_view json_name,
                     float& member, int depth);
Status ReadJsonField(const Json& j, std::string_view name, std::string_view json_name,
                     double& member, int depth);
Status ReadJsonField(const Json& j, std::string_view name, std::string_view json_name, bool& member,
                     int depth);
Status ReadJsonField(const Json& j, std::string_view name, std::string_view json_name,
                     std::string& member, int depth);
Status ReadJsonField(const Json& j, std::string_view name, std::string_view json_name,
                     std::vector<std::uint8_t>& member, int depth);

// A message by its ReadJSON, one level deeper; an identifier from its text.
template <typename T>
requires std::is_class_v<T> Status ReadJsonValue(const Json& v, std::string_view what, T& out,
                                                 int depth) {
  if constexpr (requires { out.ReadJSON(v, depth); }) {
    return out.ReadJSON(v, depth + 1);
  } else {
    std::string s;
    CRV_RETURN_IF_ERROR(ReadString(v, what, s));
    return out.UnmarshalText(s);
  }
}
template <typename E, typename Values>
requires std::is_enum_v<E> Status ReadJsonEnumValue(const Json& v, std::string_view what, E& out,
                                                    const Values& values) {
  std::int32_t n = 0;
  CRV_RETURN_IF_ERROR(ReadEnum(
      v, what, [&](std::string_view s) { return values.find(s); }, n));
  out = static_cast<E>(n);
  return {};
}

// Messages, identifiers and their optional forms; an optional member is made present first.
template <typename T>
Status ReadJsonField(const Json& j, std::string_view name, std::string_view json_name, T& member,
                     int depth) {
  const Json* m = FindMember(j, name, json_name);
  if (m == nullptr || IsNull(*m)) return {};
  return ReadJsonValue(*m, name, Present(member), depth);
}
template <typename E, typename Values>
requires std::is_enum_v<E> Status ReadJsonField(const Json& j, std::string_view name,
                                                std::string_view json_name, E& member, int,
                                                const Values& values) {
  const Json* m = FindMember(j, name, json_name);
  if (m == nullptr || IsNull(*m)) return {};
  return ReadJsonEnumValue(*m, name, member, values);
}

// Each element of a list; a number that does not read is not added.
template <typename T, typename Read>
Status ReadJsonElements(const Json& j, std::string_view name, std::string_view json_name,
                        std::vector<T>& list, Read&& read) {
  const Json* m = FindMember(j, name, json_name);
  if (m == nullptr || IsNull(*m)) return {};
  std::vector<const Json*> items;
  CRV_RETURN_IF_ERROR(ReadArray(*m, name, items));
  list.clear();
  list.reserve(items.size());
  for (const Json* e : items) {
    if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
      T x{};
      CRV_RETURN_IF_ERROR(read(*e, x));
      list.push_back(x);
    } else {
      CRV_RETURN_IF_ERROR(read(*e, list.emplace_back()));
    }
  }
  return {};
}
template <typename T>
Status ReadJsonList(const Json& j, std::string_view name, std::string_view json_name,
                    std::vector<T>& list, int depth) {
  return ReadJsonElements(j, name, json_name, list,
                          [&](const Json& e, T& x) { return ReadJsonValue(e, name, x, depth); });
}
template <typename E, typename Values>
requires std::is_enum_v<E> Status ReadJsonList(const Json& j, std::string_view name,
                                               std::string_view json_name, std::vector<E>& list,
                                               int, const Values& values) {
  return ReadJsonElements(j, name, json_name, list, [&](const Json& e, E& x) {
    return ReadJsonEnumValue(e, name, x, values);
  });
}

// A oneof case: the case `Case` is set, holding the value read (a message case holds it by Ptr).
template <typename T>
struct Held {
  using type = T;
};
template <typename M>
struct Held<Ptr<M>> {
  using type = M;
};
template <typename Case, typename Variant, typename Member, typename... Values>
Status ReadJsonCase(const Json& j, std::string_view name, std::string_view json_name,
                    Variant& choice, Member Case::*member, int depth, const Values&... values) {
  const Json* m = FindMember(j, name, json_name);
  if (m == nullptr || IsNull(*m)) return {};
  typename Held<Member>::type x{};
  if constexpr (sizeof...(Values) != 0) {
    CRV_RETURN_IF_ERROR(ReadJsonEnumValue(*m, name, x, values...));
  } else {
    CRV_RETURN_IF_ERROR(ReadJsonValue(*m, name, x, depth));
  }
  choice.template emplace<Case>().*member = Member(std::move(x));
  return {};
}

}  // namespace crv::api::runtime

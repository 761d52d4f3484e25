#pragma once

// Records as maps from hash-field names to texts, the form a Redis hash holds, and back. What goes
// where is the record's table of fields (field.h); each value's text is its type's codec (codec.h).
//
//   CRV_ASSIGN_OR_RETURN(StringMap fields, ToStringStringMap(device));              // every field
//   CRV_ASSIGN_OR_RETURN(fields, ToStringStringMap(device, {"UpdatedAt", "ADR.Band"}));
//   CRV_ASSIGN_OR_RETURN(Device d, FromStringStringMap<Device>(fields));

#include <algorithm>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "encoding/codec.h"
#include "encoding/field.h"
#include "utils/errors/result.h"

namespace crv::encoding {

using StringMap = std::map<std::string, std::string, std::less<>>;

// Field names that select fields to write: a record's names ("UpdatedAt"), or a nested record's
// field under its outer name ("ADR.Margin"). Empty selects every field.
using FieldNames = std::span<const std::string>;

namespace detail {

// An entry under a name the map already holds is a fault of the record's declaration.
Status Put(StringMap& out, std::string key, std::string value);
// Whether the selection names the field or a field nested in it.
bool Selected(std::string_view field, FieldNames names);
// The names below the field ("ADR.Margin" -> "Margin").
std::vector<std::string> Below(std::string_view field, FieldNames names);
// Whether the map holds a name that begins with prefix.
bool HasPrefix(const StringMap& m, std::string_view prefix);

template <class R, class T>
Status EncodeField(StringMap& out, const std::string& prefix, const R& r, const Field<R, T>& f,
                   FieldNames names);

template <Record R>
Status Encode(StringMap& out, const std::string& prefix, const R& r, FieldNames names) {
  Status st;
  std::apply([&](const auto&... f) { ((st = EncodeField(out, prefix, r, f, names)).ok() && ...); },
             R::Fields());
  return st;
}

template <class R, class T>
Status EncodeField(StringMap& out, const std::string& prefix, const R& r, const Field<R, T>& f,
                   FieldNames names) {
  if (!names.empty() && !Selected(f.name, names)) return {};
  const Tag tag = ParseTag(f.tag);
  if (!tag.TakesPart()) return {};
  const T& v = r.*f.member;
  if (tag.omitempty && Codec<T>::Zero(v)) return {};
  if constexpr (Record<T>) {
    if (tag.squash || tag.include) {
      const std::vector<std::string> below = Below(f.name, names);
      return Encode(out, tag.squash ? prefix : prefix + std::string(tag.name) + ".", v, below);
    }
  }
  std::string text;
  CRV_RETURN_IF_ERROR(Codec<T>::Write(text, v));
  std::string key;
  key.reserve(prefix.size() + tag.name.size());
  key.append(prefix).append(tag.name);
  return Put(out, std::move(key), std::move(text));
}

template <class R, class T>
Status DecodeField(const StringMap& m, const std::string& prefix, R& r, const Field<R, T>& f);

template <Record R>
Status Decode(const StringMap& m, const std::string& prefix, R& r) {
  Status st;
  std::apply([&](const auto&... f) { ((st = DecodeField(m, prefix, r, f)).ok() && ...); },
             R::Fields());
  return st;
}

template <class R, class T>
Status DecodeField(const StringMap& m, const std::string& prefix, R& r, const Field<R, T>& f) {
  const Tag tag = ParseTag(f.tag);
  if (!tag.TakesPart()) return {};
  T& v = r.*f.member;
  if constexpr (Record<T>) {
    if (tag.squash || tag.include) {
      const std::string below = tag.squash ? prefix : prefix + std::string(tag.name) + ".";
      // Without a single entry of its own the nested record stays as it is.
      if (!tag.squash && !HasPrefix(m, below)) return {};
      T nested{};
      CRV_RETURN_IF_ERROR(Decode(m, below, nested));
      v = std::move(nested);
      return {};
    }
  }
  const auto it = prefix.empty() ? m.find(tag.name) : m.find(prefix + std::string(tag.name));
  if (it == m.end() || it->second.empty()) return {};
  return Codec<T>::Read(it->second, v);
}

}  // namespace detail

// The selected fields of the record (all when names is empty). A field with "omitempty" and a zero
// value is left out; a nested record with "include" or "squash" gives one entry per field of its
// own. Two fields under one name fail with "field names not unique (<name>)".
template <Record R>
Result<StringMap> ToStringStringMap(const R& record, FieldNames names = {}) {
  StringMap out;
  CRV_RETURN_IF_ERROR(detail::Encode(out, "", record, names));
  return out;
}

template <Record R>
Result<StringMap> ToStringStringMap(const R& record, std::initializer_list<std::string> names) {
  return ToStringStringMap(record, FieldNames(names.begin(), names.size()));
}

// A new record from the map. A missing or empty entry leaves its field zero; entries that match no
// field ("_version") are ignored. The first malformed identifier, time or JSON entry fails it.
template <Record R>
Result<R> FromStringStringMap(const StringMap& m) {
  R record{};
  CRV_RETURN_IF_ERROR(detail::Decode(m, "", record));
  return record;
}

}  // namespace crv::encoding

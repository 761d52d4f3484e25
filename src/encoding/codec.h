#pragma once

// One codec per value type: how a value is written as the text of a hash field and read back, and
// how it is written and read as a JSON value inside a list, a map or a record written as JSON.
//
//   bool                    "true" / "false"
//   integers                decimal
//   float, double           the shortest text that reads back to the value, a 32-bit value in
//                           its own shortest form ("0.1"); "NaN", "+Inf", "-Inf"
//   std::string             the text itself
//   identifiers and keys    upper-case hex; "" when all zero
//   SysNanos, JSONTime      RFC 3339 in UTC with up to nine fraction digits; "" within the first
//                           second of the Unix epoch
//   String()/UnmarshalText  the type's own text form
//   MarshalJSON/            the type's own JSON form
//     UnmarshalJSON
//   std::vector, std::map   JSON: map keys sorted, strings with '<', '>', '&', U+2028 and U+2029
//     (text keys), records  escaped; records by their JSON keys in field order
//   std::optional<T>        "" when absent (JSON null); the value's own form when present, so an
//                           absent list is "" and an empty one "[]"
//
// Reading is lenient where a value cannot be wrong, and strict where it can: booleans, integers and
// floats never fail (see lenient.h), texts are taken as they are, and identifiers, times and JSON
// fail with their parser's error. Another value type joins by a specialization of Codec.

#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/types/identifiers.h"
#include "core/types/json_time.h"
#include "core/types/rfc3339.h"
#include "encoding/field.h"
#include "encoding/json.h"
#include "encoding/lenient.h"
#include "utils/errors/result.h"

namespace crv::encoding {

// Every codec has:
//   static bool Zero(const T&);        the zero value ("omitempty" leaves it out)
//   static bool JSONEmpty(const T&);   left out of JSON by a JSON key's "omitempty"
//   static Status Write(std::string& out, const T&);     the hash-field text
//   static Status Read(std::string_view text, T&);       from a text that is not empty
//   static void WriteJSON(std::string& out, const T&);
//   static Status ReadJSON(json::Node node, T&);         from a node that is not null
template <class T>
struct Codec;

template <class T>
concept TextForm = requires(const T& c, T& m, std::string_view s) {
  { c.String() } -> std::convertible_to<std::string>;
  { m.UnmarshalText(s) } -> std::same_as<Status>;
};

template <class T>
concept OwnJSON = requires(const T& c, T& m, std::string_view s) {
  { c.MarshalJSON() } -> std::convertible_to<std::string>;
  { m.UnmarshalJSON(s) } -> std::same_as<Status>;
};

namespace detail {

template <class T>
struct IsFixedBytes : std::false_type {};
template <class F, class Tg>
struct IsFixedBytes<core::types::FixedBytes<F, Tg>> : std::true_type {};

template <class T>
bool EqualsDefault(const T& v) {
  if constexpr (std::equality_comparable<T>) {
    return v == T{};
  } else {
    return false;
  }
}

// A value stored as JSON text: JSON's "" and null are stored as "".
template <class T>
Status WriteAsJSON(std::string& out, const T& v) {
  const std::size_t start = out.size();
  Codec<T>::WriteJSON(out, v);
  const std::string_view written(out.data() + start, out.size() - start);
  if (written == "\"\"" || written == "null") out.resize(start);
  return {};
}

template <class T>
Status ReadAsJSON(std::string_view text, T& v) {
  json::Document doc;
  CRV_RETURN_IF_ERROR(doc.Parse(text));
  if (doc.root().IsNull()) return {};
  return Codec<T>::ReadJSON(doc.root(), v);
}

// A value that a JSON node of another kind cannot become.
template <class T>
Status ReadJSONOrNull(json::Node n, T& v) {
  if (n.IsNull()) return {};
  return Codec<T>::ReadJSON(n, v);
}

inline Status ExpectString(json::Node n, std::string_view type) {
  if (n.kind() != json::Node::Kind::kString) return json::TypeError(n, type);
  return {};
}

bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace detail

template <>
struct Codec<bool> {
  static bool Zero(bool v) { return !v; }
  static bool JSONEmpty(bool v) { return !v; }
  static Status Write(std::string& out, bool v) {
    out += v ? "true" : "false";
    return {};
  }
  static Status Read(std::string_view s, bool& v) {
    v = lenient::ParseBool(s);
    return {};
  }
  static void WriteJSON(std::string& out, bool v) { out += v ? "true" : "false"; }
  static Status ReadJSON(json::Node n, bool& v) {
    if (n.kind() != json::Node::Kind::kBool) return json::TypeError(n, "bool");
    v = n.Bool();
    return {};
  }
};

template <class T>
requires(std::integral<T> && !std::same_as<T, bool>) struct Codec<T> {
  static bool Zero(T v) { return v == 0; }
  static bool JSONEmpty(T v) { return v == 0; }
  static Status Write(std::string& out, T v) {
    WriteJSON(out, v);
    return {};
  }
  // Narrower fields keep the low bits of the 64-bit number.
  static Status Read(std::string_view s, T& v) {
    if constexpr (std::is_signed_v<T>) {
      v = static_cast<T>(lenient::ParseInt(s));
    } else {
      v = static_cast<T>(lenient::ParseUint(s));
    }
    return {};
  }
  static void WriteJSON(std::string& out, T v) {
    if constexpr (std::is_signed_v<T>) {
      json::AppendInt(out, v);
    } else {
      json::AppendUint(out, v);
    }
  }
  static Status ReadJSON(json::Node n, T& v) {
    using K = json::Node::Kind;
    constexpr std::string_view kType = std::is_signed_v<T> ? (sizeof(T) == 1   ? "int8"
                                                              : sizeof(T) == 2 ? "int16"
                                                              : sizeof(T) == 4 ? "int32"
                                                                               : "int64")
                                                           : (sizeof(T) == 1   ? "uint8"
                                                              : sizeof(T) == 2 ? "uint16"
                                                              : sizeof(T) == 4 ? "uint32"
                                                                               : "uint64");
    if (n.kind() == K::kUint &&
        n.Uint() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      v = static_cast<T>(n.Uint());
      return {};
    }
    if constexpr (std::is_signed_v<T>) {
      if (n.kind() == K::kInt &&
          n.Int() >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
        v = static_cast<T>(n.Int());
        return {};
      }
    }
    return json::TypeError(n, kType);
  }
};

template <std::floating_point T>
requires(std::same_as<T, float> || std::same_as<T, double>) struct Codec<T> {
  static bool Zero(T v) { return v == 0; }
  static bool JSONEmpty(T v) { return v == 0; }
  static Status Write(std::string& out, T v) {
    if (std::isnan(v)) {
      out += "NaN";
    } else if (std::isinf(v)) {
      out += v > 0 ? "+Inf" : "-Inf";
    } else {
      WriteJSON(out, v);
    }
    return {};
  }
  static Status Read(std::string_view s, T& v) {
    v = Narrow(lenient::ParseFloat(s));
    return {};
  }
  static void WriteJSON(std::string& out, T v) {
    if constexpr (std::same_as<T, float>) {
      json::AppendFloat32(out, v);
    } else {
      json::AppendFloat64(out, v);
    }
  }
  static Status ReadJSON(json::Node n, T& v) {
    using K = json::Node::Kind;
    if (n.kind() != K::kFloat && n.kind() != K::kInt && n.kind() != K::kUint) {
      return json::TypeError(n, std::same_as<T, float> ? "float32" : "float64");
    }
    v = Narrow(n.Float());
    return {};
  }

 private:
  static T Narrow(double d) {
    if constexpr (std::same_as<T, float>) {
      return lenient::ToFloat32(d);
    } else {
      return d;
    }
  }
};

template <>
struct Codec<std::string> {
  static bool Zero(const std::string& v) { return v.empty(); }
  static bool JSONEmpty(const std::string& v) { return v.empty(); }
  static Status Write(std::string& out, const std::string& v) {
    out += v;
    return {};
  }
  static Status Read(std::string_view s, std::string& v) {
    v.assign(s);
    return {};
  }
  static void WriteJSON(std::string& out, const std::string& v) { json::AppendString(out, v); }
  static Status ReadJSON(json::Node n, std::string& v) {
    CRV_RETURN_IF_ERROR(detail::ExpectString(n, "string"));
    v.assign(n.String());
    return {};
  }
};

template <class F, class Tg>
struct Codec<core::types::FixedBytes<F, Tg>> {
  using T = core::types::FixedBytes<F, Tg>;
  static bool Zero(const T& v) { return v == T{}; }
  static bool JSONEmpty(const T&) { return false; }
  static Status Write(std::string& out, const T& v) {
    v.AppendTo(out);
    return {};
  }
  static Status Read(std::string_view s, T& v) { return v.UnmarshalText(s); }
  static void WriteJSON(std::string& out, const T& v) {
    out += '"';
    v.AppendTo(out);
    out += '"';
  }
  static Status ReadJSON(json::Node n, T& v) {
    CRV_RETURN_IF_ERROR(detail::ExpectString(n, "identifier"));
    return v.UnmarshalText(n.String());
  }
};

template <>
struct Codec<core::types::SysNanos> {
  using T = core::types::SysNanos;
  static bool Zero(const T& v) { return v.time_since_epoch().count() == 0; }
  static bool JSONEmpty(const T&) { return false; }
  static Status Write(std::string& out, const T& v) {
    if (std::chrono::floor<std::chrono::seconds>(v).time_since_epoch().count() == 0) return {};
    core::types::AppendRFC3339Nano(out, v);
    return {};
  }
  static Status Read(std::string_view s, T& v) {
    CRV_ASSIGN_OR_RETURN(v, core::types::ParseRFC3339(s));
    return {};
  }
  static void WriteJSON(std::string& out, const T& v) {
    out += '"';
    core::types::AppendRFC3339Nano(out, v);
    out += '"';
  }
  static Status ReadJSON(json::Node n, T& v) {
    CRV_RETURN_IF_ERROR(detail::ExpectString(n, "time"));
    return Read(n.String(), v);
  }
};

template <>
struct Codec<core::types::JSONTime> {
  using T = core::types::JSONTime;
  static bool Zero(const T& v) { return v.IsZero(); }
  static bool JSONEmpty(const T&) { return false; }
  static Status Write(std::string& out, const T& v) {
    v.AppendText(out);
    return {};
  }
  // In UTC, whatever offset the text has.
  static Status Read(std::string_view s, T& v) {
    T t;
    CRV_RETURN_IF_ERROR(t.UnmarshalText(s));
    v = t.IsZero() ? T() : T(t.time());
    return {};
  }
  static void WriteJSON(std::string& out, const T& v) {
    out += '"';
    v.AppendText(out);
    out += '"';
  }
  static Status ReadJSON(json::Node n, T& v) {
    CRV_RETURN_IF_ERROR(detail::ExpectString(n, "time"));
    return Read(n.String(), v);
  }
};

template <class T>
requires(TextForm<T> && !detail::IsFixedBytes<T>::value) struct Codec<T> {
  static bool Zero(const T& v) { return detail::EqualsDefault(v); }
  static bool JSONEmpty(const T&) { return false; }
  static Status Write(std::string& out, const T& v) {
    out += v.String();
    return {};
  }
  static Status Read(std::string_view s, T& v) { return v.UnmarshalText(s); }
  static void WriteJSON(std::string& out, const T& v) { json::AppendString(out, v.String()); }
  static Status ReadJSON(json::Node n, T& v) {
    CRV_RETURN_IF_ERROR(detail::ExpectString(n, "text"));
    return v.UnmarshalText(n.String());
  }
};

template <class T>
requires(OwnJSON<T> && !TextForm<T> && !Record<T>) struct Codec<T> {
  static bool Zero(const T& v) { return detail::EqualsDefault(v); }
  static bool JSONEmpty(const T&) { return false; }
  static Status Write(std::string& out, const T& v) { return detail::WriteAsJSON(out, v); }
  static Status Read(std::string_view s, T& v) { return v.UnmarshalJSON(s); }
  static void WriteJSON(std::string& out, const T& v) { out += v.MarshalJSON(); }
  static Status ReadJSON(json::Node n, T& v) { return v.UnmarshalJSON(n.Dump()); }
};

template <class T>
struct Codec<std::optional<T>> {
  using O = std::optional<T>;
  static bool Zero(const O& v) { return !v.has_value(); }
  static bool JSONEmpty(const O& v) { return !v.has_value(); }
  static Status Write(std::string& out, const O& v) {
    if (!v) return {};
    return Codec<T>::Write(out, *v);
  }
  // "null" is absent too.
  static Status Read(std::string_view s, O& v) {
    if (s == "null") {
      v.reset();
      return {};
    }
    T x{};
    CRV_RETURN_IF_ERROR(Codec<T>::Read(s, x));
    v = std::move(x);
    return {};
  }
  static void WriteJSON(std::string& out, const O& v) {
    if (!v) {
      out += "null";
    } else {
      Codec<T>::WriteJSON(out, *v);
    }
  }
  static Status ReadJSON(json::Node n, O& v) {
    T x{};
    CRV_RETURN_IF_ERROR(Codec<T>::ReadJSON(n, x));
    v = std::move(x);
    return {};
  }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  using V = std::vector<T, A>;
  static bool Zero(const V& v) { return v.empty(); }
  static bool JSONEmpty(const V& v) { return v.empty(); }
  static Status Write(std::string& out, const V& v) { return detail::WriteAsJSON(out, v); }
  static Status Read(std::string_view s, V& v) { return detail::ReadAsJSON(s, v); }
  static void WriteJSON(std::string& out, const V& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      Codec<T>::WriteJSON(out, v[i]);
    }
    out += ']';
  }
  static Status ReadJSON(json::Node n, V& v) {
    if (n.kind() != json::Node::Kind::kArray) return json::TypeError(n, "array");
    V out(n.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      CRV_RETURN_IF_ERROR(detail::ReadJSONOrNull(n[i], out[i]));
    }
    v = std::move(out);
    return {};
  }
};

template <class T, class C, class A>
struct Codec<std::map<std::string, T, C, A>> {
  using M = std::map<std::string, T, C, A>;
  static bool Zero(const M& v) { return v.empty(); }
  static bool JSONEmpty(const M& v) { return v.empty(); }
  static Status Write(std::string& out, const M& v) { return detail::WriteAsJSON(out, v); }
  static Status Read(std::string_view s, M& v) { return detail::ReadAsJSON(s, v); }
  // std::map keeps its keys sorted by bytes, the order the JSON is written in.
  static void WriteJSON(std::string& out, const M& v) {
    out += '{';
    bool first = true;
    for (const auto& [k, x] : v) {
      if (!first) out += ',';
      first = false;
      json::AppendString(out, k);
      out += ':';
      Codec<T>::WriteJSON(out, x);
    }
    out += '}';
  }
  static Status ReadJSON(json::Node n, M& v) {
    if (n.kind() != json::Node::Kind::kObject) return json::TypeError(n, "object");
    M out;
    CRV_RETURN_IF_ERROR(n.ForEachMember([&](std::string_view k, json::Node x) -> Status {
      return detail::ReadJSONOrNull(x, out[std::string(k)]);
    }));
    v = std::move(out);
    return {};
  }
};

// A record inside a record without "include" or "squash", or inside a list or map: one JSON object
// with its fields in declaration order.
template <class R>
requires(Record<R> && !TextForm<R>) struct Codec<R> {
  static bool Zero(const R& r) {
    return std::apply(
        [&](const auto&... f) { return (Codec<FieldType<decltype(f)>>::Zero(r.*f.member) && ...); },
        R::Fields());
  }
  static bool JSONEmpty(const R&) { return false; }
  static Status Write(std::string& out, const R& r) { return detail::WriteAsJSON(out, r); }
  static Status Read(std::string_view s, R& r) { return detail::ReadAsJSON(s, r); }

  static void WriteJSON(std::string& out, const R& r) {
    out += '{';
    bool first = true;
    std::apply([&](const auto&... f) { (WriteMember(out, first, r, f), ...); }, R::Fields());
    out += '}';
  }

  // Members match a field by its JSON key, exactly or else ignoring ASCII case; unknown members
  // and null values are skipped.
  static Status ReadJSON(json::Node n, R& r) {
    if (n.kind() != json::Node::Kind::kObject) return json::TypeError(n, "object");
    return n.ForEachMember([&](std::string_view key, json::Node value) -> Status {
      if (value.IsNull()) return {};
      Status st;
      bool done = false;
      for (int exact = 1; exact >= 0 && !done; --exact) {
        std::apply(
            [&](const auto&... f) { (ReadMember(key, exact == 1, value, r, f, done, st), ...); },
            R::Fields());
      }
      return st;
    });
  }

 private:
  template <class FieldT>
  using FieldType =
      std::remove_cvref_t<decltype(std::declval<R&>().*(std::declval<FieldT>().member))>;

  struct JSONKey {
    std::string_view name;
    bool omitempty = false;
  };
  template <class FieldT>
  static JSONKey KeyOf(const FieldT& f) {
    const Tag t = ParseTag(f.json);
    return {t.name.empty() ? f.name : t.name, t.omitempty};
  }

  template <class FieldT>
  static void WriteMember(std::string& out, bool& first, const R& r, const FieldT& f) {
    using T = FieldType<FieldT>;
    const JSONKey k = KeyOf(f);
    if (k.name == "-") return;
    const T& v = r.*f.member;
    if (k.omitempty && Codec<T>::JSONEmpty(v)) return;
    if (!first) out += ',';
    first = false;
    json::AppendString(out, k.name);
    out += ':';
    Codec<T>::WriteJSON(out, v);
  }

  template <class FieldT>
  static void ReadMember(std::string_view key, bool exact, json::Node value, R& r, const FieldT& f,
                         bool& done, Status& st) {
    if (done) return;
    const JSONKey k = KeyOf(f);
    if (k.name == "-") return;
    if (exact ? k.name != key : !detail::EqualFoldASCII(k.name, key)) return;
    done = true;
    st = Codec<FieldType<FieldT>>::ReadJSON(value, r.*f.member);
  }
};

}  // namespace crv::encoding

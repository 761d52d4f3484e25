/*
 * Turns message fields into JSON text and back. The writer appends straight to the caller's string
 * and keeps just two flags, so calls must come in document order: open, key, value, close. On the
 * reading side, text is parsed once into a tree, and the free functions then check and convert one
 * value at a time, returning an error that names the field. Pointers and views they hand out point
 * into that tree, so the document must outlive them and not be parsed again meanwhile.
 */
#include "api/runtime/json.h"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "utils/encoding/json_number.h"
#include "utils/errors/errors.h"

namespace crv::api::runtime {

namespace errs = crv::utils::errors;

namespace {

Error TypeError(std::string_view what, const Json& v, std::string_view want) {
  return errs::Errorf("json: cannot unmarshal {} into {} of type {}", v.type_name(), what, want);
}

Error RangeError(std::string_view what, std::string_view text, std::string_view want) {
  return errs::Errorf("json: value {} of {} does not fit {}", text, what, want);
}

// Integer from a JSON number (integral) or a string holding a decimal integer.
template <typename I>
Status ReadInteger(const Json& v, std::string_view what, std::string_view want, I& out) {
  if (v.is_number()) {
    std::optional<I> n;
    // The unsigned test must come first: is_number_integer is also true for unsigned values, and
    // reading 18446744073709551615 as int64 would turn it into -1.
    if (v.is_number_unsigned()) {
      n = utils::encoding::IntegerFromJSON<I>(v.get<std::uint64_t>());
    } else if (v.is_number_integer()) {
      n = utils::encoding::IntegerFromJSON<I>(v.get<std::int64_t>());
    } else {
      n = utils::encoding::IntegerFromJSON<I>(v.get<double>());  // whole numbers only
    }
    if (!n) return RangeError(what, v.dump(), want);
    out = *n;
    return {};
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    I r{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), r);
    // from_chars stops at the first character it can't use, so the end check rejects "12a", "1.0"
    // and "1e3"; leading spaces and a plus sign fail too. A number too large for I, such as
    // "2147483648" for int32, fails through ec.
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
      return RangeError(what, v.dump(), want);
    }
    out = r;
    return {};
  }
  return TypeError(what, v, want);
}

template <typename F>
Status ReadFloating(const Json& v, std::string_view what, std::string_view want, F& out) {
  if (v.is_number()) {
    const double d = v.get<double>();
    if constexpr (std::is_same_v<F, float>) {
      const std::optional<float> f = utils::encoding::FloatFromJSON(d);
      if (!f) return RangeError(what, v.dump(), want);
      out = *f;
    } else {
      out = d;
    }
    return {};
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // JSON numbers have no form for these three values, so they come as strings, matched exactly
    // and in this case.
    if (s == "NaN") {
      out = std::numeric_limits<F>::quiet_NaN();
    } else if (s == "Infinity") {
      out = std::numeric_limits<F>::infinity();
    } else if (s == "-Infinity") {
      out = -std::numeric_limits<F>::infinity();
    } else {
      F r{};
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), r);
      // The whole text must be used, so "1.5x" fails on p, while "1e999" fails on ec as out of
      // range.
      if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
        return RangeError(what, v.dump(), want);
      }
      out = r;
    }
    return {};
  }
  return TypeError(what, v, want);
}

}  // namespace

// --- writer ---

void JsonWriter::Separate() {
  // Called before each key, value or opening bracket. In {"a":1,"b":2} the first key finds first_
  // set and writes no comma, the value 1 only clears after_key_, and the second key writes the
  // comma. Without the early return a comma would land between the colon and the value.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_) out_ += ',';
  first_ = false;
}

void JsonWriter::Open(char c) {
  Separate();
  out_ += c;
  // One flag serves all nesting levels: it is set for the new container here, and Close clears it
  // again.
  first_ = true;
}

void JsonWriter::Close(char c) {
  out_ += c;
  // The container just closed, even an empty one, is itself an element of its parent, so whatever
  // follows there needs a comma.
  first_ = false;
}

void JsonWriter::Key(std::string_view name) {
  Separate();
  AppendJSONString(out_, name);
  out_ += ':';
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  Separate();
  AppendJSONString(out_, s);
}

void JsonWriter::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
}

void JsonWriter::Int(std::int64_t v) {
  Separate();
  utils::encoding::AppendJSONInt(out_, v);
}

void JsonWriter::Uint(std::uint64_t v) {
  Separate();
  utils::encoding::AppendJSONUint(out_, v);
}

void JsonWriter::Int64(std::int64_t v) {
  Separate();
  // Many JSON readers hold numbers as doubles, which are exact only up to 2^53, so the digits are
  // quoted. ReadInteger takes both forms.
  out_ += '"';
  utils::encoding::AppendJSONInt(out_, v);
  out_ += '"';
}

void JsonWriter::Uint64(std::uint64_t v) {
  Separate();
  out_ += '"';
  utils::encoding::AppendJSONUint(out_, v);
  out_ += '"';
}

void JsonWriter::Float(float v) {
  Separate();
  utils::encoding::AppendJSONFloat(out_, v, utils::encoding::JSONNonFinite::kString);
}

void JsonWriter::Double(double v) {
  Separate();
  utils::encoding::AppendJSONFloat(out_, v, utils::encoding::JSONNonFinite::kString);
}

void JsonWriter::Bytes(std::span<const std::uint8_t> b) {
  Separate();
  out_ += '"';
  // The base64 alphabet has no character that JSON must escape, so the text goes between the
  // quotes directly.
  utils::encoding::AppendBase64(out_, b);
  out_ += '"';
}

void JsonWriter::Null() {
  Separate();
  out_ += "null";
}

// --- reader ---

JsonDocument::JsonDocument() : root_(std::make_unique<Json>()) {}
// Defined here because the header only forward-declares Json, and unique_ptr needs the complete
// type to delete it.
JsonDocument::~JsonDocument() = default;

// The library's exceptions end here as a Status. The tree is assigned only once parsing succeeds,
// so a failed call leaves the previous root in place.
Status JsonDocument::Parse(std::string_view text) {
  try {
    *root_ = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return errs::Errorf("json: {}", e.what());
  }
  return {};
}

bool IsNull(const Json& v) { return v.is_null(); }
bool IsObject(const Json& v) { return v.is_object(); }

Status ExpectObject(const Json& v, std::string_view what) {
  if (v.is_object()) return {};
  return TypeError(what, v, "object");
}

// A member holding null is still found; nullptr means that neither name is present, or that obj
// isn't an object.
const Json* FindMember(const Json& obj, std::string_view declared, std::string_view json_name) {
  if (json_name != declared) {
    if (auto it = obj.find(json_name); it != obj.end()) return &*it;
  }
  if (auto it = obj.find(declared); it != obj.end()) return &*it;
  return nullptr;
}

Status ReadString(const Json& v, std::string_view what, std::string& out) {
  if (!v.is_string()) return TypeError(what, v, "string");
  out = v.get_ref<const std::string&>();
  return {};
}

Status ReadBytes(const Json& v, std::string_view what, std::vector<std::uint8_t>& out) {
  if (!v.is_string()) return TypeError(what, v, "bytes");
  // Either alphabet, padded or not, as the proto3 JSON mapping reads bytes.
  auto r = utils::encoding::Base64Decode(v.get_ref<const std::string&>(),
                                         utils::encoding::kBase64Lenient);
  if (!r.ok()) return errs::Wrapf(r.error(), "json: {}", what);
  out = std::move(r).value();
  return {};
}

Status ReadBool(const Json& v, std::string_view what, bool& out) {
  if (v.is_boolean()) {
    out = v.get<bool>();
    return {};
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // Just these two spellings count; "1", "True" and the number 1 all end in the type error.
    if (s == "true" || s == "false") {
      out = s == "true";
      return {};
    }
  }
  return TypeError(what, v, "bool");
}

Status ReadInt32(const Json& v, std::string_view what, std::int32_t& out) {
  return ReadInteger(v, what, "int32", out);
}
Status ReadInt64(const Json& v, std::string_view what, std::int64_t& out) {
  return ReadInteger(v, what, "int64", out);
}
Status ReadUint32(const Json& v, std::string_view what, std::uint32_t& out) {
  return ReadInteger(v, what, "uint32", out);
}
Status ReadUint64(const Json& v, std::string_view what, std::uint64_t& out) {
  return ReadInteger(v, what, "uint64", out);
}
Status ReadFloat(const Json& v, std::string_view what, float& out) {
  return ReadFloating(v, what, "float", out);
}
Status ReadDouble(const Json& v, std::string_view what, double& out) {
  return ReadFloating(v, what, "double", out);
}

Status ReadArray(const Json& v, std::string_view what, std::vector<const Json*>& out) {
  // Cleared first, so null and a wrong type both leave the list empty.
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return TypeError(what, v, "array");
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(&e);
  return {};
}

Status ReadObject(const Json& v, std::string_view what,
                  std::vector<std::pair<std::string_view, const Json*>>& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(what, v, "object");
  // Keys are views into the object's own strings. The default Json object is a sorted map, so
  // members come in key order: "b" before "a" in the text is still listed as "a", "b".
  for (auto it = v.begin(); it != v.end(); ++it) out.emplace_back(it.key(), &it.value());
  return {};
}

Status ParseKey(std::string_view s, std::string_view what, std::int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The result is stored before this check, so "12x" leaves 12 in out while failing; use out only
  // when the status is OK.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    return RangeError(what, s, "integer key");
  }
  return {};
}

Status ParseKey(std::string_view s, std::string_view what, std::uint64_t& out) {
  // An unsigned target accepts no minus sign, so "-1" fails here. Only the 64-bit range is
  // checked.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    return RangeError(what, s, "integer key");
  }
  return {};
}

Status ParseKey(std::string_view s, std::string_view what, bool& out) {
  if (s == "true" || s == "false") {
    out = s == "true";
    return {};
  }
  return RangeError(what, s, "bool key");
}

// These helpers let the ReadEnum template in the header work without the full Json definition.
bool JsonIsString(const Json& v) { return v.is_string(); }
// The value must be a string, since get_ref throws on any other type; ReadEnum tests JsonIsString
// first.
std::string_view JsonStringView(const Json& v) { return v.get_ref<const std::string&>(); }

Error UnknownEnumError(std::string_view what, std::string_view name) {
  return errs::Errorf("json: unknown value \"{}\" for enum {}", name, what);
}

}  // namespace crv::api::runtime

#pragma once

// The JSON pieces of the field codecs: HTML-safe strings, shortest numbers, and a parsed document
// read through small views, so that the codec headers need not include the JSON library.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "utils/errors/result.h"

namespace crv::encoding::json {

// A quoted string; '<', '>', '&', U+2028 and U+2029 escaped as \u003c and the like.
void AppendString(std::string& out, std::string_view s);
// The shortest text that reads back to the value (32-bit values in their own shortest form, so
// 0.1f is 0.1); NaN and the infinities, which JSON lacks, as null.
void AppendFloat32(std::string& out, float v);
void AppendFloat64(std::string& out, double v);
void AppendInt(std::string& out, std::int64_t v);
void AppendUint(std::string& out, std::uint64_t v);

// One value of a parsed document; valid while the document lives.
class Node {
 public:
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject };

  explicit Node(const nlohmann::json* value) : v_(value) {}

  Kind kind() const;
  bool IsNull() const { return kind() == Kind::kNull; }
  bool Bool() const;
  // The number of an integer node (kInt: negative, kUint: not negative).
  std::int64_t Int() const;
  std::uint64_t Uint() const;
  // Any number as a 64-bit float.
  double Float() const;
  std::string_view String() const;
  // Elements of an array.
  std::size_t size() const;
  Node operator[](std::size_t i) const;
  // Members of an object in document order; stops at the first error.
  Status ForEachMember(const std::function<Status(std::string_view key, Node value)>& fn) const;
  // The node as JSON text, for types that read their own JSON.
  std::string Dump() const;
  // The kind's name in error texts: "string", "number", "array", ...
  std::string_view KindName() const;

 private:
  const nlohmann::json* v_;
};

class Document {
 public:
  Document();
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The parser's error text behind "json: " when the text is no JSON value.
  Status Parse(std::string_view text);
  Node root() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "json: cannot unmarshal <kind> into <type>".
Error TypeError(const Node& got, std::string_view type);

}  // namespace crv::encoding::json

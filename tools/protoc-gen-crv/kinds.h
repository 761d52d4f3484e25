#pragma once

// What varies by the kind of a field's element, in one table. A new kind is one row of kKinds
// (kinds.cc); a kind without its row, a row without one of the columns (kNone where it does not
// apply) or with columns that do not fit together fails to compile. The code columns are templates:
// $v$ is the value, $cpp$ the element's C++ type, $ns$ its namespace, $code$ its code name (of the
// enumeration or message; the last name of a custom type) and $text_name$ a message's quoted name
// in the text form; the other placeholders are given where the column is used.

#include <google/protobuf/descriptor.h>

#include <cstddef>
#include <string_view>

namespace crv::gen {

enum class Kind {
  kDouble,
  kFloat,
  kInt32,
  kInt64,
  kUint32,
  kUint64,
  kSint32,
  kSint64,
  kFixed32,
  kFixed64,
  kSfixed32,
  kSfixed64,
  kBool,
  kEnum,
  kString,
  kBytes,
  kMessage,
  kCustom,
  kCount,  // not a kind: the number of kinds
};

// How the element is held, for the choices that follow from it rather than from the kind.
enum class Shape {
  kNumber,    // numbers, bool and enumerations: by value, zero is absent
  kSequence,  // string and bytes: a container, empty is absent
  kMessage,   // a generated message
  kCustom,    // a custom type (an identifier or key) from a bytes field
};

struct KindInfo {
  Kind kind;
  Shape shape;
  google::protobuf::FieldDescriptor::Type type;  // the schema type it comes from
  int wire_type;
  std::string_view cpp;  // C++ type; empty where the schema names it (enum, message, custom)
  std::string_view go;   // Go's name of the type, in the text form of maps
  // The kind's type in api/runtime/field.h, which sizes, writes and reads its values.
  std::string_view runtime;
  // Written out where no runtime call takes the value (map keys and values, oneof case texts):
  // appends the text form of $v$ to `out`; writes $v$ as JSON to the writer `w`; reads $lhs$ from
  // the JSON value $j$ ($what$: the quoted field name for error texts).
  std::string_view text;
  std::string_view json_write;
  std::string_view json_read;
  // The enumeration's name tables ($ns$::$code$: _name and _value), for JSON; kNone for the rest.
  std::string_view json_tables;
  // Condition for writing the singular field $v$ (held by value or in its container).
  std::string_view present;
  // Initializer of a singular member (may be empty: default-constructed).
  std::string_view init;
  // Map keys only (empty: not a map key type): the JSON member name of key `k`, and statements
  // reading `k` from the member name `name`.
  std::string_view json_key;
  std::string_view key_parse;
};

inline constexpr std::size_t kKindCount = static_cast<std::size_t>(Kind::kCount);

const KindInfo& Info(Kind k);
// The kind a schema type maps to (bytes: kBytes); null for groups.
const KindInfo* KindOfType(google::protobuf::FieldDescriptor::Type t);

}  // namespace crv::gen

/*
 * Holds a constant row of code templates and wire facts for each field kind, so that emitters can
 * look up the code for a kind instead of branching on it. Info indexes the table by the kind's
 * numeric value, while KindOfType searches it by protobuf type; both hand out rows with static
 * storage. Placeholders such as $v$ and $cpp$ stay in the templates until an emitter fills them
 * in. The compile-time checks after the table guard the row order on which the indexing depends.
 */
#include "kinds.h"

#include <array>

namespace crv::gen {

namespace {

using Type = google::protobuf::FieldDescriptor::Type;

// A column that does not apply to the kind.
constexpr std::string_view kNone{};

// Columns shared by several rows.
constexpr std::string_view kNonZero = "$v$ != 0";
// The fragment includes the space and the equals sign because an initializer is pasted directly
// after the member name: "n" followed by this gives "n = 0". Without it a numeric member would
// start out indeterminate in a default-initialized struct.
constexpr std::string_view kZero = " = 0";
// JSON object keys are strings, so an integer key is written as decimal text: 7 becomes "7". The k
// is the loop variable of the generated WriteJSON.
constexpr std::string_view kNumberKey = "std::to_string(k)";
// These statements land inside the map loop of the generated ReadJSON, which declares name and k.
// Parsing goes through a 64-bit variable so that one template serves both the 32-bit and the
// 64-bit signed kinds, with $cpp$ naming the type to convert to.
constexpr std::string_view kSignedKey =
    "std::int64_t kk = 0;\n      CRV_RETURN_IF_ERROR(crv_rt::ParseKey(name, $what$, kk));\n"
    "      k = static_cast<$cpp$>(kk);";
// Unsigned keys need their own template because the upper half of the 64-bit range, for example
// 18446744073709551615, does not fit in the signed variable used above.
constexpr std::string_view kUnsignedKey =
    "std::uint64_t kk = 0;\n      CRV_RETURN_IF_ERROR(crv_rt::ParseKey(name, $what$, kk));\n"
    "      k = static_cast<$cpp$>(kk);";
// Text templates are whole statements, semicolon included, that append to a string named out. The
// presence templates, by contrast, are bare expressions meant to stand inside a condition.
constexpr std::string_view kAppendInt = "crv_rt::AppendInt(out, $v$);";
constexpr std::string_view kAppendUint = "crv_rt::AppendUint(out, $v$);";
// Strings and bytes have no zero to compare with, so an empty value is the one that counts as
// absent.
constexpr std::string_view kNotEmpty = "!$v$.empty()";

// Kinds may share a C++ type and still need separate rows: int32, sint32 and sfixed32 have the
// same text and JSON templates but different runtime codecs, and sfixed32 has wire type 5 instead
// of 0. Enum output falls back to the number when the value has no name. The enum and custom read
// templates are wrapped in braces to keep their temporaries local. The message template passes
// depth + 1, so the generated ReadJSON can bound nesting. Designated initializers must follow the
// member order of KindInfo.
constexpr std::array<KindInfo, kKindCount> kKinds = {{
    {.kind = Kind::kDouble,
     .shape = Shape::kNumber,
     .type = Type::TYPE_DOUBLE,
     .wire_type = 1,
     .cpp = "double",
     .go = "float64",
     .runtime = "crv_rt::kind::Double",
     .text = "crv_rt::AppendDouble(out, $v$);",
     .json_write = "w.Double($v$);",
     .json_read = "CRV_RETURN_IF_ERROR(crv_rt::ReadDouble($j$, $what$, $lhs$));",
     .json_tables = kNone,
     .present = kNonZero,
     .init = kZero,
     .json_key = kNone,
     .key_parse = kNone},
    {.kind = Kind::kFloat,
     .shape = Shape::kNumber,
     .type = Type::TYPE_FLOAT,
     .wire_type = 5,
     .cpp = "float",
     .go = "float32",
     .runtime = "crv_rt::kind::Float",
     .text = "crv_rt::AppendFloat(out, $v$);",
     .json_write = "w.Float($v$);",
     .json_read = "CRV_RETURN_IF_ERROR(crv_rt::ReadFloat($j$, $what$, $lhs$));",
     .json_tables = kNone,
     .present = kNonZero,
     .init = kZero,
     .json_key = kNone,
     .key_parse = kNone},
    {.kind = Kind::kInt32,
     .shape = Shape::kNumber,
     .type = Type::TYPE_INT32,
     .wire_type = 0,
     .cpp = "std::int32_t",
     .go = "int32",
     .runtime = "crv_rt::kind::Int32",
     .text = kAppendInt,
     .json_write = "w.Int($v$);",
     .json_read = "CRV_RETURN_IF_ERROR(crv_rt::ReadInt32($j$, $what$, $lhs$));",
     .json_tables = kNone,
     .present = kNonZero,
     .init = kZero,
     .json_key = kNumberKey,
     .key_parse = kSignedKey},
    {.kind = Kind::kInt64,
     .shape = Shape::kNumber,
     .type = Type::TYPE_INT64,
     .wire_type = 0,
     .cpp = "std::int64_t",
     .go = "int64",
     .runtime = "crv_rt::kind::Int64",
     .text = kAppendInt,
     .json_write = "w.Int64($v$);",
     .json_read = "CRV_RETURN_IF_ERROR(crv_rt::ReadInt64($j$, $what$, $lhs$));",
     .json_tables = kNone,
     .present = kNonZero,
     .init = kZero,
     .json_key = kNumberKey,
     .key_parse = kSignedKey},
    {.kind = Kind::kUint32,
     .shape = Shape::kNumber,
     .type = Type::TYPE_UINT32,
     .wire_type = 0,
     .cpp = "std::uint32_t",
     .go = "uint32",
     .runtime = "crv_rt::kind::Uint32",
     .text = kAppendUint,
     .json_write = "w.Uint($v$);",
     .json_read = "CRV_RETURN_IF_ERROR(crv_rt::ReadUint32($j$, $what$, $lhs$));",
     .json_tables = kNone,
     .present = kNonZero,
     .init = kZero,
     .json_key = kNumberKey,
     .key_parse = kUnsignedKey},
    {.kind = Kind::kUint64,
     .shape = Shape::kNumber,
     .type = Type::TYPE_UINT64,
     .wire_type = 0,
     .cpp = "std::uint64_t",
     .go = "uint64",
     .runtime = "crv_rt::kind::Uint64",
     .text = kAppendUint,
     .json_write = "w.Uint64($v$);",
     .json_read = "CRV_RETURN_IF_ERROR(crv_rt::ReadUint64($j$, $what$, $lhs$));",
     .json_tables = kNone,
     .present = kNonZero,
     .init = kZero,
     .json_key = kNumberKey,
     .key_parse = kUnsignedKey},
    {.kind = Kind::kSint32,
     .shape = Shape::kNumber,
     .type = Type::TYPE_SINT32,
     .wire_type = 0,
     .cpp = "std::int32_t",
     .go = "int32",
     .runtime = "crv_rt::kind::Sint32",
     .text = kAppendInt,
     .json_write = "w.Int($v$);",
     .json_read = "CRV_RETURN_IF_ERROR(crv_rt::ReadInt32($j$, $what$, $lhs$));",
     .json_tables = kNone,
     .present = kNonZero,
     .init = kZero,
     .json_key = kNumberKey,
     .key_parse = kSignedKey},
    {.kind = Kind::kSint64,
     .shape = Shape::kNumber,
     .type = Type::TYPE_SINT64,
     .wire_type = 0,
     .cpp = "std::int64_t",
     .go = "int64",
     .runtime = "crv_rt::kind::Sint64",
     .text = kAppendInt,
     .json_write = "w.Int64($v$);",
     .json_read = "CRV_RETURN_IF_ERROR(crv_rt::ReadInt64($j$, $what$, $lhs$));",
     .json_tables = kNone,
     .present = kNonZero,
     .init = kZero,
     .json_key = kNumberKey,
     .key_parse = kSignedKey},
    {.kind = Kind::kFixed32,
     .shape = Shape::kNumber,
     .type = Type::TYPE_FIXED32,
     .wire_type = 5,
     .cpp = "std::uint32_t",
     .go = "uint32",
     .runtime = "crv_rt::kind::Fixed32",
     .text = kAppendUint,
     .json_write = "w.Uint($v$);",
     .json_read = "CRV_RETURN_IF_ERROR(crv_rt::ReadUint32($j$, $what$, $lhs$));",
     .json_tables = kNone,
     .present = kNonZero,
     .init = kZero,
     .json_key = kNumberKey,
     .key_parse = kUnsignedKey},
    {.kind = Kind::kFixed64,
     .shape = Shape::kNumber,
     .type = Type::TYPE_FIXED64,
     .wire_type = 1,
     .cpp = "std::uint64_t",
     .go = "uint64",
     .runtime = "crv_rt::kind::Fixed64",
     .text = kAppendUint,
     .json_write = "w.Uint64($v$);",
     .json_read = "CRV_RETURN_IF_ERROR(crv_rt::ReadUint64($j$, $what$, $lhs$));",
     .json_tables = kNone,
     .present = kNonZero,
     .init = kZero,
     .json_key = kNumberKey,
     .key_parse = kUnsignedKey},
    {.kind = Kind::kSfixed32,
     .shape = Shape::kNumber,
     .type = Type::TYPE_SFIXED32,
     .wire_type = 5,
     .cpp = "std::int32_t",
     .go = "int32",
     .runtime = "crv_rt::kind::Sfixed32",
     .text = kAppendInt,
     .json_write = "w.Int($v$);",
     .json_read = "CRV_RETURN_IF_ERROR(crv_rt::ReadInt32($j$, $what$, $lhs$));",
     .json_tables = kNone,
     .present = kNonZero,
     .init = kZero,
     .json_key = kNumberKey,
     .key_parse = kSignedKey},
    {.kind = Kind::kSfixed64,
     .shape = Shape::kNumber,
     .type = Type::TYPE_SFIXED64,
     .wire_type = 1,
     .cpp = "std::int64_t",
     .go = "int64",
     .runtime = "crv_rt::kind::Sfixed64",
     .text = kAppendInt,
     .json_write = "w.Int64($v$);",
     .json_read = "CRV_RETURN_IF_ERROR(crv_rt::ReadInt64($j$, $what$, $lhs$));",
     .json_tables = kNone,
     .present = kNonZero,
     .init = kZero,
     .json_key = kNumberKey,
     .key_parse = kSignedKey},
    {.kind = Kind::kBool,
     .shape = Shape::kNumber,
     .type = Type::TYPE_BOOL,
     .wire_type = 0,
     .cpp = "bool",
     .go = "bool",
     .runtime = "crv_rt::kind::Bool",
     .text = "crv_rt::AppendBool(out, $v$);",
     .json_write = "w.Bool($v$);",
     .json_read = "CRV_RETURN_IF_ERROR(crv_rt::ReadBool($j$, $what$, $lhs$));",
     .json_tables = kNone,
     .present = "$v$",
     .init = " = false",
     .json_key = "std::string(k ? \"true\" : \"false\")",
     .key_parse = "CRV_RETURN_IF_ERROR(crv_rt::ParseKey(name, $what$, k));"},
    {.kind = Kind::kEnum,
     .shape = Shape::kNumber,
     .type = Type::TYPE_ENUM,
     .wire_type = 0,
     .cpp = kNone,
     .go = "$code$",
     .runtime = "crv_rt::kind::Enum<$cpp$>",
     .text = "out += $ns$::String($v$);",
     .json_write = "if (auto n = $ns$::$code$_name.find(static_cast<std::int32_t>($v$))) {\n"
                   "      w.String(*n);\n"
                   "    } else {\n"
                   "      w.Int(static_cast<std::int32_t>($v$));\n"
                   "    }",
     .json_read = "{\n"
                  "      std::int32_t n = 0;\n"
                  "      CRV_RETURN_IF_ERROR(crv_rt::ReadEnum($j$, $what$, [](std::string_view s) "
                  "{ return $ns$::$code$_value.find(s); }, n));\n"
                  "      $lhs$ = static_cast<$cpp$>(n);\n"
                  "    }",
     .json_tables = "$ns$::$code$",
     .present = "static_cast<std::int32_t>($v$) != 0",
     .init = "{}",
     .json_key = kNone,
     .key_parse = kNone},
    {.kind = Kind::kString,
     .shape = Shape::kSequence,
     .type = Type::TYPE_STRING,
     .wire_type = 2,
     .cpp = "std::string",
     .go = "string",
     .runtime = "crv_rt::kind::String",
     .text = "out += $v$;",
     .json_write = "w.String($v$);",
     .json_read = "CRV_RETURN_IF_ERROR(crv_rt::ReadString($j$, $what$, $lhs$));",
     .json_tables = kNone,
     .present = kNotEmpty,
     .init = kNone,
     .json_key = "k",
     .key_parse = "k = std::string(name);"},
    {.kind = Kind::kBytes,
     .shape = Shape::kSequence,
     .type = Type::TYPE_BYTES,
     .wire_type = 2,
     .cpp = "std::vector<std::uint8_t>",
     .go = "[]byte",
     .runtime = "crv_rt::kind::Bytes",
     .text = "crv_rt::AppendBytes(out, $v$);",
     .json_write = "w.Bytes($v$);",
     .json_read = "CRV_RETURN_IF_ERROR(crv_rt::ReadBytes($j$, $what$, $lhs$));",
     .json_tables = kNone,
     .present = kNotEmpty,
     .init = kNone,
     .json_key = kNone,
     .key_parse = kNone},
    {.kind = Kind::kMessage,
     .shape = Shape::kMessage,
     .type = Type::TYPE_MESSAGE,
     .wire_type = 2,
     .cpp = kNone,
     .go = "*$code$",
     .runtime = "crv_rt::kind::Message<$cpp$>",
     .text = "out += '&';\n    $v$.AppendText(out, $text_name$);",
     .json_write = "$v$.WriteJSON(w);",
     .json_read = "CRV_RETURN_IF_ERROR($lhs$.ReadJSON($j$, depth + 1));",
     .json_tables = kNone,
     .present = "$v$",
     .init = kNone,
     .json_key = kNone,
     .key_parse = kNone},
    {.kind = Kind::kCustom,
     .shape = Shape::kCustom,
     .type = Type::TYPE_BYTES,
     .wire_type = 2,
     .cpp = kNone,
     .go = "$code$",
     .runtime = "crv_rt::kind::Custom<$cpp$>",
     .text = "out += $v$.String();",
     .json_write = "w.String($v$.String());",
     .json_read = "{\n"
                  "      std::string s;\n"
                  "      CRV_RETURN_IF_ERROR(crv_rt::ReadString($j$, $what$, s));\n"
                  "      CRV_RETURN_IF_ERROR($lhs$.UnmarshalText(s));\n"
                  "    }",
     .json_tables = kNone,
     .present = "$v$.has_value()",
     .init = kNone,
     .json_key = kNone,
     .key_parse = kNone},
}};

// Every kind has its row, in order, with every code column filled; a C++ type is left out only
// where the schema names it.
constexpr bool Complete(const KindInfo& k, std::size_t index) {
  // Enumerations, messages and custom types get their C++ type from the schema. The comparison
  // with cpp.empty() below works both ways: an enum row that fills in a type fails, and so does a
  // double row that leaves it out.
  bool named = k.kind == Kind::kEnum || k.shape == Shape::kMessage || k.shape == Shape::kCustom;
  // These are the protobuf wire types for varint, eight-byte, length-delimited and four-byte
  // values. The group markers 3 and 4 are rejected. Only membership in the set is tested, not
  // whether the number suits the kind.
  bool wire = k.wire_type == 0 || k.wire_type == 1 || k.wire_type == 2 || k.wire_type == 5;
  // The two map-key columns must be both filled or both empty, so a caller that tests json_key
  // alone, as MapKey in the JSON emitter does, also knows whether key_parse exists. The name-table
  // column is required for enumerations and forbidden elsewhere. The init, shape and type columns
  // are not checked: init is legitimately empty for strings, and a mistake in the other two would
  // still compile.
  return static_cast<std::size_t>(k.kind) == index && wire && named == k.cpp.empty() &&
         !k.go.empty() && !k.runtime.empty() && !k.text.empty() && !k.json_write.empty() &&
         !k.json_read.empty() && !k.present.empty() && k.json_key.empty() == k.key_parse.empty() &&
         (k.kind == Kind::kEnum) == !k.json_tables.empty();
}

// Being constexpr, this can run inside the static_assert below, at no cost when the generator
// runs.
constexpr bool AllComplete() {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    // The position is passed along because a row filled in perfectly but placed in the wrong slot
    // must fail too.
    if (!Complete(kKinds[i], i)) return false;
  }
  return true;
}
// A new kind needs its row at the index equal to its enumerator's value. Swapping two rows stops
// the build here; otherwise Info would silently return the templates of another kind.
static_assert(AllComplete(), "a kind's row in kKinds is missing, out of order or incomplete");

}  // namespace

// There is no bounds check, so k must be a real enumerator whose value lies within the table.
// Info(Kind::kDouble) is row 0. The reference stays valid for the whole run and may be kept.
const KindInfo& Info(Kind k) { return kKinds[static_cast<std::size_t>(k)]; }

// Searches by type because protobuf's type numbers do not follow the order of the rows. The result
// is never the kCustom row: it shares TYPE_BYTES with kBytes, which stands earlier. Code that
// wants the custom row has to ask Info for it by kind.
const KindInfo* KindOfType(Type t) {
  // The first row of a type: bytes without a custom type is kBytes.
  for (const KindInfo& k : kKinds) {
    // The first match decides, so moving kCustom ahead of kBytes would turn plain bytes fields
    // into custom ones.
    if (k.type == t) return &k;
  }
  // Types without a row, such as TYPE_GROUP, end up here, so callers have to test for null before
  // using the result.
  return nullptr;
}

}  // namespace crv::gen

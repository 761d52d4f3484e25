#include "generator.h"

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "expand.h"
#include "names.h"

namespace crv::gen {

namespace pb = google::protobuf;
using pb::Descriptor;
using pb::EnumDescriptor;
using pb::FieldDescriptor;
using pb::FileDescriptor;

namespace {

// ---------------------------------------------------------------------------------------------
// Options

struct Options {
  bool illegal_tag_key = false;
  bool bytes_presence = false;
  // Map entries whose key and value are length-delimited read fields 1 and 2 by number alone,
  // whatever wire type their keys carry.
  bool map_entry_any_wire_type = false;
  std::string types_header = "core/types/types.h";
  // Code names of the messages and oneof cases that have hand-written rules.
  std::set<std::string> validated;
};

bool ParseOptions(const std::string& parameter, Options& o, std::string* error) {
  std::stringstream ss(parameter);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (item.empty()) continue;
    auto eq = item.find('=');
    std::string k = item.substr(0, eq);
    std::string v = eq == std::string::npos ? "true" : item.substr(eq + 1);
    if (k == "illegal_tag") {
      if (v != "key" && v != "wire_type") {
        *error = "illegal_tag must be key or wire_type";
        return false;
      }
      o.illegal_tag_key = v == "key";
    } else if (k == "bytes_presence") {
      o.bytes_presence = v == "true";
    } else if (k == "map_entry_wire_type") {
      if (v != "any" && v != "exact") {
        *error = "map_entry_wire_type must be any or exact";
        return false;
      }
      o.map_entry_any_wire_type = v == "any";
    } else if (k == "types_header") {
      o.types_header = v;
    } else if (k == "validated") {
      std::stringstream names(v);
      std::string name;
      while (std::getline(names, name, ':')) {
        if (!name.empty()) o.validated.insert(name);
      }
    } else {
      *error = "unknown option " + k;
      return false;
    }
  }
  return true;
}

// Field options 65001-65004, which the plugin sees as unknown fields of FieldOptions.
struct FieldOpts {
  bool nullable = true;
  bool embed = false;
  std::string customtype;
  std::string customname;
};

FieldOpts ReadFieldOpts(const FieldDescriptor* f) {
  FieldOpts r;
  const pb::FieldOptions& o = f->options();
  const pb::UnknownFieldSet& u = o.GetReflection()->GetUnknownFields(o);
  for (int i = 0; i < u.field_count(); ++i) {
    const pb::UnknownField& x = u.field(i);
    switch (x.number()) {
      case 65001:
        if (x.type() == pb::UnknownField::TYPE_VARINT) r.nullable = x.varint() != 0;
        break;
      case 65002:
        if (x.type() == pb::UnknownField::TYPE_VARINT) r.embed = x.varint() != 0;
        break;
      case 65003:
        if (x.type() == pb::UnknownField::TYPE_LENGTH_DELIMITED)
          r.customtype = x.length_delimited();
        break;
      case 65004:
        if (x.type() == pb::UnknownField::TYPE_LENGTH_DELIMITED)
          r.customname = x.length_delimited();
        break;
      default:
        break;
    }
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// Names

std::string StripProto(const std::string& name) {
  if (name.size() > 6 && name.compare(name.size() - 6, 6, ".proto") == 0) {
    return name.substr(0, name.size() - 6);
  }
  return name;
}

std::string BaseName(const std::string& path) {
  auto s = StripProto(path);
  auto slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// crv:: plus the folder path of the schema file.
std::string NamespaceOf(const FileDescriptor* f) {
  std::string path = f->name();
  auto slash = path.rfind('/');
  std::string ns = "crv";
  if (slash == std::string::npos) return ns;
  std::string dir = path.substr(0, slash);
  std::stringstream ss(dir);
  std::string part;
  while (std::getline(ss, part, '/')) {
    std::replace(part.begin(), part.end(), '-', '_');
    std::replace(part.begin(), part.end(), '.', '_');
    ns += "::" + part;
  }
  return ns;
}

// Code name of a message or enumeration: the CamelCase names of its parents and itself, joined by
// underscores (RxMetadata_Antenna).
template <typename D>
std::string CodeNameOf(const D* d) {
  std::string name = CamelCase(d->name());
  for (const Descriptor* p = d->containing_type(); p != nullptr; p = p->containing_type()) {
    name = CamelCase(p->name()) + "_" + name;
  }
  return name;
}

template <typename D>
std::string QualifiedName(const D* d) {
  return "::" + NamespaceOf(d->file()) + "::" + CodeNameOf(d);
}

bool IsGeneratedFile(const FileDescriptor* f) {
  return f->name() != "api/options/options.proto" && f->name().rfind("google/protobuf/", 0) != 0;
}

// ---------------------------------------------------------------------------------------------
// Model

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
};

struct Elem {
  Kind kind = Kind::kInt32;
  std::string cpp;  // C++ type, qualified
  const Descriptor* msg = nullptr;
  const EnumDescriptor* enm = nullptr;
  bool key_type = false;  // a custom key type, never shown in the text form

  int WireType() const {
    switch (kind) {
      case Kind::kDouble:
      case Kind::kFixed64:
      case Kind::kSfixed64:
        return 1;
      case Kind::kFloat:
      case Kind::kFixed32:
      case Kind::kSfixed32:
        return 5;
      case Kind::kString:
      case Kind::kBytes:
      case Kind::kMessage:
      case Kind::kCustom:
        return 2;
      default:
        return 0;
    }
  }
  bool IsVarint() const { return WireType() == 0; }
  bool IsNumeric() const { return WireType() == 0 || WireType() == 1 || WireType() == 5; }
};

struct Field {
  const FieldDescriptor* d = nullptr;
  std::string name;      // code name = member name
  std::string declared;  // declared name (JSON key)
  std::string json;      // JSON name of the descriptor
  int number = 0;
  Elem elem;
  bool repeated = false;
  bool packed = false;          // written packed
  bool by_value = false;        // nullable = false (messages and custom types)
  bool embed = false;           // embedded message
  bool bytes_presence = false;  // plain bytes held as std::optional
  bool is_map = false;
  bool always = false;  // a map entry's key or value, written even when empty
  Elem map_key, map_value;
  int oneof = -1;  // index into Message::oneofs

  std::string KeyBytes(int wire_type) const {
    std::uint64_t key = static_cast<std::uint64_t>(number) << 3 | static_cast<unsigned>(wire_type);
    std::string out;
    while (key >= 0x80) {
      out += std::to_string(static_cast<unsigned>((key & 0x7F) | 0x80)) + ", ";
      key >>= 7;
    }
    out += std::to_string(static_cast<unsigned>(key));
    return out;
  }
  std::size_t KeySize() const {
    std::uint64_t key = static_cast<std::uint64_t>(number) << 3;
    std::size_t n = 1;
    while (key >= 0x80) {
      key >>= 7;
      ++n;
    }
    return n;
  }
  int WireType() const { return repeated && packed ? 2 : (is_map ? 2 : elem.WireType()); }
};

struct Oneof {
  std::string name;   // member name (CamelCase of the oneof's name, see BuildMessage)
  std::string label;  // CamelCase of the oneof's name: its getter and text form
  std::string declared;
  std::vector<int> cases;  // indexes into Message::fields
  std::string variant;     // the C++ variant type
};

struct Message {
  const Descriptor* d = nullptr;
  std::string code;    // code name (Parent_Child)
  std::string simple;  // simple name (Child)
  std::string full;    // full name (pkg.Parent.Child)
  std::string qualified;
  std::vector<int> path;
  std::vector<Field> fields;  // declaration order
  std::vector<Oneof> oneofs;
  bool map_entry = false;  // the entry type of a map field

  std::string CaseName(const Field& f) const { return code + "_" + f.name; }
};

struct Context {
  Context(const FileDescriptor* f, Options o) : file(f), opts(std::move(o)) {}

  const FileDescriptor* file;
  Options opts;
  std::string ns;
  std::string suffix;             // file suffix of the error values (Gateway)
  std::vector<Message> messages;  // every message of the file, parents before children
  std::vector<const EnumDescriptor*> enums;
  std::vector<std::vector<int>> enum_paths;
  bool uses_custom = false;
  bool uses_empty = false;
  std::string error;
};

// The well-known empty message is one type of the runtime, shared by every file.
constexpr std::string_view kEmptyName = "google.protobuf.Empty";
constexpr const char* kEmptyType = "::crv::api::runtime::Empty";

std::string CustomTypeName(const std::string& t) {
  if (t.find("::") != std::string::npos) return t.rfind("::", 0) == 0 ? t : "::" + t;
  return "::crv::core::types::" + t;
}

bool IsKeyType(const std::string& t) {
  auto pos = t.rfind(':');
  std::string last = pos == std::string::npos ? t : t.substr(pos + 1);
  return last.size() >= 3 && last.compare(last.size() - 3, 3, "Key") == 0;
}

bool MakeElem(const FieldDescriptor* f, const FieldOpts& fo, Elem& e, Context& ctx) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
      e.kind = Kind::kDouble;
      e.cpp = "double";
      break;
    case FieldDescriptor::TYPE_FLOAT:
      e.kind = Kind::kFloat;
      e.cpp = "float";
      break;
    case FieldDescriptor::TYPE_INT32:
      e.kind = Kind::kInt32;
      e.cpp = "std::int32_t";
      break;
    case FieldDescriptor::TYPE_INT64:
      e.kind = Kind::kInt64;
      e.cpp = "std::int64_t";
      break;
    case FieldDescriptor::TYPE_UINT32:
      e.kind = Kind::kUint32;
      e.cpp = "std::uint32_t";
      break;
    case FieldDescriptor::TYPE_UINT64:
      e.kind = Kind::kUint64;
      e.cpp = "std::uint64_t";
      break;
    case FieldDescriptor::TYPE_SINT32:
      e.kind = Kind::kSint32;
      e.cpp = "std::int32_t";
      break;
    case FieldDescriptor::TYPE_SINT64:
      e.kind = Kind::kSint64;
      e.cpp = "std::int64_t";
      break;
    case FieldDescriptor::TYPE_FIXED32:
      e.kind = Kind::kFixed32;
      e.cpp = "std::uint32_t";
      break;
    case FieldDescriptor::TYPE_FIXED64:
      e.kind = Kind::kFixed64;
      e.cpp = "std::uint64_t";
      break;
    case FieldDescriptor::TYPE_SFIXED32:
      e.kind = Kind::kSfixed32;
      e.cpp = "std::int32_t";
      break;
    case FieldDescriptor::TYPE_SFIXED64:
      e.kind = Kind::kSfixed64;
      e.cpp = "std::int64_t";
      break;
    case FieldDescriptor::TYPE_BOOL:
      e.kind = Kind::kBool;
      e.cpp = "bool";
      break;
    case FieldDescriptor::TYPE_ENUM:
      e.kind = Kind::kEnum;
      e.enm = f->enum_type();
      e.cpp = QualifiedName(e.enm);
      if (!IsGeneratedFile(e.enm->file())) {
        ctx.error = f->full_name() + ": enumeration of a file without generated code";
        return false;
      }
      break;
    case FieldDescriptor::TYPE_STRING:
      e.kind = Kind::kString;
      e.cpp = "std::string";
      break;
    case FieldDescriptor::TYPE_BYTES:
      if (!fo.customtype.empty()) {
        e.kind = Kind::kCustom;
        e.cpp = CustomTypeName(fo.customtype);
        e.key_type = IsKeyType(fo.customtype);
        ctx.uses_custom = true;
      } else {
        e.kind = Kind::kBytes;
        e.cpp = "std::vector<std::uint8_t>";
      }
      break;
    case FieldDescriptor::TYPE_MESSAGE:
      e.kind = Kind::kMessage;
      e.msg = f->message_type();
      e.cpp = QualifiedName(e.msg);
      if (e.msg->full_name() == kEmptyName) {
        e.cpp = kEmptyType;
        ctx.uses_empty = true;
      } else if (!IsGeneratedFile(e.msg->file())) {
        ctx.error = f->full_name() + ": message of a file without generated code (" +
                    e.msg->full_name() + ")";
        return false;
      }
      break;
    default:
      ctx.error = f->full_name() + ": groups are not supported";
      return false;
  }
  if (!fo.customtype.empty() && f->type() != FieldDescriptor::TYPE_BYTES) {
    ctx.error = f->full_name() + ": customtype needs a bytes field";
    return false;
  }
  return true;
}

const std::set<std::string>& ReservedMembers() {
  static const std::set<std::string> s = {
      "Size",          "Marshal",         "MarshalTo",  "MarshalToSizedBuffer",
      "Unmarshal",     "Equal",           "String",     "MarshalJSON",
      "UnmarshalJSON", "Reset",           "Descriptor", "kName",
      "kFullName",     "MarshalBackward", "MergeWire",  "AppendText",
      "WriteJSON",     "ReadJSON",        "kHasRules"};
  return s;
}

bool BuildMessage(const Descriptor* d, std::vector<int> path, Context& ctx) {
  Message m;
  m.d = d;
  m.code = CodeNameOf(d);
  m.simple = d->name();
  m.full = d->full_name();
  m.qualified = QualifiedName(d);
  m.path = path;
  m.map_entry = d->options().map_entry();
  for (int i = 0; i < d->oneof_decl_count(); ++i) {
    Oneof o;
    o.declared = d->oneof_decl(i)->name();
    o.name = CamelCase(o.declared);
    o.label = o.name;
    // A member may not carry its struct's name; the choice takes a suffix and keeps its name
    // in the getter and the text form.
    if (o.name == m.code) o.name += "Choice";
    m.oneofs.push_back(o);
  }
  std::set<std::string> names;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* fd = d->field(i);
    FieldOpts fo = ReadFieldOpts(fd);
    Field f;
    f.d = fd;
    f.declared = fd->name();
    f.json = fd->json_name();
    f.number = fd->number();
    f.name = fo.customname.empty() ? CamelCase(fd->name()) : fo.customname;
    // An embedded message is named after its type, as an embedded field is.
    if (fo.embed && !fo.nullable && fo.customname.empty() && fd->message_type() != nullptr &&
        !fd->is_repeated()) {
      f.name = CodeNameOf(fd->message_type());
    }
    f.repeated = fd->is_repeated();
    if (fd->is_map()) {
      f.is_map = true;
      const Descriptor* entry = fd->message_type();
      FieldOpts none;
      if (!MakeElem(entry->map_key(), none, f.map_key, ctx)) return false;
      if (!MakeElem(entry->map_value(), none, f.map_value, ctx)) return false;
      f.elem = f.map_value;
    } else if (!MakeElem(fd, fo, f.elem, ctx)) {
      return false;
    }
    f.packed = f.repeated && !f.is_map && f.elem.IsNumeric() && fd->is_packed();
    f.by_value = !fo.nullable && (f.elem.kind == Kind::kMessage || f.elem.kind == Kind::kCustom);
    f.embed = fo.embed && f.by_value && f.elem.kind == Kind::kMessage && !f.repeated;
    f.bytes_presence =
        ctx.opts.bytes_presence && f.elem.kind == Kind::kBytes && !f.repeated && !f.is_map;
    if (m.map_entry) {
      // Held as the map holds them, and written whatever they hold, as the map writes them.
      f.always = true;
      f.by_value = f.elem.kind == Kind::kMessage || f.elem.kind == Kind::kCustom;
      f.bytes_presence = false;
    }
    if (const pb::OneofDescriptor* od = fd->real_containing_oneof()) {
      f.oneof = od->index();
      f.by_value = false;
      f.bytes_presence = false;
      m.oneofs[od->index()].cases.push_back(i);
    }
    if (ReservedMembers().count(f.name) || !names.insert(f.name).second || IsReservedWord(f.name) ||
        f.name == m.code) {
      ctx.error = fd->full_name() + ": member name " + f.name + " is taken";
      return false;
    }
    m.fields.push_back(std::move(f));
  }
  for (auto& o : m.oneofs) {
    if (ReservedMembers().count(o.name) || !names.insert(o.name).second || o.name == m.code) {
      ctx.error = m.full + ": oneof name " + o.name + " is taken";
      return false;
    }
    o.variant = "std::variant<std::monostate";
    for (int c : o.cases) o.variant += ", " + m.CaseName(m.fields[c]);
    o.variant += ">";
  }
  ctx.messages.push_back(std::move(m));
  for (int i = 0; i < d->enum_type_count(); ++i) {
    auto p = path;
    p.push_back(i);
    ctx.enums.push_back(d->enum_type(i));
    ctx.enum_paths.push_back(p);
  }
  for (int i = 0; i < d->nested_type_count(); ++i) {
    auto p = path;
    p.push_back(i);
    if (!BuildMessage(d->nested_type(i), p, ctx)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Output helpers

// Collects the output; the first template fault is kept and fails the generation.
class Out {
 public:
  void operator()(std::string_view tmpl, const Vars& vars = {}) {
    if (!error_.empty()) return;
    Expand(tmpl, vars, s_, error_);
  }
  std::string& str() { return s_; }
  const std::string& error() const { return error_; }

 private:
  std::string s_;
  std::string error_;
};

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string NsOf(const std::string& qualified) {
  return qualified.substr(0, qualified.rfind("::"));
}

// --- per element expressions ---

// The varint written for a value.
std::string WireVarint(const Elem& e, const std::string& v) {
  switch (e.kind) {
    case Kind::kInt32:
      return "crv_rt::Int32Wire(" + v + ")";
    case Kind::kSint32:
      return "crv_rt::ZigZag32(" + v + ")";
    case Kind::kSint64:
      return "crv_rt::ZigZag64(" + v + ")";
    case Kind::kEnum:
      return "crv_rt::Int32Wire(static_cast<std::int32_t>(" + v + "))";
    case Kind::kBool:
      return "std::uint64_t{" + v + " ? 1u : 0u}";
    default:
      return "static_cast<std::uint64_t>(" + v + ")";
  }
}

// The value of a varint read into `v` (std::uint64_t) as the element type.
std::string FromVarint(const Elem& e) {
  switch (e.kind) {
    case Kind::kInt32:
      return "static_cast<std::int32_t>(static_cast<std::uint32_t>(v))";
    case Kind::kUint32:
      return "static_cast<std::uint32_t>(v)";
    case Kind::kInt64:
      return "static_cast<std::int64_t>(v)";
    case Kind::kUint64:
      return "v";
    case Kind::kSint32:
      return "crv_rt::UnZigZag32(v)";
    case Kind::kSint64:
      return "crv_rt::UnZigZag64(v)";
    case Kind::kBool:
      return "(v != 0)";
    case Kind::kEnum:
      return "static_cast<" + e.cpp + ">(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)))";
    default:
      return "v";
  }
}

// Size of a value without its key.
std::string ValueSize(const Elem& e, const std::string& v) {
  switch (e.WireType()) {
    case 0:
      return "crv_rt::VarintSize(" + WireVarint(e, v) + ")";
    case 1:
      return "8";
    case 5:
      return "4";
    default:
      break;
  }
  switch (e.kind) {
    case Kind::kString:
    case Kind::kBytes:
      return "crv_rt::LengthDelimitedSize(" + v + ".size())";
    case Kind::kMessage:
      return "crv_rt::LengthDelimitedSize(" + v + ".Size())";
    default:  // custom
      return "crv_rt::LengthDelimitedSize(" + v + ".Size())";
  }
}

// Statements writing a value (without key) backwards at p.
std::string WriteValue(const Elem& e, const std::string& v) {
  switch (e.kind) {
    case Kind::kFloat:
      return "p = crv_rt::PutFixed32Back(p, crv_rt::FloatBits(" + v + "));";
    case Kind::kDouble:
      return "p = crv_rt::PutFixed64Back(p, crv_rt::DoubleBits(" + v + "));";
    case Kind::kFixed32:
    case Kind::kSfixed32:
      return "p = crv_rt::PutFixed32Back(p, static_cast<std::uint32_t>(" + v + "));";
    case Kind::kFixed64:
    case Kind::kSfixed64:
      return "p = crv_rt::PutFixed64Back(p, static_cast<std::uint64_t>(" + v + "));";
    case Kind::kString:
    case Kind::kBytes:
      return "p = crv_rt::PutBytesBack(p, " + v + ".data(), " + v +
             ".size());\n    p = crv_rt::PutVarintBack(p, " + v + ".size());";
    case Kind::kMessage:
      return "{\n      std::uint8_t* m0 = p;\n      p = " + v +
             ".MarshalBackward(p);\n      p = crv_rt::PutVarintBack(p, "
             "static_cast<std::uint64_t>(m0 - p));\n    }";
    case Kind::kCustom:
      return "{\n      std::size_t n0 = " + v + ".Size();\n      p -= n0;\n      " + v +
             ".MarshalTo(std::span<std::uint8_t>(p, n0));\n      p = crv_rt::PutVarintBack(p, "
             "n0);\n"
             "    }";
    default:
      return "p = crv_rt::PutVarintBack(p, " + WireVarint(e, v) + ");";
  }
}

std::string PutKey(const Field& f, int wire_type) {
  return "p = crv_rt::PutKeyBack(p, " + [&] {
    std::string k = f.KeyBytes(wire_type);
    // PutKeyBack takes one or two bytes; longer keys go through the varint writer.
    int commas = static_cast<int>(std::count(k.begin(), k.end(), ','));
    if (commas <= 1) {
      std::string out;
      std::stringstream ss(k);
      std::string b;
      bool first = true;
      while (std::getline(ss, b, ',')) {
        if (!first) out += ", ";
        first = false;
        auto start = b.find_first_not_of(' ');
        out += "std::uint8_t{" + b.substr(start) + "}";
      }
      return out;
    }
    return "std::uint64_t{" +
           std::to_string(static_cast<std::uint64_t>(f.number) << 3 |
                          static_cast<unsigned>(wire_type)) +
           "}";
  }() + ");";
}

// Statements that read one value of a field (wire type already checked) from p (bounded by
// `end`) into the lvalue `lhs`. For messages and custom types lhs is the existing target.
std::string ReadValue(const Elem& e, const std::string& lhs, const std::string& end) {
  switch (e.WireType()) {
    case 0:
      return "std::uint64_t v = 0;\n        if (auto f = crv_rt::ReadVarint(p, " + end +
             ", v); f != crv_rt::Fault::kNone) [[unlikely]] {\n          return "
             "crv_rt::FaultError(f, FileErrs());\n        }\n        " +
             lhs + " = " + FromVarint(e) + ";";
    case 5: {
      std::string conv = e.kind == Kind::kFloat     ? "crv_rt::FloatFromBits(u)"
                         : e.kind == Kind::kFixed32 ? "u"
                                                    : "static_cast<std::int32_t>(u)";
      return "std::uint32_t u = 0;\n        if (crv_rt::ReadFixed32(p, " + end +
             ", u) != crv_rt::Fault::kNone) [[unlikely]] {\n          return "
             "crv_rt::ErrUnexpectedEOF();\n        }\n        " +
             lhs + " = " + conv + ";";
    }
    case 1: {
      std::string conv = e.kind == Kind::kDouble    ? "crv_rt::DoubleFromBits(u)"
                         : e.kind == Kind::kFixed64 ? "u"
                                                    : "static_cast<std::int64_t>(u)";
      return "std::uint64_t u = 0;\n        if (crv_rt::ReadFixed64(p, " + end +
             ", u) != crv_rt::Fault::kNone) [[unlikely]] {\n          return "
             "crv_rt::ErrUnexpectedEOF();\n        }\n        " +
             lhs + " = " + conv + ";";
    }
    default:
      break;
  }
  std::string head = "std::size_t len = 0;\n        if (auto f = crv_rt::ReadLength(p, " + end +
                     ", len); f != crv_rt::Fault::kNone) [[unlikely]] {\n          return "
                     "crv_rt::FaultError(f, FileErrs());\n        }\n        ";
  switch (e.kind) {
    case Kind::kString:
      return head + lhs + ".assign(reinterpret_cast<const char*>(p), len);\n        p += len;";
    case Kind::kBytes:
      return head + lhs + ".assign(p, p + len);\n        p += len;";
    case Kind::kMessage:
      return head + "CRV_RETURN_IF_ERROR(" + lhs +
             ".MergeWire(p, p + len, depth + 1));\n        p += len;";
    default:  // custom
      return head + "CRV_RETURN_IF_ERROR(" + lhs +
             ".Unmarshal(std::span<const std::uint8_t>(p, len)));\n        p += len;";
  }
}

// Text form of one value.
std::string TextValue(const Elem& e, const std::string& v, const Context& ctx) {
  switch (e.kind) {
    case Kind::kFloat:
      return "crv_rt::AppendFloat(out, " + v + ");";
    case Kind::kDouble:
      return "crv_rt::AppendDouble(out, " + v + ");";
    case Kind::kInt32:
    case Kind::kInt64:
    case Kind::kSint32:
    case Kind::kSint64:
    case Kind::kSfixed32:
    case Kind::kSfixed64:
      return "crv_rt::AppendInt(out, " + v + ");";
    case Kind::kUint32:
    case Kind::kUint64:
    case Kind::kFixed32:
    case Kind::kFixed64:
      return "crv_rt::AppendUint(out, " + v + ");";
    case Kind::kBool:
      return "crv_rt::AppendBool(out, " + v + ");";
    case Kind::kEnum:
      return "out += " + NsOf(e.cpp) + "::String(" + v + ");";
    case Kind::kString:
      return "out += " + v + ";";
    case Kind::kBytes:
      return "crv_rt::AppendBytes(out, " + v + ");";
    case Kind::kCustom:
      return "out += " + v + ".String();";
    case Kind::kMessage: {
      std::string name = CodeNameOf(e.msg);
      if (e.msg->file()->package() != ctx.file->package()) {
        name = e.msg->file()->package() + "." + name;
      }
      return "out += '&';\n    " + v + ".AppendText(out, " + Quote(name) + ");";
    }
  }
  return "";
}

std::string TextName(const Elem& e, const Context& ctx) {
  std::string name = CodeNameOf(e.msg);
  if (e.msg->file()->package() != ctx.file->package()) {
    name = e.msg->file()->package() + "." + name;
  }
  return name;
}

// Go's type names in the text form of maps.
std::string GoTypeName(const Elem& e) {
  switch (e.kind) {
    case Kind::kDouble:
      return "float64";
    case Kind::kFloat:
      return "float32";
    case Kind::kInt32:
    case Kind::kSint32:
    case Kind::kSfixed32:
      return "int32";
    case Kind::kInt64:
    case Kind::kSint64:
    case Kind::kSfixed64:
      return "int64";
    case Kind::kUint32:
    case Kind::kFixed32:
      return "uint32";
    case Kind::kUint64:
    case Kind::kFixed64:
      return "uint64";
    case Kind::kBool:
      return "bool";
    case Kind::kString:
      return "string";
    case Kind::kBytes:
      return "[]byte";
    case Kind::kEnum:
      return CodeNameOf(e.enm);
    case Kind::kMessage:
      return "*" + CodeNameOf(e.msg);
    case Kind::kCustom:
      return e.cpp.substr(e.cpp.rfind(':') + 1);
  }
  return "";
}

// JSON output of one value.
std::string JsonValue(const Elem& e, const std::string& v) {
  switch (e.kind) {
    case Kind::kFloat:
      return "w.Float(" + v + ");";
    case Kind::kDouble:
      return "w.Double(" + v + ");";
    case Kind::kInt32:
    case Kind::kSint32:
    case Kind::kSfixed32:
      return "w.Int(" + v + ");";
    case Kind::kUint32:
    case Kind::kFixed32:
      return "w.Uint(" + v + ");";
    case Kind::kInt64:
    case Kind::kSint64:
    case Kind::kSfixed64:
      return "w.Int64(" + v + ");";
    case Kind::kUint64:
    case Kind::kFixed64:
      return "w.Uint64(" + v + ");";
    case Kind::kBool:
      return "w.Bool(" + v + ");";
    case Kind::kEnum:
      return "if (auto n = " + NsOf(e.cpp) + "::" + CodeNameOf(e.enm) +
             "_name.find(static_cast<std::int32_t>(" + v +
             "))) {\n      w.String(*n);\n    } else {\n      w.Int(static_cast<std::int32_t>(" +
             v + "));\n    }";
    case Kind::kString:
      return "w.String(" + v + ");";
    case Kind::kBytes:
      return "w.Bytes(" + v + ");";
    case Kind::kCustom:
      return "w.String(" + v + ".String());";
    case Kind::kMessage:
      return v + ".WriteJSON(w);";
  }
  return "";
}

// JSON input of one value from the Json `j` into the lvalue `lhs`.
std::string JsonRead(const Elem& e, const std::string& lhs, const std::string& j,
                     const std::string& what) {
  switch (e.kind) {
    case Kind::kFloat:
      return "CRV_RETURN_IF_ERROR(crv_rt::ReadFloat(" + j + ", " + what + ", " + lhs + "));";
    case Kind::kDouble:
      return "CRV_RETURN_IF_ERROR(crv_rt::ReadDouble(" + j + ", " + what + ", " + lhs + "));";
    case Kind::kInt32:
    case Kind::kSint32:
    case Kind::kSfixed32:
      return "CRV_RETURN_IF_ERROR(crv_rt::ReadInt32(" + j + ", " + what + ", " + lhs + "));";
    case Kind::kUint32:
    case Kind::kFixed32:
      return "CRV_RETURN_IF_ERROR(crv_rt::ReadUint32(" + j + ", " + what + ", " + lhs + "));";
    case Kind::kInt64:
    case Kind::kSint64:
    case Kind::kSfixed64:
      return "CRV_RETURN_IF_ERROR(crv_rt::ReadInt64(" + j + ", " + what + ", " + lhs + "));";
    case Kind::kUint64:
    case Kind::kFixed64:
      return "CRV_RETURN_IF_ERROR(crv_rt::ReadUint64(" + j + ", " + what + ", " + lhs + "));";
    case Kind::kBool:
      return "CRV_RETURN_IF_ERROR(crv_rt::ReadBool(" + j + ", " + what + ", " + lhs + "));";
    case Kind::kEnum:
      return "{\n      std::int32_t n = 0;\n      CRV_RETURN_IF_ERROR(crv_rt::ReadEnum(" + j +
             ", " + what + ", [](std::string_view s) { return " + NsOf(e.cpp) +
             "::" + CodeNameOf(e.enm) + "_value.find(s); }, n));\n      " + lhs +
             " = static_cast<" + e.cpp + ">(n);\n    }";
    case Kind::kString:
      return "CRV_RETURN_IF_ERROR(crv_rt::ReadString(" + j + ", " + what + ", " + lhs + "));";
    case Kind::kBytes:
      return "CRV_RETURN_IF_ERROR(crv_rt::ReadBytes(" + j + ", " + what + ", " + lhs + "));";
    case Kind::kCustom:
      return "{\n      std::string s;\n      CRV_RETURN_IF_ERROR(crv_rt::ReadString(" + j + ", " +
             what + ", s));\n      CRV_RETURN_IF_ERROR(" + lhs + ".UnmarshalText(s));\n    }";
    case Kind::kMessage:
      return "CRV_RETURN_IF_ERROR(" + lhs + ".ReadJSON(" + j + ", depth + 1));";
  }
  return "";
}

// Condition under which a singular field is written (empty: always).
std::string Present(const Field& f) {
  const std::string& v = f.name;
  if (f.always) return "";
  if (f.elem.kind == Kind::kMessage) return f.by_value ? "" : v;
  if (f.elem.kind == Kind::kCustom) return f.by_value ? "" : v + ".has_value()";
  if (f.bytes_presence) return v + " && !" + v + "->empty()";
  switch (f.elem.kind) {
    case Kind::kString:
    case Kind::kBytes:
      return "!" + v + ".empty()";
    case Kind::kBool:
      return v;
    case Kind::kEnum:
      return "static_cast<std::int32_t>(" + v + ") != 0";
    default:
      return v + " != 0";
  }
}

// The value expression of a present singular field.
std::string ValueOf(const Field& f) {
  if ((f.elem.kind == Kind::kMessage || f.elem.kind == Kind::kCustom) && !f.by_value) {
    return "(*" + f.name + ")";
  }
  if (f.bytes_presence) return "(*" + f.name + ")";
  return f.name;
}

std::string MemberType(const Field& f) {
  if (f.is_map) return "std::map<" + f.map_key.cpp + ", " + f.map_value.cpp + ">";
  std::string t = f.elem.cpp;
  if (f.repeated) return "std::vector<" + t + ">";
  if (f.elem.kind == Kind::kMessage && !f.by_value) return "::crv::api::runtime::Ptr<" + t + ">";
  if (f.elem.kind == Kind::kCustom && !f.by_value) return "std::optional<" + t + ">";
  if (f.bytes_presence) return "std::optional<" + t + ">";
  return t;
}

std::string MemberInit(const Field& f) {
  if (f.repeated || f.is_map || f.bytes_presence) return "";
  switch (f.elem.kind) {
    case Kind::kMessage:
    case Kind::kCustom:
    case Kind::kString:
    case Kind::kBytes:
      return "";
    case Kind::kEnum:
      return "{}";
    case Kind::kBool:
      return " = false";
    default:
      return " = 0";
  }
}

// ---------------------------------------------------------------------------------------------
// Getters

struct Getter {
  std::string name;   // GetFoo
  std::string type;   // return type
  std::string body;   // expression on `this` members
  std::string empty;  // expression for an absent message
};

std::vector<Getter> OwnGetters(const Message& m) {
  std::vector<Getter> gs;
  std::set<int> done_oneofs;
  for (const Field& f : m.fields) {
    if (f.oneof >= 0) {
      const Oneof& o = m.oneofs[f.oneof];
      if (done_oneofs.insert(f.oneof).second) {
        gs.push_back({"Get" + o.label, "const " + o.variant + "&", o.name,
                      "::crv::api::runtime::Default<" + o.variant + ">()"});
      }
      std::string cs = m.CaseName(f);
      if (f.elem.kind == Kind::kMessage) {
        gs.push_back({"Get" + f.name, "const " + f.elem.cpp + "*",
                      "const auto* c = std::get_if<" + cs + ">(&" + o.name +
                          ");\n    return c ? c->" + f.name + ".get() : nullptr;",
                      "nullptr"});
      } else {
        gs.push_back({"Get" + f.name, f.elem.cpp,
                      "const auto* c = std::get_if<" + cs + ">(&" + o.name +
                          ");\n    return c ? c->" + f.name + " : " + f.elem.cpp + "{};",
                      f.elem.cpp + "{}"});
      }
      continue;
    }
    if (f.embed) continue;
    std::string t = MemberType(f);
    if (f.repeated || f.is_map) {
      gs.push_back({"Get" + f.name, "const " + t + "&", f.name,
                    "::crv::api::runtime::Default<" + t + ">()"});
    } else if (f.elem.kind == Kind::kMessage && !f.by_value) {
      gs.push_back({"Get" + f.name, "const " + f.elem.cpp + "*", f.name + ".get()", "nullptr"});
    } else if (f.elem.kind == Kind::kMessage || f.elem.kind == Kind::kString ||
               (f.elem.kind == Kind::kBytes && !f.bytes_presence)) {
      gs.push_back({"Get" + f.name, "const " + f.elem.cpp + "&", f.name,
                    "::crv::api::runtime::Default<" + f.elem.cpp + ">()"});
    } else if (f.bytes_presence) {
      gs.push_back(
          {"Get" + f.name, "const " + f.elem.cpp + "&",
           f.name + " ? *" + f.name + " : ::crv::api::runtime::Default<" + f.elem.cpp + ">()",
           "::crv::api::runtime::Default<" + f.elem.cpp + ">()"});
    } else if (f.elem.kind == Kind::kCustom && !f.by_value) {
      gs.push_back({"Get" + f.name, f.elem.cpp, f.name + ".value_or(" + f.elem.cpp + "{})",
                    f.elem.cpp + "{}"});
    } else {
      gs.push_back({"Get" + f.name, f.elem.cpp, f.name, f.elem.cpp + "{}"});
    }
  }
  return gs;
}

// Getter names reachable on a message, its embedded messages' included.
void AllGetterNames(const Descriptor* d, Context& ctx, std::vector<std::string>& out);

struct Forward {
  std::string name;
  std::string member;  // the embedded member
};

std::vector<Forward> ForwardedGetters(const Message& m, Context& ctx) {
  std::vector<Forward> fw;
  std::set<std::string> taken;
  for (const auto& g : OwnGetters(m)) taken.insert(g.name);
  for (const Field& f : m.fields) {
    if (!f.embed) continue;
    std::vector<std::string> names;
    AllGetterNames(f.elem.msg, ctx, names);
    for (const auto& n : names) {
      if (taken.insert(n).second) fw.push_back({n, f.name});
    }
  }
  return fw;
}

void AllGetterNames(const Descriptor* d, Context& ctx, std::vector<std::string>& out) {
  Context sub(d->file(), ctx.opts);
  // Build a flat model of d alone (nested messages are not needed for getter names).
  if (!BuildMessage(d, {}, sub)) return;
  const Message& m = sub.messages.front();
  for (const auto& g : OwnGetters(m)) out.push_back(g.name);
  for (const auto& f : ForwardedGetters(m, sub)) out.push_back(f.name);
}

// ---------------------------------------------------------------------------------------------
// Header

// Messages in an order where a message comes after those it holds by value.
std::vector<int> DefinitionOrder(const Context& ctx) {
  std::map<const Descriptor*, int> index;
  for (std::size_t i = 0; i < ctx.messages.size(); ++i) index[ctx.messages[i].d] = i;
  std::vector<int> order;
  std::vector<int> state(ctx.messages.size(), 0);
  std::function<void(int)> visit = [&](int i) {
    if (state[i] != 0) return;
    state[i] = 1;
    for (const Field& f : ctx.messages[i].fields) {
      bool needs_complete = (f.elem.kind == Kind::kMessage && f.by_value && !f.repeated) ||
                            (f.is_map && f.map_value.kind == Kind::kMessage);
      if (!needs_complete) continue;
      auto it = index.find(f.elem.msg);
      if (it != index.end()) visit(it->second);
    }
    state[i] = 2;
    order.push_back(i);
  };
  for (std::size_t i = 0; i < ctx.messages.size(); ++i) visit(i);
  return order;
}

std::string EnumValueName(const pb::EnumValueDescriptor* v) {
  std::string n = v->name();
  return IsReservedWord(n) ? n + "_" : n;
}

void EmitEnumHeader(Out& o, const EnumDescriptor* e) {
  Vars v{{"name", CodeNameOf(e)}, {"n", std::to_string(e->value_count())}};
  o("enum class $name$ : std::int32_t {\n", v);
  for (int i = 0; i < e->value_count(); ++i) {
    o("  $v$ = $num$,\n",
      {{"v", EnumValueName(e->value(i))}, {"num", std::to_string(e->value(i)->number())}});
  }
  o("};\n", v);
  std::string entries;
  for (int i = 0; i < e->value_count(); ++i) {
    if (i) entries += ", ";
    entries +=
        "{" + std::to_string(e->value(i)->number()) + ", " + Quote(e->value(i)->name()) + "}";
  }
  v["entries"] = entries;
  o("inline constexpr ::crv::api::runtime::EnumNames<$n$> $name$_name{{{$entries$}}};\n", v);
  o("inline constexpr ::crv::api::runtime::EnumValues<$n$> $name$_value{{{$entries$}}};\n", v);
  o("// The name of the value, or its number in decimal.\n"
    "std::string String($name$ v);\n"
    "std::ostream& operator<<(std::ostream& os, $name$ v);\n"
    "::crv::api::runtime::DescriptorRef $name$_EnumDescriptor();\n\n",
    v);
}

// A type with hand-written rules says so itself, and declares them, so that every file that sees
// the type agrees on whether it is validated.
void EmitRules(Out& o, const std::string& code, const Context& ctx) {
  if (!ctx.opts.validated.count(code)) return;
  o("  // Has validation rules: Validate, declared below and written by hand beside the schema.\n"
    "  static constexpr bool kHasRules = true;\n\n");
}

void EmitRulesDeclaration(Out& o, const std::string& code, const Context& ctx) {
  if (!ctx.opts.validated.count(code)) return;
  o("::crv::Status Validate(const $n$& m);\n\n", {{"n", code}});
}

void EmitCaseStructs(Out& o, const Message& m, const Context& ctx) {
  for (const Oneof& on : m.oneofs) {
    for (int c : on.cases) {
      const Field& f = m.fields[c];
      Vars v{{"cs", m.CaseName(f)}, {"f", f.name}};
      v["t"] = f.elem.kind == Kind::kMessage ? "::crv::api::runtime::Ptr<" + f.elem.cpp + ">"
                                             : f.elem.cpp;
      v["init"] = MemberInit(f);
      o("// The $f$ case of $on$.\n"
        "struct $cs$ {\n"
        "  $t$ $f$$init$;\n\n",
        [&] {
          v["on"] = m.code + "." + on.name;
          return v;
        }());
      EmitRules(o, v["cs"], ctx);
      o("  std::size_t Size() const;\n"
        "  std::uint8_t* MarshalBackward(std::uint8_t* end) const;\n"
        "  bool Equal(const $cs$& other) const;\n"
        "  std::string String() const;\n"
        "};\n\n",
        v);
      EmitRulesDeclaration(o, v["cs"], ctx);
    }
  }
}

void EmitMessageHeader(Out& o, const Message& m, Context& ctx) {
  Vars v{{"name", m.code}, {"full", m.full}, {"simple", m.simple}};
  o("struct $name$ {\n", v);
  // Aliases of nested types (Parent::Child), unless a member has the name.
  std::set<std::string> members;
  for (const Field& f : m.fields) members.insert(f.name);
  for (const Oneof& on : m.oneofs) members.insert(on.name);
  for (int i = 0; i < m.d->nested_type_count(); ++i) {
    const Descriptor* n = m.d->nested_type(i);
    if (n->options().map_entry() || members.count(CamelCase(n->name()))) continue;
    o("  using $short$ = $q$;\n", {{"short", CamelCase(n->name())}, {"q", QualifiedName(n)}});
  }
  for (int i = 0; i < m.d->enum_type_count(); ++i) {
    const EnumDescriptor* n = m.d->enum_type(i);
    if (members.count(CamelCase(n->name()))) continue;
    o("  using $short$ = $q$;\n", {{"short", CamelCase(n->name())}, {"q", QualifiedName(n)}});
  }
  std::set<int> done_oneofs;
  for (const Field& f : m.fields) {
    if (f.oneof >= 0) {
      if (done_oneofs.insert(f.oneof).second) {
        const Oneof& on = m.oneofs[f.oneof];
        o("  $t$ $n$;\n", {{"t", on.variant}, {"n", on.name}});
      }
      continue;
    }
    o("  $t$ $n$$init$;\n", {{"t", MemberType(f)}, {"n", f.name}, {"init", MemberInit(f)}});
  }
  o("\n"
    "  static constexpr std::string_view kFullName = \"$full$\";\n"
    "  static constexpr std::string_view kName = \"$simple$\";\n\n"
    "  std::size_t Size() const;\n"
    "  // Exactly Size() bytes, one allocation.\n"
    "  std::string Marshal() const;\n"
    "  // Writes at the start of buf, which holds at least Size() bytes.\n"
    "  std::size_t MarshalTo(std::span<std::uint8_t> buf) const;\n"
    "  // Writes so that the encoding ends at the end of buf.\n"
    "  std::size_t MarshalToSizedBuffer(std::span<std::uint8_t> buf) const;\n"
    "  // Merges the encoded message into this one.\n"
    "  ::crv::Status Unmarshal(std::span<const std::uint8_t> data);\n"
    "  ::crv::Status Unmarshal(std::string_view data);\n"
    "  bool Equal(const $name$& other) const;\n"
    "  bool Equal(const $name$* other) const;\n"
    "  friend bool operator==(const $name$& a, const $name$& b) { return a.Equal(b); }\n"
    "  std::string String() const;\n"
    "  std::string MarshalJSON() const;\n"
    "  ::crv::Status UnmarshalJSON(std::string_view json);\n"
    "  void Reset();\n"
    "  static ::crv::api::runtime::DescriptorRef Descriptor();\n\n",
    v);
  EmitRules(o, m.code, ctx);
  auto own = OwnGetters(m);
  for (const auto& g : own) {
    if (g.body.find(';') != std::string::npos) {
      o("  $t$ $g$() const {\n    $b$\n  }\n", {{"t", g.type}, {"g", g.name}, {"b", g.body}});
    } else {
      o("  $t$ $g$() const { return $b$; }\n", {{"t", g.type}, {"g", g.name}, {"b", g.body}});
    }
  }
  for (const auto& fw : ForwardedGetters(m, ctx)) {
    o("  decltype(auto) $g$() const { return $m$.$g$(); }\n", {{"g", fw.name}, {"m", fw.member}});
  }
  // Setting a oneof case: the case's message, made (empty) and set when another case is held.
  for (const Oneof& on : m.oneofs) {
    for (int c : on.cases) {
      const Field& f = m.fields[c];
      if (f.elem.kind != Kind::kMessage) continue;
      o("  $t$& Mutable$f$() {\n"
        "    auto* c = std::get_if<$cs$>(&$o$);\n"
        "    if (c == nullptr) c = &$o$.emplace<$cs$>();\n"
        "    return c->$f$.emplace();\n"
        "  }\n",
        {{"t", f.elem.cpp}, {"f", f.name}, {"cs", m.CaseName(f)}, {"o", on.name}});
    }
  }
  o("\n"
    "  // Used by enclosing messages.\n"
    "  std::uint8_t* MarshalBackward(std::uint8_t* end) const;\n"
    "  ::crv::Status MergeWire(const std::uint8_t* p, const std::uint8_t* end, int depth);\n"
    "  void AppendText(std::string& out, std::string_view name) const;\n"
    "  void WriteJSON(::crv::api::runtime::JsonWriter& w) const;\n"
    "  ::crv::Status ReadJSON(const ::crv::api::runtime::Json& j, int depth);\n"
    "};\n\n",
    v);
  EmitRulesDeclaration(o, m.code, ctx);
}

void EmitFreeGetters(Out& o, const Message& m, Context& ctx) {
  Vars v{{"name", m.code}};
  o("// Getters that also work on an absent message.\n"
    "std::string String(const $name$* m);\n"
    "inline std::size_t Size(const $name$* m) { return m ? m->Size() : 0; }\n"
    "inline bool Equal(const $name$* a, const $name$* b) { return a ? a->Equal(b) : b == nullptr; "
    "}\n"
    "std::ostream& operator<<(std::ostream& os, const $name$& m);\n",
    v);
  for (const auto& g : OwnGetters(m)) {
    o("inline $t$ $g$(const $name$* m) { return m ? m->$g$() : $e$; }\n",
      {{"t", g.type}, {"g", g.name}, {"name", m.code}, {"e", g.empty}});
  }
  for (const auto& fw : ForwardedGetters(m, ctx)) {
    o("inline decltype(auto) $g$(const $name$* m) { return $g$(m ? &m->$m$ : nullptr); }\n",
      {{"g", fw.name}, {"name", m.code}, {"m", fw.member}});
  }
  o("\n");
}

// The services are only recorded: names, paths, message names and streaming kinds, in declaration
// order. A service may declare no methods.
void EmitServices(Out& o, const Context& ctx) {
  for (int i = 0; i < ctx.file->service_count(); ++i) {
    const pb::ServiceDescriptor* s = ctx.file->service(i);
    Vars v{{"s", s->name()}, {"full", s->full_name()}, {"file", ctx.file->name()}};
    if (s->method_count() == 0) {
      o("inline constexpr ::crv::api::runtime::ServiceInfo k$s$Service{\"$full$\", \"$file$\", "
        "{}};\n\n",
        v);
      continue;
    }
    o("inline constexpr ::crv::api::runtime::MethodInfo k$s$Methods[] = {\n", v);
    for (int j = 0; j < s->method_count(); ++j) {
      const pb::MethodDescriptor* md = s->method(j);
      o("    {\"$m$\", \"/$full$/$m$\", \"$req$\", \"$resp$\", $cs$, $ss$},\n",
        {{"m", md->name()},
         {"full", s->full_name()},
         {"req", md->input_type()->full_name()},
         {"resp", md->output_type()->full_name()},
         {"cs", md->client_streaming() ? "true" : "false"},
         {"ss", md->server_streaming() ? "true" : "false"}});
    }
    o("};\n"
      "inline constexpr ::crv::api::runtime::ServiceInfo k$s$Service{\"$full$\", \"$file$\", "
      "k$s$Methods};\n\n",
      v);
  }
}

std::string GenerateHeader(Context& ctx) {
  Out o;
  o("// Generated by protoc-gen-crv from $f$. Do not edit.\n"
    "#pragma once\n\n"
    "#include <cstdint>\n#include <iosfwd>\n#include <map>\n#include <optional>\n"
    "#include <span>\n#include <string>\n#include <string_view>\n#include <variant>\n"
    "#include <vector>\n\n"
    "#include \"api/runtime/enum_table.h\"\n"
    "#include \"api/runtime/json.h\"\n"
    "#include \"api/runtime/ptr.h\"\n"
    "#include \"api/runtime/registry.h\"\n"
    "#include \"utils/errors/result.h\"\n",
    {{"f", ctx.file->name()}});
  if (ctx.uses_custom) o("#include \"$h$\"\n", {{"h", ctx.opts.types_header}});
  if (ctx.uses_empty) o("#include \"api/runtime/empty.h\"\n");
  if (ctx.file->service_count() > 0) o("#include \"api/runtime/service_info.h\"\n");
  for (int i = 0; i < ctx.file->dependency_count(); ++i) {
    const FileDescriptor* dep = ctx.file->dependency(i);
    if (!IsGeneratedFile(dep)) continue;
    o("#include \"$h$.crv.h\"\n", {{"h", StripProto(dep->name())}});
  }
  o("\nnamespace $ns$ {\n\n", {{"ns", ctx.ns}});
  for (const EnumDescriptor* e : ctx.enums) EmitEnumHeader(o, e);
  o("// Decode error values of this file.\n"
    "const ::crv::Error& ErrInvalidLength$s$();\n"
    "const ::crv::Error& ErrIntOverflow$s$();\n"
    "const ::crv::Error& ErrUnexpectedEndOfGroup$s$();\n\n",
    {{"s", ctx.suffix}});
  for (const Message& m : ctx.messages) o("struct $n$;\n", {{"n", m.code}});
  o("\n");
  for (int i : DefinitionOrder(ctx)) {
    EmitCaseStructs(o, ctx.messages[i], ctx);
    EmitMessageHeader(o, ctx.messages[i], ctx);
  }
  for (int i : DefinitionOrder(ctx)) EmitFreeGetters(o, ctx.messages[i], ctx);
  EmitServices(o, ctx);
  o("}  // namespace $ns$\n", {{"ns", ctx.ns}});
  if (!o.error().empty() && ctx.error.empty()) ctx.error = ctx.file->name() + ": " + o.error();
  return o.str();
}

// ---------------------------------------------------------------------------------------------
// Source

std::vector<const Field*> ByNumber(const Message& m) {
  std::vector<const Field*> fs;
  for (const Field& f : m.fields) fs.push_back(&f);
  std::stable_sort(fs.begin(), fs.end(),
                   [](const Field* a, const Field* b) { return a->number < b->number; });
  return fs;
}

void EmitSize(Out& o, const Message& m) {
  o("std::size_t $n$::Size() const {\n  std::size_t n = 0;\n", {{"n", m.code}});
  std::set<int> done;
  for (const Field& f : m.fields) {
    Vars v{{"f", f.name}, {"k", std::to_string(f.KeySize())}};
    if (f.oneof >= 0) {
      if (!done.insert(f.oneof).second) continue;
      const Oneof& on = m.oneofs[f.oneof];
      o("  std::visit([&](const auto& c) {\n"
        "    if constexpr (!std::is_same_v<std::decay_t<decltype(c)>, std::monostate>) "
        "n += c.Size();\n"
        "  }, $o$);\n",
        {{"o", on.name}});
      continue;
    }
    if (f.is_map) {
      v["ks"] = ValueSize(f.map_key, "k");
      v["vs"] = ValueSize(f.map_value, "val");
      o("  for (const auto& [k, val] : $f$) {\n"
        "    std::size_t e = 1 + $ks$ + 1 + $vs$;\n"
        "    n += $k$ + crv_rt::LengthDelimitedSize(e);\n"
        "  }\n",
        v);
      continue;
    }
    if (f.repeated && f.packed) {
      if (f.elem.IsVarint()) {
        v["vs"] = ValueSize(f.elem, "e");
        o("  if (!$f$.empty()) {\n"
          "    std::size_t b = 0;\n"
          "    for (const auto& e : $f$) b += $vs$;\n"
          "    n += $k$ + crv_rt::LengthDelimitedSize(b);\n"
          "  }\n",
          v);
      } else {
        v["w"] = f.elem.WireType() == 5 ? "4" : "8";
        o("  if (!$f$.empty()) n += $k$ + crv_rt::LengthDelimitedSize($w$ * $f$.size());\n", v);
      }
      continue;
    }
    if (f.repeated) {
      v["vs"] = ValueSize(f.elem, "e");
      o("  for (const auto& e : $f$) n += $k$ + $vs$;\n", v);
      continue;
    }
    std::string cond = Present(f);
    v["vs"] = ValueSize(f.elem, ValueOf(f));
    if (cond.empty()) {
      o("  n += $k$ + $vs$;\n", v);
    } else {
      v["c"] = cond;
      o("  if ($c$) n += $k$ + $vs$;\n", v);
    }
  }
  o("  return n;\n}\n\n");
}

void EmitWriter(Out& o, const Message& m) {
  o("std::uint8_t* $n$::MarshalBackward(std::uint8_t* p) const {\n", {{"n", m.code}});
  auto fs = ByNumber(m);
  for (auto it = fs.rbegin(); it != fs.rend(); ++it) {
    const Field& f = **it;
    Vars v{{"f", f.name}};
    if (f.oneof >= 0) {
      v["cs"] = m.CaseName(f);
      v["o"] = m.oneofs[f.oneof].name;
      o("  if (const auto* c = std::get_if<$cs$>(&$o$)) p = c->MarshalBackward(p);\n", v);
      continue;
    }
    if (f.is_map) {
      v["wk"] = WriteValue(f.map_key, "k");
      v["wv"] = WriteValue(f.map_value, "val");
      v["key"] = PutKey(f, 2);
      Field kf = f;
      kf.number = 1;
      Field vf = f;
      vf.number = 2;
      v["k1"] = PutKey(kf, f.map_key.WireType());
      v["k2"] = PutKey(vf, f.map_value.WireType());
      o("  for (auto it = $f$.rbegin(); it != $f$.rend(); ++it) {\n"
        "    const auto& k = it->first;\n"
        "    const auto& val = it->second;\n"
        "    std::uint8_t* e0 = p;\n"
        "    $wv$\n"
        "    $k2$\n"
        "    $wk$\n"
        "    $k1$\n"
        "    p = crv_rt::PutVarintBack(p, static_cast<std::uint64_t>(e0 - p));\n"
        "    $key$\n"
        "  }\n",
        v);
      continue;
    }
    if (f.repeated && f.packed) {
      v["wv"] = WriteValue(f.elem, f.name + "[i]");
      v["key"] = PutKey(f, 2);
      o("  if (!$f$.empty()) {\n"
        "    std::uint8_t* e0 = p;\n"
        "    for (std::size_t i = $f$.size(); i-- > 0;) {\n"
        "    $wv$\n"
        "    }\n"
        "    p = crv_rt::PutVarintBack(p, static_cast<std::uint64_t>(e0 - p));\n"
        "    $key$\n"
        "  }\n",
        v);
      continue;
    }
    if (f.repeated) {
      v["wv"] = WriteValue(f.elem, f.name + "[i]");
      v["key"] = PutKey(f, f.elem.WireType());
      o("  for (std::size_t i = $f$.size(); i-- > 0;) {\n"
        "    $wv$\n"
        "    $key$\n"
        "  }\n",
        v);
      continue;
    }
    std::string cond = Present(f);
    v["wv"] = WriteValue(f.elem, ValueOf(f));
    v["key"] = PutKey(f, f.elem.WireType());
    v["c"] = cond.empty() ? "true" : cond;
    o("  if ($c$) {\n"
      "    $wv$\n"
      "    $key$\n"
      "  }\n",
      v);
  }
  o("  return p;\n}\n\n");
  // Oneof cases.
  for (const Oneof& on : m.oneofs) {
    for (int c : on.cases) {
      const Field& f = m.fields[c];
      Vars v{{"cs", m.CaseName(f)}, {"f", f.name}, {"k", std::to_string(f.KeySize())}};
      if (f.elem.kind == Kind::kMessage) {
        v["vs"] = ValueSize(f.elem, "(*" + f.name + ")");
        v["wv"] = WriteValue(f.elem, "(*" + f.name + ")");
        v["c"] = f.name;
      } else {
        // A case that is set is written, also when it holds the zero value.
        v["vs"] = ValueSize(f.elem, f.name);
        v["wv"] = WriteValue(f.elem, f.name);
        v["c"] = "true";
      }
      v["key"] = PutKey(f, f.elem.WireType());
      o("std::size_t $cs$::Size() const { return $c$ ? $k$ + $vs$ : 0; }\n\n"
        "std::uint8_t* $cs$::MarshalBackward(std::uint8_t* p) const {\n"
        "  if ($c$) {\n"
        "    $wv$\n"
        "    $key$\n"
        "  }\n"
        "  return p;\n"
        "}\n\n",
        v);
    }
  }
}

void EmitMarshalWrappers(Out& o, const Message& m) {
  o("std::string $n$::Marshal() const {\n"
    "  std::string out(Size(), '\\0');\n"
    "  MarshalBackward(reinterpret_cast<std::uint8_t*>(out.data()) + out.size());\n"
    "  return out;\n"
    "}\n\n"
    "std::size_t $n$::MarshalTo(std::span<std::uint8_t> buf) const {\n"
    "  std::size_t n = Size();\n"
    "  MarshalBackward(buf.data() + n);\n"
    "  return n;\n"
    "}\n\n"
    "std::size_t $n$::MarshalToSizedBuffer(std::span<std::uint8_t> buf) const {\n"
    "  std::uint8_t* end = buf.data() + buf.size();\n"
    "  return static_cast<std::size_t>(end - MarshalBackward(end));\n"
    "}\n\n"
    "::crv::Status $n$::Unmarshal(std::span<const std::uint8_t> data) {\n"
    "  return MergeWire(data.data(), data.data() + data.size(), 0);\n"
    "}\n\n"
    "::crv::Status $n$::Unmarshal(std::string_view data) { return "
    "Unmarshal(crv_rt::AsBytes(data)); "
    "}\n\n"
    "::crv::api::runtime::DescriptorRef $n$::Descriptor() { return {kFileDescriptor, kPath_$n$}; "
    "}\n\n",
    {{"n", m.code}});
}

// Clears member by member (no temporary message), keeping the capacity of lists and texts.
void EmitReset(Out& o, const Message& m) {
  o("void $n$::Reset() {\n", {{"n", m.code}});
  std::set<int> done;
  for (const Field& f : m.fields) {
    Vars v{{"f", f.name}, {"t", f.elem.cpp}};
    if (f.oneof >= 0) {
      if (done.insert(f.oneof).second) {
        o("  $o$ = std::monostate{};\n", {{"o", m.oneofs[f.oneof].name}});
      }
      continue;
    }
    if (f.repeated || f.is_map ||
        (!f.bytes_presence && (f.elem.kind == Kind::kString || f.elem.kind == Kind::kBytes))) {
      o("  $f$.clear();\n", v);
    } else if (f.bytes_presence || !f.by_value) {
      if (f.elem.kind == Kind::kMessage || f.elem.kind == Kind::kCustom || f.bytes_presence) {
        o("  $f$.reset();\n", v);
      } else {
        o("  $f$ = $t${};\n", v);
      }
    } else if (f.elem.kind == Kind::kMessage) {
      o("  $f$.Reset();\n", v);
    } else {
      o("  $f$ = $t${};\n", v);
    }
  }
  o("}\n\n");
}

// A map entry's text fields read by number alone, whatever wire type their keys carry.
bool ReadsByNumberAlone(const Message& m, const Field& f, const Context& ctx) {
  return m.map_entry && ctx.opts.map_entry_any_wire_type && f.elem.WireType() == 2;
}

void EmitReader(Out& o, const Message& m, const Context& ctx) {
  // An end-group key is refused, except where a field reads by number alone.
  std::string end_group = "wt == 4";
  for (const Field& f : m.fields) {
    if (ReadsByNumberAlone(m, f, ctx)) end_group += " && field != " + std::to_string(f.number);
  }
  Vars mv{{"n", m.code},
          {"simple", Quote(m.simple)},
          {"second", ctx.opts.illegal_tag_key ? "key" : "wt"},
          {"end_group", end_group}};
  o("::crv::Status $n$::MergeWire(const std::uint8_t* p, const std::uint8_t* end, int depth) {\n"
    "  if (depth > crv_rt::kMaxDepth) return crv_rt::ErrMaxDepth();\n"
    "  while (p < end) {\n"
    "    const std::uint8_t* start = p;\n"
    "    std::uint64_t key = 0;\n"
    "    if (auto f = crv_rt::ReadVarint(p, end, key); f != crv_rt::Fault::kNone) [[unlikely]] {\n"
    "      return crv_rt::FaultError(f, FileErrs());\n"
    "    }\n"
    "    auto field = static_cast<std::int32_t>(static_cast<std::uint32_t>(key >> 3));\n"
    "    auto wt = static_cast<std::uint32_t>(key & 7);\n"
    "    if ($end_group$) return crv_rt::EndGroupError($simple$);\n"
    "    if (field <= 0) return crv_rt::IllegalTagError($simple$, field, $second$);\n"
    "    switch (field) {\n",
    mv);
  for (const Field* fp : ByNumber(m)) {
    const Field& f = *fp;
    Vars v{{"num", std::to_string(f.number)},
           {"f", f.name},
           {"qf", Quote(f.name)},
           {"wt", std::to_string(f.elem.WireType())}};
    o("      case $num$: {\n", v);
    if (f.is_map) {
      v["kt"] = f.map_key.cpp;
      v["vt"] = f.map_value.cpp;
      v["rk"] = ReadValue(f.map_key, "k", "entry_end");
      v["rv"] = ReadValue(f.map_value, "val", "entry_end");
      // The field number is the key shifted right by 3, taken as a signed 32-bit number.
      auto entry_key = [&](int number, const Elem& e) {
        std::string c = "static_cast<std::int32_t>(static_cast<std::uint32_t>(ekey >> 3)) == " +
                        std::to_string(number);
        if (ctx.opts.map_entry_any_wire_type && e.WireType() == 2) return c;
        return c + " && (ekey & 7) == " + std::to_string(e.WireType()) + "u";
      };
      v["ck"] = entry_key(1, f.map_key);
      v["cv"] = entry_key(2, f.map_value);
      o("        if (wt != 2) return crv_rt::WrongWireTypeError(wt, $qf$);\n"
        "        std::size_t elen = 0;\n"
        "        if (auto f = crv_rt::ReadLength(p, end, elen); f != crv_rt::Fault::kNone) {\n"
        "          return crv_rt::FaultError(f, FileErrs());\n"
        "        }\n"
        "        const std::uint8_t* entry_end = p + elen;\n"
        "        $kt$ k{};\n"
        "        $vt$ val{};\n"
        "        while (p < entry_end) {\n"
        "          const std::uint8_t* estart = p;\n"
        "          std::uint64_t ekey = 0;\n"
        "          if (auto f = crv_rt::ReadVarint(p, entry_end, ekey); f != crv_rt::Fault::kNone) "
        "{\n"
        "            return crv_rt::FaultError(f, FileErrs());\n"
        "          }\n"
        "          if ($ck$) {\n"
        "        $rk$\n"
        "          } else if ($cv$) {\n"
        "        $rv$\n"
        "          } else {\n"
        "            p = estart;\n"
        "            CRV_RETURN_IF_ERROR(crv_rt::SkipField(p, entry_end, FileErrs()));\n"
        "          }\n"
        "        }\n"
        "        $f$.insert_or_assign(std::move(k), std::move(val));\n"
        "        break;\n"
        "      }\n",
        v);
      continue;
    }
    if (f.oneof >= 0) {
      v["cs"] = m.CaseName(f);
      v["o"] = m.oneofs[f.oneof].name;
      v["t"] = f.elem.cpp;
      o("        if (wt != $wt$) return crv_rt::WrongWireTypeError(wt, $qf$);\n", v);
      if (f.elem.kind == Kind::kMessage) {
        v["rv"] = ReadValue(f.elem, "c", "end");
        o("        $t$ c;\n"
          "        $rv$\n"
          "        $o$.emplace<$cs$>().$f$ = ::crv::api::runtime::Ptr<$t$>(std::move(c));\n"
          "        break;\n"
          "      }\n",
          v);
      } else {
        v["rv"] = ReadValue(f.elem, "c", "end");
        o("        $t$ c{};\n"
          "        $rv$\n"
          "        $o$.emplace<$cs$>().$f$ = std::move(c);\n"
          "        break;\n"
          "      }\n",
          v);
      }
      continue;
    }
    if (f.repeated && f.elem.IsNumeric()) {
      // Packed blocks and single values are both accepted.
      v["rv"] = ReadValue(f.elem, "x", "block_end");
      v["rv1"] = ReadValue(f.elem, "x", "end");
      v["t"] = f.elem.cpp;
      v["count"] = f.elem.IsVarint() ? "crv_rt::CountVarints(p, block_end)"
                                     : "blen / " + std::string(f.elem.WireType() == 5 ? "4" : "8");
      o("        if (wt == 2) {\n"
        "          std::size_t blen = 0;\n"
        "          if (auto f = crv_rt::ReadLength(p, end, blen); f != crv_rt::Fault::kNone) {\n"
        "            return crv_rt::FaultError(f, FileErrs());\n"
        "          }\n"
        "          const std::uint8_t* block_end = p + blen;\n"
        "          if ($f$.empty()) $f$.reserve($count$);\n"
        "          while (p < block_end) {\n"
        "            $t$ x{};\n"
        "        $rv$\n"
        "            $f$.push_back(x);\n"
        "          }\n"
        "        } else if (wt == $wt$) {\n"
        "          $t$ x{};\n"
        "        $rv1$\n"
        "          $f$.push_back(x);\n"
        "        } else {\n"
        "          return crv_rt::WrongWireTypeError(wt, $qf$);\n"
        "        }\n"
        "        break;\n"
        "      }\n",
        v);
      continue;
    }
    if (!ReadsByNumberAlone(m, f, ctx)) {
      o("        if (wt != $wt$) return crv_rt::WrongWireTypeError(wt, $qf$);\n", v);
    }
    if (f.repeated) {
      v["rv"] = ReadValue(f.elem, "x", "end");
      o("        auto& x = $f$.emplace_back();\n"
        "        $rv$\n"
        "        break;\n"
        "      }\n",
        v);
      continue;
    }
    std::string target = f.name;
    if ((f.elem.kind == Kind::kMessage || f.elem.kind == Kind::kCustom) && !f.by_value) {
      target = f.name + ".emplace()";
    }
    if (f.bytes_presence) target = f.name + ".emplace()";
    if (f.elem.kind == Kind::kMessage || f.elem.kind == Kind::kCustom || f.bytes_presence) {
      v["rv"] = ReadValue(f.elem, "x", "end");
      v["tg"] = target;
      o("        auto& x = $tg$;\n"
        "        $rv$\n"
        "        break;\n"
        "      }\n",
        v);
    } else {
      v["rv"] = ReadValue(f.elem, f.name, "end");
      o("        $rv$\n"
        "        break;\n"
        "      }\n",
        v);
    }
  }
  o("      default:\n"
    "        p = start;\n"
    "        CRV_RETURN_IF_ERROR(crv_rt::SkipField(p, end, FileErrs()));\n"
    "        break;\n"
    "    }\n"
    "  }\n"
    "  return {};\n"
    "}\n\n");
}

// Equality of one value pair.
std::string ElemEqual(const Elem& e, const std::string& a, const std::string& b) {
  if (e.kind == Kind::kMessage) return a + ".Equal(" + b + ")";
  return "(" + a + " == " + b + ")";
}

void EmitEqual(Out& o, const Message& m) {
  o("bool $n$::Equal(const $n$* other) const { return other != nullptr && Equal(*other); }\n\n"
    "bool $n$::Equal([[maybe_unused]] const $n$& other) const {\n",
    {{"n", m.code}});
  std::set<int> done;
  for (const Field& f : m.fields) {
    Vars v{{"f", f.name}};
    if (f.oneof >= 0) {
      if (!done.insert(f.oneof).second) continue;
      const Oneof& on = m.oneofs[f.oneof];
      v["o"] = on.name;
      o("  if ($o$.index() != other.$o$.index()) return false;\n", v);
      for (int c : on.cases) {
        v["cs"] = m.CaseName(m.fields[c]);
        o("  if (const auto* c = std::get_if<$cs$>(&$o$)) {\n"
          "    if (!c->Equal(std::get<$cs$>(other.$o$))) return false;\n"
          "  }\n",
          v);
      }
      continue;
    }
    if (f.is_map) {
      // Same number of entries, and each value equals the other's under the same key, a
      // missing key counting as the zero value.
      v["vt"] = f.map_value.cpp;
      v["eq"] =
          ElemEqual(f.map_value, "val", "(it == other." + f.name + ".end() ? zero : it->second)");
      o("  if ($f$.size() != other.$f$.size()) return false;\n"
        "  for (const auto& [k, val] : $f$) {\n"
        "    static const $vt$ zero{};\n"
        "    auto it = other.$f$.find(k);\n"
        "    if (!$eq$) return false;\n"
        "  }\n",
        v);
      continue;
    }
    if (f.repeated) {
      v["eq"] = ElemEqual(f.elem, f.name + "[i]", "other." + f.name + "[i]");
      o("  if ($f$.size() != other.$f$.size()) return false;\n"
        "  for (std::size_t i = 0; i < $f$.size(); ++i) {\n"
        "    if (!$eq$) return false;\n"
        "  }\n",
        v);
      continue;
    }
    if (f.elem.kind == Kind::kMessage && !f.by_value) {
      o("  if (static_cast<bool>($f$) != static_cast<bool>(other.$f$)) return false;\n"
        "  if ($f$ && !$f$->Equal(*other.$f$)) return false;\n",
        v);
    } else if (f.elem.kind == Kind::kMessage) {
      o("  if (!$f$.Equal(other.$f$)) return false;\n", v);
    } else if (f.bytes_presence) {
      o("  if (Get$f$() != other.Get$f$()) return false;\n", v);
    } else {
      o("  if (!($f$ == other.$f$)) return false;\n", v);
    }
  }
  o("  return true;\n}\n\n");
  for (const Oneof& on : m.oneofs) {
    for (int c : on.cases) {
      const Field& f = m.fields[c];
      Vars v{{"cs", m.CaseName(f)}, {"f", f.name}};
      if (f.elem.kind == Kind::kMessage) {
        o("bool $cs$::Equal(const $cs$& other) const {\n"
          "  if (static_cast<bool>($f$) != static_cast<bool>(other.$f$)) return false;\n"
          "  return !$f$ || $f$->Equal(*other.$f$);\n"
          "}\n\n",
          v);
      } else {
        o("bool $cs$::Equal(const $cs$& other) const { return $f$ == other.$f$; }\n\n", v);
      }
    }
  }
}

// Text form of a non-oneof field's value.
std::string FieldText(const Field& f, const Context& ctx) {
  const std::string& n = f.name;
  if (f.is_map) {
    std::string t = "out += \"map[" + GoTypeName(f.map_key) + "]" + GoTypeName(f.map_value) +
                    "{\";\n    for (const auto& [k, val] : " + n + ") {\n    " +
                    TextValue(f.map_key, "k", ctx) + "\n    out += \": \";\n    " +
                    TextValue(f.map_value, "val", ctx) +
                    "\n    out += ',';\n    }\n    out += '}';";
    return t;
  }
  if (f.repeated) {
    if (f.elem.kind == Kind::kMessage) {
      std::string bare = CodeNameOf(f.elem.msg);
      std::string q = TextName(f.elem, ctx);
      if (f.by_value) {
        return "out += \"[]" + bare + "{\";\n    for (const auto& e : " + n +
               ") {\n      e.AppendText(out, " + Quote(q) + ");\n      out += ',';\n    }\n" +
               "    out += '}';";
      }
      return "out += \"[]*" + bare + "{\";\n    for (const auto& e : " + n +
             ") {\n      out += '&';\n      e.AppendText(out, " + Quote(q) +
             ");\n      out += ',';\n    }\n    out += '}';";
    }
    return "crv_rt::AppendList(out, " + n + ", [&out](std::string&, const auto& e) { " +
           TextValue(f.elem, "e", ctx) + " });";
  }
  if (f.elem.kind == Kind::kMessage) {
    if (f.by_value) return n + ".AppendText(out, " + Quote(TextName(f.elem, ctx)) + ");";
    return "if (" + n + ") {\n      " + TextValue(f.elem, "(*" + n + ")", ctx) +
           "\n    } else {\n      out += \"nil\";\n    }";
  }
  if (f.elem.kind == Kind::kCustom && !f.by_value) {
    return "if (" + n + ") {\n      out += " + n +
           "->String();\n    } else {\n      out += " + "\"<nil>\";\n    }";
  }
  if (f.bytes_presence) return "crv_rt::AppendBytes(out, Get" + n + "());";
  return TextValue(f.elem, n, ctx);
}

void EmitText(Out& o, const Message& m, const Context& ctx) {
  o("void $n$::AppendText([[maybe_unused]] std::string& out, std::string_view name) const {\n"
    "  out += name;\n"
    "  out += '{';\n",
    {{"n", m.code}});
  std::set<int> done;
  for (const Field* fp : ByNumber(m)) {
    const Field& f = *fp;
    if (f.elem.key_type) continue;  // keys never show in the text form
    if (f.oneof >= 0) {
      if (!done.insert(f.oneof).second) continue;
      const Oneof& on = m.oneofs[f.oneof];
      o("  out += \"$l$:\";\n"
        "  std::visit([&](const auto& c) {\n"
        "    if constexpr (std::is_same_v<std::decay_t<decltype(c)>, std::monostate>) {\n"
        "      out += \"<nil>\";\n"
        "    } else {\n"
        "      out += c.String();\n"
        "    }\n"
        "  }, $o$);\n"
        "  out += ',';\n",
        {{"o", on.name}, {"l", on.label}});
      continue;
    }
    o("  out += \"$f$:\";\n  {\n    $t$\n  }\n  out += ',';\n",
      {{"f", f.name}, {"t", FieldText(f, ctx)}});
  }
  o("  out += '}';\n}\n\n"
    "std::string $n$::String() const {\n"
    "  std::string out = \"&\";\n"
    "  AppendText(out, \"$n$\");\n"
    "  return out;\n"
    "}\n\n"
    "std::string String(const $n$* m) { return m ? m->String() : \"nil\"; }\n\n"
    "std::ostream& operator<<(std::ostream& os, const $n$& m) { return os << m.String(); }\n\n",
    {{"n", m.code}});
  for (const Oneof& on : m.oneofs) {
    for (int c : on.cases) {
      const Field& f = m.fields[c];
      std::string val;
      if (f.elem.kind == Kind::kMessage) {
        val = "if (" + f.name + ") {\n    " + TextValue(f.elem, "(*" + f.name + ")", ctx) +
              "\n  } else {\n    out += \"nil\";\n  }";
      } else {
        val = TextValue(f.elem, f.name, ctx);
      }
      o("std::string $cs$::String() const {\n"
        "  std::string out = \"&$cs${$f$:\";\n"
        "  $v$\n"
        "  out += \",}\";\n"
        "  return out;\n"
        "}\n\n",
        {{"cs", m.CaseName(f)}, {"f", f.name}, {"v", val}});
    }
  }
}

void EmitJSON(Out& o, const Message& m) {
  o("void $n$::WriteJSON(::crv::api::runtime::JsonWriter& w) const {\n  w.BeginObject();\n",
    {{"n", m.code}});
  std::set<int> done;
  for (const Field& f : m.fields) {
    Vars v{{"f", f.name}, {"d", Quote(f.declared)}};
    if (f.oneof >= 0) {
      if (!done.insert(f.oneof).second) continue;
      const Oneof& on = m.oneofs[f.oneof];
      for (int c : on.cases) {
        const Field& cf = m.fields[c];
        Vars cv{{"cs", m.CaseName(cf)}, {"o", on.name}, {"f", cf.name}, {"d", Quote(cf.declared)}};
        if (cf.elem.kind == Kind::kMessage) {
          cv["wv"] = JsonValue(cf.elem, "(*c->" + cf.name + ")");
          // A case holding no message is left out, as on the wire.
          o("  if (const auto* c = std::get_if<$cs$>(&$o$); c && c->$f$) {\n"
            "    w.Key($d$);\n"
            "    $wv$\n"
            "  }\n",
            cv);
        } else {
          cv["wv"] = JsonValue(cf.elem, "c->" + cf.name);
          o("  if (const auto* c = std::get_if<$cs$>(&$o$)) {\n"
            "    w.Key($d$);\n"
            "    $wv$\n"
            "  }\n",
            cv);
        }
      }
      continue;
    }
    if (f.is_map) {
      std::string key_text;
      switch (f.map_key.kind) {
        case Kind::kString:
          key_text = "k";
          break;
        case Kind::kBool:
          key_text = "std::string(k ? \"true\" : \"false\")";
          break;
        default:
          key_text = "std::to_string(k)";
      }
      v["kt"] = key_text;
      v["wv"] = JsonValue(f.map_value, "val");
      o("  if (!$f$.empty()) {\n"
        "    w.Key($d$);\n"
        "    w.BeginObject();\n"
        "    for (const auto& [k, val] : $f$) {\n"
        "      w.Key($kt$);\n"
        "    $wv$\n"
        "    }\n"
        "    w.EndObject();\n"
        "  }\n",
        v);
      continue;
    }
    if (f.repeated) {
      v["wv"] = JsonValue(f.elem, "e");
      o("  if (!$f$.empty()) {\n"
        "    w.Key($d$);\n"
        "    w.BeginArray();\n"
        "    for (const auto& e : $f$) {\n"
        "    $wv$\n"
        "    }\n"
        "    w.EndArray();\n"
        "  }\n",
        v);
      continue;
    }
    std::string cond = Present(f);
    v["c"] = cond.empty() ? "true" : cond;
    v["wv"] = JsonValue(f.elem, ValueOf(f));
    o("  if ($c$) {\n"
      "    w.Key($d$);\n"
      "    $wv$\n"
      "  }\n",
      v);
  }
  o("  w.EndObject();\n}\n\n"
    "std::string $n$::MarshalJSON() const {\n"
    "  std::string out;\n"
    "  crv_rt::JsonWriter w(out);\n"
    "  WriteJSON(w);\n"
    "  return out;\n"
    "}\n\n"
    "::crv::Status $n$::UnmarshalJSON(std::string_view json) {\n"
    "  crv_rt::JsonDocument doc;\n"
    "  CRV_RETURN_IF_ERROR(doc.Parse(json));\n"
    "  return ReadJSON(doc.root(), 0);\n"
    "}\n\n"
    "::crv::Status $n$::ReadJSON(const ::crv::api::runtime::Json& j, int depth) {\n"
    "  if (depth > crv_rt::kMaxDepth) return crv_rt::ErrMaxDepth();\n"
    "  if (crv_rt::IsNull(j)) return {};\n"
    "  CRV_RETURN_IF_ERROR(crv_rt::ExpectObject(j, kName));\n",
    {{"n", m.code}});
  for (const Field& f : m.fields) {
    Vars v{{"f", f.name}, {"d", Quote(f.declared)}, {"jn", Quote(f.json)}};
    std::string body;
    if (f.oneof >= 0) {
      v["cs"] = m.CaseName(f);
      v["o"] = m.oneofs[f.oneof].name;
      v["t"] = f.elem.cpp;
      if (f.elem.kind == Kind::kMessage) {
        v["rv"] = JsonRead(f.elem, "x", "*m", Quote(f.declared));
        body =
            "    $t$ x;\n    $rv$\n    $o$.emplace<$cs$>().$f$ = "
            "::crv::api::runtime::Ptr<$t$>(std::move(x));\n";
      } else {
        v["rv"] = JsonRead(f.elem, "x", "*m", Quote(f.declared));
        body = "    $t$ x{};\n    $rv$\n    $o$.emplace<$cs$>().$f$ = std::move(x);\n";
      }
    } else if (f.is_map) {
      v["kt"] = f.map_key.cpp;
      v["vt"] = f.map_value.cpp;
      v["rv"] = JsonRead(f.map_value, "val", "*e", Quote(f.declared));
      std::string key_parse;
      switch (f.map_key.kind) {
        case Kind::kString:
          key_parse = "k = std::string(name);";
          break;
        case Kind::kBool:
          key_parse = "CRV_RETURN_IF_ERROR(crv_rt::ParseKey(name, " + Quote(f.declared) + ", k));";
          break;
        case Kind::kInt32:
        case Kind::kInt64:
        case Kind::kSint32:
        case Kind::kSint64:
        case Kind::kSfixed32:
        case Kind::kSfixed64:
          key_parse = "std::int64_t kk = 0;\n      CRV_RETURN_IF_ERROR(crv_rt::ParseKey(name, " +
                      Quote(f.declared) + ", kk));\n      k = static_cast<" + f.map_key.cpp +
                      ">(kk);";
          break;
        default:
          key_parse = "std::uint64_t kk = 0;\n      CRV_RETURN_IF_ERROR(crv_rt::ParseKey(name, " +
                      Quote(f.declared) + ", kk));\n      k = static_cast<" + f.map_key.cpp +
                      ">(kk);";
      }
      v["kp"] = key_parse;
      body =
          "    std::vector<std::pair<std::string_view, const ::crv::api::runtime::Json*>> items;\n"
          "    CRV_RETURN_IF_ERROR(crv_rt::ReadObject(*m, $d$, items));\n"
          "    $f$.clear();\n"
          "    for (const auto& [name, e] : items) {\n"
          "      $kt$ k{};\n"
          "      $kp$\n"
          "      $vt$ val{};\n"
          "      $rv$\n"
          "      $f$.insert_or_assign(std::move(k), std::move(val));\n"
          "    }\n";
    } else if (f.repeated) {
      v["t"] = f.elem.cpp;
      v["rv"] = JsonRead(f.elem, "x", "*e", Quote(f.declared));
      bool in_place = f.elem.kind == Kind::kMessage || f.elem.kind == Kind::kCustom ||
                      f.elem.kind == Kind::kString || f.elem.kind == Kind::kBytes;
      v["decl"] = in_place ? "auto& x = " + f.name + ".emplace_back();" : f.elem.cpp + " x{};";
      v["push"] = in_place ? "" : "\n      " + f.name + ".push_back(x);";
      body =
          "    std::vector<const ::crv::api::runtime::Json*> items;\n"
          "    CRV_RETURN_IF_ERROR(crv_rt::ReadArray(*m, $d$, items));\n"
          "    $f$.clear();\n"
          "    $f$.reserve(items.size());\n"
          "    for (const auto* e : items) {\n"
          "      $decl$\n"
          "      $rv$$push$\n"
          "    }\n";
    } else {
      std::string target = f.name;
      if (f.elem.kind == Kind::kMessage && !f.by_value) target = f.name + ".emplace()";
      if (f.elem.kind == Kind::kCustom && !f.by_value) target = f.name + ".emplace()";
      if (f.bytes_presence) target = f.name + ".emplace()";
      v["tg"] = target;
      v["rv"] = JsonRead(f.elem, "x", "*m", Quote(f.declared));
      body = "    auto& x = $tg$;\n    $rv$\n";
    }
    o("  if (const auto* m = crv_rt::FindMember(j, $d$, $jn$); m && !crv_rt::IsNull(*m)) {\n" +
          body + "  }\n",
      v);
  }
  o("  return {};\n}\n\n");
}

std::string PathArray(const std::vector<int>& p) {
  std::string s;
  for (std::size_t i = 0; i < p.size(); ++i) s += (i ? ", " : "") + std::to_string(p[i]);
  return s;
}

bool CompressedDescriptor(const FileDescriptor* file, std::string& out) {
  pb::FileDescriptorProto proto;
  file->CopyTo(&proto);
  file->CopyJsonNameTo(&proto);
  std::string raw;
  if (!proto.SerializeToString(&raw)) return false;
  {
    pb::io::StringOutputStream sos(&out);
    pb::io::GzipOutputStream::Options o;
    o.format = pb::io::GzipOutputStream::GZIP;
    pb::io::GzipOutputStream gz(&sos, o);
    void* data;
    int size;
    std::size_t pos = 0;
    while (pos < raw.size()) {
      if (!gz.Next(&data, &size)) return false;
      std::size_t n = std::min<std::size_t>(size, raw.size() - pos);
      std::memcpy(data, raw.data() + pos, n);
      pos += n;
      if (n < static_cast<std::size_t>(size)) gz.BackUp(size - static_cast<int>(n));
    }
    if (!gz.Close()) return false;
  }
  return true;
}

std::string GenerateSource(Context& ctx) {
  Out o;
  std::string header = StripProto(ctx.file->name()) + ".crv.h";
  o("// Generated by protoc-gen-crv from $f$. Do not edit.\n"
    "#include \"$h$\"\n\n"
    "#include <ostream>\n#include <type_traits>\n#include <utility>\n\n"
    "#include \"api/runtime/text.h\"\n"
    "#include \"api/runtime/wire.h\"\n\n"
    "namespace $ns$ {\n\n"
    "namespace crv_rt = ::crv::api::runtime;\n\n"
    "namespace {\n\n"
    "const crv_rt::FileErrors& FileErrs() {\n"
    "  static const crv_rt::FileErrors e = crv_rt::MakeFileErrors();\n"
    "  return e;\n"
    "}\n\n"
    "constexpr std::string_view kFilePath = \"$f$\";\n\n",
    {{"f", ctx.file->name()}, {"h", header}, {"ns", ctx.ns}});
  std::string gz;
  if (!CompressedDescriptor(ctx.file, gz)) {
    ctx.error = ctx.file->name() + ": the file descriptor could not be serialized and compressed";
    return {};
  }
  o("// The file's descriptor, serialized and compressed with gzip.\n"
    "constexpr std::uint8_t kFileDescriptor[] = {");
  for (std::size_t i = 0; i < gz.size(); ++i) {
    if (i % 16 == 0) o("\n   ");
    o(" $b$,", {{"b", std::to_string(static_cast<unsigned char>(gz[i]))}});
  }
  o("\n};\n\n");
  for (const Message& m : ctx.messages) {
    o("constexpr int kPath_$n$[] = {$p$};\n", {{"n", m.code}, {"p", PathArray(m.path)}});
  }
  for (std::size_t i = 0; i < ctx.enums.size(); ++i) {
    o("constexpr int kEnumPath_$n$[] = {$p$};\n",
      {{"n", CodeNameOf(ctx.enums[i])}, {"p", PathArray(ctx.enum_paths[i])}});
  }
  o("\n}  // namespace\n\n"
    "const ::crv::Error& ErrInvalidLength$s$() { return FileErrs().invalid_length; }\n"
    "const ::crv::Error& ErrIntOverflow$s$() { return FileErrs().int_overflow; }\n"
    "const ::crv::Error& ErrUnexpectedEndOfGroup$s$() { return FileErrs().unexpected_end_of_group; "
    "}\n\n",
    {{"s", ctx.suffix}});
  for (const EnumDescriptor* e : ctx.enums) {
    o("std::string String($n$ v) { return crv_rt::EnumString($n$_name, "
      "static_cast<std::int32_t>(v)); "
      "}\n\n"
      "std::ostream& operator<<(std::ostream& os, $n$ v) { return os << String(v); }\n\n"
      "crv_rt::DescriptorRef $n$_EnumDescriptor() { return {kFileDescriptor, kEnumPath_$n$}; }\n\n",
      {{"n", CodeNameOf(e)}});
  }
  for (const Message& m : ctx.messages) {
    EmitSize(o, m);
    EmitWriter(o, m);
    EmitMarshalWrappers(o, m);
    EmitReset(o, m);
    EmitReader(o, m, ctx);
    EmitEqual(o, m);
    EmitText(o, m, ctx);
    EmitJSON(o, m);
  }
  // Registration: enumerations, messages (map entries too), then the file.
  o("namespace {\n\n"
    "[[maybe_unused]] const bool kRegistered = [] {\n"
    "  auto& r = crv_rt::Registry::Global();\n");
  for (const EnumDescriptor* e : ctx.enums) {
    std::string vals;
    for (int i = 0; i < e->value_count(); ++i) {
      vals +=
          "{" + std::to_string(e->value(i)->number()) + ", " + Quote(e->value(i)->name()) + "}, ";
    }
    o("  r.RegisterEnum({\"$full$\", kFilePath, kEnumPath_$n$, {$vals$}});\n",
      {{"full", ctx.file->package() + "." + CodeNameOf(e)}, {"n", CodeNameOf(e)}, {"vals", vals}});
  }
  for (const Message& m : ctx.messages) {
    o("  r.RegisterMessage(crv_rt::MessageTypeOf<$n$>(kFilePath));\n", {{"n", m.code}});
  }
  o("  r.RegisterFile(kFilePath, kFileDescriptor);\n"
    "  return true;\n"
    "}();\n\n"
    "}  // namespace\n\n"
    "}  // namespace $ns$\n",
    {{"ns", ctx.ns}});
  if (!o.error().empty() && ctx.error.empty()) ctx.error = ctx.file->name() + ": " + o.error();
  return o.str();
}

}  // namespace

bool Generator::Generate(const FileDescriptor* file, const std::string& parameter,
                         pb::compiler::GeneratorContext* context, std::string* error) const {
  Options opts;
  if (!ParseOptions(parameter, opts, error)) return false;
  Context ctx(file, opts);
  ctx.ns = NamespaceOf(file);
  ctx.suffix = CamelCase(BaseName(file->name()));
  for (int i = 0; i < file->enum_type_count(); ++i) {
    ctx.enums.push_back(file->enum_type(i));
    ctx.enum_paths.push_back({i});
  }
  for (int i = 0; i < file->message_type_count(); ++i) {
    if (!BuildMessage(file->message_type(i), {i}, ctx)) {
      *error = ctx.error;
      return false;
    }
  }
  std::string h = GenerateHeader(ctx);
  if (!ctx.error.empty()) {
    *error = ctx.error;
    return false;
  }
  std::string cc = GenerateSource(ctx);
  if (!ctx.error.empty()) {
    *error = ctx.error;
    return false;
  }
  std::string base = StripProto(file->name());
  {
    std::unique_ptr<pb::io::ZeroCopyOutputStream> out(context->Open(base + ".crv.h"));
    pb::io::Printer p(out.get(), '$');
    p.WriteRaw(h.data(), static_cast<int>(h.size()));
  }
  {
    std::unique_ptr<pb::io::ZeroCopyOutputStream> out(context->Open(base + ".crv.cc"));
    pb::io::Printer p(out.get(), '$');
    p.WriteRaw(cc.data(), static_cast<int>(cc.size()));
  }
  return true;
}

}  // namespace crv::gen

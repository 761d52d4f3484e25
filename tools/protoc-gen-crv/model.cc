/*
 * Turns protobuf descriptors into the model that the emitters read. BuildMessage works through one
 * message: it reads and checks each field's options, has MakeElem resolve the element type through
 * the kinds table, settles member names, then stores the message in the Context and recurses into
 * its nested types. Refusals are passed up as false with the reason in ctx.error.
 * CheckByValueCycles and DefinitionOrder work on the finished ctx.messages, and the order is only
 * sound for by-value members once the cycle check has passed.
 */
#include "model.h"

#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "names.h"

namespace crv::gen {

namespace pb = google::protobuf;
using pb::Descriptor;
using pb::EnumDescriptor;
using pb::FieldDescriptor;
using pb::FileDescriptor;

// ---------------------------------------------------------------------------------------------
// Names

std::string StripProto(const std::string& name) {
  // The size test keeps a name that is nothing but the suffix whole; "a.proto" has seven
  // characters and becomes "a".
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

std::string NamespaceOf(const FileDescriptor* f) { return NamespaceOfPath(f->name()); }

namespace {

// One body serves messages and enumerations, as both have name() and containing_type(). The walk
// goes outwards and prepends, so the outermost parent ends up first.
template <typename D>
std::string CodeName(const D* d) {
  std::string name = CamelCase(d->name());
  for (const Descriptor* p = d->containing_type(); p != nullptr; p = p->containing_type()) {
    name = CamelCase(p->name()) + "_" + name;
  }
  return name;
}

}  // namespace

std::string CodeNameOf(const Descriptor* d) { return CodeName(d); }
std::string CodeNameOf(const EnumDescriptor* d) { return CodeName(d); }
// The leading "::" makes lookup start at the global namespace, so a nested namespace or member of
// the same name cannot capture it.
std::string QualifiedName(const Descriptor* d) {
  return "::" + NamespaceOf(d->file()) + "::" + CodeNameOf(d);
}
std::string QualifiedName(const EnumDescriptor* d) {
  return "::" + NamespaceOf(d->file()) + "::" + CodeNameOf(d);
}

// rfind with position 0 only matches at the start, so it is a prefix test.
bool IsGeneratedFile(const FileDescriptor* f) {
  return f->name() != "api/options/options.proto" && f->name().rfind("google/protobuf/", 0) != 0;
}

// ---------------------------------------------------------------------------------------------
// Fields

std::string Field::KeyBytes(int wire_type) const {
  // A key is the field number above three bits of wire type, written as a varint: seven bits at a
  // time, lowest first, with 0x80 set on every byte but the last. Field 16 with wire type 2 gives
  // 130, which is written as "130, 1".
  std::uint64_t key = static_cast<std::uint64_t>(number) << 3 | static_cast<unsigned>(wire_type);
  std::string out;
  while (key >= 0x80) {
    out += std::to_string(static_cast<unsigned>((key & 0x7F) | 0x80)) + ", ";
    key >>= 7;
  }
  out += std::to_string(static_cast<unsigned>(key));
  return out;
}

// The wire type is left out because it fills only the three low bits and cannot change the length.
// Field 15 gives 120 and takes one byte, field 16 gives 128 and takes two.
std::size_t Field::KeySize() const {
  std::uint64_t key = static_cast<std::uint64_t>(number) << 3;
  std::size_t n = 1;
  while (key >= 0x80) {
    key >>= 7;
    ++n;
  }
  return n;
}

namespace {

// A name with "::" counts as qualified and only gains the leading "::" if it lacks one; a bare
// name is looked for among the core types. "a::B" becomes "::a::B", and "B" becomes
// "::crv::core::types::B".
std::string CustomTypeName(const std::string& t) {
  if (t.find("::") != std::string::npos) return t.rfind("::", 0) == 0 ? t : "::" + t;
  return "::crv::core::types::" + t;
}

// Only the end of the last name decides, with its case: "a::AppKey" is a key type, "a::KeyId" is
// not.
bool IsKeyType(const std::string& t) {
  auto pos = t.rfind(':');
  std::string last = pos == std::string::npos ? t : t.substr(pos + 1);
  return last.size() >= 3 && last.compare(last.size() - 3, 3, "Key") == 0;
}

// Starts from the kind's row in the table and then overrides what the schema itself names. On
// failure e may be partly filled, so the caller must drop it.
bool MakeElem(const FieldDescriptor* f, const FieldOpts& fo, Elem& e, Context& ctx) {
  const KindInfo* k = KindOfType(f->type());
  if (k == nullptr) {
    ctx.error = f->full_name() + ": groups are not supported";
    return false;
  }
  e.kind = k->kind;
  e.cpp = std::string(k->cpp);
  // The kind changes along with the type, so shape, wire type and templates come from the custom
  // row from here on, and later tests for kBytes no longer match this field.
  if (e.kind == Kind::kBytes && !fo.customtype.empty()) {
    e.kind = Kind::kCustom;
    e.cpp = CustomTypeName(fo.customtype);
    e.key_type = IsKeyType(fo.customtype);
    // CustomTypeName always returns a name with "::", so the search finds a colon.
    e.code = e.cpp.substr(e.cpp.rfind(':') + 1);
    ctx.uses_custom = true;
  } else if (e.kind == Kind::kEnum) {
    e.enm = f->enum_type();
    e.cpp = QualifiedName(e.enm);
    e.code = CodeNameOf(e.enm);
    if (!IsGeneratedFile(e.enm->file())) {
      ctx.error = f->full_name() + ": enumeration of a file without generated code";
      return false;
    }
  } else if (e.kind == Kind::kMessage) {
    e.msg = f->message_type();
    e.cpp = QualifiedName(e.msg);
    e.code = CodeNameOf(e.msg);
    e.text_name = e.code;
    // Packages are compared, not files: a message from another file of the same package keeps its
    // short name.
    if (e.msg->file()->package() != ctx.file->package()) {
      e.text_name = e.msg->file()->package() + "." + e.text_name;
    }
    // This has to come before the test for generated files, since the empty message is declared
    // below google/protobuf/ and would be refused there.
    if (e.msg->full_name() == kEmptyName) {
      e.cpp = kEmptyType;
      ctx.uses_empty = true;
    } else if (!IsGeneratedFile(e.msg->file())) {
      ctx.error = f->full_name() + ": message of a file without generated code (" +
                  e.msg->full_name() + ")";
      return false;
    }
  }
  if (!fo.customtype.empty() && f->type() != FieldDescriptor::TYPE_BYTES) {
    ctx.error = f->full_name() + ": customtype needs a bytes field";
    return false;
  }
  return true;
}

// Member names that fields and oneofs may not take. They are compared after conversion to code
// names, so a field declared as "size" is refused because it becomes "Size".
const std::set<std::string>& ReservedMembers() {
  static const std::set<std::string> s = {
      "Size",          "Marshal",         "MarshalTo",  "MarshalToSizedBuffer",
      "Unmarshal",     "Equal",           "String",     "MarshalJSON",
      "UnmarshalJSON", "Reset",           "Descriptor", "kName",
      "kFullName",     "MarshalBackward", "MergeWire",  "AppendText",
      "WriteJSON",     "ReadJSON",        "kHasRules"};
  return s;
}

// Checks the spelling only; keywords pass here and are caught by IsReservedWord in BuildMessage.
bool IsIdentifier(const std::string& s) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (s.empty() || !alpha(s[0])) return false;
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

// Options that would be ignored or produce code that does not compile are refused.
bool CheckFieldOpts(const FieldDescriptor* fd, const FieldOpts& fo, Context& ctx) {
  if (fo.embed) {
    // Map fields are refused here as well, since a map field is a repeated message field.
    if (fd->message_type() == nullptr || fd->is_repeated() || fd->real_containing_oneof()) {
      ctx.error = fd->full_name() + ": (crv.embed) needs a singular message field outside a oneof";
      return false;
    }
    if (fo.nullable) {
      ctx.error = fd->full_name() + ": (crv.embed) needs (crv.nullable) = false";
      return false;
    }
  }
  if (!fo.customname.empty() && !IsIdentifier(fo.customname)) {
    ctx.error = fd->full_name() + ": (crv.customname) \"" + fo.customname + "\" is not a C++ name";
    return false;
  }
  return true;
}

}  // namespace

// The path holds the index at each nesting level. It is copied for every child, which appends its
// own index: the second nested type of the message at {2} gets {2, 1}.
bool BuildMessage(const Descriptor* d, std::vector<int> path, Context& ctx) {
  Message m;
  m.d = d;
  m.code = CodeNameOf(d);
  m.simple = d->name();
  m.full = d->full_name();
  m.qualified = QualifiedName(d);
  m.path = path;
  m.map_entry = d->options().map_entry();
  // One entry per declaration, in the same order, so that a field's oneof index can be used
  // directly on m.oneofs below.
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
  // Shared by fields and oneofs, because both become members of the same struct.
  std::set<std::string> names;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* fd = d->field(i);
    FieldOpts fo;
    if (!ReadFieldOpts(fd, fo, ctx.error) || !CheckFieldOpts(fd, fo, ctx)) return false;
    Field f;
    f.d = fd;
    f.declared = fd->name();
    f.json = fd->json_name();
    f.number = fd->number();
    f.name = fo.customname.empty() ? CamelCase(fd->name()) : fo.customname;
    // An embedded message is named after its type, as an embedded field is.
    if (fo.embed && fo.customname.empty()) {
      f.name = CodeNameOf(fd->message_type());
    }
    f.repeated = fd->is_repeated();
    // The key and value are resolved from the entry type's two fields. The element repeats the
    // value, so code that looks at elem alone sees what the map holds.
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
    // IsNumeric goes by wire type, so bool and enumerations can be packed too. Maps count as
    // repeated but are written as entries, so they are left out.
    f.packed = f.repeated && !f.is_map && f.elem.IsNumeric() && fd->is_packed();
    f.by_value = !fo.nullable && (f.elem.kind == Kind::kMessage || f.elem.kind == Kind::kCustom);
    f.embed = fo.embed;
    f.bytes_presence =
        ctx.opts.bytes_presence && f.elem.kind == Kind::kBytes && !f.repeated && !f.is_map;
    if (m.map_entry) {
      // Held as the map holds them, and written whatever they hold, as the map writes them.
      f.always = true;
      f.by_value = f.elem.kind == Kind::kMessage || f.elem.kind == Kind::kCustom;
      f.bytes_presence = false;
    }
    // A oneof's field is held in the variant, whose chosen case tells whether it is set, so both
    // flags are cleared. With by_value off, CheckByValueCycles and DefinitionOrder do not follow
    // such a field.
    if (const pb::OneofDescriptor* od = fd->real_containing_oneof()) {
      f.oneof = od->index();
      f.by_value = false;
      f.bytes_presence = false;
      m.oneofs[od->index()].cases.push_back(i);
    }
    // The insert both tests and records the name. A member named like its struct is refused
    // because C++ would take it for a constructor.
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
    // The cases are complete only after the field loop. With std::monostate first, a
    // default-constructed variant means that no case is set; message M with cases A and B gets
    // std::variant<std::monostate, M_A, M_B>.
    o.variant = "std::variant<std::monostate";
    for (int c : o.cases) o.variant += ", " + m.CaseName(m.fields[c]);
    o.variant += ">";
  }
  // Stored before the recursion so that parents come before children. The model is moved from here
  // and must not be used below; the recursion may also reallocate ctx.messages, so no reference to
  // an element may be kept across it.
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

// Walks depth first and appends a message after those it needs. If message 0 holds message 1 by
// value, visiting 0 visits 1 first and the result is {1, 0}.
std::vector<int> DefinitionOrder(const Context& ctx) {
  std::map<const Descriptor*, int> index;
  for (std::size_t i = 0; i < ctx.messages.size(); ++i) index[ctx.messages[i].d] = i;
  std::vector<int> order;
  std::vector<int> state(ctx.messages.size(), 0);
  std::function<void(int)> visit = [&](int i) {
    // A message already begun is skipped, so the recursion ends even on a loop through map values,
    // which CheckByValueCycles does not follow.
    if (state[i] != 0) return;
    state[i] = 1;
    for (const Field& f : ctx.messages[i].fields) {
      // Lists and nullable messages put no demand on the order.
      bool needs_complete = (f.elem.kind == Kind::kMessage && f.by_value && !f.repeated) ||
                            (f.is_map && f.map_value.kind == Kind::kMessage);
      if (!needs_complete) continue;
      auto it = index.find(f.elem.msg);
      // Messages of other files are not in the index and need no place in this order.
      if (it != index.end()) visit(it->second);
    }
    state[i] = 2;
    order.push_back(i);
  };
  for (std::size_t i = 0; i < ctx.messages.size(); ++i) visit(i);
  return order;
}

// A depth-first walk over singular by-value message fields; reaching a message that is still on
// the path closes a cycle.
bool CheckByValueCycles(Context& ctx) {
  std::map<const Descriptor*, int> index;
  for (std::size_t i = 0; i < ctx.messages.size(); ++i) index[ctx.messages[i].d] = i;
  std::vector<int> state(ctx.messages.size(), 0);  // 1: on the path, 2: done
  std::vector<std::pair<int, const Field*>> path;  // the fields followed
  std::function<bool(int)> visit = [&](int i) {
    state[i] = 1;
    for (const Field& f : ctx.messages[i].fields) {
      if (f.elem.kind != Kind::kMessage || !f.by_value || f.repeated) continue;
      auto it = index.find(f.elem.msg);
      if (it == index.end()) continue;
      // Added before the test, so that the field closing the cycle appears in the error text.
      path.emplace_back(i, &f);
      if (state[it->second] == 1) {
        std::string through;
        bool on = false;
        for (const auto& [m, pf] : path) {
          // The path may start with messages that merely lead into the cycle, so names are
          // collected from the cycle's own message on. With A.b, B.c and C.b on the path and B
          // reached again, the text lists B.c and C.b.
          on = on || m == it->second;
          if (on) through += (through.empty() ? "" : ", ") + pf->d->full_name();
        }
        ctx.error = ctx.messages[it->second].full + " holds itself by value through " + through +
                    ": one of these fields must be nullable";
        return false;
      }
      // A finished message is not walked again, so one shared by many is checked once.
      if (state[it->second] == 0 && !visit(it->second)) return false;
      path.pop_back();
    }
    state[i] = 2;
    return true;
  };
  for (std::size_t i = 0; i < ctx.messages.size(); ++i) {
    if (state[i] == 0 && !visit(static_cast<int>(i))) return false;
  }
  return true;
}

// The pointers refer into m.fields and are valid only while m lives and its fields are not
// changed.
std::vector<const Field*> ByNumber(const Message& m) {
  std::vector<const Field*> fs;
  for (const Field& f : m.fields) fs.push_back(&f);
  std::stable_sort(fs.begin(), fs.end(),
                   [](const Field* a, const Field* b) { return a->number < b->number; });
  return fs;
}

}  // namespace crv::gen

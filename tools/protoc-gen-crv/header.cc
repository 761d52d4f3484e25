// The header x.crv.h: enumerations, the message structs (case structs first, each message after
// those it holds by value), free getters and the service records.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <set>

#include "emit.h"
#include "getters.h"
#include "names.h"

namespace crv::gen {

namespace pb = google::protobuf;
using pb::Descriptor;
using pb::EnumDescriptor;
using pb::FileDescriptor;

namespace {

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
    "  ::crv::Status MergeWire(const std::uint8_t* p, const std::uint8_t* end,\n"
    "                          ::crv::api::runtime::Decoding& d);\n"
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

}  // namespace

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
    "#include \"api/runtime/wire.h\"\n"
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
    "const ::crv::Error& ErrUnexpectedEndOfGroup$s$();\n\n"
    "// Registers the file's enumerations, messages and descriptor (once). Every program that "
    "links\n"
    "// the file's library does so while it starts; a call is needed only where the file is "
    "linked\n"
    "// otherwise.\n"
    "void Register$s$();\n\n",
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

}  // namespace crv::gen

// The text form: AppendText and String of messages and oneof cases, in field-number order; keys
// never show.

#include <set>

#include "emit.h"

namespace crv::gen {

namespace {

// Text form of one value.
std::string TextValue(Out& o, const Elem& e, const std::string& v) {
  return Code(o, e.info().text, e, {{"v", v}});
}

// Go's type names in the text form of maps.
std::string GoTypeName(Out& o, const Elem& e) { return Code(o, e.info().go, e, {}); }

// The text form of a non-oneof field: label, value and ',', one call but for maps.
std::string FieldText(Out& o, const Field& f) {
  Vars v{{"f", f.name}, {"l", Quote(f.name + ":")}};
  if (f.is_map) {
    v["kt"] = GoTypeName(o, f.map_key);
    v["vt"] = GoTypeName(o, f.map_value);
    v["tk"] = TextValue(o, f.map_key, "k");
    v["tv"] = TextValue(o, f.map_value, "val");
    return o.Fill(
        "out += \"$f$:\";\n"
        "  out += \"map[$kt$]$vt${\";\n"
        "  for (const auto& [k, val] : $f$) {\n"
        "    $tk$\n"
        "    out += \": \";\n"
        "    $tv$\n"
        "    out += ',';\n"
        "  }\n"
        "  out += \"},\";",
        v);
  }
  if (f.elem.kind == Kind::kMessage) {
    v["q"] = Quote(f.elem.text_name);
    if (f.repeated) {
      v["open"] = Quote((f.by_value ? "[]" : "[]*") + CodeNameOf(f.elem.msg) + "{");
      return o.Fill("crv_rt::TextMessages(out, $l$, $f$, $open$, $q$);", v);
    }
    return o.Fill("crv_rt::TextMessage(out, $l$, $f$, $q$);", v);
  }
  if (f.repeated) return o.Fill("crv_rt::TextList(out, $l$, $f$);", v);
  // An absent byte string shows as an empty one.
  if (f.bytes_presence) return o.Fill("crv_rt::TextField(out, $l$, Get$f$());", v);
  return o.Fill("crv_rt::TextField(out, $l$, $f$);", v);
}

}  // namespace

void EmitText(Out& o, const Message& m) {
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
      o("  crv_rt::TextChoice(out, \"$l$:\", $o$);\n", {{"o", on.name}, {"l", on.label}});
      continue;
    }
    o("  $t$\n", {{"t", FieldText(o, f)}});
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
        val = "if (" + f.name + ") {\n    " + TextValue(o, f.elem, "(*" + f.name + ")") +
              "\n  } else {\n    out += \"nil\";\n  }";
      } else {
        val = TextValue(o, f.elem, f.name);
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

}  // namespace crv::gen

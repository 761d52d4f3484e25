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

// Text form of a non-oneof field's value.
std::string FieldText(Out& o, const Field& f) {
  const std::string& n = f.name;
  if (f.is_map) {
    std::string t = "out += \"map[" + GoTypeName(o, f.map_key) + "]" + GoTypeName(o, f.map_value) +
                    "{\";\n    for (const auto& [k, val] : " + n + ") {\n    " +
                    TextValue(o, f.map_key, "k") + "\n    out += \": \";\n    " +
                    TextValue(o, f.map_value, "val") + "\n    out += ',';\n    }\n    out += '}';";
    return t;
  }
  if (f.repeated) {
    if (f.elem.kind == Kind::kMessage) {
      std::string bare = CodeNameOf(f.elem.msg);
      std::string q = f.elem.text_name;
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
           TextValue(o, f.elem, "e") + " });";
  }
  if (f.elem.kind == Kind::kMessage) {
    if (f.by_value) return n + ".AppendText(out, " + Quote(f.elem.text_name) + ");";
    return "if (" + n + ") {\n      " + TextValue(o, f.elem, "(*" + n + ")") +
           "\n    } else {\n      out += \"nil\";\n    }";
  }
  if (f.elem.kind == Kind::kCustom && !f.by_value) {
    return "if (" + n + ") {\n      out += " + n +
           "->String();\n    } else {\n      out += " + "\"<nil>\";\n    }";
  }
  if (f.bytes_presence) return "crv_rt::AppendBytes(out, Get" + n + "());";
  return TextValue(o, f.elem, n);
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
      {{"f", f.name}, {"t", FieldText(o, f)}});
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

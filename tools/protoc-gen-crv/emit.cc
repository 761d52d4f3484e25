/*
 * Builds the small pieces of C++ text that the emitters splice into generated code. Code is the
 * common path: it adds an element's own names to the caller's variables and fills a column of the
 * kind table through Out, which keeps the first fault. Present, ValueOf and MemberType read the
 * same Field flags and have to agree on which members are pointers, optionals or plain values.
 */
#include "emit.h"

namespace crv::gen {

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string NsOf(const std::string& qualified) {
  // "a::b::C" gives "a::b"; a name without "::" comes back whole, since substr then gets npos.
  return qualified.substr(0, qualified.rfind("::"));
}

std::string Code(Out& o, std::string_view column, const Elem& e, Vars vars) {
  vars["cpp"] = e.cpp;
  vars["ns"] = NsOf(e.cpp);
  vars["code"] = e.code;
  vars["text_name"] = Quote(e.text_name);
  return o.Fill(column, vars);
}

std::string RuntimeKind(Out& o, const Elem& e) { return Code(o, e.info().runtime, e, {}); }

std::string Present(Out& o, const Field& f) {
  if (f.always || f.by_value) return "";
  // A value that is set but empty is treated as not present.
  if (f.bytes_presence) return f.name + " && !" + f.name + "->empty()";
  return Code(o, f.elem.info().present, f.elem, {{"v", f.name}});
}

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
  return std::string(f.elem.info().init);
}

}  // namespace crv::gen

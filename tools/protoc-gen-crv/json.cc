// The JSON form: WriteJSON (declared names, fields in declaration order, defaults left out) and
// ReadJSON (declared or JSON names; lists and maps replaced, the rest merged).

#include <set>

#include "emit.h"

namespace crv::gen {

namespace {

// JSON output of one value.
std::string JsonValue(Out& o, const Elem& e, const std::string& v) {
  // Only map values go through this template; single and repeated fields call the runtime's
  // JsonField and JsonList instead.
  return Code(o, e.info().json_write, e, {{"v", v}});
}

// JSON input of one value from the Json `j` into the lvalue `lhs`.
std::string JsonRead(Out& o, const Elem& e, const std::string& lhs, const std::string& j,
                     const std::string& what) {
  return Code(o, e.info().json_read, e, {{"lhs", lhs}, {"j", j}, {"what", what}});
}

// The enumeration's name table as a last argument (", ...E_name"), or nothing.
std::string Tables(Out& o, const Elem& e, std::string_view which) {
  // Kinds without a table contribute no text at all, so the generated call simply ends one
  // argument earlier.
  const KindInfo& k = e.info();
  if (k.json_tables.empty()) return "";
  // For an enumeration Color the argument ends in Color_name when writing and Color_value when
  // reading.
  return ", " + Code(o, k.json_tables, e, {}) + std::string(which);
}

// The kind of a map's key; the schema allows only kinds with a JSON key form.
const KindInfo& MapKey(Out& o, const Field& f) {
  const KindInfo& k = f.map_key.info();
  // Fail records the error and the row is still returned, so the caller carries on with an empty
  // template.
  if (k.json_key.empty()) o.Fail(f.d->full_name() + ": map key without a JSON form");
  return k;
}

}  // namespace

// Walks the fields twice, once for WriteJSON and once for ReadJSON. The generated MarshalJSON and
// UnmarshalJSON only set up a writer or a parsed document and delegate to those two, which nested
// messages call directly.
void EmitJSON(Out& o, const Message& m) {
  o("void $n$::WriteJSON(::crv::api::runtime::JsonWriter& w) const {\n  w.BeginObject();\n",
    {{"n", m.code}});
  std::set<int> done;
  for (const Field& f : m.fields) {
    Vars v{{"f", f.name}, {"d", Quote(f.declared)}};
    if (f.oneof >= 0) {
      // All cases are emitted where the first one is declared. With fields a, x, b, y and a oneof
      // of x and y, the output order is a, then x or y, then b.
      if (!done.insert(f.oneof).second) continue;
      const Oneof& on = m.oneofs[f.oneof];
      for (int c : on.cases) {
        const Field& cf = m.fields[c];
        Vars cv{{"cs", m.CaseName(cf)}, {"o", on.name}, {"f", cf.name}, {"d", Quote(cf.declared)}};
        cv["names"] = Tables(o, cf.elem, "_name");
        // A case holding no message is left out, as on the wire.
        o(cf.elem.kind == Kind::kMessage
              ? "  if (const auto* c = std::get_if<$cs$>(&$o$); c && c->$f$) "
                "crv_rt::JsonField(w, $d$, *c->$f$);\n"
              : "  if (const auto* c = std::get_if<$cs$>(&$o$)) "
                "crv_rt::JsonField(w, $d$, c->$f$$names$);\n",
          cv);
      }
      continue;
    }
    if (f.is_map) {
      // The key templates refer to a variable named k, so the generated loop has to bind the key
      // under that name.
      v["kt"] = Code(o, MapKey(o, f).json_key, f.map_key, {});
      v["wv"] = JsonValue(o, f.map_value, "val");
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
    v["names"] = Tables(o, f.elem, "_name");
    if (f.repeated) {
      o("  crv_rt::JsonList(w, $d$, $f$$names$);\n", v);
      continue;
    }
    v["c"] = Present(o, f);
    v["v"] = ValueOf(f);
    // An empty condition means that the field is written unconditionally.
    o(v["c"].empty() ? "  crv_rt::JsonField(w, $d$, $v$$names$);\n"
                     : "  if ($c$) crv_rt::JsonField(w, $d$, $v$$names$);\n",
      v);
  }
  // In the generated ReadJSON the null test precedes ExpectObject, so a JSON null leaves the
  // message unchanged instead of failing as a non-object. The depth test comes first, and message
  // values in maps are read at depth + 1, which bounds recursion.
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
    Vars v{{"f", f.name},
           {"d", Quote(f.declared)},
           {"jn", Quote(f.json)},
           {"values", Tables(o, f.elem, "_value")}};
    // Unlike writing, reading needs a call for every case, because any of the case names may
    // appear in the input.
    if (f.oneof >= 0) {
      v["cs"] = m.CaseName(f);
      v["o"] = m.oneofs[f.oneof].name;
      o("  CRV_RETURN_IF_ERROR(crv_rt::ReadJsonCase<$cs$>(j, $d$, $jn$, $o$, &$cs$::$f$, "
        "depth$values$));\n",
        v);
      continue;
    }
    if (f.repeated && !f.is_map) {
      o("  CRV_RETURN_IF_ERROR(crv_rt::ReadJsonList(j, $d$, $jn$, $f$, depth$values$));\n", v);
      continue;
    }
    if (!f.is_map) {
      o("  CRV_RETURN_IF_ERROR(crv_rt::ReadJsonField(j, $d$, $jn$, $f$, depth$values$));\n", v);
      continue;
    }
    // A map: its members' names are the keys.
    v["kt"] = f.map_key.cpp;
    v["vt"] = f.map_value.cpp;
    v["rv"] = JsonRead(o, f.map_value, "val", "*e", Quote(f.declared));
    // The parsing templates expect the member's name in "name" and assign to "k"; both are
    // declared by the loop emitted below.
    v["kp"] = Code(o, MapKey(o, f).key_parse, f.map_key, {{"what", Quote(f.declared)}});
    // The generated code clears the map only after ReadObject succeeds, so a value of the wrong
    // type leaves the old entries in place. A later bad entry returns with the map partly filled.
    // The key and value are fresh for each entry, so nothing carries over, and a repeated key
    // takes the last value.
    o("  if (const auto* m = crv_rt::FindMember(j, $d$, $jn$); m && !crv_rt::IsNull(*m)) {\n"
      "    std::vector<std::pair<std::string_view, const ::crv::api::runtime::Json*>> items;\n"
      "    CRV_RETURN_IF_ERROR(crv_rt::ReadObject(*m, $d$, items));\n"
      "    $f$.clear();\n"
      "    for (const auto& [name, e] : items) {\n"
      "      $kt$ k{};\n"
      "      $kp$\n"
      "      $vt$ val{};\n"
      "      $rv$\n"
      "      $f$.insert_or_assign(std::move(k), std::move(val));\n"
      "    }\n"
      "  }\n",
      v);
  }
  o("  return {};\n}\n\n");
}

}  // namespace crv::gen

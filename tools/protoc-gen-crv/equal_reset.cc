// Equal (field by field; a map's missing key counts as the zero value) and Reset (member by
// member).

#include <set>

#include "emit.h"

namespace crv::gen {

namespace {

// Equality of one value pair.
std::string ElemEqual(const Elem& e, const std::string& a, const std::string& b) {
  // Messages are compared through their own Equal, other kinds with ==. The parentheses keep the
  // result whole when a caller puts '!' before it.
  if (e.kind == Kind::kMessage) return a + ".Equal(" + b + ")";
  return "(" + a + " == " + b + ")";
}

}  // namespace

void EmitEqual(Out& o, const Message& m) {
  // The pointer overload treats null as unequal and passes the rest to the reference overload. A
  // message without fields never reads other, hence the maybe_unused in the generated code.
  o("bool $n$::Equal(const $n$* other) const { return other != nullptr && Equal(*other); }\n\n"
    "bool $n$::Equal([[maybe_unused]] const $n$& other) const {\n",
    {{"n", m.code}});
  // Each field of a oneof appears in m.fields, but the oneof is one member. The set makes the
  // first such field emit the whole comparison and the later ones skip it.
  std::set<int> done;
  for (const Field& f : m.fields) {
    Vars v{{"f", f.name}};
    if (f.oneof >= 0) {
      if (!done.insert(f.oneof).second) continue;
      const Oneof& on = m.oneofs[f.oneof];
      v["o"] = on.name;
      // The index test has to come first: once both sides hold the same case, the std::get on
      // other below cannot throw. Two unset oneofs have the same index, match none of the cases
      // and stay equal.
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
      // The size test comes before the loop, which indexes other by this list's length.
      o("  if ($f$.size() != other.$f$.size()) return false;\n"
        "  for (std::size_t i = 0; i < $f$.size(); ++i) {\n"
        "    if (!$eq$) return false;\n"
        "  }\n",
        v);
      continue;
    }
    if (f.elem.kind == Kind::kMessage && !f.by_value) {
      // One side set and the other not is a difference. After that test a set pointer here means a
      // set pointer there, so both can be dereferenced.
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
  // The message's Equal above calls Equal on the case structs, so their definitions are emitted
  // here, one for each case of each oneof.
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

// Clears member by member (no temporary message), keeping the capacity of lists and texts.
void EmitReset(Out& o, const Message& m) {
  o("void $n$::Reset() {\n", {{"n", m.code}});
  std::set<int> done;
  for (const Field& f : m.fields) {
    Vars v{{"f", f.name}, {"t", f.elem.cpp}};
    if (f.oneof >= 0) {
      if (done.insert(f.oneof).second) {
        // One assignment drops whichever case was held, so the oneof is reset once, at its first
        // field.
        o("  $o$ = std::monostate{};\n", {{"o", m.oneofs[f.oneof].name}});
      }
      continue;
    }
    // Bytes with presence are kept out of this branch even though they are a sequence: clear would
    // leave them set but empty, while the reset below makes them absent.
    if (f.repeated || f.is_map || (!f.bytes_presence && f.elem.shape() == Shape::kSequence)) {
      o("  $f$.clear();\n", v);
    } else if (f.bytes_presence || !f.by_value) {
      if (f.elem.kind == Kind::kMessage || f.elem.kind == Kind::kCustom || f.bytes_presence) {
        o("  $f$.reset();\n", v);
      } else {
        o("  $f$ = $t${};\n", v);
      }
    } else if (f.elem.kind == Kind::kMessage) {
      // A message held by value cannot be absent, so it is reset in place, which keeps the
      // capacity of the lists inside it too.
      o("  $f$.Reset();\n", v);
    } else {
      o("  $f$ = $t${};\n", v);
    }
  }
  o("}\n\n");
}

}  // namespace crv::gen

// The reader: MergeWire, one case per field number; unknown fields are skipped.

#include "emit.h"

namespace crv::gen {

namespace {

// A map entry's text fields read by number alone, whatever wire type their keys carry.
bool ReadsByNumberAlone(const Message& m, const Field& f, const Context& ctx) {
  return m.map_entry && ctx.opts.map_entry_any_wire_type && f.elem.WireType() == 2;
}

}  // namespace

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
  o("::crv::Status $n$::MergeWire(const std::uint8_t* p, const std::uint8_t* end, "
    "crv_rt::Decoding& d) {\n"
    "  if (d.depth > crv_rt::kMaxDepth) return crv_rt::ErrMaxDepth();\n"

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
  // One call per field.
  for (const Field* fp : ByNumber(m)) {
    const Field& f = *fp;
    Vars v{{"num", std::to_string(f.number)},
           {"f", f.name},
           {"qf", Quote(f.name)},
           {"rt", RuntimeKind(o, f.elem)}};
    if (f.is_map) {
      v["rk"] = RuntimeKind(o, f.map_key);
      v["any"] = ctx.opts.map_entry_any_wire_type ? "true" : "false";
      v["read"] =
          o.Fill("ReadMapEntry<$rk$, $rt$, $any$>(p, end, wt, $f$, $qf$, FileErrs, d)", v);
    } else if (f.oneof >= 0) {
      v["cs"] = m.CaseName(f);
      v["o"] = m.oneofs[f.oneof].name;
      v["read"] =
          o.Fill("ReadCase<$rt$, $cs$>(p, end, wt, $o$, &$cs$::$f$, $qf$, FileErrs, d)", v);
    } else if (f.repeated) {
      // Lists of numbers take packed blocks and single values alike.
      v["fn"] = f.elem.IsNumeric() ? "ReadNumbers" : "ReadElement";
      v["any"] = ReadsByNumberAlone(m, f, ctx) ? ", true" : "";
      v["read"] = o.Fill("$fn$<$rt$$any$>(p, end, wt, $f$, $qf$, FileErrs, d)", v);
    } else {
      v["any"] = ReadsByNumberAlone(m, f, ctx) ? ", true" : "";
      v["read"] = o.Fill("ReadField<$rt$$any$>(p, end, wt, $f$, $qf$, FileErrs, d)", v);
    }
    // Template arguments hold commas: the call is parenthesized for the macro.
    o("      case $num$:\n"
      "        CRV_RETURN_IF_ERROR((crv_rt::$read$));\n"
      "        break;\n",
      v);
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

}  // namespace crv::gen

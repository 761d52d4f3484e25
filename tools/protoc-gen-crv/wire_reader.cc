// The reader: MergeWire, one case per field number; unknown fields are skipped.

#include "emit.h"

namespace crv::gen {

namespace {

// Statements that read one value of a field (wire type already checked) from p (bounded by
// `end`) into the lvalue `lhs`. For messages and custom types lhs is the existing target.
std::string ReadValue(Out& o, const Elem& e, const std::string& lhs, const std::string& end) {
  std::string head;  // kinds.cc holds wire types 0, 1, 2 and 5 only
  switch (e.WireType()) {
    case 0:
      head =
          "std::uint64_t v = 0;\n        if (auto f = crv_rt::ReadVarint(p, $end$, v); "
          "f != crv_rt::Fault::kNone) [[unlikely]] {\n          return "
          "crv_rt::FaultError(f, FileErrs());\n        }\n        ";
      break;
    case 5:
      head =
          "std::uint32_t u = 0;\n        if (crv_rt::ReadFixed32(p, $end$, u) != "
          "crv_rt::Fault::kNone) [[unlikely]] {\n          return "
          "crv_rt::ErrUnexpectedEOF();\n        }\n        ";
      break;
    case 1:
      head =
          "std::uint64_t u = 0;\n        if (crv_rt::ReadFixed64(p, $end$, u) != "
          "crv_rt::Fault::kNone) [[unlikely]] {\n          return "
          "crv_rt::ErrUnexpectedEOF();\n        }\n        ";
      break;
    case 2:
      head =
          "std::size_t len = 0;\n        if (auto f = crv_rt::ReadLength(p, $end$, len); "
          "f != crv_rt::Fault::kNone) [[unlikely]] {\n          return "
          "crv_rt::FaultError(f, FileErrs());\n        }\n        ";
      break;
  }
  return o.Fill(head, {{"end", end}}) + Code(o, e.info().read, e, {{"lhs", lhs}});
}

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
      v["rk"] = ReadValue(o, f.map_key, "k", "entry_end");
      v["rv"] = ReadValue(o, f.map_value, "val", "entry_end");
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
        v["rv"] = ReadValue(o, f.elem, "c", "end");
        o("        $t$ c;\n"
          "        $rv$\n"
          "        $o$.emplace<$cs$>().$f$ = ::crv::api::runtime::Ptr<$t$>(std::move(c));\n"
          "        break;\n"
          "      }\n",
          v);
      } else {
        v["rv"] = ReadValue(o, f.elem, "c", "end");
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
      v["rv"] = ReadValue(o, f.elem, "x", "block_end");
      v["rv1"] = ReadValue(o, f.elem, "x", "end");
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
      v["rv"] = ReadValue(o, f.elem, "x", "end");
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
      v["rv"] = ReadValue(o, f.elem, "x", "end");
      v["tg"] = target;
      o("        auto& x = $tg$;\n"
        "        $rv$\n"
        "        break;\n"
        "      }\n",
        v);
    } else {
      v["rv"] = ReadValue(o, f.elem, f.name, "end");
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

}  // namespace crv::gen

// The writer: Size, MarshalBackward (fields from the last number to the first, so that a nested
// message's length is known when its prefix is written) and the Marshal wrappers.

#include <algorithm>
#include <set>
#include <sstream>

#include "emit.h"

namespace crv::gen {

namespace {

// Size of a value without its key.
std::string ValueSize(Out& o, const Elem& e, const std::string& v) {
  return Code(o, e.info().size, e, {{"v", v}});
}

// Statements writing a value (without key) backwards at p.
std::string WriteValue(Out& o, const Elem& e, const std::string& v) {
  return Code(o, e.info().write, e, {{"v", v}});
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

}  // namespace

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
      v["ks"] = ValueSize(o, f.map_key, "k");
      v["vs"] = ValueSize(o, f.map_value, "val");
      o("  for (const auto& [k, val] : $f$) {\n"
        "    std::size_t e = 1 + $ks$ + 1 + $vs$;\n"
        "    n += $k$ + crv_rt::LengthDelimitedSize(e);\n"
        "  }\n",
        v);
      continue;
    }
    if (f.repeated && f.packed) {
      if (f.elem.IsVarint()) {
        v["vs"] = ValueSize(o, f.elem, "e");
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
      v["vs"] = ValueSize(o, f.elem, "e");
      o("  for (const auto& e : $f$) n += $k$ + $vs$;\n", v);
      continue;
    }
    std::string cond = Present(o, f);
    v["vs"] = ValueSize(o, f.elem, ValueOf(f));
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
      v["wk"] = WriteValue(o, f.map_key, "k");
      v["wv"] = WriteValue(o, f.map_value, "val");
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
      v["wv"] = WriteValue(o, f.elem, f.name + "[i]");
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
      v["wv"] = WriteValue(o, f.elem, f.name + "[i]");
      v["key"] = PutKey(f, f.elem.WireType());
      o("  for (std::size_t i = $f$.size(); i-- > 0;) {\n"
        "    $wv$\n"
        "    $key$\n"
        "  }\n",
        v);
      continue;
    }
    std::string cond = Present(o, f);
    v["wv"] = WriteValue(o, f.elem, ValueOf(f));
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
        v["vs"] = ValueSize(o, f.elem, "(*" + f.name + ")");
        v["wv"] = WriteValue(o, f.elem, "(*" + f.name + ")");
        v["c"] = f.name;
      } else {
        // A case that is set is written, also when it holds the zero value.
        v["vs"] = ValueSize(o, f.elem, f.name);
        v["wv"] = WriteValue(o, f.elem, f.name);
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

}  // namespace crv::gen

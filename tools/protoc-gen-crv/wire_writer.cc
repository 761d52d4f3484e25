// The writer: Size, MarshalBackward (fields from the last number to the first, so that a nested
// message's length is known when its prefix is written) and the Marshal wrappers.

#include <algorithm>
#include <set>
#include <sstream>

#include "emit.h"

namespace crv::gen {

namespace {

// The key's arguments of PutKeyBack: one or two bytes, or the whole key for longer ones.
std::string KeyArgs(const Field& f, int wire_type) {
  std::string k = f.KeyBytes(wire_type);
  // Two commas mean three or more key bytes, which starts at field 2048: with wire type 2 the key
  // is 2048 << 3 | 2 = 16386, past the 14 bits that two varint bytes hold.
  if (std::count(k.begin(), k.end(), ',') > 1) {
    return "std::uint64_t{" +
           std::to_string(static_cast<std::uint64_t>(f.number) << 3 |
                          static_cast<unsigned>(wire_type)) +
           "}";
  }
  std::string out;
  std::stringstream ss(k);
  std::string b;
  while (std::getline(ss, b, ',')) {
    if (!out.empty()) out += ", ";
    // Trims the blanks after a comma. A piece must hold more than blanks, or substr would throw on
    // npos.
    out += "std::uint8_t{" + b.substr(b.find_first_not_of(' ')) + "}";
  }
  return out;
}

}  // namespace

// The emitted Size must count exactly the bytes that the emitted MarshalBackward writes, because
// Marshal allocates by the one and fills by the other. A field kind or presence test changed here
// needs the same change in EmitWriter. Declaration order is fine here, since a sum does not depend
// on order.
void EmitSize(Out& o, const Message& m) {
  o("std::size_t $n$::Size() const {\n  std::size_t n = 0;\n", {{"n", m.code}});
  std::set<int> done;
  for (const Field& f : m.fields) {
    Vars v{{"f", f.name}, {"k", std::to_string(f.KeySize())}, {"rt", RuntimeKind(o, f.elem)}};
    if (f.oneof >= 0) {
      // One visit covers the whole oneof, so later members are skipped; otherwise the set case
      // would be counted once per member.
      if (!done.insert(f.oneof).second) continue;
      const Oneof& on = m.oneofs[f.oneof];
      // An unset oneof holds monostate, which has no Size method, so the test must be if constexpr
      // for the generated code to compile.
      o("  std::visit([&](const auto& c) {\n"
        "    if constexpr (!std::is_same_v<std::decay_t<decltype(c)>, std::monostate>) "
        "n += c.Size();\n"
        "  }, $o$);\n",
        {{"o", on.name}});
      continue;
    }
    if (f.is_map) {
      v["rk"] = RuntimeKind(o, f.map_key);
      o("  n += crv_rt::MapSize<$rk$, $rt$>($k$, $f$);\n", v);
    } else if (f.repeated) {
      v["list"] = f.packed ? "PackedSize" : "ListSize";
      o("  n += crv_rt::$list$<$rt$>($k$, $f$);\n", v);
    } else {
      v["c"] = Present(o, f);
      v["v"] = ValueOf(f);
      // An empty condition from Present means the field is counted without a test, even when it
      // holds a zero value.
      o(v["c"].empty() ? "  n += $k$ + crv_rt::ValueSize<$rt$>($v$);\n"
                       : "  if ($c$) n += $k$ + crv_rt::ValueSize<$rt$>($v$);\n",
        v);
    }
  }
  o("  return n;\n}\n\n");
}

// In the emitted code p marks the start of what is already written; each call puts its bytes in
// front of it and returns the new start. Walking the numbers downwards therefore leaves them
// ascending in the output.
void EmitWriter(Out& o, const Message& m) {
  o("std::uint8_t* $n$::MarshalBackward(std::uint8_t* p) const {\n", {{"n", m.code}});
  auto fs = ByNumber(m);
  for (auto it = fs.rbegin(); it != fs.rend(); ++it) {
    const Field& f = **it;
    Vars v{{"f", f.name}, {"rt", RuntimeKind(o, f.elem)}, {"key", KeyArgs(f, f.WireType())}};
    if (f.oneof >= 0) {
      v["cs"] = m.CaseName(f);
      v["o"] = m.oneofs[f.oneof].name;
      // Each case is tested at its own number's place, so the oneof needs no set of finished ones
      // as in EmitSize. At most one get_if matches, and an unset oneof leaves p alone.
      o("  if (const auto* c = std::get_if<$cs$>(&$o$)) p = c->MarshalBackward(p);\n", v);
    } else if (f.is_map) {
      v["rk"] = RuntimeKind(o, f.map_key);
      o("  p = crv_rt::PutMap<$rk$, $rt$>(p, $f$, $key$);\n", v);
    } else if (f.repeated) {
      v["list"] = f.packed ? "PutPacked" : "PutList";
      o("  p = crv_rt::$list$<$rt$>(p, $f$, $key$);\n", v);
    } else {
      v["c"] = Present(o, f);
      v["v"] = ValueOf(f);
      o(v["c"].empty() ? "  p = crv_rt::PutField<$rt$>(p, $v$, $key$);\n"
                       : "  if ($c$) p = crv_rt::PutField<$rt$>(p, $v$, $key$);\n",
        v);
    }
  }
  o("  return p;\n}\n\n");
  // Oneof cases: a case that is set is written, also when it holds the zero value; a message case
  // only when it holds a message.
  for (const Oneof& on : m.oneofs) {
    for (int c : on.cases) {
      const Field& f = m.fields[c];
      Vars v{{"cs", m.CaseName(f)},
             {"f", f.name},
             {"k", std::to_string(f.KeySize())},
             {"rt", RuntimeKind(o, f.elem)},
             {"key", KeyArgs(f, f.elem.WireType())}};
      // Size and MarshalBackward test the same pointer, so a case with a null message adds 0 bytes
      // and writes none, key included.
      if (f.elem.kind == Kind::kMessage) {
        o("std::size_t $cs$::Size() const {\n"
          "  return $f$ ? $k$ + crv_rt::ValueSize<$rt$>(*$f$) : 0;\n"
          "}\n\n"
          "std::uint8_t* $cs$::MarshalBackward(std::uint8_t* p) const {\n"
          "  return $f$ ? crv_rt::PutField<$rt$>(p, *$f$, $key$) : p;\n"
          "}\n\n",
          v);
      } else {
        // No presence test here: a chosen case with a zero varint in field 3 still takes two
        // bytes, key 0x18 and value 0x00.
        o("std::size_t $cs$::Size() const { return $k$ + crv_rt::ValueSize<$rt$>($f$); }\n\n"
          "std::uint8_t* $cs$::MarshalBackward(std::uint8_t* p) const {\n"
          "  return crv_rt::PutField<$rt$>(p, $f$, $key$);\n"
          "}\n\n",
          v);
      }
    }
  }
}

// MarshalBackward takes the end of the space and does no bounds check of its own, so each wrapper
// picks the end. MarshalTo ends at Size(), which puts the encoding at the front of buf;
// MarshalToSizedBuffer ends at the end of buf, so the encoding fills its last bytes and the count
// returned tells where it starts. Both need a buffer of at least Size() bytes. Unmarshal does not
// clear the message first: MergeWire reads into the fields as they stand.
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
    "  crv_rt::Decoding d(data.size());\n"
    "  return MergeWire(data.data(), data.data() + data.size(), d);\n"
    "}\n\n"
    "::crv::Status $n$::Unmarshal(std::string_view data) { return "
    "Unmarshal(crv_rt::AsBytes(data)); "
    "}\n\n"
    "::crv::api::runtime::DescriptorRef $n$::Descriptor() { return {kFileDescriptor, kPath_$n$}; "
    "}\n\n",
    {{"n", m.code}});
}

}  // namespace crv::gen

/*
 * Works out the getters of a generated message as text: return type, body, and the expression for
 * an absent message, which the header emitter pastes into member and free functions. OwnGetters
 * reads the message's own fields. ForwardedGetters adds names from embedded messages and, through
 * AllGetterNames, recurses into deeper embeddings with a temporary model of each embedded message.
 */
#include "getters.h"

#include <set>

#include "emit.h"

namespace crv::gen {

namespace {

// Getter names reachable on a message, its embedded messages' included.
void AllGetterNames(const google::protobuf::Descriptor* d, Context& ctx,
                    std::vector<std::string>& out);

}  // namespace

std::vector<Getter> OwnGetters(const Message& m) {
  std::vector<Getter> gs;
  std::set<int> done_oneofs;
  for (const Field& f : m.fields) {
    if (f.oneof >= 0) {
      const Oneof& o = m.oneofs[f.oneof];
      // The insertion succeeds only for the first field of a oneof, so a oneof with three cases
      // yields one getter for the variant and then three for the cases.
      if (done_oneofs.insert(f.oneof).second) {
        gs.push_back({"Get" + o.label, "const " + o.variant + "&", o.name,
                      "::crv::api::runtime::Default<" + o.variant + ">()"});
      }
      std::string cs = m.CaseName(f);
      if (f.elem.kind == Kind::kMessage) {
        // This body is made of statements. The header emitter looks for a semicolon to decide
        // whether to add its own "return", so an expression body must not contain one.
        gs.push_back({"Get" + f.name, "const " + f.elem.cpp + "*",
                      "const auto* c = std::get_if<" + cs + ">(&" + o.name +
                          ");\n    return c ? c->" + f.name + ".get() : nullptr;",
                      "nullptr"});
      } else {
        gs.push_back({"Get" + f.name, f.elem.cpp,
                      "const auto* c = std::get_if<" + cs + ">(&" + o.name +
                          ");\n    return c ? c->" + f.name + " : " + f.elem.cpp + "{};",
                      f.elem.cpp + "{}"});
      }
      continue;
    }
    if (f.embed) continue;
    std::string t = MemberType(f);
    if (f.repeated || f.is_map) {
      gs.push_back({"Get" + f.name, "const " + t + "&", f.name,
                    "::crv::api::runtime::Default<" + t + ">()"});
    } else if (f.elem.kind == Kind::kMessage && !f.by_value) {
      gs.push_back({"Get" + f.name, "const " + f.elem.cpp + "*", f.name + ".get()", "nullptr"});
    } else if (f.elem.kind == Kind::kMessage || f.elem.kind == Kind::kString ||
               (f.elem.kind == Kind::kBytes && !f.bytes_presence)) {
      // The getter returns a reference, so the absent form has to name a lasting object; a
      // temporary built in place would dangle.
      gs.push_back({"Get" + f.name, "const " + f.elem.cpp + "&", f.name,
                    "::crv::api::runtime::Default<" + f.elem.cpp + ">()"});
    } else if (f.bytes_presence) {
      gs.push_back(
          {"Get" + f.name, "const " + f.elem.cpp + "&",
           f.name + " ? *" + f.name + " : ::crv::api::runtime::Default<" + f.elem.cpp + ">()",
           "::crv::api::runtime::Default<" + f.elem.cpp + ">()"});
    } else if (f.elem.kind == Kind::kCustom && !f.by_value) {
      gs.push_back({"Get" + f.name, f.elem.cpp, f.name + ".value_or(" + f.elem.cpp + "{})",
                    f.elem.cpp + "{}"});
    } else {
      gs.push_back({"Get" + f.name, f.elem.cpp, f.name, f.elem.cpp + "{}"});
    }
  }
  return gs;
}

std::vector<Forward> ForwardedGetters(const Message& m, Context& ctx) {
  std::vector<Forward> fw;
  std::set<std::string> taken;
  // Seeding the set with the message's own names makes them win. Among embedded members, the first
  // one declared keeps a shared name.
  for (const auto& g : OwnGetters(m)) taken.insert(g.name);
  for (const Field& f : m.fields) {
    if (!f.embed) continue;
    std::vector<std::string> names;
    AllGetterNames(f.elem.msg, ctx, names);
    for (const auto& n : names) {
      if (taken.insert(n).second) fw.push_back({n, f.name});
    }
  }
  return fw;
}

namespace {

void AllGetterNames(const google::protobuf::Descriptor* d, Context& ctx,
                    std::vector<std::string>& out) {
  // The embedded message may come from another schema file, so its model is built in a context of
  // that file.
  Context sub(d->file(), ctx.opts);
  // Build a flat model of d alone (nested messages are not needed for getter names).
  if (!BuildMessage(d, {}, sub)) return;
  const Message& m = sub.messages.front();
  for (const auto& g : OwnGetters(m)) out.push_back(g.name);
  for (const auto& f : ForwardedGetters(m, sub)) out.push_back(f.name);
}

}  // namespace

}  // namespace crv::gen

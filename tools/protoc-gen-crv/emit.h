#pragma once

// What the emitters share: the output collector, the kind columns filled for an element, the
// expressions of a field's member, and the emitters of the generated files' parts.

#include <string>
#include <string_view>
#include <utility>

#include "expand.h"
#include "kinds.h"
#include "model.h"

namespace crv::gen {

// Collects the output; the first template fault is kept and fails the generation.
class Out {
 public:
  void operator()(std::string_view tmpl, const Vars& vars = {}) {
    if (!error_.empty()) return;
    Expand(tmpl, vars, s_, error_);
  }
  // The template filled, for a part of a larger template; a fault is kept as above.
  std::string Fill(std::string_view tmpl, const Vars& vars) {
    std::string s;
    if (error_.empty()) Expand(tmpl, vars, s, error_);
    return s;
  }
  // A fault found outside the templates.
  void Fail(std::string error) {
    if (error_.empty()) error_ = std::move(error);
  }
  std::string& str() { return s_; }
  const std::string& error() const { return error_; }

 private:
  std::string s_;
  std::string error_;
};

std::string Quote(std::string_view s);
// The namespace part of a qualified name.
std::string NsOf(const std::string& qualified);

// A column of the element's kind (kinds.h) with its placeholders filled: the element's own
// ($cpp$, $ns$, $code$, $text_name$) and `vars`.
std::string Code(Out& o, std::string_view column, const Elem& e, Vars vars);
// The element's kind in api/runtime/field.h (crv_rt::kind::Uint32).
std::string RuntimeKind(Out& o, const Elem& e);

// --- a field's member ---

// Condition under which a singular field is written (empty: always).
std::string Present(Out& o, const Field& f);
// The value expression of a present singular field.
std::string ValueOf(const Field& f);
std::string MemberType(const Field& f);
std::string MemberInit(const Field& f);

// --- the parts of the generated files ---

// header.cc
std::string GenerateHeader(Context& ctx);
// source.cc: the source file, from the parts below.
std::string GenerateSource(Context& ctx);
// wire_writer.cc: Size, MarshalBackward and the Marshal wrappers.
void EmitSize(Out& o, const Message& m);
void EmitWriter(Out& o, const Message& m);
void EmitMarshalWrappers(Out& o, const Message& m);
// wire_reader.cc: MergeWire.
void EmitReader(Out& o, const Message& m, const Context& ctx);
// equal_reset.cc
void EmitEqual(Out& o, const Message& m);
void EmitReset(Out& o, const Message& m);
// text.cc: AppendText and String.
void EmitText(Out& o, const Message& m);
// json.cc: WriteJSON, ReadJSON and their wrappers.
void EmitJSON(Out& o, const Message& m);
// service.cc: x.crv.grpc.h and x.crv.grpc.cc, for a file with services; CheckServiceNames is
// false (with ctx.error) when a method cannot be emitted.
bool CheckServiceNames(Context& ctx);
std::string GenerateServiceHeader(Context& ctx);
std::string GenerateServiceSource(Context& ctx);

}  // namespace crv::gen

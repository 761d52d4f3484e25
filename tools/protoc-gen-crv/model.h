#pragma once

// The model of one schema file that every emitter reads: its messages in the generator's terms
// (code names, member types, oneofs, map entries), built once from the descriptors.

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kinds.h"
#include "options.h"

namespace crv::gen {

// --- names of descriptors ---

std::string StripProto(const std::string& name);
// The file name without folder and ".proto".
std::string BaseName(const std::string& path);
// crv:: plus the folder path of the schema file (NamespaceOfPath).
std::string NamespaceOf(const google::protobuf::FileDescriptor* f);

// Code name of a message or enumeration: the CamelCase names of its parents and itself, joined by
// underscores (RxMetadata_Antenna).
std::string CodeNameOf(const google::protobuf::Descriptor* d);
std::string CodeNameOf(const google::protobuf::EnumDescriptor* d);
std::string QualifiedName(const google::protobuf::Descriptor* d);
std::string QualifiedName(const google::protobuf::EnumDescriptor* d);

// Files of the option declarations and the library's well-known types have no generated code.
bool IsGeneratedFile(const google::protobuf::FileDescriptor* f);

// The well-known empty message is one type of the runtime, shared by every file.
inline constexpr std::string_view kEmptyName = "google.protobuf.Empty";
inline constexpr const char* kEmptyType = "::crv::api::runtime::Empty";

// --- the model ---

// The element of a field: the field's value, a list's element or a map's key or value.
struct Elem {
  Kind kind = Kind::kInt32;
  std::string cpp;  // C++ type, qualified
  const google::protobuf::Descriptor* msg = nullptr;
  const google::protobuf::EnumDescriptor* enm = nullptr;
  bool key_type = false;  // a custom key type, never shown in the text form
  std::string code;       // code name of the enumeration or message; last name of a custom type
  std::string text_name;  // a message's name in the text form (package-qualified when foreign)

  const KindInfo& info() const { return Info(kind); }
  Shape shape() const { return info().shape; }
  int WireType() const { return info().wire_type; }
  bool IsVarint() const { return WireType() == 0; }
  bool IsNumeric() const { return WireType() == 0 || WireType() == 1 || WireType() == 5; }
};

struct Field {
  const google::protobuf::FieldDescriptor* d = nullptr;
  std::string name;      // code name = member name
  std::string declared;  // declared name (JSON key)
  std::string json;      // JSON name of the descriptor
  int number = 0;
  Elem elem;
  bool repeated = false;
  bool packed = false;          // written packed
  bool by_value = false;        // nullable = false (messages and custom types)
  bool embed = false;           // embedded message
  bool bytes_presence = false;  // plain bytes held as std::optional
  bool is_map = false;
  bool always = false;  // a map entry's key or value, written even when empty
  Elem map_key, map_value;
  int oneof = -1;  // index into Message::oneofs

  // The key's bytes as C++ numbers, "8" or "130, 1".
  std::string KeyBytes(int wire_type) const;
  std::size_t KeySize() const;
  int WireType() const { return repeated && packed ? 2 : (is_map ? 2 : elem.WireType()); }
};

struct Oneof {
  std::string name;   // member name (CamelCase of the oneof's name, see BuildMessage)
  std::string label;  // CamelCase of the oneof's name: its getter and text form
  std::string declared;
  std::vector<int> cases;  // indexes into Message::fields
  std::string variant;     // the C++ variant type
};

struct Message {
  const google::protobuf::Descriptor* d = nullptr;
  std::string code;    // code name (Parent_Child)
  std::string simple;  // simple name (Child)
  std::string full;    // full name (pkg.Parent.Child)
  std::string qualified;
  std::vector<int> path;
  std::vector<Field> fields;  // declaration order
  std::vector<Oneof> oneofs;
  bool map_entry = false;  // the entry type of a map field

  std::string CaseName(const Field& f) const { return code + "_" + f.name; }
};

struct Context {
  Context(const google::protobuf::FileDescriptor* f, Options o) : file(f), opts(std::move(o)) {}

  const google::protobuf::FileDescriptor* file;
  Options opts;
  std::string ns;
  std::string suffix;             // file suffix of the error values (Gateway)
  std::vector<Message> messages;  // every message of the file, parents before children
  std::vector<const google::protobuf::EnumDescriptor*> enums;
  std::vector<std::vector<int>> enum_paths;
  bool uses_custom = false;
  bool uses_empty = false;
  std::string error;
};

// Adds the message, its enumerations and its nested messages to the model; false (with
// ctx.error) when the schema asks for something the generator refuses.
bool BuildMessage(const google::protobuf::Descriptor* d, std::vector<int> path, Context& ctx);

// False (with ctx.error) when a message holds itself by value, directly or through others.
bool CheckByValueCycles(Context& ctx);

// Messages in an order where a message comes after those it holds by value.
std::vector<int> DefinitionOrder(const Context& ctx);

// The fields in number order (declaration order among equal numbers).
std::vector<const Field*> ByNumber(const Message& m);

}  // namespace crv::gen

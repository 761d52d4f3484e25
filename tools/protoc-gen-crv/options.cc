/*
 * Fills two settings structs for the generator: Options from the comma-separated plugin parameter,
 * and FieldOpts from the custom options attached to one proto field. Both functions write over
 * defaults that the caller's struct already holds, so an option that is absent keeps its default.
 * Both stop at the first bad value, set the error text and return false, leaving in place what
 * earlier items had set.
 */
#include "options.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>

#include <sstream>

namespace crv::gen {

namespace pb = google::protobuf;

bool ParseOptions(const std::string& parameter, Options& o, std::string* error) {
  std::stringstream ss(parameter);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (item.empty()) continue;
    auto eq = item.find('=');
    std::string k = item.substr(0, eq);
    // Without '=' the key is the whole item and the value is "true", so a bare "grpc" equals
    // "grpc=true".
    std::string v = eq == std::string::npos ? "true" : item.substr(eq + 1);
    if (k == "illegal_tag") {
      if (v != "key" && v != "wire_type") {
        *error = "illegal_tag must be key or wire_type";
        return false;
      }
      o.illegal_tag_key = v == "key";
    } else if (k == "bytes_presence") {
      o.bytes_presence = v == "true";
    } else if (k == "map_entry_wire_type") {
      if (v != "any" && v != "exact") {
        *error = "map_entry_wire_type must be any or exact";
        return false;
      }
      o.map_entry_any_wire_type = v == "any";
    } else if (k == "grpc") {
      if (v != "true" && v != "false") {
        *error = "grpc must be true or false";
        return false;
      }
      o.grpc = v == "true";
    } else if (k == "types_header") {
      o.types_header = v;
    } else if (k == "validated") {
      std::stringstream names(v);
      std::string name;
      // Names are split on ':' since ',' already ends the item: "validated=A:B" adds A and B, and
      // a repeated option adds to the set.
      while (std::getline(names, name, ':')) {
        if (!name.empty()) o.validated.insert(name);
      }
    } else {
      *error = "unknown option " + k;
      return false;
    }
  }
  return true;
}

namespace {

// The field options of options.proto: a bool or a string each.
struct FieldOption {
  // Exactly one of flag and text is non-null in a row; ReadFieldOpts tests flag alone to choose
  // the expected wire type.
  int number;
  const char* name;
  bool FieldOpts::*flag;         // a bool option
  std::string FieldOpts::*text;  // a string option
};
constexpr FieldOption kFieldOptions[] = {
    {65001, "crv.nullable", &FieldOpts::nullable, nullptr},
    {65002, "crv.embed", &FieldOpts::embed, nullptr},
    {65003, "crv.customtype", nullptr, &FieldOpts::customtype},
    {65004, "crv.customname", nullptr, &FieldOpts::customname},
};

}  // namespace

bool ReadFieldOpts(const pb::FieldDescriptor* f, FieldOpts& r, std::string& error) {
  const pb::FieldOptions& o = f->options();
  const pb::UnknownFieldSet& u = o.GetReflection()->GetUnknownFields(o);
  for (int i = 0; i < u.field_count(); ++i) {
    const pb::UnknownField& x = u.field(i);
    for (const FieldOption& opt : kFieldOptions) {
      // Numbers outside the table match no row and are ignored.
      if (x.number() != opt.number) continue;
      if (opt.flag != nullptr) {
        // A bool travels as varint 0 or 1, so a value of 2 is rejected, as is a length-delimited
        // one.
        if (x.type() != pb::UnknownField::TYPE_VARINT || x.varint() > 1) {
          error = f->full_name() + ": option (" + opt.name + ") must be a bool";
          return false;
        }
        // Fields are visited in stored order, so a repeated option ends with its last value.
        r.*opt.flag = x.varint() != 0;
      } else {
        if (x.type() != pb::UnknownField::TYPE_LENGTH_DELIMITED) {
          error = f->full_name() + ": option (" + opt.name + ") must be a string";
          return false;
        }
        r.*opt.text = x.length_delimited();
      }
    }
  }
  return true;
}

}  // namespace crv::gen

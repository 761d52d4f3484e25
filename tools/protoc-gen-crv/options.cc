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
    } else if (k == "types_header") {
      o.types_header = v;
    } else if (k == "validated") {
      std::stringstream names(v);
      std::string name;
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

FieldOpts ReadFieldOpts(const pb::FieldDescriptor* f) {
  FieldOpts r;
  const pb::FieldOptions& o = f->options();
  const pb::UnknownFieldSet& u = o.GetReflection()->GetUnknownFields(o);
  for (int i = 0; i < u.field_count(); ++i) {
    const pb::UnknownField& x = u.field(i);
    switch (x.number()) {
      case 65001:
        if (x.type() == pb::UnknownField::TYPE_VARINT) r.nullable = x.varint() != 0;
        break;
      case 65002:
        if (x.type() == pb::UnknownField::TYPE_VARINT) r.embed = x.varint() != 0;
        break;
      case 65003:
        if (x.type() == pb::UnknownField::TYPE_LENGTH_DELIMITED)
          r.customtype = x.length_delimited();
        break;
      case 65004:
        if (x.type() == pb::UnknownField::TYPE_LENGTH_DELIMITED)
          r.customname = x.length_delimited();
        break;
      default:
        break;
    }
  }
  return r;
}

}  // namespace crv::gen

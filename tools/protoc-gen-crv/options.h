#pragma once

// The generator's options: the package rules given on the command line, and the field options of
// api/options/options.proto as the plugin sees them.

#include <google/protobuf/descriptor.h>

#include <set>
#include <string>

namespace crv::gen {

// Package rules (README "Package rules"), comma separated.
struct Options {
  bool illegal_tag_key = false;
  bool bytes_presence = false;
  // Map entries whose key and value are length-delimited read fields 1 and 2 by number alone,
  // whatever wire type their keys carry.
  bool map_entry_any_wire_type = false;
  std::string types_header = "core/types/types.h";
  // Service code (x.crv.grpc.h/.cc) for a file with services; its own library links gRPC.
  bool grpc = false;
  // Code names of the messages and oneof cases that have hand-written rules.
  std::set<std::string> validated;
};

bool ParseOptions(const std::string& parameter, Options& o, std::string* error);

// Field options 65001-65004, which the plugin sees as unknown fields of FieldOptions.
struct FieldOpts {
  bool nullable = true;
  bool embed = false;
  std::string customtype;
  std::string customname;
};

// False, with a text naming the field and the option, when an option's value has another type
// than options.proto gives it (a file that declares the numbers itself).
bool ReadFieldOpts(const google::protobuf::FieldDescriptor* f, FieldOpts& r, std::string& error);

}  // namespace crv::gen

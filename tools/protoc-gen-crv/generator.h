#pragma once

#include <google/protobuf/compiler/code_generator.h>

#include <string>

namespace crv::gen {

// Generates x.crv.h and x.crv.cc for each schema file x.proto. Parameters (comma separated):
// illegal_tag=wire_type|key, bytes_presence=true|false, map_entry_wire_type=exact|any,
// types_header=<include path>, validated=<code name>:<code name>..., grpc=true|false (also
// x.crv.grpc.h and x.crv.grpc.cc for a file with services).
class Generator : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const google::protobuf::FileDescriptor* file, const std::string& parameter,
                google::protobuf::compiler::GeneratorContext* context,
                std::string* error) const override;
};

}  // namespace crv::gen

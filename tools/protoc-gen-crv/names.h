#pragma once

#include <string>
#include <string_view>

namespace crv::gen {

// The code name of a declared name: the first letter capitalised; an underscore followed by a
// lower-case letter is dropped and the letter capitalised; other underscores and digits stay; a
// lower-case letter after a digit is capitalised. "load_1" -> "Load_1", "uses32_bit_f_cnt" ->
// "Uses32BitFCnt".
std::string CamelCase(std::string_view s);

// The namespace of a schema file: crv:: plus its folder path, slashes as "::", '-' and '.' as
// '_'. A folder named like a platform library takes another word, so that ::grpc stays visible
// inside crv::: a grpc folder is rpc (grpc/health/x.proto is in crv::rpc::health), and grpclog
// below log (log/grpc/x.proto is in crv::log::grpclog).
std::string NamespaceOfPath(std::string_view path);

// The C symbol a schema file's generated code defines for the linker: "crv_schema_" and the path
// with every character but letters and digits as '_' (CMake's MAKE_C_IDENTIFIER, crv_proto).
std::string LinkSymbolOf(std::string_view path);

// True for C++ keywords and common macro names that cannot be used as identifiers.
bool IsReservedWord(std::string_view s);

}  // namespace crv::gen

/*
 * Turns one schema file into C++ files. Generate parses the options, collects enumerations and
 * messages in a Context, checks it and renders each output as a string before opening any of them,
 * so a failure there leaves no partial set behind. Later steps read what earlier ones put in ctx,
 * and its error text is copied to *error.
 */
#include "generator.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <memory>

#include "emit.h"
#include "model.h"
#include "names.h"
#include "options.h"

namespace crv::gen {

namespace pb = google::protobuf;
using pb::FileDescriptor;

bool Generator::Generate(const FileDescriptor* file, const std::string& parameter,
                         pb::compiler::GeneratorContext* context, std::string* error) const {
  Options opts;
  if (!ParseOptions(parameter, opts, error)) return false;
  Context ctx(file, opts);
  ctx.ns = NamespaceOf(file);
  ctx.suffix = CamelCase(BaseName(file->name()));
  for (int i = 0; i < file->enum_type_count(); ++i) {
    ctx.enums.push_back(file->enum_type(i));
    ctx.enum_paths.push_back({i});
  }
  for (int i = 0; i < file->message_type_count(); ++i) {
    if (!BuildMessage(file->message_type(i), {i}, ctx)) {
      *error = ctx.error;
      return false;
    }
  }
  if (!CheckByValueCycles(ctx)) {
    *error = ctx.error;
    return false;
  }
  std::string h = GenerateHeader(ctx);
  // The renderers return text, not a status, so a fault shows only as a non-empty ctx.error and
  // must be tested after each of them.
  if (!ctx.error.empty()) {
    *error = ctx.error;
    return false;
  }
  std::string cc = GenerateSource(ctx);
  if (!ctx.error.empty()) {
    *error = ctx.error;
    return false;
  }
  const bool services = opts.grpc && file->service_count() > 0;
  std::string grpc_h, grpc_cc;
  if (services) {
    if (!CheckServiceNames(ctx)) {
      *error = ctx.error;
      return false;
    }
    grpc_h = GenerateServiceHeader(ctx);
    grpc_cc = GenerateServiceSource(ctx);
    if (!ctx.error.empty()) {
      *error = ctx.error;
      return false;
    }
  }
  std::string base = StripProto(file->name());
  auto write = [context](const std::string& name, const std::string& text) {
    std::unique_ptr<pb::io::ZeroCopyOutputStream> out(context->Open(name));
    pb::io::Printer p(out.get(), '$');
    // WriteRaw copies the text as it is; Print would treat a $ in it as the start of a variable.
    p.WriteRaw(text.data(), static_cast<int>(text.size()));
  };
  write(base + ".crv.h", h);
  write(base + ".crv.cc", cc);
  if (services) {
    write(base + ".crv.grpc.h", grpc_h);
    write(base + ".crv.grpc.cc", grpc_cc);
  }
  return true;
}

}  // namespace crv::gen

// The service code x.crv.grpc.h and x.crv.grpc.cc: per service a server interface, its
// registration, a client and the typed stream handles, all over src/grpc/server. The calls go raw
// through that runtime, which decodes with the messages' own Unmarshal.

#include <google/protobuf/descriptor.h>

#include <set>
#include <string>

#include "emit.h"
#include "names.h"

namespace crv::gen {

namespace pb = google::protobuf;
using pb::MethodDescriptor;
using pb::ServiceDescriptor;

namespace {

enum class MethodKind { kUnary, kClientStream, kServerStream, kBidi };

MethodKind KindOf(const MethodDescriptor* m) {
  if (m->client_streaming())
    return m->server_streaming() ? MethodKind::kBidi : MethodKind::kClientStream;
  return m->server_streaming() ? MethodKind::kServerStream : MethodKind::kUnary;
}

std::string TypeOf(const pb::Descriptor* d) {
  return d->full_name() == kEmptyName ? std::string(kEmptyType) : QualifiedName(d);
}

Vars MethodVars(const Context& ctx, const ServiceDescriptor* s, int i) {
  const MethodDescriptor* m = s->method(i);
  return {{"ns", ctx.ns},
          {"s", s->name()},
          {"m", m->name()},
          {"i", std::to_string(i)},
          {"req", TypeOf(m->input_type())},
          {"resp", TypeOf(m->output_type())}};
}

bool UsesEmpty(const Context& ctx) {
  for (int i = 0; i < ctx.file->service_count(); ++i) {
    const ServiceDescriptor* s = ctx.file->service(i);
    for (int j = 0; j < s->method_count(); ++j) {
      if (s->method(j)->input_type()->full_name() == kEmptyName ||
          s->method(j)->output_type()->full_name() == kEmptyName) {
        return true;
      }
    }
  }
  return false;
}

void EmitServiceHeader(Out& o, const Context& ctx, const ServiceDescriptor* s) {
  o("// $full$\n\n", {{"full", s->full_name()}});
  // Every streaming method gets a server and a client handle alias, servers first.
  struct Side {
    const char* client_stream;
    const char* server_stream;
    const char* bidi;
  };
  static constexpr Side kSides[] = {
      {"using $s$_$m$Server = ::crv::rpc::server::ServerReader<$req$, $resp$>;\n",
       "using $s$_$m$Server = ::crv::rpc::server::ServerWriter<$resp$>;\n",
       "using $s$_$m$Server = ::crv::rpc::server::ServerReaderWriter<$req$, $resp$>;\n"},
      {"using $s$_$m$Client = ::crv::rpc::server::ClientWriter<$req$, $resp$>;\n",
       "using $s$_$m$Client = ::crv::rpc::server::ClientReader<$resp$>;\n",
       "using $s$_$m$Client = ::crv::rpc::server::ClientReaderWriter<$req$, $resp$>;\n"},
  };
  bool any_stream = false;
  for (const Side& side : kSides) {
    for (int i = 0; i < s->method_count(); ++i) {
      const char* line = nullptr;
      switch (KindOf(s->method(i))) {
        case MethodKind::kUnary:
          continue;
        case MethodKind::kClientStream:
          line = side.client_stream;
          break;
        case MethodKind::kServerStream:
          line = side.server_stream;
          break;
        case MethodKind::kBidi:
          line = side.bidi;
          break;
      }
      o(line, MethodVars(ctx, s, i));
      any_stream = true;
    }
  }
  if (any_stream) o("\n");

  Vars sv{{"s", s->name()}, {"ns", ctx.ns}};
  o("class $s$Server {\n"
    " public:\n"
    "  virtual ~$s$Server() = default;\n",
    sv);
  for (int i = 0; i < s->method_count(); ++i) {
    Vars v = MethodVars(ctx, s, i);
    switch (KindOf(s->method(i))) {
      case MethodKind::kUnary:
        o("  virtual void $m$(::crv::rpc::server::CallContext& ctx, const $req$& request,\n"
          "      ::crv::rpc::server::Responder<$resp$> responder) = 0;\n",
          v);
        break;
      case MethodKind::kServerStream:
        o("  virtual void $m$(const $req$& request, ::$ns$::$s$_$m$Server stream) = 0;\n", v);
        break;
      default:
        o("  virtual void $m$(::$ns$::$s$_$m$Server stream) = 0;\n", v);
        break;
    }
  }
  o("};\n\n"
    "void Register$s$Server(::crv::rpc::server::ServerBuilder& builder,\n"
    "    ::$ns$::$s$Server& implementation);\n\n"
    "class $s$Client {\n"
    " public:\n"
    "  explicit $s$Client(const ::crv::rpc::server::Connection& connection);\n",
    sv);
  for (int i = 0; i < s->method_count(); ++i) {
    Vars v = MethodVars(ctx, s, i);
    switch (KindOf(s->method(i))) {
      case MethodKind::kUnary:
        o("  void $m$(const ::crv::rpc::server::Context& ctx, const $req$& request,\n"
          "      ::crv::rpc::server::Callback<$resp$> done,\n"
          "      const ::crv::rpc::server::CallOptions& options = {}) const;\n"
          "  ::crv::Result<$resp$> $m$(const ::crv::rpc::server::Context& ctx,\n"
          "      const $req$& request, const ::crv::rpc::server::CallOptions& options = {}) "
          "const;\n",
          v);
        break;
      case MethodKind::kServerStream:
        o("  ::crv::Result<::$ns$::$s$_$m$Client> $m$(const ::crv::rpc::server::Context& ctx,\n"
          "      const $req$& request, const ::crv::rpc::server::CallOptions& options = {}) "
          "const;\n",
          v);
        break;
      default:
        o("  ::crv::Result<::$ns$::$s$_$m$Client> $m$(const ::crv::rpc::server::Context& ctx,\n"
          "      const ::crv::rpc::server::CallOptions& options = {}) const;\n",
          v);
        break;
    }
  }
  o("\n"
    " private:\n"
    "  ::crv::rpc::server::ServiceClient client_;\n"
    "};\n\n");
}

void EmitServiceSource(Out& o, const Context& ctx, const ServiceDescriptor* s) {
  Vars sv{{"s", s->name()}, {"ns", ctx.ns}, {"full", s->full_name()}};
  o("// $full$\n\n"
    "void Register$s$Server(::crv::rpc::server::ServerBuilder& builder,\n"
    "    ::$ns$::$s$Server& implementation) {\n",
    sv);
  if (s->method_count() == 0) {
    o("  builder.AddService(::$ns$::k$s$Service, &implementation);\n", sv);
  } else {
    o("  auto service = builder.AddService(::$ns$::k$s$Service, &implementation);\n", sv);
  }
  static constexpr std::string_view kAdd[] = {"AddUnary", "AddClientStream", "AddServerStream",
                                              "AddBidiStream"};
  for (int i = 0; i < s->method_count(); ++i) {
    Vars v = MethodVars(ctx, s, i);
    v["add"] = std::string(kAdd[static_cast<int>(KindOf(s->method(i)))]);
    o("  service.$add$($i$, implementation, &::$ns$::$s$Server::$m$);\n", v);
  }
  o("}\n\n"
    "$s$Client::$s$Client(const ::crv::rpc::server::Connection& connection)\n"
    "    : client_(connection, ::$ns$::k$s$Service) {}\n\n",
    sv);
  for (int i = 0; i < s->method_count(); ++i) {
    Vars v = MethodVars(ctx, s, i);
    switch (KindOf(s->method(i))) {
      case MethodKind::kUnary:
        o("void $s$Client::$m$(const ::crv::rpc::server::Context& ctx, const $req$& request,\n"
          "    ::crv::rpc::server::Callback<$resp$> done,\n"
          "    const ::crv::rpc::server::CallOptions& options) const {\n"
          "  client_.Unary<$req$, $resp$>($i$, ctx, request, std::move(done), options);\n"
          "}\n\n"
          "::crv::Result<$resp$> $s$Client::$m$(const ::crv::rpc::server::Context& ctx,\n"
          "    const $req$& request, const ::crv::rpc::server::CallOptions& options) const {\n"
          "  return client_.Unary<$req$, $resp$>($i$, ctx, request, options);\n"
          "}\n\n",
          v);
        break;
      case MethodKind::kClientStream:
        o("::crv::Result<::$ns$::$s$_$m$Client> $s$Client::$m$(\n"
          "    const ::crv::rpc::server::Context& ctx,\n"
          "    const ::crv::rpc::server::CallOptions& options) const {\n"
          "  return client_.OpenClientStream<$req$, $resp$>($i$, ctx, options);\n"
          "}\n\n",
          v);
        break;
      case MethodKind::kServerStream:
        o("::crv::Result<::$ns$::$s$_$m$Client> $s$Client::$m$(\n"
          "    const ::crv::rpc::server::Context& ctx, const $req$& request,\n"
          "    const ::crv::rpc::server::CallOptions& options) const {\n"
          "  return client_.OpenServerStream<$req$, $resp$>($i$, ctx, request, options);\n"
          "}\n\n",
          v);
        break;
      case MethodKind::kBidi:
        o("::crv::Result<::$ns$::$s$_$m$Client> $s$Client::$m$(\n"
          "    const ::crv::rpc::server::Context& ctx,\n"
          "    const ::crv::rpc::server::CallOptions& options) const {\n"
          "  return client_.OpenBidiStream<$req$, $resp$>($i$, ctx, options);\n"
          "}\n\n",
          v);
        break;
    }
  }
}

}  // namespace

bool CheckServiceNames(Context& ctx) {
  // The service code shares the file's namespace with its messages and enumerations.
  std::set<std::string> taken;
  for (const Message& m : ctx.messages) taken.insert(m.code);
  for (const pb::EnumDescriptor* e : ctx.enums) taken.insert(CodeNameOf(e));
  auto clash = [&](const ServiceDescriptor* s, const std::string& name) {
    if (taken.count(name) == 0) return false;
    ctx.error = ctx.file->name() + ": " + s->full_name() + ": service code name " + name +
                " is taken by a message or enumeration";
    return true;
  };
  for (int i = 0; i < ctx.file->service_count(); ++i) {
    const ServiceDescriptor* s = ctx.file->service(i);
    for (const char* suffix : {"Server", "Client"}) {
      if (clash(s, s->name() + suffix)) return false;
    }
    for (int j = 0; j < s->method_count(); ++j) {
      if (s->method(j)->client_streaming() || s->method(j)->server_streaming()) {
        for (const char* suffix : {"Server", "Client"}) {
          if (clash(s, s->name() + "_" + s->method(j)->name() + suffix)) return false;
        }
      }
    }
    for (int j = 0; j < s->method_count(); ++j) {
      const MethodDescriptor* m = s->method(j);
      // The client and the interface take the method's name as it is declared.
      if (IsReservedWord(m->name())) {
        ctx.error = ctx.file->name() + ": " + m->full_name() + ": method named like a C++ word";
        return false;
      }
      for (const pb::Descriptor* d : {m->input_type(), m->output_type()}) {
        if (d->full_name() != kEmptyName && !IsGeneratedFile(d->file())) {
          ctx.error = ctx.file->name() + ": " + m->full_name() +
                      ": message of a file without generated code (" + d->full_name() + ")";
          return false;
        }
      }
    }
  }
  return true;
}

std::string GenerateServiceHeader(Context& ctx) {
  Out o;
  o("// Generated by protoc-gen-crv from $f$. Do not edit.\n"
    "#pragma once\n\n",
    {{"f", ctx.file->name()}});
  if (UsesEmpty(ctx)) o("#include \"api/runtime/empty.h\"\n");
  o("#include \"grpc/server/service.h\"\n"
    "#include \"$h$.crv.h\"\n\n"
    "namespace $ns$ {\n\n",
    {{"h", StripProto(ctx.file->name())}, {"ns", ctx.ns}});
  for (int i = 0; i < ctx.file->service_count(); ++i)
    EmitServiceHeader(o, ctx, ctx.file->service(i));
  o("}  // namespace $ns$\n", {{"ns", ctx.ns}});
  if (!o.error().empty() && ctx.error.empty()) ctx.error = ctx.file->name() + ": " + o.error();
  return o.str();
}

std::string GenerateServiceSource(Context& ctx) {
  Out o;
  o("// Generated by protoc-gen-crv from $f$. Do not edit.\n"
    "#include \"$h$.crv.grpc.h\"\n\n"
    "#include <utility>\n\n"
    "namespace $ns$ {\n\n",
    {{"f", ctx.file->name()}, {"h", StripProto(ctx.file->name())}, {"ns", ctx.ns}});
  for (int i = 0; i < ctx.file->service_count(); ++i)
    EmitServiceSource(o, ctx, ctx.file->service(i));
  o("}  // namespace $ns$\n", {{"ns", ctx.ns}});
  if (!o.error().empty() && ctx.error.empty()) ctx.error = ctx.file->name() + ": " + o.error();
  return o.str();
}

}  // namespace crv::gen

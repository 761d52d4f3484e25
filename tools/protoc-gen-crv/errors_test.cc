// The generator's refusals, through protoc as the build runs it: generation fails with a text that
// names the schema file, the element and the fault, and nothing is written.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace crv::gen {
namespace {

namespace fs = std::filesystem;

// A status of -1 remains when the shell could not be started. Otherwise it is the raw value from
// pclose, which is good only for comparing with 0.
struct Outcome {
  int status = -1;
  std::string output;
};

// protoc with the plugin on testdata/errors/<file>, writing into a folder of its own.
Outcome Generate(const std::string& file, const std::string& options, const fs::path& out) {
  // The variable is set for protoc and inherited by the plugin it starts. In a build with the
  // address sanitizer, a leak report at exit would otherwise change the status and the output
  // under test.
  std::string cmd = "ASAN_OPTIONS=detect_leaks=0 '" CRV_PROTOC
                    "' '--plugin=protoc-gen-crv=" CRV_PLUGIN "' '--crv_out=" +
                    out.string() + "'";
  if (!options.empty()) cmd += " '--crv_opt=" + options + "'";
  cmd += " -I '" CRV_TESTDATA "' -I '" CRV_SRC_ROOT "' '" CRV_TESTDATA "/errors/" + file + "' 2>&1";
  Outcome r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
  // The output was read to its end first, so protoc cannot block on a full pipe while pclose waits
  // for it to exit.
  r.status = pclose(p);
  return r;
}

TEST(GenErrorTest, RefusedSchemasAndOptionsFailWithTheirText) {
  // One row is one protoc run. The error text leaves out the file name, which the check below puts
  // in front, and a null error means that both generated files must appear.
  struct Case {
    const char* file;
    const char* options;
    const char* error;  // null: generates
  } cases[] = {
      {"valid.proto", "", nullptr},
      {"embed_nullable.proto", "", "errors.Frame.hdr: (crv.embed) needs (crv.nullable) = false"},
      {"embed_list.proto", "",
       "errors.Frame.hdrs: (crv.embed) needs a singular message field outside a oneof"},
      {"embed_scalar.proto", "",
       "errors.Frame.major: (crv.embed) needs a singular message field outside a oneof"},
      {"self_by_value.proto", "",
       "errors.Node holds itself by value through errors.Node.next: one of these fields must be "
       "nullable"},
      // A list of the message by value is no cycle; the path names the fields in order.
      {"cycle_by_value.proto", "",
       "errors.A holds itself by value through errors.A.b, errors.B.c, errors.C.a: one of these "
       "fields must be nullable"},
      {"option_not_bool.proto", "", "errors.Frame.mic: option (crv.nullable) must be a bool"},
      {"option_bool_range.proto", "", "errors.Frame.mic: option (crv.embed) must be a bool"},
      {"option_not_string.proto", "",
       "errors.Frame.dev_eui: option (crv.customtype) must be a string"},
      {"customtype_scalar.proto", "", "errors.Frame.dev_eui: customtype needs a bytes field"},
      {"customname.proto", "", "errors.Frame.mic: (crv.customname) \"M-I-C\" is not a C++ name"},
      {"member_taken.proto", "", "errors.Frame.size: member name Size is taken"},
      {"group.proto", "", "errors.Frame.part: groups are not supported"},
      {"valid.proto", "illegal_tag=tag", "illegal_tag must be key or wire_type"},
      {"valid.proto", "map_entry_wire_type=some", "map_entry_wire_type must be any or exact"},
      {"valid.proto", "bytes_presence=true,colour=red", "unknown option colour"},
      {"valid.proto", "grpc=yes", "grpc must be true or false"},
      // Only the service code cannot express these; the records alone are fine.
      {"method_keyword.proto", "", nullptr},
      {"method_keyword.proto", "grpc=true", "errors.Frames.delete: method named like a C++ word"},
      {"service_name_taken.proto", "grpc=true",
       "errors.Frames: service code name FramesServer is taken by a message or enumeration"},
      {"method_foreign.proto", "grpc=true",
       "errors.Clock.Now: message of a file without generated code (google.protobuf.Timestamp)"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.options);
    // Each row gets a numbered folder, since the same schema occurs in several rows and their
    // results must not mix.
    fs::path out = fs::path(CRV_ERRORS_OUT) / std::to_string(i++);
    // Files left by an earlier run could pass for fresh output in a row that generates, or fail
    // the emptiness check in one that is refused. The folder is then made again because protoc
    // does not create its output directory.
    fs::remove_all(out);
    fs::create_directories(out);
    Outcome r = Generate(c.file, c.options, out);
    if (c.error == nullptr) {
      EXPECT_EQ(r.status, 0) << r.output;
      std::string base = fs::path(c.file).stem().string();
      // The output keeps the schema's path below the include root: valid.proto gives
      // errors/valid.crv.h inside the row's folder.
      EXPECT_TRUE(fs::exists(out / "errors" / (base + ".crv.h")));
      EXPECT_TRUE(fs::exists(out / "errors" / (base + ".crv.cc")));
      continue;
    }
    EXPECT_NE(r.status, 0);
    // Matched as a part of the output, since protoc puts its own text around the plugin's. The row
    // for group.proto looks for "errors/group.proto: errors.Frame.part: groups are not supported".
    EXPECT_NE(r.output.find("errors/" + std::string(c.file) + ": " + c.error), std::string::npos)
        << r.output;
    // Even an empty subfolder would fail this, so a refused schema must leave no trace at all.
    EXPECT_TRUE(fs::is_empty(out)) << "written despite the fault";
  }
}

}  // namespace
}  // namespace crv::gen

// The service code: written only with the grpc option and only for files that declare services,
// leaving the message code as it is; and its shape, checked by the compiler.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>

#include "gentest/services/none.crv.grpc.h"
#include "gentest/services/services.crv.grpc.h"
#include "grpc/health/health.crv.grpc.h"

namespace crv::gen {
namespace {

namespace fs = std::filesystem;
namespace rs = ::crv::rpc::server;
namespace svc = ::crv::gentest::services;
using ::crv::api::runtime::Empty;

// protoc with the plugin on the files (below testdata), writing into out; whether it succeeded.
bool Generate(const std::string& files, const std::string& options, const fs::path& out,
              std::string& output) {
  fs::remove_all(out);
  fs::create_directories(out);
  std::string cmd = "ASAN_OPTIONS=detect_leaks=0 '" CRV_PROTOC
                    "' '--plugin=protoc-gen-crv=" CRV_PLUGIN "' '--crv_out=" +
                    out.string() + "'";
  if (!options.empty()) cmd += " '--crv_opt=" + options + "'";
  cmd += " -I '" CRV_TESTDATA "' -I '" CRV_SRC_ROOT "' " + files + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  return pclose(p) == 0;
}

std::string Read(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(GenServiceCodeTest, WrittenOnlyWithTheOptionAndOnlyForFilesWithServices) {
  const std::string files = "'" CRV_TESTDATA "/gentest/services/services.proto' '" CRV_TESTDATA
                            "/gentest/services/none.proto' '" CRV_TESTDATA "/errors/valid.proto'";
  const fs::path root(CRV_SERVICE_CODE_OUT);
  struct Case {
    const char* options;
    bool grpc;
  } cases[] = {{"", false}, {"grpc=false", false}, {"grpc=true", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    fs::path out = root / (c.grpc ? "on" : "off");
    std::string output;
    ASSERT_TRUE(Generate(files, c.options, out, output)) << output;
    for (const char* base : {"gentest/services/services", "gentest/services/none"}) {
      EXPECT_TRUE(fs::exists(out / (std::string(base) + ".crv.h"))) << base;
      EXPECT_EQ(fs::exists(out / (std::string(base) + ".crv.grpc.h")), c.grpc) << base;
      EXPECT_EQ(fs::exists(out / (std::string(base) + ".crv.grpc.cc")), c.grpc) << base;
    }
    // A file without services gets no service code, whatever the option.
    EXPECT_TRUE(fs::exists(out / "errors/valid.crv.h"));
    EXPECT_FALSE(fs::exists(out / "errors/valid.crv.grpc.h"));
    EXPECT_FALSE(fs::exists(out / "errors/valid.crv.grpc.cc"));
  }
  // The message code does not depend on the option.
  for (const char* name : {"gentest/services/services.crv.h", "gentest/services/services.crv.cc"}) {
    EXPECT_EQ(Read(root / "on" / name), Read(root / "off" / name)) << name;
  }
  // The service code names only the runtime of src/grpc/server, never the framework.
  std::string code = Read(root / "on/gentest/services/services.crv.grpc.h") +
                     Read(root / "on/gentest/services/services.crv.grpc.cc");
  EXPECT_EQ(code.find("::grpc::"), std::string::npos);
  EXPECT_EQ(code.find("grpcpp"), std::string::npos);
}

// The shape of src/grpc/server/README.md, for each method kind.
static_assert(std::is_same_v<svc::Streams_PutServer, rs::ServerReader<svc::Device, Empty>>);
static_assert(std::is_same_v<svc::Streams_GetServer, rs::ServerWriter<svc::Device>>);
static_assert(
    std::is_same_v<svc::Streams_BothServer, rs::ServerReaderWriter<svc::Device, svc::Device>>);
static_assert(std::is_same_v<svc::Streams_PutClient, rs::ClientWriter<svc::Device, Empty>>);
static_assert(std::is_same_v<svc::Streams_GetClient, rs::ClientReader<svc::Device>>);
static_assert(
    std::is_same_v<svc::Streams_BothClient, rs::ClientReaderWriter<svc::Device, svc::Device>>);
static_assert(std::is_same_v<decltype(&svc::StreamsServer::One),
                             void (svc::StreamsServer::*)(rs::CallContext&, const svc::Device&,
                                                          rs::Responder<svc::Device>)>);
static_assert(std::is_same_v<decltype(&svc::StreamsServer::Put),
                             void (svc::StreamsServer::*)(svc::Streams_PutServer)>);
static_assert(std::is_same_v<decltype(&svc::StreamsServer::Get),
                             void (svc::StreamsServer::*)(const Empty&, svc::Streams_GetServer)>);
static_assert(std::is_same_v<decltype(&svc::StreamsServer::Both),
                             void (svc::StreamsServer::*)(svc::Streams_BothServer)>);
static_assert(std::is_same_v<decltype(&svc::RegisterStreamsServer),
                             void (*)(rs::ServerBuilder&, svc::StreamsServer&)>);
static_assert(std::is_constructible_v<svc::StreamsClient, const rs::Connection&>);
static_assert(!std::is_convertible_v<const rs::Connection&, svc::StreamsClient>);
// A service without methods: the empty interface, its registration and a client.
static_assert(std::is_polymorphic_v<svc::NothingServer> && !std::is_abstract_v<svc::NothingServer>);
static_assert(std::is_same_v<decltype(&svc::RegisterNothingServer),
                             void (*)(rs::ServerBuilder&, svc::NothingServer&)>);
static_assert(std::is_constructible_v<svc::NothingClient, const rs::Connection&>);
// A file of messages of others, and a schema folder named grpc: its code is in crv::rpc::.
static_assert(std::is_same_v<svc::Watch_DevicesClient, rs::ClientWriter<svc::Device, Empty>>);
static_assert(std::is_abstract_v<::crv::rpc::health::HealthServer>);
static_assert(std::is_constructible_v<::crv::rpc::health::HealthClient, const rs::Connection&>);

}  // namespace
}  // namespace crv::gen

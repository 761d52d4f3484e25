/*
 * Pins down the naming rules of CamelCase and NamespaceOfPath with tables of inputs and expected
 * results. Generated code is used under these names, so a changed expectation means renamed types,
 * members or namespaces for its users.
 */
#include "names.h"

#include <gtest/gtest.h>

namespace crv::gen {
namespace {

// Covers digits before letters, kept and dropped underscores, a leading underscore and a name that
// is already in form.
TEST(GenCamelCaseTest, FollowsTheCodeNameRule) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"gc_cpu_fraction", "GcCpuFraction"},
      {"uses32_bit_f_cnt", "Uses32BitFCnt"},
      {"load_1", "Load_1"},
      {"rx1_dr_offset", "Rx1DrOffset"},
      {"m_hdr", "MHdr"},
      {"_private", "XPrivate"},
      {"a__b", "A_B"},
      {"Already", "Already"},
  };
  // The input is printed on failure, and EXPECT_EQ goes on to the remaining rows.
  for (const auto& c : cases) EXPECT_EQ(CamelCase(c.in), c.out) << c.in;
}

// The rows with log and grpc also show that only the direct parent counts, at any depth, and that
// folders below a renamed one keep their names.
TEST(GenNamespaceTest, FolderPathWithPlatformLibraryNamesRenamed) {
  struct Case {
    const char* path;
    const char* ns;
  } cases[] = {
      {"api/protocol/lorawan/lorawan.proto", "crv::api::protocol::lorawan"},
      {"api/api.proto", "crv::api"},
      {"top.proto", "crv"},
      {"my-pkg/v1.2/x.proto", "crv::my_pkg::v1_2"},
      // ::grpc stays visible inside crv::.
      {"grpc/health/health.proto", "crv::rpc::health"},
      {"grpc/x.proto", "crv::rpc"},
      {"log/grpc/x.proto", "crv::log::grpclog"},
      {"log/grpc/sub/x.proto", "crv::log::grpclog::sub"},
      {"api/grpc/x.proto", "crv::api::rpc"},
      {"api/log/grpc/x.proto", "crv::api::log::grpclog"},
      // Only whole folder names count.
      {"grpcx/x.proto", "crv::grpcx"},
      {"log/grpcx/x.proto", "crv::log::grpcx"},
      {"xlog/grpc/x.proto", "crv::xlog::rpc"},
  };
  for (const auto& c : cases) EXPECT_EQ(NamespaceOfPath(c.path), c.ns) << c.path;
}

}  // namespace
}  // namespace crv::gen

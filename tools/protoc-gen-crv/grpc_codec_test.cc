/*
 * Checks the gRPC serialization traits of a generated message: a sample must survive the trip
 * through one buffer and through many slices, and malformed bytes must come back as a gRPC status.
 */
#include "api/runtime/grpc_codec.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gentest/all.crv.h"

namespace crv::gentest {
namespace {

using Traits = ::grpc::SerializationTraits<Frame>;

Frame Sample() {
  Frame f;
  f.MIC = {1, 2, 3, 4};
  f.Header.Kind = Color::GREEN;
  f.Payload = Frame_Scalars{api::runtime::Ptr<Scalars>(Scalars{})};
  f.Holder.Remotes.push_back({"r", 7});
  return f;
}

TEST(GenGrpcCodecTest, RoundTripThroughByteBuffers) {
  ::grpc::ByteBuffer bb;
  bool own = false;
  ASSERT_TRUE(Traits::Serialize(Sample(), &bb, &own).ok());
  EXPECT_TRUE(own);
  EXPECT_EQ(bb.Length(), Sample().Size());

  // The receiver's message is reset before decoding.
  Frame got;
  got.MIC = {9};
  // Were decoding to merge into this message, the old entry would remain in the list and the
  // comparison would fail.
  got.Holder.Remotes.push_back({"old", 1});
  ASSERT_TRUE(Traits::Deserialize(&bb, &got).ok());
  EXPECT_TRUE(got.Equal(Sample())) << got.String();

  // A buffer of several slices.
  std::string bytes = Sample().Marshal();
  std::vector<::grpc::Slice> slices;
  // Slices of three bytes make fields straddle slice boundaries; ten bytes would give slices of 3,
  // 3, 3 and 1.
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    slices.emplace_back(bytes.data() + i, std::min<std::size_t>(3, bytes.size() - i));
  }
  ::grpc::ByteBuffer multi(slices.data(), slices.size());
  Frame again;
  ASSERT_TRUE(Traits::Deserialize(&multi, &again).ok());
  EXPECT_TRUE(again.Equal(Sample()));
}

// The input is field 3 with wire type 2 (3 << 3 | 2 = 0x1A), length 1, and a nested zero byte read
// as tag 0.
TEST(GenGrpcCodecTest, UndecodableBytesFailWithInternal) {
  ::grpc::Slice s(std::string("\x1A\x01\x00", 3));
  ::grpc::ByteBuffer bb(&s, 1);
  Frame f;
  auto st = Traits::Deserialize(&bb, &f);
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "proto: Scalars: illegal tag 0 (wire type 0)");
}

}  // namespace
}  // namespace crv::gentest

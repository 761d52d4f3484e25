/*
 * Checks the gRPC conversions against real grpc::Status objects: a wrapped kind must keep its
 * code, text and kind over a hop, and success must stay success both ways.
 */
#include "utils/errors/rpcstatus/rpcstatus.h"

#include <gtest/gtest.h>

namespace crv::utils::errors::rpcstatus {
namespace {

TEST(RPCStatus, KindCrossesAHop) {
  grpc::Status s = ToStatus(Wrap(NewErrNotFound("Device"), "NetworkServer did not return device"));
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "NetworkServer did not return device: Device not found");
  Error back = FromStatus(s);
  EXPECT_TRUE(IsNotFound(back));
  EXPECT_EQ(back.message(), s.error_message());
}

TEST(RPCStatus, OkAndOtherCodes) {
  EXPECT_TRUE(ToStatus(Error()).ok());
  EXPECT_FALSE(FromStatus(grpc::Status::OK));
  EXPECT_EQ(ToStatus(Canceled()).error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(ToStatus(EndOfStream()).error_code(), grpc::StatusCode::OUT_OF_RANGE);
  // This code has no kind of its own, so the error becomes internal and the code's name is kept in
  // the text.
  Error e = FromStatus(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "slow down"));
  EXPECT_EQ(e.message(), "Internal error: [ResourceExhausted] slow down");
}

}  // namespace
}  // namespace crv::utils::errors::rpcstatus

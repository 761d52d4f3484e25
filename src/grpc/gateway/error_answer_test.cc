/*
 * Checks the JSON answer byte for byte and the HTTP status of each code.
 */
#include "grpc/gateway/error_answer.h"

#include <gtest/gtest.h>

namespace crv::rpc::gateway {
namespace {

TEST(ErrorAnswerTest, StatusAndBody) {
  Response r;
  WriteError(errors::NewStatus(errors::Code::kNotFound, "device \"d\" not found"), r);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body,
            R"({"error":"device \"d\" not found","code":5,"message":"device \"d\" not found"})");

  // Without a status code: Unknown with the text.
  WriteError(errors::New("boom"), r);
  // The response is reused, so this also shows that a second call replaces the first answer.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"boom","code":2,"message":"boom"})");
}

TEST(ErrorAnswerTest, EveryCode) {
  // Indexed by the numeric code: want[5] is 404, for kNotFound. Entries 17 and 18 lie past the
  // last named code and expect the fallback.
  const int want[] = {200, 408, 500, 400, 504, 404, 409, 403, 429, 400,
                      409, 400, 501, 500, 503, 500, 401, 500, 500};
  for (int code = 0; code < int(std::size(want)); ++code) {
    EXPECT_EQ(HTTPStatusFromCode(static_cast<errors::Code>(code)), want[code]) << code;
  }
  EXPECT_EQ(HTTPStatusFromCode(static_cast<errors::Code>(-1)), 500);
}

}  // namespace
}  // namespace crv::rpc::gateway

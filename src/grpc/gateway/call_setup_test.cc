/*
 * Checks timeout parsing and the conversion of request headers into metadata and a deadline.
 * Requests are built by hand with only their headers set, and failures must carry the
 * InvalidArgument code. Time matters in one test only, which passes in its own clock reading.
 */
#include "grpc/gateway/call_setup.h"

#include <gtest/gtest.h>

#include <chrono>

namespace crv::rpc::gateway {
namespace {

using std::chrono::nanoseconds;

// Units are case-sensitive: "4m" is four milliseconds, "2M" two minutes, and "5s" is refused. The
// last row is the largest signed 64-bit count, which must still parse.
TEST(CallSetupTest, TimeoutNotation) {
  struct Case {
    const char* text;
    long long ns;  // -1: refused
  } cases[] = {
      {"1H", 3'600'000'000'000},
      {"2M", 120'000'000'000},
      {"3S", 3'000'000'000},
      {"4m", 4'000'000},
      {"5u", 5'000},
      {"6n", 6},
      {"0S", 0},
      {"", -1},
      {"S", -1},
      {"5", -1},
      {"5s", -1},
      {"-5S", -1},
      {"1.5S", -1},
      {"5 S", -1},
      // Overflowing values are refused, not wrapped into a deadline in the past.
      {"2562048H", -1},
      {"9223372036854775807H", -1},
      {"99999999999999999999n", -1},
      {"9223372036854775807n", 9223372036854775807},
  };
  for (const Case& c : cases) {
    auto d = ParseTimeout(c.text);
    if (c.ns < 0) {
      ASSERT_FALSE(d.ok()) << c.text;
      EXPECT_EQ(d.error().status_code(), errors::Code::kInvalidArgument);
      // The message repeats the text in full, also when it is empty.
      EXPECT_EQ(d.error().status_message(), std::string("invalid grpc-timeout: ") + c.text);
    } else {
      ASSERT_TRUE(d.ok()) << c.text;
      EXPECT_EQ(d->count(), c.ns) << c.text;
    }
  }
}

TEST(CallSetupTest, DeadlineBeyondTheClockIsRefused) {
  Request q;
  // This count parses on its own; it is adding it to the current time that overflows.
  q.headers = {{"grpc-timeout", "9223372036854775807n"}};
  auto s = FromHeaders(q);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().status_code(), errors::Code::kInvalidArgument);

  const auto now = std::chrono::system_clock::now();
  q.headers = {{"Grpc-Timeout", "2S"}};
  // Passing now in makes the difference exactly two seconds, however long the test takes.
  s = FromHeaders(q, now);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->deadline.has_value());
  EXPECT_EQ(*s->deadline - now, std::chrono::seconds(2));
}

TEST(CallSetupTest, MetadataHeadersBecomeLowerCaseEntries) {
  Request q;
  // "AAEC/w==" decodes to the bytes 00 01 02 ff. The two Token headers must both survive in order,
  // and Authorization lacks the prefix, so it must not show up.
  q.headers = {{"Grpc-Metadata-Token", "abc"},
               {"grpc-metadata-OFFSET", "20"},
               {"Grpc-Metadata-Trace-Bin", "AAEC/w=="},
               {"Authorization", "Bearer x"},
               {"Grpc-Metadata-Token", "second"}};
  auto s = FromHeaders(q);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_FALSE(s->deadline.has_value());
  ASSERT_NE(s->metadata.Get("token"), nullptr);
  EXPECT_EQ(*s->metadata.Get("token"), (crvctx::Metadata::Values{"abc", "second"}));
  EXPECT_EQ(*s->metadata.First("offset"), "20");
  // The length is given because the expected value begins with a NUL.
  EXPECT_EQ(*s->metadata.First("trace-bin"), std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(s->metadata.Get("authorization"), nullptr);
}

// Each of these would end the process inside the framework if it were sent.
TEST(CallSetupTest, EntriesTheFrameworkWouldRefuseAreInvalidArguments) {
  // The bare prefix leaves an empty key. The literal with \x01 is split, since a following "b"
  // would be read as part of the hex escape. The last row fails in base64 decoding, before its
  // entry is checked.
  struct Case {
    const char *name, *value;
  } cases[] = {
      {"Grpc-Metadata-", "x"},
      {"Grpc-Metadata-a b", "x"},
      {"Grpc-Metadata-a!b", "x"},
      {"Grpc-Metadata-caf\xc3\xa9", "x"},
      {"Grpc-Metadata-token",
       "a\x01"
       "b"},
      {"Grpc-Metadata-token", "line\r\nbreak"},
      {"Grpc-Metadata-token", "caf\xc3\xa9"},
      {"Grpc-Metadata-token", "del\x7f"},
      {"Grpc-Metadata-Trace-Bin", "not base64!"},
  };
  for (const Case& c : cases) {
    Request q;
    q.headers = {{c.name, c.value}};
    auto s = FromHeaders(q);
    ASSERT_FALSE(s.ok()) << c.name << ": " << c.value;
    EXPECT_EQ(s.error().status_code(), errors::Code::kInvalidArgument) << c.name;
  }
}

}  // namespace
}  // namespace crv::rpc::gateway

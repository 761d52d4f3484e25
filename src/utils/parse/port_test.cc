#include "utils/parse/port.h"

#include <gtest/gtest.h>

namespace crv::utils::parse {
namespace {

TEST(Port, Addresses) {
  struct {
    std::string_view address;
    std::int64_t want;
    std::string_view error;
  } cases[] = {
      {"localhost:1883", 1883, ""},
      {":5672", 5672, ""},
      {"[::1]:8883", 8883, ""},
      {"[2001:db8::1]:443", 443, ""},
      {"mqtt://broker.example:1883", 1883, ""},
      {"host:+80", 80, ""},
      {"host:-0", 0, ""},
      {"host:0080", 80, ""},
      {"host:70000", 70000, ""},
      {"host:9223372036854775807", 9223372036854775807, ""},
      {"localhost", 0, "Could not parse the port: malformated address"},
      {"", 0, "Could not parse the port: malformated address"},
      {"localhost:", 0, "parsing \"\": invalid syntax"},
      {"localhost:http", 0, "parsing \"http\": invalid syntax"},
      {"localhost: 80", 0, "parsing \" 80\": invalid syntax"},
      {"localhost:80 ", 0, "parsing \"80 \": invalid syntax"},
      {"localhost:+", 0, "parsing \"+\": invalid syntax"},
      {"localhost:0x50", 0, "parsing \"0x50\": invalid syntax"},
      {"host:9223372036854775808", 0, "parsing \"9223372036854775808\": value out of range"},
      {"host:-9223372036854775809", 0, "parsing \"-9223372036854775809\": value out of range"},
      {"localhost:-1", 0, "Invalid port number"},
      {"host:-9223372036854775808", 0, "Invalid port number"},
  };
  for (const auto& c : cases) {
    auto port = Port(c.address);
    if (c.error.empty()) {
      ASSERT_TRUE(port.ok()) << c.address << ": " << port.error().message();
      EXPECT_EQ(*port, c.want) << c.address;
    } else {
      ASSERT_FALSE(port.ok()) << c.address;
      EXPECT_EQ(port.error().message(), c.error) << c.address;
      EXPECT_EQ(errors::GetErrType(port.error()), "unknown") << "plain errors, no kind";
    }
  }
}

}  // namespace
}  // namespace crv::utils::parse

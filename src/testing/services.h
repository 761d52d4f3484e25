#pragma once
// What the tests of the shared test services (mosquitto, rabbitmq-server) use: the settings
// test.sh exports, and names of one run alone, so that runs side by side on one server never meet.

#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

namespace crv::test {

// The variable's value; "" when it is unset.
inline std::string ServiceEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// prefix and twelve random digits.
inline std::string UniqueName(std::string_view prefix) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::string(prefix) + std::to_string(rng() % 1000000000000ULL);
}

}  // namespace crv::test

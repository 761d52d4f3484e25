/*
 * Compares the text of device and application routing keys with literal strings, covering the
 * wildcards for empty IDs and events, an uplink key whose field is dropped, and an event name
 * holding a slash.
 */
#include "amqp/routing_keys.h"

#include <gtest/gtest.h>

namespace crv::amqp {
namespace {

TEST(RoutingKeysTest, Text) {
  const struct {
    std::string got, want;
  } cases[] = {
      {DeviceKey{"app1", "dev1", "up", ""}.String(), "app1.devices.dev1.up"},
      {DeviceKey{"app1", "dev1", "up", "gps"}.String(), "app1.devices.dev1.up"},
      {DeviceKey{"", "", "down", ""}.String(), "*.devices.*.down"},
      {DeviceKey{"app1", "dev1", "events", ""}.String(), "app1.devices.dev1.events.#"},
      {DeviceKey{"app1", "dev1", "events", "down/sent"}.String(),
       "app1.devices.dev1.events.down/sent"},
      {ApplicationKey{"app1", "events", ""}.String(), "app1.events.#"},
      {ApplicationKey{"app1", "events", "create"}.String(), "app1.events.create"},
      {ApplicationKey{"", "events", "create"}.String(), "*.events.create"},
  };
  // EXPECT_EQ does not end the loop, so one run shows each wrong key.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace crv::amqp

/*
 * Pins the text form of topics, what the parsers accept, how filters match, and how payload fields
 * become publishable names. Most tests walk a table and print the failing input, so a new case is
 * usually one more row. The two FieldsTest tests cover the functions of mqtt/fields.h.
 */
#include "mqtt/topics.h"

#include <gtest/gtest.h>

#include "mqtt/fields.h"

namespace crv::mqtt {
namespace {

// The "down" row carries a field to show that String leaves it out, and the empty event shows the
// "+" that takes its place.
TEST(TopicTest, DeviceTopicText) {
  const struct {
    DeviceTopic topic;
    std::string want;
  } cases[] = {
      {{"app1", "dev1", "up", ""}, "app1/devices/dev1/up"},
      {{"app1", "dev1", "up", "gps/lat"}, "app1/devices/dev1/up/gps/lat"},
      {{"", "", "down", "x"}, "+/devices/+/down"},
      {{"app1", "dev1", "events", ""}, "app1/devices/dev1/events/+"},
      {{"app1", "dev1", "events", "down/sent"}, "app1/devices/dev1/events/down/sent"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.topic.String(), c.want);
}

TEST(TopicTest, ApplicationTopicText) {
  EXPECT_EQ((ApplicationTopic{"app1", "events", ""}.String()), "app1/events/#");
  EXPECT_EQ((ApplicationTopic{"", "events", "create"}.String()), "+/events/create");
}

// Parsing is not an exact inverse of String: the trailing slash of "gps/lat/" is lost, and
// "downlink" reads as "down" with the tail "link" dropped.
TEST(TopicTest, ParseDeviceTopic) {
  const struct {
    std::string text;
    DeviceTopic want;
  } ok[] = {
      {"app1/devices/dev1/up/gps/lat/", {"app1", "dev1", "up", "gps/lat"}},
      {"+/devices/+/down", {"", "", "down", ""}},
      {"app1/devices/dev1/downlink", {"app1", "dev1", "down", ""}},
      {"app1/devices/dev1/events/activations", {"app1", "dev1", "events", "activations"}},
      {"app-1/devices/d_1/up", {"app-1", "d_1", "up", ""}},
  };
  for (const auto& c : ok) {
    auto got = ParseDeviceTopic(c.text);
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // In order: an upper-case letter, "_" in an event, a one-character ID, no type, "#" in a field
  // path, a wrong second level, and empty text.
  for (const char* bad :
       {"App1/devices/dev1/up", "app1/devices/dev1/events/down_sent", "a/devices/dev1/up",
        "app1/devices/dev1", "app1/devices/dev1/up/a#", "app1/device/dev1/up", ""}) {
    auto got = ParseDeviceTopic(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().message(), "Invalid topic format");
  }
}

// A "#" is kept as the field, unlike "+" in an ID, which becomes empty. String gives the same text
// for "#" and for an empty field.
TEST(TopicTest, ParseApplicationTopic) {
  auto all = ParseApplicationTopic("app1/events/#");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, (ApplicationTopic{"app1", "events", "#"}));
  auto create = ParseApplicationTopic("+/events/create");
  ASSERT_TRUE(create.ok());
  EXPECT_EQ(*create, (ApplicationTopic{"", "events", "create"}));
  EXPECT_FALSE(ParseApplicationTopic("app1/devices/dev1/up").ok());
  EXPECT_FALSE(ParseApplicationTopic("App1/events/x").ok());
}

// The cases "a/b" with "a/b/c" and the reverse check that neither side may run out first, while
// "app1/events/#" also takes its parent level "app1/events".
TEST(TopicTest, Matches) {
  const struct {
    const char* filter;
    const char* topic;
    bool want;
  } cases[] = {
      {"+/devices/+/down", "app1/devices/dev1/down", true},
      {"+/devices/+/up", "app1/devices/dev1/up/temperature", false},
      {"app1/devices/dev1/events/+", "app1/devices/dev1/events/down/sent", false},
      {"app1/events/#", "app1/events/create", true},
      {"app1/events/#", "app1/events", true},
      {"app1/events/#", "app2/events/create", false},
      {"a/b", "a/b/c", false},
      {"a/b/c", "a/b", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TopicMatches(c.filter, c.topic), c.want) << c.filter << " " << c.topic;
}

TEST(FieldsTest, Flatten) {
  core::types::PayloadFields fields{
      {"temperature", 21.5},
      {"gps", core::types::JSONValue::Object{{"lat", 52.1}}},
      {"list", core::types::JSONValue::Array{core::types::JSONValue::Object{{"x", 1}}}},
  };
  auto flat = FlattenFields(fields);
  std::vector<std::string> names;
  for (const auto& [name, _] : flat) names.push_back(name);
  // An object is listed itself and then by its members, so "gps" comes before "gps/lat". An array
  // is listed whole: there is no name for the "x" inside "list".
  EXPECT_EQ(names, (std::vector<std::string>{"gps", "gps/lat", "list", "temperature"}));
  EXPECT_EQ(*flat[1].second, core::types::JSONValue(52.1));
}

TEST(FieldsTest, PublishableNames) {
  // The length is given for the last name because a plain literal would end at its zero byte and
  // test just "a".
  for (const std::string& bad :
       std::vector<std::string>{"a+b", "a#", "*", std::string("a\0b", 3)}) {
    EXPECT_FALSE(PublishableFieldName(bad)) << bad;
  }
  EXPECT_TRUE(PublishableFieldName("gps/lat"));
}

}  // namespace
}  // namespace crv::mqtt

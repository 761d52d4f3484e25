/*
 * Builds and parses topic text and matches topics against filters. The parsers check the whole
 * text with a regular expression, turn a "+" ID into an empty string and strip the slashes around
 * the field; the String methods turn an empty ID back into "+".
 */
#include "mqtt/topics.h"

#include <re2/re2.h>

#include "utils/errors/errors.h"

namespace crv::mqtt {

namespace {

std::string OrWildcard(const std::string& id) { return id.empty() ? "+" : id; }

std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

Error InvalidTopic() { return utils::errors::New("Invalid topic format"); }

// Compiled once; RE2 objects are safe for concurrent matching.
const RE2& DeviceTopicRE() {
  // An ID has 2 to 36 lower-case letters or digits, with at most one "_" or "-" between two of
  // them: "d_1" passes, "a" and "a--b" do not.
  static const RE2 re(
      R"(^([0-9a-z](?:[_-]?[0-9a-z]){1,35}|\+)/(devices)/([0-9a-z](?:[_-]?[0-9a-z]){1,35}|\+)/(events|up|down)([0-9a-z/]+)?$)");
  return re;
}

const RE2& ApplicationTopicRE() {
  static const RE2 re(R"(^([0-9a-z](?:[_-]?[0-9a-z]){1,35}|\+)/(events)([0-9a-z/-]+|/#)?$)");
  return re;
}

}  // namespace

std::string DeviceTopic::String() const {
  std::string t = OrWildcard(AppID) + "/devices/" + OrWildcard(DevID) + "/" + Type;
  std::string field = Field;
  // "+" covers one level, so this filter takes "activations" but not "down/sent".
  if (Type == kEvents && field.empty()) field = "+";
  if ((Type == kUplink || Type == kEvents) && !field.empty()) t += "/" + field;
  return t;
}

std::string ApplicationTopic::String() const {
  std::string t = OrWildcard(AppID) + "/" + Type;
  if (Type == kEvents) t += "/" + (Field.empty() ? std::string("#") : Field);
  return t;
}

Result<DeviceTopic> ParseDeviceTopic(std::string_view topic) {
  std::string app, devices, dev, type, field;
  if (!RE2::FullMatch(topic, DeviceTopicRE(), &app, &devices, &dev, &type, &field)) {
    return InvalidTopic();
  }
  DeviceTopic t;
  t.AppID = app == "+" ? "" : app;
  t.DevID = dev == "+" ? "" : dev;
  t.Type = type;
  // The expression also accepts a tail after "down"; it is dropped here, so Field stays empty.
  if (type == kUplink || type == kEvents) t.Field = std::string(TrimSlashes(field));
  return t;
}

Result<ApplicationTopic> ParseApplicationTopic(std::string_view topic) {
  std::string app, type, field;
  if (!RE2::FullMatch(topic, ApplicationTopicRE(), &app, &type, &field)) return InvalidTopic();
  ApplicationTopic t;
  t.AppID = app == "+" ? "" : app;
  t.Type = type;
  t.Field = std::string(TrimSlashes(field));
  return t;
}

bool TopicMatches(std::string_view filter, std::string_view topic) {
  while (true) {
    const std::size_t fs = filter.find('/');
    const std::string_view f = filter.substr(0, fs);
    if (f == "#") return true;
    const std::size_t ts = topic.find('/');
    const std::string_view t = topic.substr(0, ts);
    if (f != "+" && f != t) return false;
    // One side is at its last level and the levels so far agree. fs == ts means both ended
    // together; "a/b" against "a/b/c" leaves ts set and fails.
    if (fs == std::string_view::npos || ts == std::string_view::npos) {
      // "a/#" also matches "a" itself.
      return fs == ts || (ts == std::string_view::npos && filter.substr(fs + 1) == "#");
    }
    filter.remove_prefix(fs + 1);
    topic.remove_prefix(ts + 1);
  }
}

}  // namespace crv::mqtt

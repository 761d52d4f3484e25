#include "log/handlers/json/json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/temp_dir.h"

namespace crv::log::handlers::json {
namespace {

TEST(JSONFile, AppendsOneObjectPerLine) {
  const test::TempDir dir("crv-json");
  const std::string path = dir.Path("handler.log");
  std::ofstream(path) << "earlier\n";
  {
    auto h = Handler::Open(path);
    ASSERT_TRUE(h.ok()) << h.error().message();
    Field fields[] = {{"a", 1}};
    Entry e{.level = Level::kInfo,
            .time = Time(std::chrono::seconds(1)),
            .message = "m",
            .fields = fields};
    ASSERT_TRUE((*h)->HandleLog(e).ok());
    e.message = "n";
    e.fields = {};
    ASSERT_TRUE((*h)->HandleLog(e).ok());
  }
  std::stringstream got;
  got << std::ifstream(path).rdbuf();
  EXPECT_EQ(got.str(),
            "earlier\n"
            "{\"fields\":{\"a\":1},\"level\":\"info\",\"timestamp\":\"1970-01-01T00:00:01Z\","
            "\"message\":\"m\"}\n"
            "{\"fields\":{},\"level\":\"info\",\"timestamp\":\"1970-01-01T00:00:01Z\","
            "\"message\":\"n\"}\n");
}

TEST(JSONFile, Failures) {
  EXPECT_FALSE(Handler::Open("/nonexistent-dir/x.log").ok());
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  Handler h(full, "/dev/full");
  Status s = h.HandleLog(Entry{.level = Level::kInfo, .message = "m"});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "write /dev/full: No space left on device");
  std::fclose(full);
}

}  // namespace
}  // namespace crv::log::handlers::json

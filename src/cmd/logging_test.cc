#include "cmd/logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "config/memory_reader.h"
#include "config/store.h"
#include "log/prometheus/prometheus.h"
#include "testing/process/process.h"
#include "testing/temp_dir.h"

namespace crv::cmd {
namespace {

TEST(LoggingTest, UserInformationLeavesURLs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://user:secret@account.example.org/x?y=1", "https://account.example.org/x?y=1"},
      {"https://user@account.example.org", "https://account.example.org"},
      {"https://a:b@c@host:8443/p@q", "https://host:8443/p@q"},
      {"https://account.example.org/users/x@y", "https://account.example.org/users/x@y"},
      {"file:///etc/crv/key.pub", "file:///etc/crv/key.pub"},
      {"not a url", "not a url"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(WithoutUserInfo(in), want) << in;
}

TEST(LoggingTest, IndexPrefixNamesTheCommand) {
  EXPECT_EQ(IndexPrefix(config::MemoryReader{{"elasticsearch-prefix", "x"}}, "router"),
            "x-router");
  EXPECT_EQ(IndexPrefix(config::MemoryReader{}, "router"), "router");
  EXPECT_EQ(IndexPrefix(config::MemoryReader{}, "gen-keypair"), "gen-keypair");
}

TEST(LoggingTest, FileIsAppendedWith0644AndDebugIsCountedWhenDropped) {
  test::TempDir dir;
  const mode_t old = umask(0);  // the file's bits are 0644, not what the umask leaves of 0666
  const std::string path = dir.Path("crv.log");
  auto value = [](std::string_view level) {
    return log::prometheus::LogCounter().WithLabelValues(level).Value();
  };
  for (const char* msg : {"first run", "second run"}) {
    auto logging =
        Logging::SetUp(config::MemoryReader{{"no-cli-logs", true}, {"log-file", path}}, "test");
    ASSERT_TRUE(logging.ok()) << logging.error().message();
    const double debug_before = value("debug");
    (*logging)->ctx()->Debug("dropped");
    EXPECT_EQ(value("debug"), debug_before + 1);
    (*logging)->ctx()->Info(msg);
    (*logging)->Close();
    (*logging)->ctx()->Info("after the close");  // goes nowhere, and does not crash
  }
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);
  const std::string text = test::ReadFile(path);
  EXPECT_NE(text.find("\"message\":\"first run\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"message\":\"second run\""), std::string::npos) << text;
  EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
  EXPECT_EQ(text.find("after the close"), std::string::npos) << text;
}

TEST(LoggingTest, DebugFromTheEnvironment) {
  for (const auto& [value, want] : {std::pair{"true", true}, {"", false}, {"no", false}}) {
    test::TempDir dir;
    const std::string path = dir.Path("crv.log");
    config::Store store([value = std::string(value)](const std::string& name) {
      return name == "CRV_DEBUG" ? std::optional<std::string>(value) : std::nullopt;
    });
    store.SetFlag("no-cli-logs", true);
    store.SetFlag("log-file", path);
    auto logging = Logging::SetUp(store, "test");
    ASSERT_TRUE(logging.ok());
    (*logging)->ctx()->Debug("kept");
    (*logging)->Close();
    EXPECT_EQ(test::ReadFile(path).find("\"level\":\"debug\"") != std::string::npos, want)
        << value;
  }
}

TEST(LoggingTest, AFileThatCannotBeOpenedFails) {
  test::TempDir dir;
  auto logging = Logging::SetUp(
      config::MemoryReader{{"no-cli-logs", true}, {"log-file", dir.Path("none/crv.log")}},
      "test");
  ASSERT_FALSE(logging.ok());
  EXPECT_EQ(logging.error().message().rfind("Could not open log file: ", 0), 0u)
      << logging.error().message();
}

}  // namespace
}  // namespace crv::cmd

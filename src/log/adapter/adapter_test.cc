/*
 * Checks the adapter through the JSON its entries render to: a recording handler keeps the lines,
 * and the fixture's exit hook stores the status instead of ending the process. The death test
 * leaves the default exit in place and reads back the file its child process wrote.
 */
#include "log/adapter/adapter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "log/json.h"

namespace crv::log::adapter {
namespace {

struct Recorder : Handler {
  std::vector<std::string> lines;
  Status HandleLog(const Entry& e) override {
    std::string s;
    AppendEntryJSON(s, e);
    // The time stamp varies; tests compare the rest.
    auto at = s.find(",\"timestamp\"");
    // Cuts from the comma before the time stamp to the comma before the message, so the rest still
    // reads as one object.
    s.erase(at, s.find(",\"message\"") - at);
    lines.push_back(s);
    return Status();
  }
};

struct Fixture {
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  // Stays -1 until the logger asks for an exit.
  int exited = -1;
  // The hook captures this, so a Fixture must not be copied or moved while its logger is in use.
  std::shared_ptr<Logger> core = std::make_shared<Logger>(
      Level::kInfo, rec, Logger::Options{.exit = [this](int s) { exited = s; }});
  std::shared_ptr<InterfaceWrapper> log = Wrap(core);
};

TEST(Adapter, DerivedLoggersKeepTheirFields) {
  Fixture f;
  auto one = f.log->WithField("a", 1);
  auto two = one->WithField("a", 2);
  std::string owned = "kept";
  // One value comes from a temporary and one from a variable changed below, so a derived logger
  // that kept views would show wrong text.
  auto three = two->WithFields({{"b", std::string(owned)}, {"c", owned}});
  owned = "changed";  // derived loggers own copies
  two->Info("two");
  one->Info("one");
  three->Warnf("three {}", 3);
  // The key a was added as 1, then 2, and now 4 for this call; the output holds it once, with the
  // latest value.
  three->WithError(utils::errors::New("boom"))->Error("err", {{"a", 4}});
  f.log->Debug("below the level");
  EXPECT_EQ(f.rec->lines,
            (std::vector<std::string>{
                "{\"fields\":{\"a\":2},\"level\":\"info\",\"message\":\"two\"}",
                "{\"fields\":{\"a\":1},\"level\":\"info\",\"message\":\"one\"}",
                "{\"fields\":{\"a\":2,\"b\":\"kept\",\"c\":\"kept\"},\"level\":\"warn\","
                "\"message\":\"three 3\"}",
                "{\"fields\":{\"a\":4,\"b\":\"kept\",\"c\":\"kept\",\"error\":\"boom\"},"
                "\"level\":\"error\",\"message\":\"err\"}",
            }));
}

TEST(Adapter, MustParseLevel) {
  Fixture f;
  f.log->MustParseLevel("WARNING");
  EXPECT_EQ(f.core->level(), Level::kWarn);
  EXPECT_EQ(f.exited, -1);
  // The hook returns, so the call continues past Fatal and must leave the level at warn.
  f.log->MustParseLevel("verbose");
  EXPECT_EQ(f.exited, 1);
  EXPECT_EQ(f.core->level(), Level::kWarn);
  ASSERT_EQ(f.rec->lines.size(), 1u);
  EXPECT_EQ(f.rec->lines[0],
            "{\"fields\":{\"error\":\"invalid level\",\"level\":\"verbose\"},\"level\":\"fatal\","
            "\"message\":\"Could not parse log level\"}");
}

// The real end of the process: status 1, and the entry is in the output first.
TEST(AdapterDeathTest, FatalEndsTheProcessWithStatusOne) {
  // In this style the child starts the test binary anew and runs up to the statement, so the path
  // must come out the same in both processes.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string path = ::testing::TempDir() + "crv_adapter_fatal.txt";
  // A file left by an earlier run could otherwise satisfy the check for the message.
  std::remove(path.c_str());
  EXPECT_EXIT(
      {
        std::FILE* f = std::fopen(path.c_str(), "w");
        struct ToFile : Handler {
          std::FILE* f;
          std::string buf;
          Status HandleLog(const Entry& e) override {
            AppendEntryJSON(buf, e);  // held back until the flush
            return Status();
          }
          // Only this writes the entry to the file, so finding it there shows that Fatal flushed
          // before exiting.
          void Flush(Deadline) override { std::fputs(buf.c_str(), f); }
        };
        auto h = std::make_shared<ToFile>();
        h->f = f;
        Wrap(std::make_shared<Logger>(Level::kDebug, h))->Fatal("Could not start gRPC server");
        std::fputs("not reached", f);
      },
      ::testing::ExitedWithCode(1), "");
  std::stringstream got;
  got << std::ifstream(path).rdbuf();
  EXPECT_NE(got.str().find("\"message\":\"Could not start gRPC server\""), std::string::npos)
      << got.str();
  EXPECT_EQ(got.str().find("not reached"), std::string::npos);
}

}  // namespace
}  // namespace crv::log::adapter

/*
 * Checks how values are joined into a message, and how framework messages and direct calls travel
 * through the wrapper, the adapter and the core logger to a recording handler. Installation is
 * process-wide, so the second test ends by installing another wrapper.
 */
#include "log/grpc/grpc.h"

#include <grpc/support/log.h>
#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include <type_traits>

#include "log/adapter/adapter.h"

namespace crv::log::grpclog {

// The folder is named like the platform library, the namespace is not, so `grpc::` still names the
// platform here.
static_assert(std::is_same_v<grpc::Status, ::grpc::Status>);

namespace {

struct Recorder : Handler {
  std::vector<std::pair<Level, std::string>> got;
  Status HandleLog(const Entry& e) override {
    got.emplace_back(e.level, std::string(e.message));
    return Status();
  }
};

TEST(GRPC, PrintJoinsLikeAPlainPrint) {
  EXPECT_EQ(Sprint("a", "b"), "ab");
  // A blank needs non-text on both sides: it stands between 1 and 2 and between 3 and 4.5, but not
  // next to "x".
  EXPECT_EQ(Sprint(1, 2, "x", 3, 4.5), "1 2x3 4.5");
  EXPECT_EQ(Sprint("n=", 3, true), "n=3 true");
}

TEST(GRPC, FrameworkMessagesAreDebug) {
  auto rec = std::make_shared<Recorder>();
  int exited = -1;
  // The exit hook only stores the status, so the fatal entry below does not end the test process.
  auto core = std::make_shared<Logger>(Level::kDebug, rec,
                                       Logger::Options{.exit = [&](int s) { exited = s; }});
  auto w = Wrap(adapter::Wrap(core));
  Install(w);
  gpr_log(__FILE__, __LINE__, GPR_LOG_SEVERITY_ERROR, "connection %d failed", 7);
  gpr_log(__FILE__, __LINE__, GPR_LOG_SEVERITY_INFO, "info");
  gpr_log(__FILE__, __LINE__, GPR_LOG_SEVERITY_DEBUG, "debug");
  w->Println("warning", 1);
  w->Printf("{}-{}", 1, 2);
  w->Fatalln("fatal");
  EXPECT_EQ(exited, 1);
  ASSERT_EQ(rec->got.size(), 6u);
  EXPECT_EQ(rec->got[0], std::make_pair(Level::kDebug, std::string("connection 7 failed")));
  EXPECT_EQ(rec->got[1].second, "info");
  EXPECT_EQ(rec->got[2].second, "debug");
  EXPECT_EQ(rec->got[3], std::make_pair(Level::kDebug, std::string("warning1")));
  EXPECT_EQ(rec->got[4].second, "1-2");
  EXPECT_EQ(rec->got[5], std::make_pair(Level::kFatal, std::string("fatal")));
  // The replaced wrapper stays alive, and its logger's exit hook refers to a local of this test,
  // so framework messages must stop reaching it before the test returns.
  Install(Wrap(Noop()));  // the test's logger goes away
}

}  // namespace
}  // namespace crv::log::grpclog

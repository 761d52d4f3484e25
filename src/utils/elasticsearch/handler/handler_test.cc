/*
 * Runs the batching handler and its HTTP client against a local BulkServer and checks the requests
 * that arrive there. A manual clock fixes the date in the index name, while flush deadlines and
 * the hanging or slow server run on real time. Failures are read from captured standard error, so
 * those tests let the handler finish its reports before they compare the text.
 */
#include "utils/elasticsearch/handler/handler.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <thread>

#include "testing/manual_clock.h"
#include "utils/elasticsearch/handler/client.h"
#include "utils/elasticsearch/handler/testing.h"

namespace crv::utils::elasticsearch::handler {
namespace {

using namespace std::chrono_literals;
using log::Entry;
using log::Field;
using log::Level;

using test::BulkServer;

// The slash added to the address makes New strip it: the request path must still be /_bulk.
std::shared_ptr<HTTPClient> ClientFor(const BulkServer& s, std::string user = "",
                                      std::string pass = "") {
  auto c = HTTPClient::New({.Address = s.Address() + "/", .Username = user, .Password = pass});
  EXPECT_TRUE(c.ok());
  return *c;
}

// Splits at line ends, without keeping them. After the loop at is one past the last line end, so
// it equals the size just when nothing follows that line end.
std::vector<std::string> Lines(const std::string& body) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t nl; (nl = body.find('\n', at)) != std::string::npos; at = nl + 1) {
    out.push_back(body.substr(at, nl - at));
  }
  EXPECT_EQ(at, body.size()) << "body must end with a line end";
  return out;
}

// Reads the numbers as local time, as IndexName does when it writes the date, so the expected
// index names hold in whatever time zone the tests run.
std::chrono::system_clock::time_point Local(int year, int mon, int day, int h, int m, int s) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // Leaves it to mktime to find out whether summer time applies.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The entry borrows msg and fields. A temporary string passed by a caller lives until the end of
// the full expression, which is long enough for HandleLog. The fixed time stamps the document; the
// index is dated by the handler's clock instead.
Entry At(std::string_view msg, std::span<const Field> fields = {}) {
  return Entry{.level = Level::kInfo,
               .time = log::Time(std::chrono::seconds(1596801600)),
               .message = msg,
               .fields = fields};
}

TEST(Elasticsearch, FullBatchGoesOutInOneRequest) {
  BulkServer srv;
  crv::test::ManualClock clock(Local(2020, 8, 7, 12, 0, 0));
  auto h = Handler::New({.BufferSize = 10,
                         .Client = ClientFor(srv, "elastic", "pw"),
                         .Prefix = "router",
                         .Hostname = "gw-host",
                         .Clock = &clock});
  const uint8_t dead[] = {0xDE, 0xAD};
  // One field that the handler must override and one whose bytes it must write as hex.
  Field fields[] = {{"hostname", "overridden"}, {"payload", std::span<const uint8_t>(dead)}};
  for (int i = 1; i <= 11; ++i) {
    ASSERT_TRUE(h->HandleLog(At("entry " + std::to_string(i), fields)).ok());
  }
  auto got = srv.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/_bulk");
  EXPECT_EQ(got[0].content_type, "application/json");
  EXPECT_EQ(got[0].authorization, "Basic ZWxhc3RpYzpwdw==");
  auto lines = Lines(got[0].body);
  // Ten entries at two lines each: actions at the even places, documents at the odd ones.
  ASSERT_EQ(lines.size(), 20u);
  for (size_t i = 0; i < lines.size(); i += 2) {
    EXPECT_EQ(lines[i], "{\"index\":{\"_index\":\"router-2020.08.07\",\"_type\":\"log\"}}");
  }
  EXPECT_EQ(lines[1],
            "{\"fields\":{\"hostname\":\"gw-host\",\"payload\":\"DEAD\"},\"level\":\"info\","
            "\"timestamp\":\"2020-08-07T12:00:00Z\",\"message\":\"entry 1\"}");
  EXPECT_NE(lines[19].find("\"message\":\"entry 10\""), std::string::npos);

  // The eleventh started a batch of its own, which a flush sends.
  h->Flush(std::chrono::steady_clock::now() + 2s);
  got = srv.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Lines(got[1].body).size(), 2u);
  EXPECT_NE(got[1].body.find("entry 11"), std::string::npos);
}

TEST(Elasticsearch, BatchKeepsTheDayItStarted) {
  BulkServer srv;
  // One second before midnight: the advance of two seconds after the first entry lands at 00:00:01
  // on the 8th, while the first batch is still open.
  crv::test::ManualClock clock(Local(2020, 8, 7, 23, 59, 59));
  auto h = Handler::New({.BufferSize = 3, .Client = ClientFor(srv), .Clock = &clock});
  for (int i = 1; i <= 6; ++i) {
    ASSERT_TRUE(h->HandleLog(At("e" + std::to_string(i))).ok());
    if (i == 1) clock.Advance(2s);  // past midnight: the second and third join the first's day
  }
  auto got = srv.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  // Batches are sent side by side and may arrive in either order.
  if (got[0].body.find("\"e1\"") == std::string::npos) std::swap(got[0], got[1]);
  for (int b = 0; b < 2; ++b) {
    auto lines = Lines(got[b].body);
    ASSERT_EQ(lines.size(), 6u);
    for (size_t i = 0; i < lines.size(); i += 2) {
      EXPECT_EQ(lines[i], b == 0
                              ? "{\"index\":{\"_index\":\"logs-2020.08.07\",\"_type\":\"log\"}}"
                              : "{\"index\":{\"_index\":\"logs-2020.08.08\",\"_type\":\"log\"}}");
      // Batch b holds the entries b * 3 + 1 to b * 3 + 3. For b = 1 and i = 4 the number is 3 + 2
      // + 1 = 6.
      EXPECT_NE(lines[i + 1].find("\"e" + std::to_string(b * 3 + i / 2 + 1) + "\""),
                std::string::npos);
    }
  }
}

// The prefix is the operator's text: the action line stays JSON whatever it holds.
TEST(Elasticsearch, PrefixIsEscapedInTheActionLine) {
  BulkServer srv;
  crv::test::ManualClock clock(Local(2020, 8, 7, 12, 0, 0));
  // A batch of one goes out as soon as it is logged, without a flush.
  auto h = Handler::New(
      {.BufferSize = 1, .Client = ClientFor(srv), .Prefix = "a\",\"_x\":\"\\", .Clock = &clock});
  ASSERT_TRUE(h->HandleLog(At("e")).ok());
  auto got = srv.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  // The quotes and the backslash come back escaped, so the whole prefix stays inside the index
  // name and _x does not become a key.
  EXPECT_EQ(Lines(got[0].body).at(0),
            "{\"index\":{\"_index\":\"a\\\",\\\"_x\\\":\\\"\\\\-2020.08.07\",\"_type\":\"log\"}}");
}

TEST(Elasticsearch, Defaults) {
  Config c;
  c.Defaults();
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(c.BufferSize, 100);
  EXPECT_EQ(c.Prefix, "logs");
  EXPECT_EQ(c.Hostname, host);
  crv::test::ManualClock clock(Local(2020, 8, 7, 10, 0, 0));
  // No client is needed: nothing is logged, so the destructor has nothing to send.
  Handler h(Config{.Clock = &clock});
  EXPECT_EQ(h.IndexName(), "logs-2020.08.07");
}

TEST(Elasticsearch, FailedSendCostsTheBatchAndOneLine) {
  BulkServer srv;
  // The answer's line ends and escapes must not reach standard error raw.
  srv.Answer(401, "{\"error\":\n\"unauthorized\x1b[2J\"}\r\n");
  auto h = Handler::New({.BufferSize = 10, .Client = ClientFor(srv)});
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(h->HandleLog(At("e")).ok());
  // The full batch is queued already. The wait is for its report, which a sender writes before it
  // counts the send as done.
  h->Flush(std::chrono::steady_clock::now() + 2s);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "log/elastic: failed to flush 10 logs: 401 Unauthorized: "
            "{\"error\":\\n\"unauthorized\\x1b[2J\"}\\r\\n\n");
  srv.Answer(200, "{}");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(h->HandleLog(At("e")).ok());
  // The count includes the request that was refused above.
  EXPECT_EQ(srv.WaitFor(2).size(), 2u);  // later batches go out normally
}

TEST(Elasticsearch, UnreachableServer) {
  int port;
  {
    httplib::Server s;  // a port that nobody listens on any more
    port = s.bind_to_any_port("127.0.0.1");
  }
  auto c = HTTPClient::New({.Address = "127.0.0.1:" + std::to_string(port), .Timeout = 200ms});
  ASSERT_TRUE(c.ok());
  // New does not contact the server, so a dead port shows up in the first Bulk.
  Status s = (*c)->Bulk("{}\n");
  ASSERT_FALSE(s.ok());
  // Searching backwards from position 0 tests for a prefix. What follows it is the HTTP library's
  // own wording and is left unchecked.
  EXPECT_EQ(s.error().message().rfind(
                "Post \"http://127.0.0.1:" + std::to_string(port) + "/_bulk\": ", 0),
            0u)
      << s.error().message();
  EXPECT_FALSE(HTTPClient::New({.Address = "ftp://h"}).ok());
  EXPECT_FALSE(HTTPClient::New({}).ok());
}

TEST(Elasticsearch, UserInfoOfTheAddressAuthenticates) {
  BulkServer srv;
  std::string address = srv.Address();
  address.insert(address.find("//") + 2, "u:p@");
  auto c = HTTPClient::New({.Address = address + "/logs"});
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->Bulk("{}\n").ok());
  auto got = srv.WaitFor(1);
  EXPECT_EQ(got[0].path, "/logs/_bulk");
  EXPECT_EQ(got[0].authorization, "Basic dTpw");
}

// The sender never runs on the caller's thread: a hung server blocks neither logging nor the
// flush past its deadline, and a full send queue drops a batch with one line.
TEST(Elasticsearch, HungServerBlocksNobody) {
  auto srv = std::make_unique<BulkServer>();
  srv->Hold();
  ::testing::internal::CaptureStderr();
  {
    // One sender and one place in the queue: the first batch hangs in flight, the second takes the
    // place and the third finds none.
    auto h = Handler::New({.BufferSize = 1,
                           .Client = ClientFor(*srv),
                           .QueueSize = 1,
                           .Senders = 1,
                           .CloseWait = 100ms});
    ASSERT_TRUE(h->HandleLog(At("sent, then hangs")).ok());
    // The sender must have taken the first batch before the next is logged, or the second would
    // find the queue full and be dropped in place of the third.
    srv->WaitFor(1);
    ASSERT_TRUE(h->HandleLog(At("queued")).ok());
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(h->HandleLog(At("dropped")).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
    // Cannot finish early, as the send still hangs: it returns at its deadline.
    h->Flush(std::chrono::steady_clock::now() + 100ms);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    // The handler goes away while the send still hangs; its destructor waits CloseWait at most.
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "log/elastic: failed to flush 1 logs: send queue full\n");
  // The detached sender still shares the queue and the client, so it gets its answer and then
  // sends the second batch without the handler.
  srv->Release();
  EXPECT_EQ(srv->WaitFor(2).size(), 2u);  // the queued batch still goes out
}

// The command line's set-up (batches of 10) at 500 entries a second against a server that takes
// 100 ms per answer: more than one send at a time must be in flight, or batches pile up and drop.
TEST(Elasticsearch, HealthySlowServerGetsEveryEntry) {
  // 500 entries a second in batches of 10 make 50 batches a second. One sender manages 10 at 100
  // ms each, so at least five must work at once; the default is eight. The run takes about four
  // seconds and gives 200 requests.
  constexpr int kEntries = 2000, kPerSecond = 500, kBatch = 10;
  BulkServer srv(16, 100ms);
  ::testing::internal::CaptureStderr();
  {
    auto h = Handler::New({.BufferSize = kBatch, .Client = ClientFor(srv)});
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEntries; ++i) {
      // Due times count from the start, so delays do not add up: entry 500 is due after one
      // second.
      std::this_thread::sleep_until(start + std::chrono::microseconds(1s) / kPerSecond * i);
      ASSERT_TRUE(h->HandleLog(At("e")).ok());
    }
    auto got = srv.WaitFor(kEntries / kBatch, 10s);
    size_t entries = 0;
    for (auto& r : got) entries += Lines(r.body).size() / 2;
    EXPECT_EQ(entries, size_t{kEntries});
  }
  // Empty means that no batch was dropped or failed, as both would leave a line.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A fatal entry of the process logger reaches the server with the partial batch before the end.
TEST(Elasticsearch, FatalEntryFlushesThePartialBatch) {
  BulkServer srv;
  auto es = Handler::New({.BufferSize = 10, .Client = ClientFor(srv)});
  // A value the logger does not pass, so that a missing call to exit is noticed.
  int exited = -1;
  log::Logger logger(Level::kDebug,
                     std::make_shared<log::Multi>(std::vector<std::shared_ptr<log::Handler>>{
                         std::make_shared<log::LevelFilter>(Level::kInfo, es)}),
                     {.exit = [&](int s) {
                       exited = s;
                       EXPECT_EQ(srv.WaitFor(1).size(), 1u);  // sent before the process ends
                     }});
  Field f[] = {{"n", 1}};
  logger.Write(Level::kInfo, "first", {}, f);
  logger.Write(Level::kDebug, "filtered", {}, {});
  logger.Write(Level::kFatal, "Could not initialize component", {}, {});
  EXPECT_EQ(exited, 1);
  auto lines = Lines(srv.WaitFor(1).at(0).body);
  // Two entries of two lines each, since the filter keeps the debug entry out. Two are far from
  // the ten that fill a batch, so it was the fatal entry that had them sent.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[1].find("\"message\":\"first\""), std::string::npos);
  EXPECT_NE(lines[3].find("\"level\":\"fatal\""), std::string::npos);
}

}  // namespace
}  // namespace crv::utils::elasticsearch::handler

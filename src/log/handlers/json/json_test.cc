/*
 * Exercises the JSON log file from outside: appending to an existing file, many threads logging at
 * once, the wait of a warning behind a slow write, and errors from opening and writing. The
 * concurrent test reads the file back and uses a counter per thread to find lost, repeated or
 * reordered lines. The slow write comes from a custom stream that blocks until the test releases
 * it, so the queued state can be held for as long as needed.
 */
#include "log/handlers/json/json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace crv::log::handlers::json {
namespace {

TEST(JSONFile, AppendsOneObjectPerLine) {
  const test::TempDir dir("crv-json");
  const std::string path = dir.Path("handler.log");
  // Existing content must survive, which shows that the handler opens the file for appending and
  // does not truncate it.
  std::ofstream(path) << "earlier\n";
  {
    // The scope ends the handler, which closes its file, before the content is read back.
    auto h = Handler::Open(path);
    ASSERT_TRUE(h.ok()) << h.error().message();
    Field fields[] = {{"a", 1}};
    Entry e{.level = Level::kInfo,
            .time = Time(std::chrono::seconds(1)),
            .message = "m",
            .fields = fields};
    ASSERT_TRUE((*h)->HandleLog(e).ok());
    e.message = "n";
    // An entry without fields must still carry an empty "fields" object.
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

// Threads that log at once: the writer of the moment writes what the others queued. Every line
// must arrive whole, once, and in each thread's order.
TEST(JSONFile, ConcurrentEntriesArriveWholeOnceAndInOrder) {
  const test::TempDir dir("crv-json");
  const std::string path = dir.Path("handler.log");
  auto h = Handler::Open(path);
  ASSERT_TRUE(h.ok()) << h.error().message();
  constexpr int kThreads = 8, kLines = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string pad(200, 'x');
      for (int i = 0; i < kLines; ++i) {
        // The fields are given in name order, and the scan pattern below relies on that order.
        Field fields[] = {{"i", i}, {"pad", pad}, {"t", t}};
        Entry e{.level = Level::kInfo, .message = "m", .fields = fields};
        ASSERT_TRUE((*h)->HandleLog(e).ok());
      }
    });
  }
  // A call that writes returns only once the queue is empty, so after the joins no line is left in
  // memory.
  for (auto& th : threads) th.join();
  (*h)->Flush(Deadline::max());
  std::ifstream in(path);
  std::map<int, int> next;
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    int t = -1, i = -1;
    // The padding is matched but not stored, so a whole line yields two conversions, i and t. A
    // line torn or mixed with another fails here or at the check of its last character.
    ASSERT_EQ(
        std::sscanf(line.c_str(), "{\"fields\":{\"i\":%d,\"pad\":\"%*[x]\",\"t\":%d}", &i, &t), 2)
        << line;
    ASSERT_EQ(line.back(), '}') << line;
    // Each thread's counter starts at 0 and must meet its numbers without a gap: if 5 follows 3, a
    // line was lost or overtaken.
    EXPECT_EQ(i, next[t]++) << "thread " << t;
  }
  // Catches lines missing at the end of a thread, which the counters cannot see: 8 threads with
  // 3000 lines make 24000.
  EXPECT_EQ(lines, kThreads * kLines);
}

// A stream whose first write waits until released, so that a test can hold a write under way.
struct HeldStream {
  std::mutex mu;
  std::condition_variable cv;
  bool writing = false, released = false;
  std::string written;

  static ssize_t Write(void* cookie, const char* buf, size_t size) {
    auto* h = static_cast<HeldStream*>(cookie);
    std::unique_lock l(h->mu);
    h->writing = true;
    h->cv.notify_all();
    // Waiting releases the mutex, so the test can see that a write has begun and set the release.
    // The flag stays set, so later writes pass straight through.
    h->cv.wait(l, [h] { return h->released; });
    h->written.append(buf, size);
    // Returning the full size tells stdio that everything was accepted.
    return static_cast<ssize_t>(size);
  }
  // The stream keeps a pointer to this object, so the object must outlive the stream.
  std::FILE* Open() {
    cookie_io_functions_t io{};
    io.write = &HeldStream::Write;
    return fopencookie(this, "w", io);
  }
  bool Wrote(std::string_view message) {
    std::lock_guard l(mu);
    return written.find("\"message\":\"" + std::string(message) + "\"") != std::string::npos;
  }
};

// Behind a write under way, an info entry returns at once and a warning only once its line is
// out: a crash right after a warning must not take it along.
TEST(JSONFile, AWarningBehindAWriteReturnsOnceItsLineIsOut) {
  HeldStream held;
  std::FILE* f = held.Open();
  ASSERT_NE(f, nullptr);
  {
    // The inner scope ends the handler before the stream is closed, because its destructor still
    // flushes the stream.
    Handler h(f, "held");
    std::thread first(
        [&] { ASSERT_TRUE(h.HandleLog(Entry{.level = Level::kInfo, .message = "a"}).ok()); });
    {
      // Only when the first thread is inside the stream's write is the handler sure to queue the
      // entries that follow.
      std::unique_lock l(held.mu);
      held.cv.wait(l, [&] { return held.writing; });
    }
    ASSERT_TRUE(h.HandleLog(Entry{.level = Level::kInfo, .message = "b"}).ok());  // queued
    std::atomic<bool> warned{false};
    std::thread warning([&] {
      ASSERT_TRUE(h.HandleLog(Entry{.level = Level::kWarn, .message = "w"}).ok());
      // Checked in the warning's own thread right after its call returns, when the line must
      // already have reached the stream.
      EXPECT_TRUE(held.Wrote("w"));
      warned = true;
    });
    // Gives the warning thread time to queue its line, and to return too early if it did not wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(warned.load());
    {
      std::lock_guard l(held.mu);
      held.released = true;
    }
    held.cv.notify_all();
    warning.join();
    first.join();
    EXPECT_TRUE(warned.load());
    EXPECT_TRUE(held.Wrote("a") && held.Wrote("b"));
  }
  std::fclose(f);
}

TEST(JSONFile, Failures) {
  EXPECT_FALSE(Handler::Open("/nonexistent-dir/x.log").ok());
  // This device can be opened, but writing to it fails for lack of space. The small line fits the
  // stdio buffer, so the error appears only because the handler flushes after writing.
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

/*
 * Checks RunCode from the outside: what a script's result becomes, which error text each kind of
 * failure gives, and that runaway scripts end within their limits. Tests that are not about time
 * pass a long limit, so that only the script decides the outcome. The hostile scripts sit in one
 * table, which is run first one by one with CPU time measured, then on a worker pool beside good
 * runs. The last tests cover what an EntryLogger records and how kept entries count against the
 * memory cap.
 */
#include "core/handler/functions/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/workers/workers.h"

namespace crv::core::handler::functions {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ExpectEndsInTime allows 0.2 s of CPU, twice this limit, so the two have to change together.
constexpr milliseconds kLimit{100};
// For runs that are not about the limit: a loaded machine must not make them time out.
constexpr std::chrono::seconds kGenerous{20};

// The frame the uplink chain wraps a Decoder in.
std::string Framed(std::string_view decoder) {
  // The call is the script's last statement, so its value becomes the result of the run. slice(0)
  // hands Decoder a copy, which leaves the global payload as it was if the decoder writes to its
  // bytes.
  return "\n\t\t" + std::string(decoder) + ";\n\t\tDecoder(payload.slice(0), port);\n\t";
}

// Later expectations rest on these numbers: the bytes sum to 1 + 2 + 3 = 6, and appending port
// gives [1, 2, 3, 1].
Values Uplink() {
  return {{"payload", JSONValue::Array{1, 2, 3}}, {"port", 1}};
}

// The name passed here is part of each error text RunCode builds, which is why the expected
// strings contain "Decoder".
Result<JSONValue> Decode(std::string_view code, Logger* logger = nullptr,
                      std::size_t memory = kDefaultMemoryLimit) {
  return RunCode("Decoder", code, Uplink(), kGenerous, logger, memory);
}

// Gives a success a text of its own, so a run that should have failed shows up as a plain mismatch
// and error() is not asked of an ok result.
std::string ErrorOf(const Result<JSONValue>& r) {
  return r.ok() ? "<ok>" : r.error().message();
}

TEST(RunCodeTest, ResultKinds) {
  struct Case {
    const char* code;
    JSONValue want;
  };
  // A whole number comes back as an integer even when written 2.0, and -0 loses its sign. In an
  // object a function member is dropped while an undefined one stays as null; a hole in an array
  // is null too. Each lone surrogate becomes U+FFFD, and a surrogate pair becomes one four-byte
  // character, in keys as in texts.
  const Case cases[] = {
      {"1.5", 1.5},
      {"2.0", 2},
      {"-0", 0},
      {"'text'", "text"},
      {"true", true},
      {"undefined", nullptr},
      {"null", nullptr},
      {"Infinity", std::numeric_limits<double>::infinity()},
      // 2^63 is out of the integer range; -2^63 is in it.
      {"Math.pow(2, 63)", 9223372036854775808.0},
      {"-Math.pow(2, 63)", std::numeric_limits<std::int64_t>::min()},
      {"1e300", 1e300},
      {"[1, 'a', [true], null]", JSONValue::Array{1, "a", JSONValue::Array{true}, nullptr}},
      {"({a: {b: 0.5}, f: function () {}, u: undefined})",
       JSONValue::Object{{"a", JSONValue::Object{{"b", 0.5}}}, {"u", nullptr}}},
      {"var a = []; a[2] = 1; a", JSONValue::Array{nullptr, nullptr, 1}},
      {"payload.slice(0).concat([port])", JSONValue::Array{1, 2, 3, 1}},
      // Texts cross as UTF-8: a character beyond U+FFFF is two code units inside.
      {"'\\u00e9\\ud83d\\ude00'.length + ':\\u00e9\\ud83d\\ude00'", "3:\xC3\xA9\xF0\x9F\x98\x80"},
      {"'a\\ud800b\\udc00'", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"({'\\ud83d\\ude00': 1})", JSONValue::Object{{"\xF0\x9F\x98\x80", 1}}},
  };
  for (const Case& c : cases) {
    Result<JSONValue> r = Decode(c.code);
    ASSERT_TRUE(r.ok()) << c.code << ": " << ErrorOf(r);
    EXPECT_EQ(*r, c.want) << c.code;
  }
  // NaN is unequal even to itself, so it cannot go through the comparison in the table and is
  // checked by kind.
  Result<JSONValue> r = Decode("NaN");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(std::holds_alternative<double>(r->value));
  EXPECT_TRUE(std::isnan(std::get<double>(r->value)));
  
}

TEST(RunCodeTest, InputValuesAsGlobals) {
  // 21.5 has an exact binary form, so the float widens to a double without a rounding error. The
  // length of s is 3: two code units for the emoji and one for the replaced byte. The fourth
  // element is 7 + 9 = 16.
  Values v{{"fields", JSONValue::Object{{"t", 21.5f}, {"s", "\xF0\x9F\x98\x80\xFF"}, {"n", 7}}},
           {"port", 9}};
  Result<JSONValue> r = RunCode(
      "Converter", "[fields.t, fields.s.length, fields.s, fields.n + port, typeof fields]", v,
      kGenerous);
  ASSERT_TRUE(r.ok()) << ErrorOf(r);
  // The invalid byte arrives as U+FFFD, the emoji as a surrogate pair.
  EXPECT_EQ(*r, (JSONValue::Array{21.5, 3, "\xF0\x9F\x98\x80\xEF\xBF\xBD", 16, "object"}));
}

TEST(RunCodeTest, Errors) {
  struct Case {
    const char* code;
    const char* error;
  };
  // The first four fail while the phase is kRun, at compile time or in the call, and so read
  // "threw error". The last runs without an error, but its value is a function, which Body marks
  // as an invalid result instead of converting it.
  const Case cases[] = {
      {"function (", "Internal error: Decoder threw error: SyntaxError"},
      {"throw new Error('bad')", "Internal error: Decoder threw error: Error: bad"},
      {"throw 'plain'", "Internal error: Decoder threw error: plain"},
      {"x.y", "Internal error: Decoder threw error: ReferenceError"},
      {"(function () {})", "Internal error: Decoder return value invalid"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(ErrorOf(Decode(c.code)), StartsWith(c.error)) << c.code;
  }
}

// A framed Decoder whose calls nest n deep, itself the first.
std::string Nesting(int n) {
  // Decoder is the first call and f(n - 1) adds n - 1 more, returning its own depth. For n = 32,
  // f(31) returns 31 and depth is 32, so the result also proves how many calls were made.
  return Framed("function Decoder(b, p) { function f(k) { return k <= 1 ? k : 1 + f(k - 1); } "
                "return {depth: 1 + f(" +
                std::to_string(n - 1) + ")}; }");
}

TEST(RunCodeTest, CallDepthLimit) {
  Result<JSONValue> ok = Decode(Nesting(kCallDepthLimit));
  ASSERT_TRUE(ok.ok()) << ErrorOf(ok);
  EXPECT_EQ(*ok, (JSONValue::Object{{"depth", kCallDepthLimit}}));
  // One call more, 33, is refused. RunCode puts this wording in place of the interpreter's own
  // limit messages, so the test also guards that replacement.
  EXPECT_EQ(ErrorOf(Decode(Nesting(kCallDepthLimit + 1))),
            "Internal error: Decoder threw error: RangeError: Maximum call stack size exceeded");
}

TEST(RunCodeTest, ResultDepth) {
  // An object as deep as 31 levels comes back; one more level does not.
  auto nested = [](int levels) {
    // The object is built by a loop, without nested calls, so only the depth check in Convert can
    // refuse it.
    return "var o = 1; for (var i = 0; i < " + std::to_string(levels) + "; i++) o = {a: o}; o";
  };
  // Convert counts the outermost object as depth 1. With 31 levels the innermost object is at
  // depth 31 and the number inside it returns before the depth check. With 32 levels an object
  // sits at depth 32 and is refused. The phase is then kConvert, hence "Fatal error" and not
  // "threw error".
  EXPECT_TRUE(Decode(nested(kCallDepthLimit - 1)).ok());
  EXPECT_EQ(ErrorOf(Decode(nested(kCallDepthLimit))),
            "Internal error: Fatal error in Decoder: RangeError: Maximum stack size exceeded");
}

// Counts the calling thread only, so both readings of a difference must be taken on the thread
// that calls RunCode.
double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One script that tries to overrun a limit, with the error it has to end in.
struct Hostile {
  const char* what;
  std::string code;
  // The start of the error text; alternatives separated by "|".
  const char* error;
  // The run's time limit when alone: those meant to meet the memory cap get long enough that a
  // loaded machine cannot make the deadline come first.
  std::chrono::nanoseconds alone = kLimit;

  // A successful run matches nothing. An empty alternative, such as one left by a trailing bar,
  // would match any error, since every text starts with the empty one.
  bool Matches(const Result<JSONValue>& r) const {
    if (r.ok()) return false;
    std::string_view want = error;
    for (;;) {
      // For "A|B" the first pass tries A and cuts the text down to B. The second finds no bar, so
      // substr takes all that is left and the loop ends there.
      const std::size_t bar = want.find('|');
      if (r.error().message().starts_with(want.substr(0, bar))) return true;
      if (bar == std::string_view::npos) return false;
      want.remove_prefix(bar + 1);
    }
  }
};

// Built once and kept until the program exits, so worker jobs may hold references to the elements.
const std::vector<Hostile>& HostileScripts() {
  // The catching loops show that a try cannot swallow the end of a run: timed_out and
  // out_of_memory stay set, so the next check throws again. The regex step limit is an error a
  // script can catch, so that loop ends by the deadline. Setting the huge array's length fills in
  // no elements, but Convert charges 1e9 times sizeof(JSONValue) before it resizes. The getter
  // runs during conversion, yet RunCode looks at timed_out before the phase, so its text is still
  // the interrupted one.
  static const std::vector<Hostile> scripts = {
      {"endless loop", Framed("function Decoder() { for (;;) {} }"),
       "Internal error: Interrupted javascript execution for Decoder after "},
      {"endless loop catching its end",
       Framed("function Decoder() { for (;;) { try { for (;;) {} } catch (e) {} } }"),
       "Internal error: Interrupted javascript execution for Decoder after "},
      {"endless loop in finally",
       Framed("function Decoder() { try { for (;;) {} } finally { for (;;) {} } }"),
       "Internal error: Interrupted javascript execution for Decoder after "},
      {"catastrophic regex",
       Framed("function Decoder() { return {m: /^(a+)+$/.test('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab')}; }"),
       // The step limit or, on a slow build, the deadline comes first.
       "Internal error: Decoder threw error: RangeError|"
       "Internal error: Interrupted javascript execution for Decoder after "},
      {"loop of caught regex failures",
       Framed("function Decoder() { for (;;) { try { /^(a+)+$/.test("
              "'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab'); } catch (e) {} } }"),
       "Internal error: Interrupted javascript execution for Decoder after "},
      {"deep recursion", Framed("function Decoder(b, p) { return Decoder(b, p) + 1; }"),
       "Internal error: Decoder threw error: RangeError: Maximum call stack size exceeded"},
      {"tail recursion", Framed("function Decoder(b, p) { return Decoder(b, p); }"),
       "Internal error: Decoder threw error: RangeError: Maximum call stack size exceeded"},
      {"result 32 deep",
       Framed("function Decoder() { var o = {}; for (var i = 0; i < 40; i++) o = {a: o}; "
              "return o; }"),
       "Internal error: Fatal error in Decoder: RangeError: Maximum stack size exceeded"},
      {"cycle", Framed("function Decoder() { var o = {}; o.self = o; return o; }"),
       "Internal error: Fatal error in Decoder: RangeError: Maximum stack size exceeded"},
      {"allocation loop",
       Framed("function Decoder() { var a = [], s = 'x'; for (;;) { s = s + s; a.push(s + 1); } "
              "}"),
       "Internal error: Fatal error in Decoder: out of memory", std::chrono::seconds(10)},
      {"allocation loop catching its end",
       Framed("function Decoder() { var a = [], s = 'x'; for (;;) { try { for (;;) { s = s + s; "
              "a.push(s + 1); } } catch (e) {} } }"),
       "Internal error: Fatal error in Decoder: out of memory", std::chrono::seconds(10)},
      {"huge array result", Framed("function Decoder() { var a = []; a.length = 1e9; return a; }"),
       "Internal error: Fatal error in Decoder: out of memory", std::chrono::seconds(10)},
      {"getter that never returns",
       Framed("function Decoder() { return {get x() { for (;;) {} }}; }"),
       "Internal error: Interrupted javascript execution for Decoder after "},
      {"logging in a loop",
       Framed("function Decoder() { var s = new Array(200000).join('x'); for (;;) "
              "console.log(s); }"),
       "Internal error: Fatal error in Decoder: out of memory|"
       "Internal error: Interrupted javascript execution for Decoder after "},
  };
  return scripts;
}

// Each ends with its text, burning at most 200 ms of its thread's time. Wall time is only
// bounded loosely: a loaded machine may leave the thread waiting, which costs no CPU.
void ExpectEndsInTime(const Hostile& h) {
  // A logger that keeps its entries is needed for the logging loop to meet the memory cap: each
  // call is charged about 200 KB, so 16 MiB is gone after some 80 calls.
  EntryLogger logger;
  const double cpu = ThreadCPUSeconds();
  const auto wall = std::chrono::steady_clock::now();
  Result<JSONValue> r = RunCode("Decoder", h.code, Uplink(), h.alone, &logger);
  // Read before the checks below, so that their work is not counted as the script's.
  const double spent = ThreadCPUSeconds() - cpu;
  EXPECT_TRUE(h.Matches(r)) << h.what << ": " << ErrorOf(r);
  // This also binds the allocation scripts: their limit is 10 s, so only an early stop at the
  // memory cap keeps them under it.
  EXPECT_LT(spent, 0.2) << h.what;
  EXPECT_LT(std::chrono::steady_clock::now() - wall, std::chrono::seconds(5)) << h.what;
}

TEST(RunCodeTest, HostileScriptsEndInTimeWithTheirText) {
  for (const Hostile& h : HostileScripts()) {
    // Joined at once, so the scripts run one after another and do not compete with each other.
    std::thread t([&] { ExpectEndsInTime(h); });
    t.join();
  }
}

TEST(RunCodeTest, TimeOutTextCarriesTheMeasuredDuration) {
  // RunCode takes the duration after the heap is destroyed, so the text shows the time really
  // spent and not the limit passed in.
  Result<JSONValue> r =
      RunCode("Decoder", Framed("function Decoder() { for (;;) {} }"), Uplink(), kLimit);
  ASSERT_FALSE(r.ok());
  // "... after 100.123456ms" or, on a slow machine, a bit more.
  EXPECT_THAT(r.error().message(),
              ::testing::MatchesRegex(
                  "Internal error: Interrupted javascript execution for Decoder after "
                  "[0-9.]+(ms|s)"));
}

TEST(RunCodeTest, HostileRunsOnTheWorkersLeaveAGoodRunAlone) {
  // Eight of the sixteen jobs can run at once and the rest wait, well within the 64 pending
  // places.
  utils::workers::Pool pool({.threads = 8, .max_pending = 64});
  const std::vector<Hostile>& scripts = HostileScripts();
  std::atomic<int> ended{0};
  std::mutex mu;
  std::vector<std::string> wrong;
  constexpr int kHostile = 16;
  for (int i = 0; i < kHostile; ++i) {
    // The table has 14 scripts, so jobs 14 and 15 run the first two again.
    const Hostile& h = scripts[i % scripts.size()];
    ASSERT_TRUE(pool.TrySubmit([&] {
                      // No logger is passed, so console.log keeps nothing and is charged nothing;
                      // the logging loop ends by the deadline here.
                      Result<JSONValue> r = RunCode("Decoder", h.code, Uplink(), kLimit);
                      // Eight at once fill memory more slowly: the deadline may come first.
                      const bool interrupted =
                          !r.ok() && r.error().message().starts_with(
                                         "Internal error: Interrupted javascript execution");
                      if (!h.Matches(r) && !interrupted) {
                        std::lock_guard lock(mu);
                        wrong.push_back(std::string(h.what) + ": " + ErrorOf(r));
                      }
                      // Has to be the job's last step: once ended reaches 16, every push to wrong
                      // is done, and the test thread can read it without the lock.
                      ++ended;
                    })
                    .ok());
  }
  const std::string good = Framed(
      "function Decoder(bytes, port) { var sum = 0; for (var i = 0; i < bytes.length; i++) "
      "sum += bytes[i]; return {sum: sum, port: port}; }");
  int good_runs = 0;
  // Good runs go on this thread for as long as a hostile one is unfinished. Each must give the
  // exact result, which shows that runs share no state.
  while (ended.load() < kHostile) {
    Result<JSONValue> r = RunCode("Decoder", good, Uplink(), std::chrono::seconds(10));
    ASSERT_TRUE(r.ok()) << ErrorOf(r);
    EXPECT_EQ(*r, (JSONValue::Object{{"port", 1}, {"sum", 6}}));
    ++good_runs;
  }
  pool.Stop();
  EXPECT_THAT(wrong, ::testing::IsEmpty());
  // Fails if the hostile jobs were all done before the first good run, as nothing would then have
  // run side by side.
  EXPECT_GT(good_runs, 0);
}

TEST(EntryLoggerTest, RecordsEachCallAsJSON) {
  EntryLogger logger;
  Result<JSONValue> r =
      Decode(Framed("function Decoder() { console.log('text', {a: [1, 'x\\u00e9']}, undefined); "
                 "var c = {}; c.c = c; try { console.log(c); } catch (e) { return {e: e.name}; } "
                 "}"),
          &logger);
  ASSERT_TRUE(r.ok()) << ErrorOf(r);
  // A cycle throws into the script, which may catch it; that call is not recorded.
  EXPECT_EQ(*r, (JSONValue::Object{{"e", "TypeError"}}));
  // LogCall encodes all arguments before it charges or logs, so the throw on the cycle leaves no
  // partial entry.
  ASSERT_EQ(logger.Entries().size(), 1u);
  EXPECT_EQ(logger.Entries()[0].Function, "Decoder");
  // Texts keep their JSON quotes, so the string 'undefined' would differ from the bare word
  // recorded for the value undefined.
  EXPECT_EQ(logger.Entries()[0].Fields,
            (std::vector<std::string>{"\"text\"", "{\"a\":[1,\"x\xC3\xA9\"]}", "undefined"}));

  // A replaced JSON.stringify does not change what is recorded.
  Result<JSONValue> r2 =
      RunCode("Encoder", "JSON.stringify = function () { return 'fake'; }; console.log(port)",
              Uplink(), kGenerous, &logger);
  ASSERT_TRUE(r2.ok()) << ErrorOf(r2);
  // The logger is reused, so entries add up across runs; Enter only changes the name given to
  // later ones.
  ASSERT_EQ(logger.Entries().size(), 2u);
  EXPECT_EQ(logger.Entries()[1].Function, "Encoder");
  EXPECT_EQ(logger.Entries()[1].Fields, std::vector<std::string>{"1"});
}

TEST(EntryLoggerTest, IgnoreKeepsNothing) {
  // __log is the same function as console.log, set as a global of its own, so both ways in are
  // tried.
  Result<JSONValue> r = Decode("console.log('x'); __log('y'); 1", &Ignore());
  ASSERT_TRUE(r.ok()) << ErrorOf(r);
  EXPECT_TRUE(Ignore().Entries().empty());
  // Without a logger RunCode falls back to Ignore().
  EXPECT_TRUE(Decode("console.log('x'); 2").ok());
}

TEST(RunCodeTest, MemoryCapIsAnOption) {
  // About 4 MiB of text.
  const std::string code = "var a = [], s = 'x'; for (var i = 0; i < 22; i++) a.push(s += s); 1";
  // After 22 doublings the last string has 2^22 bytes, 4 MiB, and the array holds the shorter ones
  // as well, about 8 MiB together. That fits the default 16 MiB but not the 2 MiB of the next
  // call.
  EXPECT_EQ(ErrorOf(RunCode("Decoder", code, {}, std::chrono::seconds(10))), "<ok>");
  EXPECT_EQ(ErrorOf(RunCode("Decoder", code, {}, std::chrono::seconds(10), nullptr,
                            std::size_t{2} << 20)),
            "Internal error: Fatal error in Decoder: out of memory");

  // What the logger keeps counts too: 40 calls of 100 KB stay in the heap's stead.
  const std::string logging =
      "var s = new Array(100000).join('x'); for (var i = 0; i < 40; i++) console.log(s); 1";
  EntryLogger logger;
  // The kept entries come to about 4 MB, within the default cap.
  EXPECT_EQ(ErrorOf(RunCode("Decoder", logging, {}, std::chrono::seconds(10), &logger)), "<ok>");
  // The entries left from the run above do not count, because each run starts its own tally at
  // zero. This one goes over 2 MiB by itself, after about 20 calls at most.
  EXPECT_EQ(ErrorOf(RunCode("Decoder", logging, {}, std::chrono::seconds(10), &logger,
                            std::size_t{2} << 20)),
            "Internal error: Fatal error in Decoder: out of memory");
}

}  // namespace
}  // namespace crv::core::handler::functions

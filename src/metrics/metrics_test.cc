/*
 * Checks the metrics by the text they expose. Most cases build collectors, update their children,
 * register them in a fresh registry and compare the whole of Gather's output, so ordering,
 * escaping and bucket arithmetic are tested together. Registration errors are checked on the
 * returned status, and the concurrency test reads counters directly. The last test passes the text
 * to a Python parser, so that a mistake shared by the writer and the expected strings would still
 * show.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "testing/temp_dir.h"

namespace crv::metrics {
namespace {

// Each call has its own registry, so tests can reuse metric names. Families come out sorted by
// name, not in argument order. A refused collector fails the test but the rest are still gathered.
std::string Exposition(std::initializer_list<std::shared_ptr<Collector>> cs) {
  Registry r;
  for (auto& c : cs) EXPECT_TRUE(r.Register(c).ok()) << c->Name();
  return r.Gather();
}

TEST(Metrics, TextFormat) {
  auto c = std::make_shared<CounterVec>(Opts{.Namespace = "crv",
                                             .Subsystem = "log",
                                             .Name = "messages_total",
                                             .Help = "Total log messages."},
                                        std::vector<std::string>{"level"});
  c->WithLabelValues("info").Inc();
  c->WithLabelValues("info").Add(2);
  // The half goes to the counter's floating-point part, while the whole amounts for "info" go to
  // its stripes; both must show up in the exposed value.
  c->WithLabelValues("debug").Add(0.5);
  c->WithLabelValues("debug").Add(-3);  // ignored
  auto h = std::make_shared<HistogramVec>(Opts{.Name = "dups", .Help = "Dups."},
                                          std::vector<std::string>{}, std::vector<double>{1, 2});
  h->WithLabelValues().Observe(1);  // an observation on a bound counts into that bucket
  h->WithLabelValues().Observe(1.5);
  h->WithLabelValues().Observe(7);
  // The buckets are cumulative: 1 falls under le 1, 1.5 under le 2 and 7 under +Inf, giving 1, 2,
  // 3 and a sum of 9.5. "debug" precedes "info" although it was created second.
  EXPECT_EQ(Exposition({c, h}),
            "# HELP crv_log_messages_total Total log messages.\n"
            "# TYPE crv_log_messages_total counter\n"
            "crv_log_messages_total{level=\"debug\"} 0.5\n"
            "crv_log_messages_total{level=\"info\"} 3\n"
            "# HELP dups Dups.\n"
            "# TYPE dups histogram\n"
            "dups_bucket{le=\"1\"} 1\n"
            "dups_bucket{le=\"2\"} 2\n"
            "dups_bucket{le=\"+Inf\"} 3\n"
            "dups_sum 9.5\n"
            "dups_count 3\n");
}

TEST(Metrics, SpecialValuesAndEscaping) {
  // Help text escapes the backslash and the line feed; a double quote is escaped in label values
  // alone.
  auto g = std::make_shared<GaugeVec>(Opts{.Name = "g", .Help = "a\\b\nc"},
                                      std::vector<std::string>{"v"});
  // Holds a backslash followed by the letter n and then a real line feed. The first must come out
  // as two backslashes and an n, the second as one backslash and an n, or a parser could not tell
  // them apart.
  g->WithLabelValues("q\"b\\n\nx").Set(INFINITY);
  g->WithLabelValues("nan").Set(NAN);
  g->WithLabelValues("neg").Set(-1e21);
  // 0xFF cannot occur in UTF-8, so it is exposed as U+FFFD.
  g->WithLabelValues("bad\xff").Set(1);
  EXPECT_EQ(Exposition({g}),
            "# HELP g a\\\\b\\nc\n"
            "# TYPE g gauge\n"
            "g{v=\"bad\xEF\xBF\xBD\"} 1\n"
            "g{v=\"nan\"} NaN\n"
            "g{v=\"neg\"} -1e+21\n"
            "g{v=\"q\\\"b\\\\n\\nx\"} +Inf\n");
}

TEST(Metrics, RegistrationErrors) {
  Registry r;
  // Builds a counter that differs in name and labels alone, so each refusal below comes from the
  // name rules or from a name already taken.
  auto mk = [](std::string name, std::vector<std::string> labels = {}) {
    return std::make_shared<CounterVec>(Opts{.Name = std::move(name)}, std::move(labels));
  };
  EXPECT_TRUE(r.Register(mk("ok_total")).ok());
  EXPECT_FALSE(r.Register(mk("ok_total")).ok());
  // A leading digit is refused, and so is the hyphen in the next name.
  EXPECT_FALSE(r.Register(mk("9bad")).ok());
  EXPECT_FALSE(r.Register(mk("bad-name")).ok());
  // Label names starting with two underscores are refused even though each character is allowed.
  EXPECT_FALSE(r.Register(mk("x", {"__reserved"})).ok());
  EXPECT_FALSE(r.Register(mk("y", {"a-b"})).ok());
  // "le" is refused because this is a histogram, which writes that label itself.
  EXPECT_FALSE(
      r.Register(std::make_shared<HistogramVec>(Opts{.Name = "h"}, std::vector<std::string>{"le"}))
          .ok());
  // Unregistering frees the name, so the same name can be registered again.
  EXPECT_TRUE(r.Unregister("ok_total"));
  EXPECT_TRUE(r.Register(mk("ok_total")).ok());
}

// Label values that join alike, NaN observations, duplicate label names and help text that is
// not UTF-8: each case builds one collector and gives its exposition, or the registration error.
TEST(Metrics, EdgeCasesOfSeriesValuesAndNames) {
  using Make = std::function<std::shared_ptr<Collector>()>;
  // The collector is built by a function, so each case creates and updates its own when the loop
  // reaches it.
  struct Case {
    const char* name;
    Make make;
    std::string want;   // the exposition; empty when registration fails
    std::string error;  // the registration error's text; empty when it succeeds
  };
  const Case cases[] = {
      {"label values whose 0xFF-joined forms match are two series",
       [] {
         auto c = std::make_shared<CounterVec>(Opts{.Name = "c", .Help = "h"},
                                               std::vector<std::string>{"x", "y"});
         // Joined by 0xFF, this pair and the next would both read a, 0xFF, 0xFF, b. The index puts
         // the length of the first value in front, 2 here and 1 below, so the keys differ.
         c->WithLabelValues("a\xff", "b").Inc();
         // The literal is split because a hex escape takes in following hex digits, and b is one.
         c->WithLabelValues("a",
                            "\xff"
                            "b")
             .Add(2);
         // One value for two labels: the increment lands on a child kept outside the index, so the
         // 5 must not appear in the expected text.
         c->WithLabelValues(
              "a\xff\xff"
              "b")
             .Add(5);  // a wrong count of values: not exposed
         return c;
       },
       "# HELP c h\n# TYPE c counter\n"
       "c{x=\"a\",y=\"\xEF\xBF\xBD"
       "b\"} 2\n"
       "c{x=\"a\xEF\xBF\xBD\",y=\"b\"} 1\n",
       ""},
      {"values with the separator at either side of a boundary stay apart",
       [] {
         auto g =
             std::make_shared<GaugeVec>(Opts{.Name = "g"}, std::vector<std::string>{"x", "y", "z"});
         // Joined by 0xFF, these three lists would each be three 0xFF bytes. With lengths in front
         // the keys are 00 01 FF, 01 FF 00 and 00 00 FF.
         g->WithLabelValues("", "\xff", "").Set(1);
         g->WithLabelValues("\xff", "", "").Set(2);
         g->WithLabelValues("", "", "\xff").Set(3);
         return g;
       },
       "# HELP g \n# TYPE g gauge\n"
       "g{x=\"\",y=\"\",z=\"\xEF\xBF\xBD\"} 3\n"
       "g{x=\"\",y=\"\xEF\xBF\xBD\",z=\"\"} 1\n"
       "g{x=\"\xEF\xBF\xBD\",y=\"\",z=\"\"} 2\n",
       ""},
      {"long values, whose lengths take two bytes in the key, stay apart",
       [] {
         auto c = std::make_shared<CounterVec>(Opts{.Name = "c", .Help = "h"},
                                               std::vector<std::string>{"x", "y"});
         // The length 300 needs two bytes in the key, and the whole key takes 303, more than the
         // 256-byte stack buffer, so this also covers the heap path.
         c->WithLabelValues(std::string(300, 'a'), "b").Inc();
         // Both lists hold 300 times a and then b when simply joined; the length 301 in place of
         // 300 tells them apart.
         c->WithLabelValues(std::string(300, 'a') + "b", "").Add(3);
         // The same labels again must find the first child, which brings it to 2 instead of adding
         // a series.
         c->WithLabelValues(std::string(300, 'a'), "b").Inc();
         return c;
       },
       "# HELP c h\n# TYPE c counter\n"
       "c{x=\"" +
           std::string(300, 'a') +
           "\",y=\"b\"} 2\n"
           "c{x=\"" +
           std::string(300, 'a') + "b\",y=\"\"} 3\n",
       ""},
      {"a NaN observation counts only in +Inf; the sum becomes NaN",
       [] {
         auto h = std::make_shared<HistogramVec>(
             Opts{.Name = "h", .Help = "h"}, std::vector<std::string>{}, std::vector<double>{1, 2});
         h->WithLabelValues().Observe(0.5);
         // The bucket for le 2 must stay at 1: NaN adds to +Inf and to the count, but to neither
         // finite bucket.
         h->WithLabelValues().Observe(NAN);
         return h;
       },
       "# HELP h h\n# TYPE h histogram\n"
       "h_bucket{le=\"1\"} 1\n"
       "h_bucket{le=\"2\"} 1\n"
       "h_bucket{le=\"+Inf\"} 2\n"
       "h_sum NaN\n"
       "h_count 2\n",
       ""},
      {"duplicate label names in a counter are refused",
       [] {
         // The repeated names are not adjacent, so comparing neighbours would not be enough to
         // catch them.
         return std::make_shared<CounterVec>(Opts{.Name = "dup_total"},
                                             std::vector<std::string>{"a", "b", "a"});
       },
       "", "duplicate label name \"a\" in metric \"dup_total\""},
      {"duplicate label names in a histogram are refused",
       [] {
         return std::make_shared<HistogramVec>(Opts{.Name = "dup_seconds"},
                                               std::vector<std::string>{"k", "k"});
       },
       "", "duplicate label name \"k\" in metric \"dup_seconds\""},
      {"help text that is not UTF-8 keeps the metric and writes U+FFFD for each bad byte",
       [] {
         // Seven bytes are replaced: two stray ones, three of the encoded surrogate, one lead byte
         // cut off by a space and one cut off by the end of the text. The valid é stays and the
         // line feed is escaped.
         auto g = std::make_shared<GaugeVec>(
             Opts{.Name = "g", .Help = "bad \xff\xfe, \xed\xa0\x80 surrogate, \xc3 cut; é\n\xc3"});
         g->WithLabelValues().Set(1);
         return g;
       },
       "# HELP g bad \xEF\xBF\xBD\xEF\xBF\xBD, \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD surrogate, "
       "\xEF\xBF\xBD cut; é\\n\xEF\xBF\xBD\n"
       "# TYPE g gauge\ng 1\n",
       ""},
  };
  for (const Case& c : cases) {
    // A new registry per case, because several cases use the same metric name.
    Registry r;
    const Status s = r.Register(c.make());
    EXPECT_EQ(s.ok() ? "" : s.error().message(), c.error) << c.name;
    // A refused collector must leave nothing behind, so the expected text is empty in those cases.
    EXPECT_EQ(r.Gather(), c.want) << c.name;
  }
}

TEST(Metrics, WrongLabelCountIsNotExposed) {
  auto c = std::make_shared<CounterVec>(Opts{.Name = "c", .Help = "h"},
                                        std::vector<std::string>{"a", "b"});
  // The increment works and returns normally; it just must not create a series with a missing
  // label.
  c->WithLabelValues("only one").Inc();
  c->WithLabelValues("x", "y").Inc();
  EXPECT_EQ(Exposition({c}), "# HELP c h\n# TYPE c counter\nc{a=\"x\",b=\"y\"} 1\n");
}

TEST(Metrics, ConcurrentIncrementsAndNewChildren) {
  CounterVec c(Opts{.Name = "c"}, {"k"});
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      // Each thread cycles through 50 label values, so the threads race to create the same
      // children while snapshots are being republished. If two children were made for one value,
      // the increments on one of them would be lost.
      for (int i = 0; i < 20000; ++i) c.WithLabelValues(std::to_string(i % 50)).Inc();
    });
  }
  // Joining first makes the totals below exact, as no increment is still under way.
  for (auto& t : ts) t.join();
  double total = 0;
  for (int i = 0; i < 50; ++i) total += c.WithLabelValues(std::to_string(i)).Value();
  EXPECT_EQ(total, 8 * 20000);
  // 20000 increments over 50 values are 400 per value and thread, so 3200 from 8 threads.
  EXPECT_EQ(c.WithLabelValues("7").Value(), 8 * 400);
}

// A scraper's parser reads the exposition as we mean it.
TEST(Metrics, IndependentParserReadsExposition) {
  const char* python = "/usr/bin/python3";
  // The quotes in the help text must reach the parser unescaped and the line feed escaped. The
  // parser reports the counter family without its _total suffix.
  auto c = std::make_shared<CounterVec>(Opts{.Namespace = "crv",
                                             .Name = "messages_total",
                                             .Help = "Total \"messages\".\nSecond line."},
                                        std::vector<std::string>{"message_type", "x"});
  c->WithLabelValues("UnconfirmedUp", "a\"b\\c\nd").Add(41);
  c->WithLabelValues("UnconfirmedUp", "a\"b\\c\nd").Inc();
  auto g = std::make_shared<GaugeVec>(Opts{.Namespace = "tls", .Name = "expiry_seconds"},
                                      std::vector<std::string>{"fingerprint"});
  g->WithLabelValues("ab:cd").Set(1.5e9);
  auto h = std::make_shared<HistogramVec>(
      Opts{.Name = "mic_checks", .Help = "Histogram of MIC checks."}, std::vector<std::string>{"k"},
      std::vector<double>{0, 1, 2, 4});
  // The observations 0, 1, 3 and 9 fall under le 0, le 1, le 4 and +Inf, so the cumulative counts
  // are 1, 2, 2, 3, 4 and the sum is 13. The 0 checks that a bound includes its own value.
  for (double v : {0., 1., 3., 9.}) h->WithLabelValues("é").Observe(v);
  auto f = std::make_shared<GaugeFunc>(Opts{.Name = "computed"}, [] { return 3.25; });
  // Values that would share a series if joined by 0xFF, a NaN observation and help text that is
  // not UTF-8 (which a strict reader refuses outright).
  auto j = std::make_shared<CounterVec>(Opts{.Name = "joined_total", .Help = "Raw \xff help \xc3"},
                                        std::vector<std::string>{"x", "y"});
  j->WithLabelValues("a\xff", "b").Inc();
  j->WithLabelValues("a",
                     "\xff"
                     "b")
      .Add(2);
  auto n = std::make_shared<HistogramVec>(Opts{.Name = "nan_seconds"}, std::vector<std::string>{},
                                          std::vector<double>{1});
  n->WithLabelValues().Observe(NAN);
  n->WithLabelValues().Observe(0.25);
  std::string text = Exposition({c, g, h, f, j, n});

  const test::TempDir dir("crv-metrics");
  std::string in = dir.Path("in.txt"), out = dir.Path("out.txt");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(in) << text;
  // Prints one F line per family and one S line per sample. Labels are sorted and values printed
  // with repr, so the result does not depend on dictionary order and whole numbers appear as 42.0.
  std::string script =
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families as p\n"
      "out = []\n"
      "for fam in p(open(sys.argv[1], encoding='utf-8').read()):\n"
      "  out.append('F %s %s %r' % (fam.name, fam.type, fam.documentation))\n"
      "  for s in fam.samples:\n"
      "    out.append('S %s %s %r' % (s.name, sorted(s.labels.items()), s.value))\n"
      "open(sys.argv[2], 'w', encoding='utf-8').write('\\n'.join(out) + '\\n')\n";
  std::string py = dir.Path("check.py");
  std::ofstream(py) << script;
  std::string cmd = std::string(python) + " " + py + " " + in + " " + out;
  // Stops the test here on failure, since there may be no output file to compare. The exposition
  // is printed to show what the parser was given.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "is python3-prometheus-client installed?\n" << text;
  std::stringstream got;
  got << std::ifstream(out).rdbuf();
  // Families follow the registry's name order, from computed to tls_expiry_seconds, whatever order
  // they were passed in.
  EXPECT_EQ(got.str(),
            "F computed gauge ''\n"
            "S computed [] 3.25\n"
            "F crv_messages counter 'Total \"messages\".\\nSecond line.'\n"
            "S crv_messages_total [('message_type', 'UnconfirmedUp'), ('x', 'a\"b\\\\c\\nd')] "
            "42.0\n"
            "F joined counter 'Raw \ufffd help \ufffd'\n"
            "S joined_total [('x', 'a'), ('y', '\ufffdb')] 2.0\n"
            "S joined_total [('x', 'a\ufffd'), ('y', 'b')] 1.0\n"
            "F mic_checks histogram 'Histogram of MIC checks.'\n"
            "S mic_checks_bucket [('k', 'é'), ('le', '0')] 1.0\n"
            "S mic_checks_bucket [('k', 'é'), ('le', '1')] 2.0\n"
            "S mic_checks_bucket [('k', 'é'), ('le', '2')] 2.0\n"
            "S mic_checks_bucket [('k', 'é'), ('le', '4')] 3.0\n"
            "S mic_checks_bucket [('k', 'é'), ('le', '+Inf')] 4.0\n"
            "S mic_checks_sum [('k', 'é')] 13.0\n"
            "S mic_checks_count [('k', 'é')] 4.0\n"
            "F nan_seconds histogram ''\n"
            "S nan_seconds_bucket [('le', '1')] 1.0\n"
            "S nan_seconds_bucket [('le', '+Inf')] 2.0\n"
            "S nan_seconds_sum [] nan\n"
            "S nan_seconds_count [] 2.0\n"
            "F tls_expiry_seconds gauge ''\n"
            "S tls_expiry_seconds [('fingerprint', 'ab:cd')] 1500000000.0\n");
}

}  // namespace
}  // namespace crv::metrics

#include "log/prometheus/prometheus.h"

#include <gtest/gtest.h>

#include "log/adapter/adapter.h"

namespace crv::log::prometheus {
namespace {

struct Count : Handler {
  int n = 0;
  Status HandleLog(const Entry&) override {
    ++n;
    return Status();
  }
};

TEST(Prometheus, CountsEveryCallByLevel) {
  auto out = std::make_shared<Count>();
  auto core =
      std::make_shared<Logger>(Level::kDebug, std::make_shared<LevelFilter>(Level::kInfo, out));
  InterfacePtr log = Wrap(adapter::Wrap(core));
  auto value = [](std::string_view level) { return LogCounter().WithLabelValues(level).Value(); };
  double debug = value("debug"), info = value("info"), warn = value("warn");

  log->Debug("filtered out, still counted");
  log->Debugf("and {}", "this");
  auto derived = log->WithField("a", 1);
  derived->Info("derived loggers count too");
  derived->WithError(utils::errors::New("x"))->Warnf("{}", 1);

  EXPECT_EQ(value("debug") - debug, 2);
  EXPECT_EQ(value("info") - info, 1);
  EXPECT_EQ(value("warn") - warn, 1);
  EXPECT_EQ(out->n, 2);
  EXPECT_NE(
      metrics::DefaultRegistry().Gather().find("# HELP crv_log_messages_total Total log messages.\n"
                                               "# TYPE crv_log_messages_total counter\n"
                                               "crv_log_messages_total{level=\"debug\"}"),
      std::string::npos);
}

}  // namespace
}  // namespace crv::log::prometheus

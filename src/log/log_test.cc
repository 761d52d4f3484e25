#include "log/log.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/types/types.h"
#include "log/json.h"
#include "log/level.h"
#include "log/logger.h"
#include "testing/manual_clock.h"

namespace crv::log {
namespace {

using namespace std::chrono_literals;

struct Recorder : Handler {
  std::vector<std::string> lines;
  int flushes = 0;
  Status fail;
  Status HandleLog(const Entry& e) override {
    std::string s;
    AppendEntryJSON(s, e);
    lines.push_back(s);
    return fail;
  }
  void Flush(Deadline) override { ++flushes; }
};

Time At(int64_t ns) { return Time(std::chrono::nanoseconds(ns)); }

TEST(Level, Parse) {
  struct Case {
    std::string_view text;
    Level want;
  } cases[] = {{"debug", Level::kDebug}, {"Info", Level::kInfo},   {"WARNING", Level::kWarn},
               {"warn", Level::kWarn},   {"ERROR", Level::kError}, {"fatal", Level::kFatal}};
  for (auto& c : cases) {
    auto l = ParseLevel(c.text);
    ASSERT_TRUE(l.ok()) << c.text;
    EXPECT_EQ(*l, c.want) << c.text;
  }
  for (std::string_view bad : {"verbose", "", "warnings"}) {
    auto l = ParseLevel(bad);
    ASSERT_FALSE(l.ok()) << bad;
    EXPECT_EQ(l.error().message(), "invalid level");
  }
  EXPECT_EQ(LevelName(Level::kWarn), "warn");
}

TEST(JSON, EntryForm) {
  const uint8_t raw[] = {0xDE, 0xAD, 0xBE};
  std::array<uint8_t, 3> arr = {1, 2, 3};
  Value::StringMap servers = {{"b", "https://user:pw@account.example/x"}, {"a", "file:///k.pem"}};
  Field fields[] = {
      {"Duration", 1500us},
      {"bool", true},
      {"bytes", std::span<const uint8_t>(raw)},
      {"arr", arr},
      {"float", 0.25},
      {"int", -3},
      {"map", servers},
      {"nan", std::nan("")},
      {"null", nullptr},
      {"text", "quote\" back\\ nl\n tab\t ctl\x01 bad\xff é"},
      {"time", At(1'596'801'600'120'000'000)},
      {"uint", uint64_t{18446744073709551615u}},
  };
  std::sort(std::begin(fields), std::end(fields),
            [](auto& a, auto& b) { return a.name().view() < b.name().view(); });
  Entry e{.level = Level::kWarn,
          .time = At(1'596'801'600'000'000'001),
          .message = "Handled uplink",
          .fields = fields};
  std::string got;
  AppendEntryJSON(got, e);
  EXPECT_EQ(got,
            "{\"fields\":{\"Duration\":1500000,\"arr\":[1,2,3],\"bool\":true,\"bytes\":\"3q2+\","
            "\"float\":0.25,\"int\":-3,\"map\":{\"a\":\"file:///k.pem\",\"b\":\"https://"
            "account.example/x\"},\"nan\":\"NaN\",\"null\":null,\"text\":\"quote\\\" back\\\\ "
            "nl\\n tab\\t ctl\\u0001 bad\xEF\xBF\xBD é\",\"time\":\"2020-08-07T12:00:00.12Z\","
            "\"uint\":18446744073709551615},\"level\":\"warn\",\"timestamp\":\"2020-08-07T12:00:"
            "00.000000001Z\",\"message\":\"Handled uplink\"}");
  auto parsed = nlohmann::json::parse(got);  // a valid document
  EXPECT_EQ(parsed["fields"]["text"], "quote\" back\\ nl\n tab\t ctl\x01 bad\xEF\xBF\xBD é");
}

TEST(Redaction, SecretsNeverReachAnOutput) {
  core::types::AppKey app_key{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  core::types::NwkSKey nwk{{0xAA}};
  core::types::AppSKey app_s{{0xBB}};
  core::types::DevEUI eui{{0, 1, 2, 3, 4, 5, 6, 7}};
  Field fields[] = {
      {"AppKey", app_key},
      {"DevEUI", eui},
      {"Other", nwk},  // a key type under a harmless name
      {"Session", app_s},
      {"URL", "connect to amqp://guest:guest@rabbit:5672/vhost and http://h:1/p@x"},
      {"auth-token", "eyJhbGciOi.secret.sig"},
      {"elasticsearch-password", "hunter2"},
      {"explicit", Value::Secret()},
      {"nsToken", "abc"},
      {"nwk_s_key", "00112233445566778899AABBCCDDEEFF"},  // a key's text under its name
  };
  Entry e{.level = Level::kInfo, .time = At(0), .message = "x https://u:p@h/", .fields = fields};
  std::string got;
  AppendEntryJSON(got, e);
  EXPECT_EQ(got,
            "{\"fields\":{\"AppKey\":\"<redacted>\",\"DevEUI\":\"0001020304050607\","
            "\"Other\":\"<redacted>\",\"Session\":\"<redacted>\",\"URL\":\"connect to "
            "amqp://rabbit:5672/vhost and http://h:1/p@x\",\"auth-token\":\"<redacted>\","
            "\"elasticsearch-password\":\"<redacted>\",\"explicit\":\"<redacted>\","
            "\"nsToken\":\"<redacted>\",\"nwk_s_key\":\"<redacted>\"},\"level\":\"info\","
            "\"timestamp\":\"1970-01-01T00:00:00Z\","
            "\"message\":\"x https://h/\"}");
}

TEST(Redaction, UserInfoOfAddresses) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"amqp://guest:guest@rabbit:5672/vhost", "amqp://rabbit:5672/vhost"},
      {"https://token@h/x", "https://h/x"},
      {"http://h:1/p@x?q=a@b", "http://h:1/p@x?q=a@b"},  // "@" after the host is no user info
      {"user:pw@host:1883", "host:1883"},
      {"dial \"user:p@ss@[::1]:1883\" now", "dial \"[::1]:1883\" now"},
      {"a://u:p@h1,b://v:q@h2 and tcp://w:r@h3", "a://h1,b://h2 and tcp://h3"},
      {"mail bob@example.com, user@host:1883", "mail bob@example.com, user@host:1883"},
      {"host:1883/path@x", "host:1883/path@x"},
      {"no at sign: a:b", "no at sign: a:b"},
  };
  for (const auto& c : cases) {
    std::string out = ">";
    AppendWithoutUserInfo(out, c.in);
    EXPECT_EQ(out, ">" + std::string(c.want)) << c.in;
  }
}

TEST(Redaction, SecretNames) {
  // Case and the separators "_", "-", ".", " " and camel case make no difference.
  for (std::string_view secret : {"key",
                                  "Key",
                                  "KEY",
                                  "_key",
                                  "jwt",
                                  "JWT",
                                  "id_jwt",
                                  "secret_key",
                                  "SecretKey",
                                  "secretKey",
                                  "aws-secret-key",
                                  "credentials",
                                  "Credentials",
                                  "tls.credential",
                                  "pwd",
                                  "DB_PWD",
                                  "accessKey",
                                  "access_key",
                                  "ACCESS-KEY",
                                  "app-key",
                                  "AppKey",
                                  "x-api-key",
                                  "privateKey",
                                  "nwk_s_key",
                                  "AppSKey",
                                  "auth-token",
                                  "nsToken",
                                  "mqtt.password",
                                  "passwd",
                                  "secret",
                                  "Authorization",
                                  "proxy-authorization"}) {
    EXPECT_TRUE(IsSecretName(secret)) << secret;
  }
  for (std::string_view harmless :
       {"store_key", "storeKey", "monkey", "keys", "KeyID", "key_id", "Token Expiry", "DevAddr",
        "tokens_total", "jwt_expiry", "credentials_file", "pwdLength", "", "k", "ey"}) {
    EXPECT_FALSE(IsSecretName(harmless)) << harmless;
  }
}

TEST(Logger, MergesFieldsLaterWins) {
  auto rec = std::make_shared<Recorder>();
  test::ManualClock epoch{utils::clock::WallTime()};
  Logger l(Level::kDebug, rec, {.clock = &epoch});
  Field kept[] = {{"b", 1}, {"a", 1}, {"b", 2}};
  Field extra[] = {{"a", 3}, {"c", "x"}};
  l.Write(Level::kInfo, "m", kept, extra);
  ASSERT_EQ(rec->lines.size(), 1u);
  EXPECT_EQ(rec->lines[0],
            "{\"fields\":{\"a\":3,\"b\":2,\"c\":\"x\"},\"level\":\"info\",\"timestamp\":"
            "\"1970-01-01T00:00:00Z\",\"message\":\"m\"}");
}

TEST(Logger, LevelsFiltersAndFanOut) {
  auto first = std::make_shared<Recorder>(), second = std::make_shared<Recorder>();
  auto filtered = std::make_shared<Recorder>();
  std::FILE* err = std::tmpfile();
  Logger l(Level::kDebug,
           std::make_shared<Multi>(std::vector<std::shared_ptr<Handler>>{
               first, std::make_shared<LevelFilter>(Level::kWarn, filtered), second}),
           {.err = err});
  EXPECT_TRUE(l.Enabled(Level::kDebug));
  l.Write(Level::kInfo, "one", {}, {});
  EXPECT_EQ(first->lines.size(), 1u);
  EXPECT_EQ(filtered->lines.size(), 0u);
  EXPECT_EQ(second->lines.size(), 1u);

  // A failing output stops the fan-out for that entry and leaves one line on standard error.
  first->fail = utils::errors::New("disk full");
  l.Write(Level::kError, "two", {}, {});
  EXPECT_EQ(filtered->lines.size(), 0u);
  EXPECT_EQ(second->lines.size(), 1u);
  std::rewind(err);
  char buf[128] = {};
  EXPECT_STREQ(std::fgets(buf, sizeof buf, err), "error logging: disk full\n");
  std::fclose(err);

  // With every output filtered, the logger skips the entry before building it.
  Logger quiet(Level::kDebug, std::make_shared<LevelFilter>(Level::kWarn, filtered));
  EXPECT_FALSE(quiet.Enabled(Level::kInfo));
  EXPECT_TRUE(quiet.Enabled(Level::kWarn));
  l.SetLevel(Level::kError);
  EXPECT_FALSE(l.Enabled(Level::kWarn));
}

TEST(Logger, FatalFlushesThenExits) {
  auto rec = std::make_shared<Recorder>();
  int status = -1;
  Logger l(Level::kError, rec, {.exit = [&](int s) { status = s; }});
  l.Write(Level::kFatal, Message("bye {}", fmt::make_format_args("now")), {}, {});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(rec->flushes, 1);
  ASSERT_EQ(rec->lines.size(), 1u);
  EXPECT_NE(rec->lines[0].find("\"level\":\"fatal\""), std::string::npos);
  EXPECT_NE(rec->lines[0].find("\"message\":\"bye now\""), std::string::npos);
}

TEST(Logger, BadFormatKeepsTheFormat) {
  auto rec = std::make_shared<Recorder>();
  Logger l(Level::kDebug, rec);
  int n = 1;
  l.Write(Level::kInfo, Message("{:s}", fmt::make_format_args(n)), {}, {});
  ASSERT_EQ(rec->lines.size(), 1u);
  EXPECT_NE(rec->lines[0].find("\"message\":\"{:s} (format error"), std::string::npos);
}

TEST(Default, DiscardsUntilSetAndFatalReturns) {
  Get().Fatal("nobody hears this");  // returns: the default logger discards
  Get().WithField("a", 1)->Fatalf("nor {}", "this");
  auto rec = std::make_shared<Recorder>();
  struct Direct : Interface {
    std::shared_ptr<Logger> l;
    bool Enabled(Level lv) const override { return l->Enabled(lv); }
    void Log(Level lv, const Message& m, std::span<const Field> f) override {
      l->Write(lv, m, {}, f);
    }
    InterfacePtr With(std::span<const Field>) const override { return nullptr; }
  };
  auto d = std::make_shared<Direct>();
  d->l = std::make_shared<Logger>(Level::kDebug, rec);
  Set(d);
  Get().Info("hello", {{"n", 1}});
  EXPECT_EQ(Default().get(), d.get());
  Set(nullptr);
  Get().Info("dropped");
  EXPECT_EQ(rec->lines.size(), 1u);
}

}  // namespace
}  // namespace crv::log

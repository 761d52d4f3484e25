// Every kind of secret the logs must not carry, through every output of the process logger at
// once: the console, the JSON file and Elasticsearch. It lives here, with the output that sits on
// top of the other two.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/types/identifiers.h"
#include "log/adapter/adapter.h"
#include "log/handlers/cli/cli.h"
#include "log/handlers/json/json.h"
#include "lorawan/identifiers.h"
#include "utils/elasticsearch/handler/client.h"
#include "utils/elasticsearch/handler/handler.h"
#include "utils/elasticsearch/handler/testing.h"

namespace crv::utils::elasticsearch::handler {
namespace {

// A field's members cannot be set after it is made, which would get past the check of its name.
template <class F>
concept MembersAssignable = requires(F f, log::Str s) {
  f.name = s;
}
|| requires(F f, log::Value v) { f.value = v; };
// Stops the build, rather than failing a test, as soon as one of the two members can be assigned
// from outside.
static_assert(!MembersAssignable<log::Field>);

// Hex may be written in either case, so text and secret are both lowered before the search. The
// cast is needed because tolower is undefined for negative values.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The process logger's outputs, each of which hands back what it wrote for the last entry.
class Outputs {
 public:
  Outputs() {
    auto client = HTTPClient::New({.Address = srv_.Address()});
    EXPECT_TRUE(client.ok());
    // Batches of one give one request per entry, which is what Last counts on.
    auto es = Handler::New({.BufferSize = 1, .Client = *client, .Hostname = "h"});
    auto core = std::make_shared<log::Logger>(
        log::Level::kDebug, std::make_shared<log::Multi>(std::vector<std::shared_ptr<log::Handler>>{
                                std::make_shared<log::handlers::cli::Handler>(console_, false),
                                std::make_shared<log::handlers::json::Handler>(file_), es}));
    log_ = log::adapter::Wrap(core);
  }
  ~Outputs() {
    std::fclose(console_);
    std::fclose(file_);
  }

  log::Interface& log() { return *log_; }

  struct Written {
    const char* output;
    std::string text;
  };
  // What the last entries wrote: one Elasticsearch request each, in any order.
  std::array<Written, 3> Last(size_t entries) {
    // The server counts from its start, so the new requests are those beyond requests_.
    auto got = srv_.WaitFor(requests_ + entries);
    // A missing request leaves this note in the text, where a failed check prints it.
    std::string sent = got.size() == requests_ + entries ? "" : "(not all sent)";
    for (size_t i = requests_; i < got.size(); ++i) sent += got[i].body;
    requests_ = got.size();
    return {Written{"console", Rest(console_, console_at_)},
            Written{"JSON file", Rest(file_, file_at_)}, Written{"Elasticsearch", sent}};
  }

 private:
  // Reads what was added since the previous call and moves at to the new end. Reading as far as
  // the end of the file also lets the handler write to the same stream again without a seek in
  // between.
  static std::string Rest(std::FILE* f, long& at) {
    std::fflush(f);
    std::fseek(f, at, SEEK_SET);
    std::string out;
    for (int c; (c = std::fgetc(f)) != EOF;) out += static_cast<char>(c);
    at = std::ftell(f);
    return out;
  }

  // Declared first and so destroyed last: when log_ goes and takes the Elasticsearch handler with
  // it, the server is still there for the final flush.
  test::BulkServer srv_;
  // Opened before the constructor's body runs, which hands both files to their handlers.
  std::FILE* console_ = std::tmpfile();
  std::FILE* file_ = std::tmpfile();
  long console_at_ = 0, file_at_ = 0;
  size_t requests_ = 0;
  std::shared_ptr<log::Interface> log_;
};

TEST(Redaction, NoOutputCarriesASecret) {
  const core::types::AppKey app_key{{0xC0, 0xFF, 0xEE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                     0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D}};
  // The same sixteen bytes as text, to be searched for in the outputs.
  const std::string app_hex = "c0ffee0102030405060708090a0b0c0d";
  const lorawan::AES128Key codec_key(std::array<uint8_t, 16>{0xBA, 0xDC, 0x0F, 0xFE, 0xE0, 0x11,
                                                             0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                             0x88, 0x99, 0xAA, 0xBB});
  const std::string codec_hex = "badc0ffee0112233445566778899aabb";
  const std::string redacted(log::kRedacted);

  // In the text of each output, none of the secrets may appear and the wants must all be there.
  // Without wants, an output that wrote nothing would pass. The entries tell Last how many
  // requests to wait for.
  struct Case {
    std::string name;
    std::function<void(log::Interface&)> write;
    std::vector<std::string> secrets, wants;
    size_t entries = 1;
  };
  std::vector<Case> cases = {
      {"identifier key as a field",
       [&](log::Interface& l) {
         // The field's name does not speak of a key, so this case rests on the type of the value.
         l.Info("joined", {{"Stored", app_key}});
       },
       {app_hex},
       {"Stored", redacted}},
      {"codec key as a field",
       [&](log::Interface& l) { l.WithField("Root", codec_key)->Info("joined"); },
       {codec_hex},
       {"Root", redacted}},
      {"identifier key formatted",
       [&](log::Interface& l) { l.Infof("joined with {}", app_key); },
       {app_hex},
       {"joined with " + redacted}},
      {"codec key formatted",
       [&](log::Interface& l) { l.Warnf("session key {}", codec_key); },
       {codec_hex},
       {"session key " + redacted}},
      {"map values under secret names",
       [&](log::Interface& l) {
         // The host must stay readable, which shows that values are hidden one by one and not the
         // map as a whole.
         l.Info("settings", {{"mqtt", log::Value::StringMap{{"Password", "hunter2"},
                                                            {"access-key", "AKIA1234"},
                                                            {"host", "broker"}}}});
       },
       {"hunter2", "AKIA1234"},
       {"broker", redacted}},
      {"field assigned after default construction",
       [&](log::Interface& l) {
         log::Field f;
         // Assigning a whole field is allowed, unlike assigning its members, and must not lose the
         // check of the name.
         f = log::Field("pwd", "hunter3");
         l.Log(log::Level::kInfo, "assigned", {&f, 1});
       },
       {"hunter3"},
       {"pwd", redacted}},
      {"address without a scheme",
       [&](log::Interface& l) {
         // Credentials stand once in the message and once in a value. Both must lose the user part
         // and keep the host and port.
         l.Info("dial user:pw4@broker:1883", {{"broker", "mqtt-user:hunter5@broker:1883"}});
       },
       {"pw4", "hunter5"},
       {"dial broker:1883", "broker:1883"}},
  };
  for (std::string name :
       {"key", "Key", "jwt", "secret_key", "credentials", "pwd", "accessKey", "app-key"}) {
    // The list grows with each pass, so the secrets differ: seven cases stand above, which makes
    // the first one s3cr3t-7.
    std::string secret = "s3cr3t-" + std::to_string(cases.size());
    // The name and the secret are captured by value because they end with this pass, long before
    // the case runs.
    cases.push_back({"field named " + name,
                     [name, secret](log::Interface& l) {
                       // Kept fields of derived loggers and the call's own fields alike.
                       l.WithField(name, secret)->Info("kept");
                       l.Info("given", {{name, secret}});
                     },
                     {secret},
                     {name, redacted},
                     2});
  }

  // One set of outputs serves the whole list. Last moves on past what it has read, so a case is
  // checked against its own text alone.
  Outputs out;
  for (const Case& c : cases) {
    c.write(out.log());
    for (const auto& [output, text] : out.Last(c.entries)) {
      for (const std::string& secret : c.secrets) {
        EXPECT_EQ(Lower(text).find(Lower(secret)), std::string::npos)
            << c.name << ": " << output << " carries " << secret << ":\n"
            << text;
      }
      for (const std::string& want : c.wants) {
        // Compared as written, unlike the secrets, so the case of letters counts here.
        EXPECT_NE(text.find(want), std::string::npos)
            << c.name << ": " << output << " lacks " << want << ":\n"
            << text;
      }
    }
  }
}

}  // namespace
}  // namespace crv::utils::elasticsearch::handler

/*
 * Runs the field processors against an application store in Redis, with real payload functions and
 * a real run limiter. Register writes the record of the one application "app", the processors read
 * it back on each conversion, and the events they offer are collected in a vector for ErrorTexts
 * to check. Between them the tests cover the uplink formats and failures, the uplinks that pass
 * unchanged, the run limit and the downlink encodings.
 */
#include "core/handler/fields/fields.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/handler/application/redis_application_store.h"
#include "core/storage/store_test_util.h"
#include "testing/redis_fixture.h"

namespace crv::core::handler::fields {
namespace {

using application::Application;
using core::types::DownlinkMessage;
using core::types::ErrorEventData;
using core::types::JSONValue;
using core::types::UplinkMessage;

class FieldProcessorsTest : public test::RedisTest {
 protected:
  void SetUp() override {
    // The base class goes first, since address() and Prefix() are used right below.
    RedisTest::SetUp();
    apps_ =
        application::NewRedisApplicationStore(storage::TestClient(address()), Prefix("handler"));
    processors_ = std::make_unique<FieldProcessors>(Options{.applications = apps_,
                                                            .offer =
                                                                [this](core::types::DeviceEvent e) {
                                                                  // The lock pairs with the one in ErrorTexts, so
                                                                  // events may be added from another thread.
                                                                  std::lock_guard lock(mu_);
                                                                  events_.push_back(std::move(e));
                                                                },
                                                            .limiter = &limiter_});
  }

  // Replaces the record under the same id, so one test can go through several formats in turn. A
  // function left out is stored as an empty string.
  void Register(std::string format, std::string decoder = "", std::string validator = "",
                std::string encoder = "") {
    Application a;
    a.app_id = "app";
    a.payload_format = std::move(format);
    a.custom_decoder = std::move(decoder);
    a.custom_validator = std::move(validator);
    a.custom_encoder = std::move(encoder);
    ASSERT_TRUE(apps_->Set(a).ok());
  }

  static UplinkMessage Uplink(std::vector<std::uint8_t> payload) {
    UplinkMessage up;
    up.AppID = "app";
    up.DevID = "dev";
    up.FPort = 1;
    up.PayloadRaw = std::move(payload);
    // "warning" is also an attribute of device_, which shows who wins, while "other" exists only
    // here and must survive.
    up.Attributes = {{"warning", "from the chain"}, {"other", "kept"}};
    return up;
  }

  // Returns the texts in the order the events were offered and checks on the way that each event
  // names the uplink's application and device.
  std::vector<std::string> ErrorTexts() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      EXPECT_EQ(e.Event, "up/errors");
      EXPECT_EQ(e.AppID, "app");
      EXPECT_EQ(e.DevID, "dev");
      if (const auto* d = std::get_if<ErrorEventData>(&e.Data)) out.push_back(d->Error);
    }
    return out;
  }

  // Declared before processors_, which keeps a raw pointer to it, so that it is destroyed after
  // them.
  functions::RunLimiter limiter_;
  std::shared_ptr<application::Store> apps_;
  std::unique_ptr<FieldProcessors> processors_;
  std::mutex mu_;
  std::vector<core::types::DeviceEvent> events_;
  device::Device device_ = [] {
    device::Device d;
    d.app_id = "app";
    d.dev_id = "dev";
    // "warning" collides with the uplink's own attribute, and "floor" is new to it.
    d.attributes = {{"warning", "from the device"}, {"floor", "3"}};
    return d;
  }();
};

TEST_F(FieldProcessorsTest, UplinksByFormat) {
  // In the first row the decoder adds the byte and the port: 4 + 1 gives the integer 5. In the
  // Cayenne LPP row the last two bytes, 0xFFD7, are -41 as a signed 16-bit number, in tenths of a
  // degree -4.1, on channel 1. The NaN row hides its 0/0 in an array inside an object, so it
  // passes only if the check goes down into nested values.
  struct Case {
    const char* name;
    std::string format, decoder, validator;
    std::vector<std::uint8_t> payload;
    core::types::PayloadFields fields;  // expected; none: the uplink has no fields
    std::string event;                  // the "up/errors" text, "" for none
    bool dropped = false;
  } cases[] = {
      {"custom",
       "custom",
       "function Decoder(b, p) { return {n: b[0] + p}; }",
       "",
       {4},
       {{"n", std::int64_t{5}}},
       ""},
      {"custom without functions", "custom", "", "", {4}, {}, ""},
      {"cayennelpp",
       "cayennelpp",
       "",
       "",
       {0x01, 0x67, 0xFF, 0xD7},
       {{"temperature_1", -4.1f}},
       ""},
      {"a false validator",
       "custom",
       "function Decoder() { return {a: 1}; }",
       "function Validator() { return false; }",
       {1},
       {},
       "",
       true},
      {"a decoder error",
       "custom",
       "function Decoder() { return 7; }",
       "",
       {1},
       {},
       "Unable to decode payload fields: Decoder not valid: does not return an object"},
      {"a NaN field",
       "custom",
       "function Decoder() { return {x: {y: [0/0]}}; }",
       "",
       {1},
       {},
       "Payload Function output cannot be marshaled to JSON: json: unsupported value: NaN"},
      {"an infinite field",
       "custom",
       "function Decoder() { return {x: -1/0}; }",
       "",
       {1},
       {},
       "Payload Function output cannot be marshaled to JSON: json: unsupported value: -Inf"},
      {"a decoder that throws",
       "custom",
       "function Decoder() { throw new Error('no'); }",
       "",
       {1},
       {},
       "Unable to decode payload fields: Internal error: Decoder threw error: Error: no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store and the events outlive a row, so the events are cleared and the record is replaced
    // for each case.
    events_.clear();
    Register(c.format, c.decoder, c.validator);
    UplinkMessage up = Uplink(c.payload);
    const Status st = processors_->ConvertFieldsUp(up, device_);
    if (c.dropped) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(),
                "Payload not valid: payload validator function returned false");
      // A dropped uplink goes no further down the chain, so its fields and attributes are not
      // compared.
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(up.PayloadFields, c.fields);
    EXPECT_EQ(ErrorTexts(),
              c.event.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.event});
    // An empty event text also covers the custom format without functions: it yields no fields,
    // yet counts as decoded and takes the device's attributes.
    if (c.event.empty()) {
      // Decoded: the device's attributes join, its "warning" replacing the chain's.
      EXPECT_EQ(up.Attributes,
                (std::map<std::string, std::string, std::less<>>{
                    {"warning", "from the device"}, {"other", "kept"}, {"floor", "3"}}));
    } else {
      // After a failed decoding the device's attributes must not have been copied.
      EXPECT_EQ(up.Attributes.at("warning"), "from the chain");
    }
  }
}

TEST_F(FieldProcessorsTest, UplinksThatPassUntouched) {
  // No application, and a format of no known name: no fields, no attributes, no event.
  auto untouched = [&] {
    // A fresh uplink for each call, so nothing carries over from an earlier one.
    UplinkMessage up = Uplink({1});
    ASSERT_TRUE(processors_->ConvertFieldsUp(up, device_).ok());
    EXPECT_TRUE(up.PayloadFields.empty());
    EXPECT_EQ(up.Attributes.at("warning"), "from the chain");
  };
  untouched();
  Register("");
  untouched();
  Register("protobuf");
  untouched();
  EXPECT_TRUE(ErrorTexts().empty());

  // All of an application's run slots taken: no run, the uplink goes on with an event.
  Register("custom", "function Decoder() { return {a: 1}; }");
  // The slots have to be kept in a container: each gives its run back when it is destroyed, so
  // discarding them would leave the limit unreached.
  std::vector<functions::RunLimiter::Slot> taken;
  for (std::size_t i = 0; i < limiter_.max_runs(); ++i)
    taken.push_back(*limiter_.TryAcquire("app"));
  UplinkMessage up = Uplink({1});
  ASSERT_TRUE(processors_->ConvertFieldsUp(up, device_).ok());
  EXPECT_TRUE(up.PayloadFields.empty());
  ASSERT_EQ(ErrorTexts().size(), 1u);
  // Only the prefix is compared, as the rest is the limiter's own text.
  EXPECT_TRUE(ErrorTexts()[0].starts_with("Unable to decode payload fields: ")) << ErrorTexts()[0];
  // Destroying the slots frees the runs, and the same uplink, still without fields, now decodes.
  taken.clear();
  ASSERT_TRUE(processors_->ConvertFieldsUp(up, device_).ok());
  EXPECT_EQ(up.PayloadFields, (core::types::PayloadFields{{"a", std::int64_t{1}}}));
}

TEST_F(FieldProcessorsTest, Downlinks) {
  auto down = [](core::types::PayloadFields fields, std::vector<std::uint8_t> raw = {}) {
    DownlinkMessage d;
    d.AppID = "app";
    d.DevID = "dev";
    d.FPort = 2;
    d.PayloadFields = std::move(fields);
    d.PayloadRaw = std::move(raw);
    return d;
  };
  // No application: the fields are ignored.
  DownlinkMessage d = down({{"a", 1}});
  ASSERT_TRUE(processors_->ConvertFieldsDown(d).ok());
  EXPECT_TRUE(d.PayloadRaw.empty());

  // The encoder returns the field, the port and a constant: a = 1 on port 2 gives the bytes 1, 2,
  // 255.
  Register("custom", "", "", "function Encoder(o, p) { return [o.a, p, 255]; }");
  d = down({{"a", 1}});
  ASSERT_TRUE(processors_->ConvertFieldsDown(d).ok());
  EXPECT_EQ(d.PayloadRaw, (std::vector<std::uint8_t>{1, 2, 255}));

  // The same fields that were just encoded now fail, only because a raw payload came with them.
  d = down({{"a", 1}}, {9});
  EXPECT_EQ(processors_->ConvertFieldsDown(d).error().message(),
            "Downlink not valid: Both Fields and Payload provided");
  d = down({}, {9});
  ASSERT_TRUE(processors_->ConvertFieldsDown(d).ok());  // raw alone passes
  EXPECT_EQ(d.PayloadRaw, (std::vector<std::uint8_t>{9}));

  // Replaces the record with one that has no encoder. On a downlink this is an error, while an
  // uplink without functions passes.
  Register("custom");
  d = down({{"a", 1}});
  EXPECT_EQ(processors_->ConvertFieldsDown(d).error().message(),
            "Downlink Payload not valid: fields supplied, but no Encoder function set");

  Register("cayennelpp");
  // The name's suffix gives the channel, 3, and the value is sent in hundredths: 1.5 becomes 150,
  // or 0x0096, high byte first.
  d = down({{"value_3", 1.5}});
  ASSERT_TRUE(processors_->ConvertFieldsDown(d).ok());
  EXPECT_EQ(d.PayloadRaw, (std::vector<std::uint8_t>{0x03, 0x00, 0x96}));
}

}  // namespace
}  // namespace crv::core::handler::fields

/*
 * Runs small JavaScript sources through the custom uplink and downlink functions and compares the
 * resulting fields, bytes, log entries and error texts. The uplink cases pass one fixed payload
 * through decoder, converter and validator in that order, so a failing stage decides the error and
 * the later ones are left empty. The downlink cases go the other way and check which return values
 * of an encoder count as bytes. Expectations sit in tables where "<ok>" stands for success, so one
 * string comparison covers both outcomes.
 */
#include "core/handler/payload/custom.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crv::core::handler::payload {
namespace {

using core::types::JSONValue;

// The last byte is above 127, so a decoder that saw signed bytes would give -1 where 255 is
// expected.
const std::vector<std::uint8_t> kPayload = {0x01, 0x02, 0xff};
// Limits a loaded machine cannot reach by accident; the one case about the time-out uses its own.
const RunLimits kGenerous{.time_out = std::chrono::seconds(20)};

// Folds a result into one string, so a table row can expect success and failure in the same column
// and a failed assertion prints the reason.
std::string ErrorOf(const Result<Decoded>& r) { return r.ok() ? "<ok>" : r.error().message(); }
std::string ErrorOf(const Result<Encoded>& r) { return r.ok() ? "<ok>" : r.error().message(); }

TEST(CustomUplinkFunctionsTest, DecodeConvertValidate) {
  functions::EntryLogger logger;
  CustomUplinkFunctions f(
      "function Decoder(bytes, port) { console.log('d', bytes.length); "
      "return {first: bytes[0], last: bytes[bytes.length - 1], port: port}; }",
      "function Converter(fields, port) { fields.sum = fields.first + fields.last; "
      "return fields; }",
      "function Validator(fields, port) { console.log('v'); return fields.sum === 256; }",
      &logger, kGenerous);
  // The three scripts form a chain: the converter adds to the decoder's object and the validator
  // judges what the converter returned.
  Result<Decoded> r = f.Decode(kPayload, 7);
  ASSERT_TRUE(r.ok()) << ErrorOf(r);
  EXPECT_TRUE(r->valid);
  // The sum is 1 + 255 = 256, the very number the validator asks for, so valid also proves that it
  // saw the converted fields.
  EXPECT_EQ(r->fields, (Fields{{"first", 1}, {"last", 255}, {"port", 7}, {"sum", 256}}));
  // Each entry carries the function it came from.
  ASSERT_EQ(f.Log().size(), 2u);
  EXPECT_EQ(f.Log()[0].Function, "Decoder");
  // Logged arguments are kept as JSON text: the string 'd' keeps its quotes while the number 3
  // stands bare.
  EXPECT_EQ(f.Log()[0].Fields, (std::vector<std::string>{"\"d\"", "3"}));
  // The converter logs nothing, so the validator's entry comes second.
  EXPECT_EQ(f.Log()[1].Function, "Validator");
}

TEST(CustomUplinkFunctionsTest, Outcomes) {
  struct Case {
    const char* what;
    const char* decoder;
    const char* converter;
    const char* validator;
    // Compared only when decoding succeeds; in the rows that expect an error it has no effect.
    bool valid;
    const char* error;
  };
  const Case cases[] = {
      {"all empty: no fields, valid", "", "", "", true, "<ok>"},
      {"a false validator", "function Decoder() { return {a: 1}; }", "",
       "function Validator() { return false; }", false, "<ok>"},
      {"a decoder returning a number", "function Decoder() { return 1; }", "", "", false,
       "Decoder not valid: does not return an object"},
      {"a decoder returning nothing", "function Decoder() {}", "", "", false,
       "Decoder not valid: does not return an object"},
      {"a decoder returning a list", "function Decoder() { return [1]; }", "", "", false,
       "Decoder not valid: does not return an object"},
      {"a converter returning a text", "function Decoder() { return {}; }",
       "function Converter() { return 'x'; }", "", false,
       "Converter not valid: does not return an object"},
      {"a validator returning 1", "function Decoder() { return {}; }", "",
       "function Validator() { return 1; }", false,
       "Validator not valid: does not return a boolean"},
      {"a decoder that throws", "function Decoder() { throw new Error('no'); }", "", "", false,
       "Internal error: Decoder threw error: Error: no"},
      {"a converter that loops", "function Decoder() { return {}; }",
       "function Converter() { for (;;) {} }", "", false,
       "Internal error: Interrupted javascript execution for Converter after"},
  };
  for (const Case& c : cases) {
    // Under the generous limits this endless loop would hold the test for 20 seconds, so it alone
    // runs with the default ones.
    const bool loops = std::string_view(c.converter).find("for (;;)") != std::string_view::npos;
    CustomUplinkFunctions f(c.decoder, c.converter, c.validator, nullptr,
                            loops ? RunLimits{} : kGenerous);
    Result<Decoded> r = f.Decode(kPayload, 1);
    // Only the beginning is compared, because the time-out message goes on after "after" with text
    // the table leaves open.
    EXPECT_EQ(ErrorOf(r).substr(0, std::string_view(c.error).size()), c.error) << c.what;
    if (r.ok()) {
      EXPECT_EQ(r->valid, c.valid) << c.what;
    }
    EXPECT_TRUE(f.Log().empty()) << c.what;
  }
  // The decoder's payload is a plain Array: it has slice, map and join.
  CustomUplinkFunctions f(
      "function Decoder(b) { return {j: b.map(function (x) { return x * 2; }).join('-')}; }", "",
      "", nullptr, kGenerous);
  Result<Decoded> r = f.Decode(kPayload, 1);
  ASSERT_TRUE(r.ok()) << ErrorOf(r);
  // Doubling 1, 2 and 255 gives 2, 4 and 510. A Uint8Array's map would store its results as bytes
  // and turn 510 into 254.
  EXPECT_EQ(r->fields, (Fields{{"j", "2-4-510"}}));
}

TEST(CustomDownlinkFunctionsTest, EncoderResults) {
  struct Case {
    const char* encoder;
    std::vector<std::uint8_t> payload;
    const char* error;
  };
  // Two refusals are told apart: 256 and -1 are whole numbers outside the byte range, while 2.5,
  // NaN, a text, a boolean and a hole are no integers at all. 1e300 falls in the second group
  // although it has no fraction.
  const Case cases[] = {
      {"", {}, "Downlink Payload not valid: fields supplied, but no Encoder function set"},
      {"function Encoder(f, port) { return [f.a, port, 0, 255, 2.0]; }", {7, 3, 0, 255, 2}, "<ok>"},
      {"function Encoder() { return []; }", {}, "<ok>"},
      {"function Encoder() { return [1, 2.5]; }", {},
       "Encoder not valid: should return an Array of integer numbers"},
      {"function Encoder() { return [256]; }", {},
       "Encoder Output not valid: Numbers in Array should be between 0 and 255"},
      {"function Encoder() { return [-1]; }", {},
       "Encoder Output not valid: Numbers in Array should be between 0 and 255"},
      {"function Encoder() { return ['1']; }", {},
       "Encoder not valid: should return an Array of integer numbers"},
      {"function Encoder() { return [true]; }", {},
       "Encoder not valid: should return an Array of integer numbers"},
      {"function Encoder() { return [NaN]; }", {},
       "Encoder not valid: should return an Array of integer numbers"},
      {"function Encoder() { return [1e300]; }", {},
       "Encoder not valid: should return an Array of integer numbers"},
      {"function Encoder() { return [1, , 2]; }", {},
       "Encoder not valid: should return an Array of integer numbers"},
      {"function Encoder() { return null; }", {}, "Encoder not valid: does not return an Array"},
      {"function Encoder() { return {0: 1}; }", {}, "Encoder not valid: does not return an Array"},
      {"function Encoder() { return 'ab'; }", {}, "Encoder not valid: does not return an Array"},
  };
  for (const Case& c : cases) {
    CustomDownlinkFunctions f(c.encoder, nullptr, kGenerous);
    // With a = 7.0 and port 3 the first working encoder yields 7, 3, 0, 255, 2: whole doubles pass
    // as integers, since JavaScript has no separate integer literal.
    Result<Encoded> r = f.Encode(Fields{{"a", 7.0}}, 3);
    EXPECT_EQ(ErrorOf(r), c.error) << c.encoder;
    if (r.ok()) {
      EXPECT_TRUE(r->valid);
      // An empty list is a successful encoding with no bytes, unlike a missing encoder, which is
      // an error.
      EXPECT_EQ(r->payload, c.payload) << c.encoder;
    }
  }
}

}  // namespace
}  // namespace crv::core::handler::payload

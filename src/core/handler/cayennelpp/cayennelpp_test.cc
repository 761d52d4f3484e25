/*
 * Runs tables of hex payloads, field maps and keys through Decoder, Encoder and ParseName and
 * compares the results with exact text. Decoded fields are compared as JSON and encoded payloads
 * as hex, so a failure shows the whole difference. Each decoder or encoder case gets a new object,
 * so no case depends on the one before it.
 */
#include "core/handler/cayennelpp/cayennelpp.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/types/app_messages.h"
#include "testing/hex.h"

namespace crv::core::handler::cayennelpp {
namespace {

using core::types::JSONValue;
using test::FromHex;
using test::ToHex;

// Keys come out sorted, as the GPS case shows with altitude before latitude, so the expected text
// does not depend on the order of the records.
std::string JSONOf(const Fields& f) {
  std::string out;
  core::types::AppendJSON(out, JSONValue(f));
  return out;
}

TEST(DecoderTest, FieldsByNameAndChannel) {
  struct Case {
    const char* hex;
    const char* json;
  };
  // Values are big-endian integers with a scale for their type. Temperature 0110 is 272 tenths, so
  // 27.2, and FFD7 is -41, so -4.1. Pressure is unsigned: D8F0 is 55536, so 5553.6. Humidity
  // counts halves: 61 is 97, so 48.5. Latitude takes three bytes: 06765F is 423519, so 42.3519.
  const Case cases[] = {
      {"", "{}"},
      {"03 67 0110 05 67 00FF", R"({"temperature_3":27.2,"temperature_5":25.5})"},
      {"01 88 06765F F2960A 0003E8",
       R"({"gps_1":{"altitude":10,"latitude":42.3519,"longitude":-87.9094}})"},
      {"02 73 27C4", R"({"barometric_pressure_2":1018})"},
      {"02 73 D8F0", R"({"barometric_pressure_2":5553.6})"},
      {"01 67 FFD7", R"({"temperature_1":-4.1})"},
      {"06 71 04D2 FB2E 0000", R"({"accelerometer_6":{"x":1.234,"y":-1.234,"z":0}})"},
      {"02 68 61", R"({"relative_humidity_2":48.5})"},
      {"01 02 FFFE", R"({"analog_in_1":-0.02})"},
      {"05 86 FF9C 0064 0000", R"({"gyrometer_5":{"x":-1,"y":1,"z":0}})"},
      // The later record of one name and channel wins.
      {"03 67 0110 03 67 00FF", R"({"temperature_3":25.5})"},
      {"00 00 07 01 01 08 FF 66 01 0A 65 0102 0B 03 0064",
       R"({"analog_out_11":1,"digital_in_0":7,"digital_out_1":8,"luminosity_10":258,)"
       R"("presence_255":1})"},
  };
  for (const Case& c : cases) {
    Decoder d;
    Result<payload::Decoded> r = d.Decode(FromHex(c.hex), 1);
    ASSERT_TRUE(r.ok()) << c.hex << ": " << r.error().message();
    EXPECT_TRUE(r->valid);
    EXPECT_EQ(JSONOf(r->fields), c.json) << c.hex;
    EXPECT_TRUE(d.Log().empty());
  }
}

TEST(DecoderTest, ErrorsGiveNoFields) {
  struct Case {
    const char* hex;
    const char* error;
  };
  // The first payload has a good temperature record before the unknown type 2A, which shows that
  // one bad record fails the whole payload. The second ends after one of the two value bytes.
  const Case cases[] = {
      {"03 67 0110 01 2A 00", "cayennelpp: unknown type"},
      {"03 67 01", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    Decoder d;
    Result<payload::Decoded> r = d.Decode(FromHex(c.hex), 1);
    ASSERT_FALSE(r.ok()) << c.hex;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(EncoderTest, ValueFieldsOnly) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    Fields fields;
    const char* hex;
  };
  // -1.5 on port 1 is stored as -150, which is ff6a in two's complement. 327.67 scales to 32767,
  // the largest signed 16-bit value (7fff), while 327.68 would need 32768. 1e30 still fits a float
  // and fails on the record's range; 1e300 already fails the narrowing to float.
  const Case cases[] = {
      {"the example", Fields{{"value_1", -1.5}, {"value_2", "text"}, {"temp_3", 1.0}}, "01ff6a"},
      {"nothing usable", Fields{{"value", 1.0}, {"_5", 1.0}, {"value_x", 1.0}}, ""},
      {"integers and single floats are not JSON numbers", Fields{{"value_1", 1}, {"value_2", 1.f}},
       ""},
      // Values the record cannot hold are skipped, never cast or wrapped.
      {"out of range",
       Fields{{"value_1", 1e30},
              {"value_2", -1e30},
              {"value_3", std::numeric_limits<double>::quiet_NaN()},
              {"value_4", inf},
              {"value_5", 327.68},
              {"value_6", 1e300},
              {"value_7", 327.67}},
       "077fff"},
  };
  for (const Case& c : cases) {
    Encoder e;
    Result<payload::Encoded> r = e.Encode(c.fields, 1);
    // A skipped field is no error, so even the cases with an empty payload must succeed.
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_TRUE(r->valid);
    EXPECT_EQ(ToHex(r->payload), c.hex) << c.what;
  }
}

TEST(ParseNameTest, Keys) {
  struct Case {
    const char* key;
    const char* name;
    int channel;
    const char* error;
  };
  // 0 and 255 are the ends of the accepted range and 256 is the first number past it. The twenty
  // nines exceed a 64-bit integer, so they fail in the parse, before the range test.
  const Case cases[] = {
      {"value_1", "value", 1, ""},
      {"relative_humidity_255", "relative_humidity", 255, ""},
      {"value_0", "value", 0, ""},
      {"value_256", "", 0, "Invalid range"},
      {"value_-1", "", 0, "Invalid range"},
      {"value", "", 0, "Invalid name"},
      {"_5", "", 0, "Invalid key"},
      {"value_", "", 0, "parsing \"\": invalid syntax"},
      {"value_1x", "", 0, "parsing \"1x\": invalid syntax"},
      {"value_99999999999999999999", "", 0, "parsing \"99999999999999999999\": value out of range"},
  };
  for (const Case& c : cases) {
    auto r = ParseName(c.key);
    // An empty error text marks a key that must parse.
    if (*c.error != 0) {
      ASSERT_FALSE(r.ok()) << c.key;
      EXPECT_EQ(r.error().message(), c.error) << c.key;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.key << ": " << r.error().message();
    EXPECT_EQ(r->first, c.name);
    EXPECT_EQ(r->second, c.channel);
  }
}

}  // namespace
}  // namespace crv::core::handler::cayennelpp

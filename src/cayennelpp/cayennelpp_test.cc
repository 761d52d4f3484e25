/*
 * Checks decoding and encoding against hand-worked byte strings. Recorder serves as both kinds of
 * target and turns each call into a line of text, so order, channel and value are compared
 * together. The failure cases also check how many records were reported before the fault. The
 * encoder tests collect records in one buffer and compare its hex text, then try each scaled
 * record at the edge of its range and beyond, where the buffer must stay empty.
 */
#include "cayennelpp/cayennelpp.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "testing/hex.h"

namespace crv::cayennelpp {
namespace {

using test::FromHex;
using test::ToHex;

// Each record as one line; floats in their shortest single-precision text.
struct Recorder : UplinkTarget, DownlinkTarget {
  // Lines in the order of the calls; it is not cleared between decodes, so a test that needs a
  // fresh list makes a new Recorder.
  std::vector<std::string> got;
  void Accelerometer(std::uint8_t c, float x, float y, float z) override {
    got.push_back(fmt::format("accelerometer {} {} {} {}", c, x, y, z));
  }
  void AnalogInput(std::uint8_t c, float v) override {
    got.push_back(fmt::format("analog_in {} {}", c, v));
  }
  void AnalogOutput(std::uint8_t c, float v) override {
    got.push_back(fmt::format("analog_out {} {}", c, v));
  }
  void BarometricPressure(std::uint8_t c, float v) override {
    got.push_back(fmt::format("barometric_pressure {} {}", c, v));
  }
  void DigitalInput(std::uint8_t c, std::uint8_t v) override {
    got.push_back(fmt::format("digital_in {} {}", c, v));
  }
  void DigitalOutput(std::uint8_t c, std::uint8_t v) override {
    got.push_back(fmt::format("digital_out {} {}", c, v));
  }
  void GPS(std::uint8_t c, float lat, float lon, float alt) override {
    got.push_back(fmt::format("gps {} {} {} {}", c, lat, lon, alt));
  }
  void Gyrometer(std::uint8_t c, float x, float y, float z) override {
    got.push_back(fmt::format("gyrometer {} {} {} {}", c, x, y, z));
  }
  void Luminosity(std::uint8_t c, std::uint16_t v) override {
    got.push_back(fmt::format("luminosity {} {}", c, v));
  }
  void Presence(std::uint8_t c, std::uint8_t v) override {
    got.push_back(fmt::format("presence {} {}", c, v));
  }
  void RelativeHumidity(std::uint8_t c, float v) override {
    got.push_back(fmt::format("relative_humidity {} {}", c, v));
  }
  void Temperature(std::uint8_t c, float v) override {
    got.push_back(fmt::format("temperature {} {}", c, v));
  }
  // The only downlink callback; it adds to the same list as the uplink ones.
  void Port(std::uint8_t p, float v) override { got.push_back(fmt::format("port {} {}", p, v)); }
};

TEST(DecodeUplinkTest, Records) {
  struct Case {
    const char* hex;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"03 67 0110 05 67 00FF", {"temperature 3 27.2", "temperature 5 25.5"}},
      // 0xFFD7 = -41; -41 / 10 in single precision.
      {"01 67 FFD7", {"temperature 1 -4.1"}},
      // 0x04D2 = 1234, 0xFB2E = -1234, each / 1000.
      {"06 71 04D2 FB2E 0000", {"accelerometer 6 1.234 -1.234 0"}},
      // 0x61 = 97; 97 × 0.5.
      {"02 68 61", {"relative_humidity 2 48.5"}},
      // 0xFFFE = -2; -2 / 100.
      {"01 02 FFFE", {"analog_in 1 -0.02"}},
      {"01 03 0039", {"analog_out 1 0.57"}},
      // 0xFF9C = -100, 0x0064 = 100, each / 100.
      {"05 86 FF9C 0064 0000", {"gyrometer 5 -1 1 0"}},
      // 0x06765F = 423519, 0xF2960A = -879094 (24-bit two's complement), 0x0003E8 = 1000.
      {"01 88 06765F F2960A 0003E8", {"gps 1 42.3519 -87.9094 10"}},
      // Pressure is unsigned: 0x27C4 = 10180, 0xD8F0 = 55536, each / 10.
      {"02 73 27C4 02 73 D8F0", {"barometric_pressure 2 1018", "barometric_pressure 2 5553.6"}},
      {"00 00 01 01 01 00 02 66 FF 03 65 FFFF",
       {"digital_in 0 1", "digital_out 1 0", "presence 2 255", "luminosity 3 65535"}},
  };
  for (const Case& c : cases) {
    Recorder r;
    // The decoder only views these bytes, so they are held in a named vector that outlives it.
    const std::vector<std::uint8_t> data = FromHex(c.hex);
    EXPECT_TRUE(Decoder(data).DecodeUplink(r).ok()) << c.hex;
    EXPECT_EQ(r.got, c.want) << c.hex;
  }
}

TEST(DecodeUplinkTest, ShortOrUnknownRecordsFailAfterTheGoodOnes) {
  struct Case {
    const char* hex;
    const char* error;
    // How many records must have reached the target before the error.
    std::size_t reported;
  };
  // The two-byte temperature value shows the difference between the errors: with one byte there
  // the end is unexpected, with none it is a plain "EOF". A lone channel byte after a good record
  // is unexpected as well, and type 0x2A is not in the table.
  const Case cases[] = {
      {"01 67 01", "unexpected EOF", 0},
      {"01 67", "EOF", 0},
      {"01 67 0110 02", "unexpected EOF", 1},
      {"01 88 06765F F2960A 0003", "unexpected EOF", 0},
      {"01 67 0110 01 2A 00", "cayennelpp: unknown type", 1},
  };
  for (const Case& c : cases) {
    Recorder r;
    const std::vector<std::uint8_t> data = FromHex(c.hex);
    Status s = Decoder(data).DecodeUplink(r);
    ASSERT_FALSE(s.ok()) << c.hex;
    EXPECT_EQ(s.error().message(), c.error) << c.hex;
    EXPECT_EQ(r.got.size(), c.reported) << c.hex;
  }
}

TEST(DecodeDownlinkTest, StopsAtTheEndMarker) {
  Recorder r;
  // 0x0064 is 100 and gives 1, 0xFF6A is -150 and gives -1.5. The FF in port position then ends
  // the payload, so the trailing 01 02 must not be taken for a third port.
  const std::vector<std::uint8_t> data = FromHex("05 0064 07 FF6A FF 01 02");
  ASSERT_TRUE(Decoder(data).DecodeDownlink(r).ok());
  EXPECT_EQ(r.got, (std::vector<std::string>{"port 5 1", "port 7 -1.5"}));

  // A port byte and one of its two value bytes, so the read fails part way through the value.
  const std::vector<std::uint8_t> cut = FromHex("05 00");
  Status s = Decoder(cut).DecodeDownlink(r);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "unexpected EOF");
}

TEST(EncoderTest, SinglePrecisionTruncatedBigEndian) {
  Encoder e;
  // 0.57f × 100 rounds to exactly 57.0f in single precision: 0x39 (double arithmetic gives
  // 56.99999928 and 0x38).
  ASSERT_TRUE(e.AddAnalogInput(1, 0.57f).ok());
  EXPECT_EQ(ToHex(e.Bytes()), "01020039");
  // Each exact comparison needs an empty buffer, because records are appended to what is already
  // there.
  e.Reset();
  // -4.1f × 10 rounds to -41.0f: 0xFFD7 (double arithmetic: -40.99999905, 0xFFD8).
  ASSERT_TRUE(e.AddTemperature(1, -4.1f).ok());
  EXPECT_EQ(ToHex(e.Bytes()), "0167ffd7");
  e.Reset();
  // 42.3519f × 10000 = 423518.97 truncated to 423518 = 0x06765E; -87.9094f × 10000 = -879094
  // = 0xF2960A in 24 bits; 10 × 100 = 1000 = 0x0003E8. (The decoded example 06765F does not come
  // back.)
  ASSERT_TRUE(e.AddGPS(1, 42.3519f, -87.9094f, 10).ok());
  EXPECT_EQ(ToHex(e.Bytes()), "018806765ef2960a0003e8");
  e.Reset();

  // From here records pile up without a reset, to show that they follow each other with no gap or
  // padding.
  ASSERT_TRUE(e.AddAccelerometer(6, 1.234f, -1.234f, 0).ok());
  ASSERT_TRUE(e.AddGyrometer(5, -1, 1, 0).ok());
  ASSERT_TRUE(e.AddRelativeHumidity(2, 48.5f).ok());
  ASSERT_TRUE(e.AddBarometricPressure(2, 5553.6f).ok());
  ASSERT_TRUE(e.AddAnalogOutput(3, -0.02f).ok());
  e.AddDigitalInput(0, 1);
  e.AddDigitalOutput(1, 0);
  e.AddPresence(2, 255);
  // Two different bytes, so a swapped order would show as 3412.
  e.AddLuminosity(3, 0x1234);
  ASSERT_TRUE(e.AddPort(1, -1.5f).ok());
  EXPECT_EQ(ToHex(e.Bytes()),
            "067104d2fb2e0000"
            "0586ff9c00640000"
            "026861"
            "0273d8f0"
            "0303fffe"
            "000001"
            "010100"
            "0266ff"
            "03651234"
            "01ff6a");

  // Starts with one byte to show that WriteTo appends: the ten records take 8 + 8 + 3 + 4 + 4 + 3
  // + 3 + 3 + 4 + 3 = 43 bytes, and the vector ends up with 44.
  std::vector<std::uint8_t> out = {0xaa};
  EXPECT_EQ(e.WriteTo(out), 43u);
  EXPECT_EQ(out.size(), 44u);
  EXPECT_EQ(e.Len(), 0u);
}

TEST(EncoderTest, RefusesWhatTheRecordCannotHold) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  using Add = std::function<Status(Encoder&, float)>;
  struct Case {
    const char* record;
    Add add;
    // Measured by distance from zero: for analog output and latitude both limits are negative.
    float largest;   // the last value that still fits
    float too_big;   // the first that does not
  };
  // The limits follow from the scaled integers. Humidity 127.5 × 2 = 255 fills its byte and 128 ×
  // 2 = 256 does not fit; pressure is unsigned, so it reaches 65535 / 10 = 6553.5; latitude
  // -838.8608 × 10000 = -8388608 is the lowest 24-bit value. The acceleration, rotation and GPS
  // cases vary one number and keep the others at zero.
  const Case cases[] = {
      {"analog input", [](Encoder& e, float v) { return e.AddAnalogInput(1, v); }, 327.67f,
       327.68f},
      {"analog output", [](Encoder& e, float v) { return e.AddAnalogOutput(1, v); }, -327.68f,
       -327.7f},
      {"temperature", [](Encoder& e, float v) { return e.AddTemperature(1, v); }, 3276.7f,
       3276.8f},
      {"humidity", [](Encoder& e, float v) { return e.AddRelativeHumidity(1, v); }, 127.5f, 128},
      {"humidity below zero", [](Encoder& e, float v) { return e.AddRelativeHumidity(1, v); }, 0,
       -1},
      {"pressure", [](Encoder& e, float v) { return e.AddBarometricPressure(1, v); }, 6553.5f,
       6553.6f},
      {"accelerometer", [](Encoder& e, float v) { return e.AddAccelerometer(1, 0, v, 0); },
       32.767f, 32.768f},
      {"gyrometer", [](Encoder& e, float v) { return e.AddGyrometer(1, 0, 0, v); }, 327.67f,
       327.68f},
      {"gps latitude", [](Encoder& e, float v) { return e.AddGPS(1, v, 0, 0); }, -838.8608f,
       -838.861f},
      {"gps altitude", [](Encoder& e, float v) { return e.AddGPS(1, 0, 0, v); }, 83886.07f,
       83886.08f},
      {"port", [](Encoder& e, float v) { return e.AddPort(1, v); }, 327.67f, 327.68f},
  };
  for (const Case& c : cases) {
    Encoder e;
    EXPECT_TRUE(c.add(e, c.largest).ok()) << c.record;
    // Drops the accepted record, so the length checks below see only what a refused call may have
    // left.
    e.Reset();
    // The huge and non-finite values must be refused for every record, whatever its sign or width.
    for (float v : {c.too_big, 1e30f, -1e30f, nan, inf, -inf}) {
      Status s = c.add(e, v);
      EXPECT_FALSE(s.ok()) << c.record << " " << v;
      // In the records of three numbers the bad one may come second or last, so an empty buffer
      // shows that the earlier good ones were not written either.
      EXPECT_EQ(e.Len(), 0u) << c.record << " " << v;
    }
  }
}

}  // namespace
}  // namespace crv::cayennelpp

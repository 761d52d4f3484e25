#pragma once

// The payload format "cayennelpp": uplink records become fields named after the record and its
// channel ("temperature_3"), and downlink fields named "value_<port>" become port records.
//
//   Decoder d;
//   Result<payload::Decoded> r = d.Decode(bytes, port);  // the port is not used

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "cayennelpp/cayennelpp.h"
#include "core/handler/payload/payload.h"

namespace crv::core::handler::cayennelpp {

using payload::Fields;

class Decoder final : public payload::PayloadDecoder, private ::crv::cayennelpp::UplinkTarget {
 public:
  // Every record as a field; a later record of the same name and channel replaces an earlier
  // one. Non-integer values are single-precision floats.
  Result<payload::Decoded> Decode(std::span<const std::uint8_t> payload,
                                  std::uint8_t port) override;
  std::vector<payload::LogEntry> Log() const override { return {}; }

 private:
  void Accelerometer(std::uint8_t channel, float x, float y, float z) override;
  void AnalogInput(std::uint8_t channel, float value) override;
  void AnalogOutput(std::uint8_t channel, float value) override;
  void BarometricPressure(std::uint8_t channel, float value) override;
  void DigitalInput(std::uint8_t channel, std::uint8_t value) override;
  void DigitalOutput(std::uint8_t channel, std::uint8_t value) override;
  void GPS(std::uint8_t channel, float latitude, float longitude, float altitude) override;
  void Gyrometer(std::uint8_t channel, float x, float y, float z) override;
  void Luminosity(std::uint8_t channel, std::uint16_t value) override;
  void Presence(std::uint8_t channel, std::uint8_t value) override;
  void RelativeHumidity(std::uint8_t channel, float value) override;
  void Temperature(std::uint8_t channel, float value) override;

  void Put(std::string_view name, std::uint8_t channel, core::types::JSONValue value);

  Fields result_;
};

// Fields "value_<port>" holding a double become port records, value × 100 as a signed 16-bit
// integer; every other field is skipped, and so is one whose value the record cannot hold (not
// finite, or outside ±327.67): never wrapped. Encoding itself never fails.
class Encoder final : public payload::PayloadEncoder {
 public:
  Result<payload::Encoded> Encode(const Fields& fields, std::uint8_t port) override;
  std::vector<payload::LogEntry> Log() const override { return {}; }
};

// A field key split into its name and channel: "value_12" is ("value", 12). Errors: "Invalid
// name" (no "_"), "Invalid key" (nothing before the last "_"), the number's parse error, "Invalid
// range" (outside 0 to 255).
Result<std::pair<std::string, std::uint8_t>> ParseName(std::string_view key);

}  // namespace crv::core::handler::cayennelpp

/*
 * Turns CayenneLPP uplink bytes into named JSON fields, and downlink fields back into port
 * records. Decode hands the decoder itself to the library's parser, which calls back the private
 * record methods; these shape the value and pass it to Put, which files it in result_. Encode goes
 * the other way and uses ParseName to get the port out of each key.
 */
#include "core/handler/cayennelpp/cayennelpp.h"

#include <charconv>
#include <optional>

#include "utils/encoding/json_number.h"

namespace crv::core::handler::cayennelpp {
namespace {

namespace errors = utils::errors;
using core::types::JSONValue;

// The members stay single floats: 1.234 then prints as written, where the same float widened to a
// double would print with a long tail of digits.
JSONValue XYZ(float x, float y, float z) {
  return JSONValue::Object{{"x", x}, {"y", y}, {"z", z}};
}

}  // namespace

void Decoder::Put(std::string_view name, std::uint8_t channel, JSONValue value) {
  char digits[4];
  // Four characters are enough, as a uint8_t has at most three digits (255), so to_chars cannot
  // run out of room.
  const auto end = std::to_chars(digits, digits + sizeof digits, channel).ptr;
  std::string key;
  key.reserve(name.size() + 4);
  key.append(name);
  key.push_back('_');
  key.append(digits, end);
  result_.insert_or_assign(std::move(key), std::move(value));
}

void Decoder::Accelerometer(std::uint8_t c, float x, float y, float z) {
  Put("accelerometer", c, XYZ(x, y, z));
}
void Decoder::AnalogInput(std::uint8_t c, float v) { Put("analog_in", c, v); }
void Decoder::AnalogOutput(std::uint8_t c, float v) { Put("analog_out", c, v); }
void Decoder::BarometricPressure(std::uint8_t c, float v) { Put("barometric_pressure", c, v); }
void Decoder::DigitalInput(std::uint8_t c, std::uint8_t v) {
  Put("digital_in", c, std::int64_t{v});
}
void Decoder::DigitalOutput(std::uint8_t c, std::uint8_t v) {
  Put("digital_out", c, std::int64_t{v});
}
void Decoder::GPS(std::uint8_t c, float latitude, float longitude, float altitude) {
  Put("gps", c,
      JSONValue::Object{{"latitude", latitude}, {"longitude", longitude}, {"altitude", altitude}});
}
void Decoder::Gyrometer(std::uint8_t c, float x, float y, float z) {
  Put("gyrometer", c, XYZ(x, y, z));
}
void Decoder::Luminosity(std::uint8_t c, std::uint16_t v) {
  Put("luminosity", c, std::int64_t{v});
}
void Decoder::Presence(std::uint8_t c, std::uint8_t v) { Put("presence", c, std::int64_t{v}); }
void Decoder::RelativeHumidity(std::uint8_t c, float v) { Put("relative_humidity", c, v); }
void Decoder::Temperature(std::uint8_t c, float v) { Put("temperature", c, v); }

Result<payload::Decoded> Decoder::Decode(std::span<const std::uint8_t> payload, std::uint8_t) {
  result_.clear();
  if (Status s = ::crv::cayennelpp::Decoder(payload).DecodeUplink(*this); !s.ok()) {
    // Records read before the error are already in result_, so a half-read payload would otherwise
    // leave its fields behind.
    result_.clear();
    return s.error();
  }
  // The move leaves result_ unspecified; the clear at the start of the next Decode makes the
  // decoder usable again.
  return payload::Decoded{std::move(result_), true};
}

Result<payload::Encoded> Encoder::Encode(const Fields& fields, std::uint8_t) {
  ::crv::cayennelpp::Encoder e;
  for (const auto& [key, value] : fields) {
    Result<std::pair<std::string, std::uint8_t>> name = ParseName(key);
    // The error test has to come first, since a failed result holds no pair to compare.
    if (!name.ok() || name->first != "value") continue;
    const double* d = std::get_if<double>(&value.value);
    if (d == nullptr) continue;
    // A double beyond the float range has no narrowing; the encoder refuses infinities and
    // anything else it cannot hold.
    const std::optional<float> f = utils::encoding::FloatFromJSON(*d);
    if (!f) continue;
    (void)e.AddPort(name->second, *f);
  }
  // When every field was skipped, the payload is empty and the result still valid.
  payload::Encoded out;
  e.WriteTo(out.payload);
  out.valid = true;
  return out;
}

Result<std::pair<std::string, std::uint8_t>> ParseName(std::string_view key) {
  // Splitting at the last underscore lets the name hold some itself: "relative_humidity_255" gives
  // "relative_humidity" and 255.
  const std::size_t last = key.rfind('_');
  if (last == std::string_view::npos) return errors::New("Invalid name");
  const std::string_view name = key.substr(0, last);
  if (name.empty()) return errors::New("Invalid key");
  const std::string_view number = key.substr(last + 1);
  long long n = 0;
  const char* begin = number.data();
  const char* end = begin + number.size();
  // Like the usual integer reader: an optional sign, then decimal digits only.
  if (begin != end && *begin == '+') ++begin;
  // from_chars takes a minus but no plus, hence the skip above. "value_+7" gives 7, while
  // "value_-1" parses as -1 and fails the range test instead.
  const auto [ptr, ec] = std::from_chars(begin, end, n);
  if (ec == std::errc::result_out_of_range) {
    return errors::Errorf("parsing \"{}\": value out of range", number);
  }
  // ptr != end catches trailing text such as "1x". The last test catches "+-1", which would parse
  // as -1 once its plus is skipped.
  if (ec != std::errc() || ptr != end || begin == end || (begin != number.data() && *begin == '-')) {
    return errors::Errorf("parsing \"{}\": invalid syntax", number);
  }
  if (n < 0 || n > 255) return errors::New("Invalid range");
  return std::pair<std::string, std::uint8_t>(std::string(name), static_cast<std::uint8_t>(n));
}

}  // namespace crv::core::handler::cayennelpp

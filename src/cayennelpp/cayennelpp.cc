/*
 * Turns records into calls on a target, and typed values back into bytes. Decoding moves one
 * position through the caller's bytes: for an uplink the type selects the value size, Take checks
 * and steps over that many bytes, and a second switch converts them and calls the target. A
 * downlink has no type byte, so its values have one fixed size. Encoding runs the other way, with
 * Scaled checking and truncating each fractional number before PutBig stores it high byte first.
 */
#include "cayennelpp/cayennelpp.h"

#include <cmath>
#include <initializer_list>

namespace crv::cayennelpp {
namespace errors = utils::errors;

// Built at the first call and shared by later ones, so the reference stays valid and no
// initialisation order between files matters.
const Error& ErrInvalidChannel() {
  static const Error e = errors::New("cayennelpp: unknown type");
  return e;
}

namespace {

const Error& ErrUnexpectedEOF() {
  static const Error e = errors::New("unexpected EOF");
  return e;
}

// The cast to 16 bits restores the sign: FF D7 is 65495 unsigned and becomes -41.
std::int32_t Signed16(const std::uint8_t* p) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] << 8 | p[1]));
}
std::uint16_t Unsigned16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::int32_t Signed24(const std::uint8_t* p) {
  std::int32_t v = p[0] << 16 | p[1] << 8 | p[2];
  // No 24-bit type exists to cast to, so the sign is restored by subtraction: 0xF2960A is
  // 15898122, and less 16777216 that is -879094.
  return v >= 0x800000 ? v - 0x1000000 : v;
}

// How one number of a record is written: scaled, truncated and stored in so many bytes, holding
// what its decoding can give back.
struct Scale {
  float factor;
  int bytes;
  bool is_signed;
  const char* what;
};

constexpr Scale kAnalog{100, 2, true, "analog value"};
constexpr Scale kDegreesCelsius{10, 2, true, "temperature"};
constexpr Scale kHumidity{2, 1, false, "relative humidity"};
constexpr Scale kPressure{10, 2, false, "barometric pressure"};
constexpr Scale kAcceleration{1000, 2, true, "acceleration"};
constexpr Scale kRotation{100, 2, true, "rotation"};
constexpr Scale kDegrees{10000, 3, true, "GPS coordinate"};
constexpr Scale kAltitude{100, 3, true, "GPS altitude"};

// The scaled, truncated value, or an error when it is not finite or the field cannot hold it.
// The bounds are exact floats, so the conversion after the check is always defined.
Result<std::int32_t> Scaled(float v, const Scale& s) {
  float x = v * s.factor;
  // The limits are exclusive and apply before truncation. Two signed bytes give a span of 32768,
  // so -32768.5 passes and is stored as -32768. One unsigned byte allows anything above -1 and
  // below 256, so -0.5 is stored as 0.
  const float span = std::ldexp(1.0f, 8 * s.bytes - (s.is_signed ? 1 : 0));
  const float lo = s.is_signed ? -span - 1 : -1;
  // Comparisons with NaN are false, so the negated form sends NaN to the error; testing for x <=
  // lo or x >= span would let it through to the cast.
  if (!(x > lo && x < span)) {
    return errors::Errorf("cayennelpp: {} {} out of range", s.what, v);
  }
  return static_cast<std::int32_t>(x);
}

void PutBig(std::vector<std::uint8_t>& buf, std::int32_t v, int bytes) {
  // The unsigned conversion keeps the two's complement bits, so the shifts are plain: -41 is
  // 0xFFFFFFD7, and its low two bytes go out as FF D7.
  const auto u = static_cast<std::uint32_t>(v);
  for (int i = bytes - 1; i >= 0; --i) buf.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}

// One record of one or more scaled numbers; nothing is written unless every number fits.
Status PutRecord(std::vector<std::uint8_t>& buf, std::uint8_t channel, std::uint8_t type,
                 std::initializer_list<std::pair<float, const Scale*>> values) {
  // Room for three numbers, the most any caller here passes; a longer record needs a larger array.
  std::int32_t scaled[3];
  std::size_t n = 0;
  for (const auto& [v, s] : values) {
    Result<std::int32_t> r = Scaled(v, *s);
    if (!r.ok()) return r.error();
    scaled[n++] = *r;
  }
  buf.push_back(channel);
  buf.push_back(type);
  n = 0;
  for (const auto& [v, s] : values) PutBig(buf, scaled[n++], s->bytes);
  return Status();
}

}  // namespace

Result<const std::uint8_t*> Decoder::Take(std::size_t n) {
  // The position never passes the end, because it advances only after a length check, so this
  // unsigned subtraction cannot wrap.
  const std::size_t left = data_.size() - pos_;
  if (left < n) {
    // A short read uses up the remaining bytes, so a later decode call on the same object finds
    // nothing left.
    pos_ = data_.size();
    return left == 0 ? errors::EndOfStream() : ErrUnexpectedEOF();
  }
  const std::uint8_t* p = data_.data() + pos_;
  pos_ += n;
  return p;
}

Status Decoder::DecodeUplink(UplinkTarget& t) {
  while (pos_ < data_.size()) {
    if (data_.size() - pos_ < 2) return ErrUnexpectedEOF();
    const std::uint8_t channel = data_[pos_];
    const std::uint8_t type = data_[pos_ + 1];
    pos_ += 2;
    // The size is settled before any value byte is read, so one call to Take guards all the reads
    // in the second switch.
    std::size_t size = 0;
    switch (type) {
      case kDigitalInput:
      case kDigitalOutput:
      case kPresence:
      case kRelativeHumidity:
        size = 1;
        break;
      case kAnalogInput:
      case kAnalogOutput:
      case kLuminosity:
      case kTemperature:
      case kBarometricPressure:
        size = 2;
        break;
      case kAccelerometer:
      case kGyrometer:
        size = 6;
        break;
      case kGPS:
        size = 9;
        break;
      default:
        // Without a known type the value length is unknown too, so the start of the next record
        // cannot be found and decoding has to stop.
        return ErrInvalidChannel();
    }
    Result<const std::uint8_t*> r = Take(size);
    if (!r.ok()) return r.error();
    const std::uint8_t* p = *r;
    // Single precision throughout: the integer converted, then divided.
    auto s16 = [p](int at, float div) { return static_cast<float>(Signed16(p + at)) / div; };
    auto u16 = [p](float div) { return static_cast<float>(Unsigned16(p)) / div; };
    auto s24 = [p](int at, float div) { return static_cast<float>(Signed24(p + at)) / div; };
    // The offsets must stay within the sizes chosen above: GPS reads three bytes at 0, 3 and 6,
    // which is all 9. A type added only to the first switch would be skipped without a report.
    switch (type) {
      case kDigitalInput:
        t.DigitalInput(channel, p[0]);
        break;
      case kDigitalOutput:
        t.DigitalOutput(channel, p[0]);
        break;
      case kPresence:
        t.Presence(channel, p[0]);
        break;
      case kRelativeHumidity:
        t.RelativeHumidity(channel, static_cast<float>(p[0]) * 0.5f);
        break;
      case kAnalogInput:
        t.AnalogInput(channel, s16(0, 100));
        break;
      case kAnalogOutput:
        t.AnalogOutput(channel, s16(0, 100));
        break;
      case kLuminosity:
        t.Luminosity(channel, Unsigned16(p));
        break;
      case kTemperature:
        t.Temperature(channel, s16(0, 10));
        break;
      case kBarometricPressure:
        t.BarometricPressure(channel, u16(10));
        break;
      case kAccelerometer:
        t.Accelerometer(channel, s16(0, 1000), s16(2, 1000), s16(4, 1000));
        break;
      case kGyrometer:
        t.Gyrometer(channel, s16(0, 100), s16(2, 100), s16(4, 100));
        break;
      case kGPS:
        t.GPS(channel, s24(0, 10000), s24(3, 10000), s24(6, 100));
        break;
    }
  }
  return Status();
}

Status Decoder::DecodeDownlink(DownlinkTarget& t) {
  while (pos_ < data_.size()) {
    const std::uint8_t port = data_[pos_++];
    // The marker is consumed and whatever follows it stays unread.
    if (port == kEndOfDownlink) return Status();
    Result<const std::uint8_t*> r = Take(2);
    if (!r.ok()) return r.error();
    t.Port(port, static_cast<float>(Signed16(*r)) / 100);
  }
  return Status();
}

// The value fills its byte exactly, so nothing can be out of range and no status is needed.
void Encoder::AddDigitalInput(std::uint8_t channel, std::uint8_t value) {
  buf_.insert(buf_.end(), {channel, kDigitalInput, value});
}
void Encoder::AddDigitalOutput(std::uint8_t channel, std::uint8_t value) {
  buf_.insert(buf_.end(), {channel, kDigitalOutput, value});
}
void Encoder::AddPresence(std::uint8_t channel, std::uint8_t value) {
  buf_.insert(buf_.end(), {channel, kPresence, value});
}
void Encoder::AddLuminosity(std::uint8_t channel, std::uint16_t value) {
  buf_.insert(buf_.end(), {channel, kLuminosity, static_cast<std::uint8_t>(value >> 8),
                           static_cast<std::uint8_t>(value)});
}
Status Encoder::AddAnalogInput(std::uint8_t channel, float value) {
  return PutRecord(buf_, channel, kAnalogInput, {{value, &kAnalog}});
}
Status Encoder::AddAnalogOutput(std::uint8_t channel, float value) {
  return PutRecord(buf_, channel, kAnalogOutput, {{value, &kAnalog}});
}
Status Encoder::AddTemperature(std::uint8_t channel, float value) {
  return PutRecord(buf_, channel, kTemperature, {{value, &kDegreesCelsius}});
}
Status Encoder::AddRelativeHumidity(std::uint8_t channel, float value) {
  return PutRecord(buf_, channel, kRelativeHumidity, {{value, &kHumidity}});
}
Status Encoder::AddBarometricPressure(std::uint8_t channel, float value) {
  return PutRecord(buf_, channel, kBarometricPressure, {{value, &kPressure}});
}
Status Encoder::AddAccelerometer(std::uint8_t channel, float x, float y, float z) {
  return PutRecord(buf_, channel, kAccelerometer,
                   {{x, &kAcceleration}, {y, &kAcceleration}, {z, &kAcceleration}});
}
Status Encoder::AddGyrometer(std::uint8_t channel, float x, float y, float z) {
  return PutRecord(buf_, channel, kGyrometer, {{x, &kRotation}, {y, &kRotation}, {z, &kRotation}});
}
Status Encoder::AddGPS(std::uint8_t channel, float latitude, float longitude, float altitude) {
  return PutRecord(buf_, channel, kGPS,
                   {{latitude, &kDegrees}, {longitude, &kDegrees}, {altitude, &kAltitude}});
}

Status Encoder::AddPort(std::uint8_t port, float value) {
  // Scaling comes before the port byte is pushed, so a refused value leaves the buffer unchanged.
  // An accepted -1.5 becomes -150 and is stored as FF 6A.
  Result<std::int32_t> r = Scaled(value, kAnalog);
  if (!r.ok()) return r.error();
  buf_.push_back(port);
  PutBig(buf_, *r, 2);
  return Status();
}

std::size_t Encoder::WriteTo(std::vector<std::uint8_t>& out) {
  const std::size_t n = buf_.size();
  out.insert(out.end(), buf_.begin(), buf_.end());
  // Emptied only after the copy, so the encoder can be filled again and the same bytes are not
  // handed out twice.
  buf_.clear();
  return n;
}

}  // namespace crv::cayennelpp

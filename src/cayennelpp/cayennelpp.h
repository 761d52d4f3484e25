#pragma once

// Cayenne LPP (Low Power Payload): a payload is a row of records, each a channel byte, a type byte
// and a value of the type's fixed size, numbers big-endian. The decoder reads records and reports
// each to a target; the encoder writes records to a growable buffer.
//
//   Decoder d(payload);
//   if (Status s = d.DecodeUplink(target); !s.ok()) ...   // records before a fault were reported
//   Encoder e;
//   if (Status s = e.AddTemperature(3, 27.2f); !s.ok()) ...  // nothing written on a refusal
//
// Decoded non-integer values are computed in single precision (integer converted, then divided or
// multiplied). The encoder multiplies in single precision and truncates toward zero; a value that
// is not finite or whose scaled form lies outside what the record's field holds (the range its
// decoding gives) is refused with an error and nothing is written, instead of being wrapped.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "utils/errors/result.h"

namespace crv::cayennelpp {

// Record types.
inline constexpr std::uint8_t kDigitalInput = 0;
inline constexpr std::uint8_t kDigitalOutput = 1;
inline constexpr std::uint8_t kAnalogInput = 2;
inline constexpr std::uint8_t kAnalogOutput = 3;
inline constexpr std::uint8_t kLuminosity = 101;
inline constexpr std::uint8_t kPresence = 102;
inline constexpr std::uint8_t kTemperature = 103;
inline constexpr std::uint8_t kRelativeHumidity = 104;
inline constexpr std::uint8_t kAccelerometer = 113;
inline constexpr std::uint8_t kBarometricPressure = 115;
inline constexpr std::uint8_t kGyrometer = 134;
inline constexpr std::uint8_t kGPS = 136;

// The port byte that ends a downlink payload.
inline constexpr std::uint8_t kEndOfDownlink = 255;

// "cayennelpp: unknown type": a record of a type not in the table.
const Error& ErrInvalidChannel();

// Hears each uplink record as it is decoded.
class UplinkTarget {
 public:
  virtual ~UplinkTarget() = default;
  virtual void Accelerometer(std::uint8_t channel, float x, float y, float z) = 0;
  virtual void AnalogInput(std::uint8_t channel, float value) = 0;
  virtual void AnalogOutput(std::uint8_t channel, float value) = 0;
  virtual void BarometricPressure(std::uint8_t channel, float value) = 0;
  virtual void DigitalInput(std::uint8_t channel, std::uint8_t value) = 0;
  virtual void DigitalOutput(std::uint8_t channel, std::uint8_t value) = 0;
  virtual void GPS(std::uint8_t channel, float latitude, float longitude, float altitude) = 0;
  virtual void Gyrometer(std::uint8_t channel, float x, float y, float z) = 0;
  virtual void Luminosity(std::uint8_t channel, std::uint16_t value) = 0;
  virtual void Presence(std::uint8_t channel, std::uint8_t value) = 0;
  virtual void RelativeHumidity(std::uint8_t channel, float value) = 0;
  virtual void Temperature(std::uint8_t channel, float value) = 0;
};

// Hears each downlink record: a port and a value (a signed 16-bit integer / 100).
class DownlinkTarget {
 public:
  virtual ~DownlinkTarget() = default;
  virtual void Port(std::uint8_t port, float value) = 0;
};

// Reads records from bytes it does not own; they must outlive it.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> data) : data_(data) {}

  // Reads every record to the end. A single byte left where a record begins is "unexpected EOF";
  // a value cut short is "EOF" when none of its bytes is there, "unexpected EOF" when some are; an
  // unknown type is ErrInvalidChannel().
  Status DecodeUplink(UplinkTarget& target);
  // Reads port records until the end or the port byte 255.
  Status DecodeDownlink(DownlinkTarget& target);

 private:
  // The next n bytes, or the read error when fewer are left.
  Result<const std::uint8_t*> Take(std::size_t n);

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Writes records to its buffer. Not thread-safe.
class Encoder {
 public:
  void AddDigitalInput(std::uint8_t channel, std::uint8_t value);
  void AddDigitalOutput(std::uint8_t channel, std::uint8_t value);
  void AddPresence(std::uint8_t channel, std::uint8_t value);
  void AddLuminosity(std::uint8_t channel, std::uint16_t value);
  Status AddAnalogInput(std::uint8_t channel, float value);
  Status AddAnalogOutput(std::uint8_t channel, float value);
  Status AddTemperature(std::uint8_t channel, float value);
  Status AddRelativeHumidity(std::uint8_t channel, float value);
  Status AddBarometricPressure(std::uint8_t channel, float value);
  Status AddAccelerometer(std::uint8_t channel, float x, float y, float z);
  Status AddGyrometer(std::uint8_t channel, float x, float y, float z);
  Status AddGPS(std::uint8_t channel, float latitude, float longitude, float altitude);
  // A downlink record: the port byte and value × 100 as a signed 16-bit integer.
  Status AddPort(std::uint8_t port, float value);

  // The bytes written and not yet taken.
  std::span<const std::uint8_t> Bytes() const { return buf_; }
  std::size_t Len() const { return buf_.size(); }
  void Reset() { buf_.clear(); }
  // Room for n more bytes without another allocation.
  void Grow(std::size_t n) { buf_.reserve(buf_.size() + n); }
  // Appends the bytes to out and empties the buffer; returns how many were written.
  std::size_t WriteTo(std::vector<std::uint8_t>& out);

 private:
  std::vector<std::uint8_t> buf_;
};

}  // namespace crv::cayennelpp

/*
 * Runs an application's own script functions on a message and turns their loosely typed results
 * into checked C++ values. On the uplink side Decode feeds the payload through RunDecoder,
 * RunConverter and RunValidator, each taking the fields the step before produced. On the downlink
 * side Encode makes bytes of the fields in a single run. Each run gets the full limits anew, so
 * one Decode can take up to three time-outs. A script error or a result of the wrong type is
 * returned as an error and ends the call.
 */
#include "core/handler/payload/custom.h"

#include <optional>

#include "utils/encoding/json_number.h"

namespace crv::core::handler::payload {
namespace {

namespace errors = utils::errors;
using core::types::JSONValue;

// The function text in its frame. Built by concatenation: the text is the application's and may
// hold anything.
std::string Frame(std::string_view function, std::string_view call) {
  // The 12 spare bytes cover the 9 characters of the frame. The newline after the semicolon
  // matters: if the function text ends in a line comment, the semicolon is swallowed by it, but
  // the call still starts on a line of its own.
  std::string s;
  s.reserve(function.size() + call.size() + 12);
  s += "\n\t\t";
  s += function;
  s += ";\n\t\t";
  s += call;
  s += "\n\t";
  return s;
}

// The script sees the payload as a plain array of numbers, so the byte 0xFF arrives as 255.
JSONValue PayloadValue(std::span<const std::uint8_t> payload) {
  JSONValue::Array a;
  a.reserve(payload.size());
  for (std::uint8_t b : payload) a.emplace_back(std::int64_t{b});
  return a;
}

// One byte of the Encoder's list, or the error the element earns.
Result<std::uint8_t> ByteOf(const JSONValue& v) {
  // A script number can arrive as an integer, a double or a float. Any other type, such as a
  // string, leaves n empty and earns the error below.
  std::optional<std::int64_t> n;
  if (const std::int64_t* i = std::get_if<std::int64_t>(&v.value)) {
    n = *i;
  } else if (const double* d = std::get_if<double>(&v.value)) {
    n = utils::encoding::IntegerFromJSON<std::int64_t>(*d);
  } else if (const float* f = std::get_if<float>(&v.value)) {
    n = utils::encoding::IntegerFromJSON<std::int64_t>(static_cast<double>(*f));
  }
  if (!n) return errors::NewErrInvalidArgument("Encoder", "should return an Array of integer numbers");
  // The range is checked before narrowing, since the cast alone would turn 256 into 0 and -1 into
  // 255.
  if (*n < 0 || *n > 255) {
    return errors::NewErrInvalidArgument("Encoder Output",
                                         "Numbers in Array should be between 0 and 255");
  }
  return static_cast<std::uint8_t>(*n);
}

}  // namespace

// A null logger is replaced here, so logger_ is never null and Log() can use it unchecked.
CustomUplinkFunctions::CustomUplinkFunctions(std::string decoder, std::string converter,
                                             std::string validator, functions::Logger* logger,
                                             RunLimits limits)
    : decoder_(std::move(decoder)),
      converter_(std::move(converter)),
      validator_(std::move(validator)),
      logger_(logger != nullptr ? logger : &functions::Ignore()),
      limits_(limits) {}

// An empty decoder gives empty fields, which still go on to the Converter and Validator. The
// script is called with payload.slice(0), a copy, so changes it makes to its argument leave the
// payload variable intact.
Result<Fields> CustomUplinkFunctions::RunDecoder(std::span<const std::uint8_t> payload,
                                                 std::uint8_t port) {
  if (decoder_.empty()) return Fields{};
  const functions::Values values{{"payload", PayloadValue(payload)}, {"port", std::int64_t{port}}};
  Result<JSONValue> r =
      functions::RunCode("Decoder", Frame(decoder_, "Decoder(payload.slice(0), port);"), values,
                         limits_.time_out, logger_, limits_.memory);
  if (!r.ok()) return r.error();
  if (auto* o = std::get_if<JSONValue::Object>(&r->value)) return std::move(*o);
  return errors::NewErrInvalidArgument("Decoder", "does not return an object");
}

// Takes the fields by value so that Decode can move them in; without a converter they come back
// unchanged.
Result<Fields> CustomUplinkFunctions::RunConverter(Fields fields, std::uint8_t port) {
  if (converter_.empty()) return fields;
  const functions::Values values{{"fields", std::move(fields)}, {"port", std::int64_t{port}}};
  Result<JSONValue> r = functions::RunCode("Converter", Frame(converter_, "Converter(fields, port)"),
                                           values, limits_.time_out, logger_, limits_.memory);
  if (!r.ok()) return r.error();
  if (auto* o = std::get_if<JSONValue::Object>(&r->value)) return std::move(*o);
  return errors::NewErrInvalidArgument("Converter", "does not return an object");
}

// A false from the script is a normal result, not an error. Only a real boolean is accepted: a
// truthy value such as 1 is refused.
Result<bool> CustomUplinkFunctions::RunValidator(const Fields& fields, std::uint8_t port) {
  if (validator_.empty()) return true;
  const functions::Values values{{"fields", fields}, {"port", std::int64_t{port}}};
  Result<JSONValue> r = functions::RunCode("Validator", Frame(validator_, "Validator(fields, port)"),
                                           values, limits_.time_out, logger_, limits_.memory);
  if (!r.ok()) return r.error();
  if (const bool* b = std::get_if<bool>(&r->value)) return *b;
  return errors::NewErrInvalidArgument("Validator", "does not return a boolean");
}

// Fields the Validator rejects are still returned, with the flag false, so the caller has to look
// at it. They are moved out only after RunValidator has read them.
Result<Decoded> CustomUplinkFunctions::Decode(std::span<const std::uint8_t> payload,
                                              std::uint8_t port) {
  Result<Fields> decoded = RunDecoder(payload, port);
  if (!decoded.ok()) return decoded.error();
  Result<Fields> converted = RunConverter(std::move(*decoded), port);
  if (!converted.ok()) return converted.error();
  Result<bool> valid = RunValidator(*converted, port);
  if (!valid.ok()) return valid.error();
  return Decoded{std::move(*converted), *valid};
}

CustomDownlinkFunctions::CustomDownlinkFunctions(std::string encoder, functions::Logger* logger,
                                                 RunLimits limits)
    : encoder_(std::move(encoder)),
      logger_(logger != nullptr ? logger : &functions::Ignore()),
      limits_(limits) {}

// A missing encoder is an error here, unlike the skipped steps of an uplink, because without it
// the fields cannot become bytes.
Result<Encoded> CustomDownlinkFunctions::Encode(const Fields& fields, std::uint8_t port) {
  if (encoder_.empty()) {
    return errors::NewErrInvalidArgument("Downlink Payload",
                                         "fields supplied, but no Encoder function set");
  }
  // The script knows the fields under the name payload.
  const functions::Values values{{"payload", fields}, {"port", std::int64_t{port}}};
  Result<JSONValue> r = functions::RunCode("Encoder", Frame(encoder_, "Encoder(payload, port)"),
                                           values, limits_.time_out, logger_, limits_.memory);
  if (!r.ok()) return r.error();
  const auto* list = std::get_if<JSONValue::Array>(&r->value);
  if (list == nullptr) return errors::NewErrInvalidArgument("Encoder", "does not return an Array");
  Encoded out;
  out.payload.reserve(list->size());
  // The first bad element ends the call and the bytes gathered so far are dropped. [1, 255] gives
  // the bytes 01 FF; an empty list gives an empty payload that still counts as valid.
  for (const JSONValue& v : *list) {
    Result<std::uint8_t> b = ByteOf(v);
    if (!b.ok()) return b.error();
    out.payload.push_back(*b);
  }
  out.valid = true;
  return out;
}

}  // namespace crv::core::handler::payload

#pragma once

// The custom payload format: an application's own Decoder, Converter, Validator and Encoder,
// ECMAScript function texts run by functions::RunCode, each in a fixed frame that calls it with
// the message's values, and the checks of what each returns.
//
//   CustomUplinkFunctions up(app.CustomDecoder, app.CustomConverter, app.CustomValidator);
//   Result<Decoded> d = up.Decode(payload, port);
//
// The runs block up to their time-out each: use them on the worker pool only, and bound the runs
// of one application with a functions::RunLimiter.

#include <cstddef>
#include <string>

#include "core/handler/functions/runner.h"
#include "core/handler/payload/payload.h"

namespace crv::core::handler::payload {

// What one run of a payload function may take.
struct RunLimits {
  std::chrono::nanoseconds time_out = kTimeOut;
  std::size_t memory = functions::kDefaultMemoryLimit;
};

// Decode: Decoder, then Converter on its result, then Validator on the converted fields; an empty
// text skips its step (no Decoder: no fields; no Validator: valid). The first error ends it.
class CustomUplinkFunctions final : public PayloadDecoder {
 public:
  // logger: where console.log goes; Ignore() when null. It must outlive the object.
  CustomUplinkFunctions(std::string decoder, std::string converter, std::string validator,
                        functions::Logger* logger = nullptr, RunLimits limits = {});

  Result<Decoded> Decode(std::span<const std::uint8_t> payload, std::uint8_t port) override;
  std::vector<LogEntry> Log() const override { return logger_->Entries(); }

 private:
  Result<Fields> RunDecoder(std::span<const std::uint8_t> payload, std::uint8_t port);
  Result<Fields> RunConverter(Fields fields, std::uint8_t port);
  Result<bool> RunValidator(const Fields& fields, std::uint8_t port);

  std::string decoder_;
  std::string converter_;
  std::string validator_;
  functions::Logger* logger_;
  RunLimits limits_;
};

// Encode: the Encoder's result must be a list of whole numbers from 0 to 255, one per byte.
class CustomDownlinkFunctions final : public PayloadEncoder {
 public:
  explicit CustomDownlinkFunctions(std::string encoder, functions::Logger* logger = nullptr,
                                   RunLimits limits = {});

  Result<Encoded> Encode(const Fields& fields, std::uint8_t port) override;
  std::vector<LogEntry> Log() const override { return logger_->Entries(); }

 private:
  std::string encoder_;
  functions::Logger* logger_;
  RunLimits limits_;
};

}  // namespace crv::core::handler::payload

// The dry runs of an application's payload functions, and uplinks of registered devices
// simulated through the handler's publication.

#include <memory>
#include <utility>

#include "api/handler/validation.h"
#include "core/handler/cayennelpp/cayennelpp.h"
#include "core/handler/functions/logger.h"
#include "core/handler/manager.h"
#include "core/handler/payload/custom.h"
#include "utils/errors/errors.h"

namespace crv::core::handler {

namespace errors = utils::errors;
namespace handler_api = ::crv::api::handler;

namespace {

// Every application uplink carries it, simulated ones too.
constexpr std::string_view kUplinkWarning =
    "The clusters of this network shut down for good from January 2028: move your devices to a "
    "cluster of its successor now.";

Error UnknownFormat() { return errors::NewErrInvalidArgument("App", "unknown payload format"); }

// An empty format counts as custom, and null stands for an unknown one, which the caller turns
// into an error. The custom decoder gets a pointer to logger, so logger has to outlive it; the
// Cayenne decoder does not use it.
std::unique_ptr<payload::PayloadDecoder> DecoderFor(const handler_api::Application& app,
                                                    functions::Logger& logger) {
  if (app.PayloadFormat.empty() || app.PayloadFormat == application::kPayloadFormatCustom) {
    return std::make_unique<payload::CustomUplinkFunctions>(app.Decoder, app.Converter,
                                                            app.Validator, &logger);
  }
  if (app.PayloadFormat == application::kPayloadFormatCayenneLPP) {
    return std::make_unique<cayennelpp::Decoder>();
  }
  return nullptr;
}

// Follows the same rules as DecoderFor, but a custom downlink needs just the application's Encoder
// function.
std::unique_ptr<payload::PayloadEncoder> EncoderFor(const handler_api::Application& app,
                                                    functions::Logger& logger) {
  if (app.PayloadFormat.empty() || app.PayloadFormat == application::kPayloadFormatCustom) {
    return std::make_unique<payload::CustomDownlinkFunctions>(app.Encoder, &logger);
  }
  if (app.PayloadFormat == application::kPayloadFormatCayenneLPP) {
    return std::make_unique<cayennelpp::Encoder>();
  }
  return nullptr;
}

// Works from the functions in the request itself, so unsaved ones can be tried without touching a
// stored application or device.
Result<handler_api::DryUplinkResult> RunDryUplink(const handler_api::DryUplinkMessage& req) {
  // Declared before the decoder, which may point to it, so that it is destroyed after the decoder.
  functions::EntryLogger logger;
  std::unique_ptr<payload::PayloadDecoder> decoder = DecoderFor(req.App, logger);
  if (!decoder) return UnknownFormat();
  // A failing function ends the run with its error, and the logs gathered until then are not
  // returned.
  CRV_ASSIGN_OR_RETURN(payload::Decoded decoded,
                       decoder->Decode(req.Payload, static_cast<std::uint8_t>(req.Port)));
  handler_api::DryUplinkResult out;
  out.Payload = req.Payload;
  // Fields is JSON text. A decode without fields is reported as null, not as an empty object.
  if (decoded.fields.empty()) {
    out.Fields = "null";
  } else {
    types::AppendJSON(out.Fields, types::JSONValue(std::move(decoded.fields)));
  }
  // A payload that the validator turns down is still a result, with Valid false and its fields and
  // logs, and not an error.
  out.Valid = decoded.valid;
  out.Logs = decoder->Log();
  return out;
}

// Takes either bytes or fields. Bytes alone come back unchanged, fields alone go through the
// encoder, and both or neither is refused.
Result<handler_api::DryDownlinkResult> RunDryDownlink(const handler_api::DryDownlinkMessage& req) {
  handler_api::DryDownlinkResult out;
  if (!req.Payload.empty() && !req.Fields.empty()) {
    return errors::NewErrInvalidArgument("Downlink", "Both Fields and Payload provided");
  }
  if (!req.Payload.empty()) {
    // Returns before the format is looked at, so bytes are accepted even for an application with
    // an unknown format.
    out.Payload = req.Payload;
    return out;
  }
  // Tests the JSON text, not what it holds: the two characters {} pass here and reach the encoder
  // as an empty set of fields.
  if (req.Fields.empty()) {
    return errors::NewErrInvalidArgument("Downlink", "Neither Fields nor Payload provided");
  }
  functions::EntryLogger logger;
  std::unique_ptr<payload::PayloadEncoder> encoder = EncoderFor(req.App, logger);
  // Precedes the parsing, so with an unknown format and malformed Fields the format is what gets
  // reported.
  if (!encoder) return UnknownFormat();
  types::PayloadFields fields;
  if (Status s = types::UnmarshalJSON(req.Fields, fields); !s.ok()) {
    return errors::NewErrInvalidArgument("Fields", s.error().message());
  }
  CRV_ASSIGN_OR_RETURN(payload::Encoded encoded,
                       encoder->Encode(fields, static_cast<std::uint8_t>(req.Port)));
  out.Payload = std::move(encoded.payload);
  out.Logs = encoder->Log();
  return out;
}

}  // namespace

// The request is captured by value so that the callback does not depend on the caller's reference.
// The dry run starts once the settings right is granted; a refusal finishes the same responder
// with the error.
void Manager::DryUplink(CallContext& ctx, const handler_api::DryUplinkMessage& req,
                        Responder<handler_api::DryUplinkResult> r) {
  Check(
      ctx, req.App.AppID, types::kAppSettingsRight,
      [req, r](Access) { r.Finish(RunDryUplink(req)); }, [r](Error e) { r.Finish(std::move(e)); });
}

void Manager::DryDownlink(CallContext& ctx, const handler_api::DryDownlinkMessage& req,
                          Responder<handler_api::DryDownlinkResult> r) {
  Check(
      ctx, req.App.AppID, types::kAppSettingsRight,
      [req, r](Access) { r.Finish(RunDryDownlink(req)); },
      [r](Error e) { r.Finish(std::move(e)); });
}

// Builds the application's view of an uplink directly, with no frame, session or frame counter
// involved, and does not save the device. It asks for the devices right, where the dry runs ask
// for settings. A malformed request is refused before the rights are checked.
void Manager::SimulateUplink(CallContext& ctx, const handler_api::SimulatedUplinkMessage& req,
                             Responder<Empty> r) {
  if (Status s = handler_api::Validate(req); !s.ok()) {
    return r.Finish(errors::Wrap(s.error(), "Invalid Uplink"));
  }
  Check(
      ctx, req.AppID, types::kAppDevicesRight,
      [this, req, r](Access) {
        // The device must be registered: its EUI, its location and the field conversion below all
        // depend on the record.
        Result<device::Device> dev = h_.devices_->Get(req.AppID, req.DevID);
        if (!dev.ok()) return r.Finish(dev.error());
        types::UplinkMessage up;
        up.AppID = req.AppID;
        up.DevID = req.DevID;
        up.HardwareSerial = dev->dev_eui.String();
        up.FPort = static_cast<std::uint8_t>(req.Port);
        up.PayloadRaw = req.Payload;
        // No gateway received this uplink, so the handler's wall clock supplies the time.
        up.Metadata.Time = types::JSONTime(
            std::chrono::time_point_cast<std::chrono::nanoseconds>(h_.clock_.Wall()));
        up.Metadata.LocationMetadata.Latitude = dev->latitude;
        up.Metadata.LocationMetadata.Longitude = dev->longitude;
        up.Metadata.LocationMetadata.Altitude = dev->altitude;
        up.Attributes.emplace("warning", kUplinkWarning);
        // Converts before publishing, so an uplink whose conversion fails is reported to the
        // caller and not published.
        if (Status s = fields_.ConvertFieldsUp(up, *dev); !s.ok()) return r.Finish(s.error());
        // The answer is given from the publication's callback, so the call stays open until the
        // publication has been settled.
        h_.PublishUplink(std::move(up), [r](bool) { r.Finish(Empty{}); });
      },
      [r](Error e) { r.Finish(std::move(e)); });
}

}  // namespace crv::core::handler

/*
 * Looks up the application of a message and uses its payload format to pick a decoder or encoder
 * for that one call. Uplinks are forgiving: apart from a validator's refusal, a failure is offered
 * as an event and the message goes on unchanged. Downlinks have no such event, so a failed
 * conversion is returned to the caller. In both directions the message is written only after the
 * conversion has succeeded, so a failure never leaves it half changed.
 */
#include "core/handler/fields/fields.h"

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/handler/cayennelpp/cayennelpp.h"
#include "utils/errors/errors.h"

namespace crv::core::handler::fields {

namespace errors = utils::errors;
using core::types::JSONValue;

namespace {

// The JSON writer prints what JSON lacks as null: a field holding NaN or an infinity is refused
// here, as a JSON encoder that refuses them would.
std::optional<std::string> Unrepresentable(const JSONValue& v) {
  // Both floating-point alternatives are checked, as a value may hold either one; a float is
  // widened, which keeps NaN and the infinities.
  std::optional<double> number;
  if (const double* d = std::get_if<double>(&v.value)) number = *d;
  if (const float* f = std::get_if<float>(&v.value)) number = static_cast<double>(*f);
  if (number && !std::isfinite(*number)) {
    return std::string(std::isnan(*number) ? "NaN" : *number > 0 ? "+Inf" : "-Inf");
  }
  // Containers are searched depth first and the first bad value ends the search. For {x: {y:
  // [NaN]}} the calls go from object to object to array and return "NaN".
  if (const auto* a = std::get_if<JSONValue::Array>(&v.value)) {
    for (const JSONValue& e : *a) {
      if (auto bad = Unrepresentable(e)) return bad;
    }
  }
  if (const auto* o = std::get_if<JSONValue::Object>(&v.value)) {
    for (const auto& [k, e] : *o) {
      if (auto bad = Unrepresentable(e)) return bad;
    }
  }
  return std::nullopt;
}

Status CheckJSON(const payload::Fields& fields) {
  for (const auto& [k, v] : fields) {
    if (auto bad = Unrepresentable(v)) return errors::Errorf("json: unsupported value: {}", *bad);
  }
  return {};
}

bool IsFormat(const application::Application& app, std::string_view format) {
  return app.payload_format == format;
}

}  // namespace

FieldProcessors::FieldProcessors(Options options) : options_(std::move(options)) {}

void FieldProcessors::Offer(const core::types::UplinkMessage& uplink, std::string error) const {
  // Without a callback the error text is dropped silently.
  if (!options_.offer) return;
  options_.offer(core::types::DeviceEvent{
      .AppID = uplink.AppID,
      .DevID = uplink.DevID,
      .Event = std::string(core::types::kUplinkErrorEvent),
      .Data = core::types::ErrorEventData{.Error = std::move(error)},
  });
}

// Success with slot still empty means that no limiter is set; callers need not tell the two apart.
// When the limit is reached, the limiter's error is passed on and slot stays empty.
Status FieldProcessors::TakeSlot(std::string_view app_id,
                                 std::optional<functions::RunLimiter::Slot>& slot) const {
  if (options_.limiter == nullptr) return {};
  auto s = options_.limiter->TryAcquire(app_id);
  if (!s.ok()) return s.error();
  slot.emplace(std::move(s).value());
  return {};
}

Status FieldProcessors::ConvertFieldsUp(core::types::UplinkMessage& uplink,
                                        const device::Device& device) {
  auto app = options_.applications->Get(uplink.AppID);
  // An application that cannot be read is treated like one without a format, and no event is
  // offered.
  if (!app.ok()) return {};

  // Declared at function level so that the run slot is held until the function returns, past the
  // Decode call below. Inside the branch it would be given back before the function runs.
  std::optional<functions::RunLimiter::Slot> slot;
  std::unique_ptr<payload::PayloadDecoder> decoder;
  if (IsFormat(*app, application::kPayloadFormatCustom)) {
    // Only custom formats need a slot. A refusal costs the uplink its fields but does not stop it.
    if (Status st = TakeSlot(uplink.AppID, slot); !st.ok()) {
      Offer(uplink, "Unable to decode payload fields: " + st.error().message());
      return {};
    }
    decoder = std::make_unique<payload::CustomUplinkFunctions>(
        app->custom_decoder, app->custom_converter, app->custom_validator, nullptr,
        options_.limits);
  } else if (IsFormat(*app, application::kPayloadFormatCayenneLPP)) {
    decoder = std::make_unique<cayennelpp::Decoder>();
  } else {
    return {};
  }

  // An uplink without a raw payload is decoded as an empty one; the static lets raw be a plain
  // reference in both cases, without a copy.
  static const std::vector<std::uint8_t> kNone;
  const auto& raw = uplink.PayloadRaw ? *uplink.PayloadRaw : kNone;
  auto decoded = decoder->Decode(raw, uplink.FPort);
  if (!decoded.ok()) {
    Offer(uplink, "Unable to decode payload fields: " + decoded.error().message());
    return {};
  }
  // This is the only error the method returns, and it tells the caller to drop the uplink.
  if (!decoded->valid) {
    return errors::NewErrInvalidArgument("Payload", "payload validator function returned false");
  }
  // Has to come before the move below, so that fields which cannot be written as JSON never reach
  // the uplink.
  if (Status st = CheckJSON(decoded->fields); !st.ok()) {
    Offer(uplink, "Payload Function output cannot be marshaled to JSON: " + st.error().message());
    return {};
  }
  uplink.PayloadFields = std::move(decoded->fields);
  // Reached only after a successful decoding, so an uplink whose decoding failed keeps its own
  // attributes alone.
  for (const auto& [k, v] : device.attributes) uplink.Attributes.insert_or_assign(k, v);
  return {};
}

Status FieldProcessors::ConvertFieldsDown(core::types::DownlinkMessage& downlink) {
  // Tested first, so a downlink with only a raw payload passes without a store lookup.
  if (downlink.PayloadFields.empty()) return {};
  // Checked before the application is read, so giving both fails even for an unknown application.
  if (!downlink.PayloadRaw.empty()) {
    return errors::NewErrInvalidArgument("Downlink", "Both Fields and Payload provided");
  }
  auto app = options_.applications->Get(downlink.AppID);
  if (!app.ok()) return {};

  std::optional<functions::RunLimiter::Slot> slot;
  std::unique_ptr<payload::PayloadEncoder> encoder;
  if (IsFormat(*app, application::kPayloadFormatCustom)) {
    // Unlike on the uplink path, a refused slot is an error here: without a run there are no bytes
    // to send.
    CRV_RETURN_IF_ERROR(TakeSlot(downlink.AppID, slot));
    encoder = std::make_unique<payload::CustomDownlinkFunctions>(app->custom_encoder, nullptr,
                                                                 options_.limits);
  } else if (IsFormat(*app, application::kPayloadFormatCayenneLPP)) {
    encoder = std::make_unique<cayennelpp::Encoder>();
  } else {
    return {};
  }
  auto encoded = encoder->Encode(downlink.PayloadFields, downlink.FPort);
  if (!encoded.ok()) return encoded.error();
  downlink.PayloadRaw = std::move(encoded->payload);
  return {};
}

}  // namespace crv::core::handler::fields

#pragma once

// The handler's record of one application: how its payloads become fields and back (the payload
// format and the four payload functions) and the access key that lets its devices register on
// their first join. Kept in a Redis hash; a save writes only what ChangedFields names.

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/types/rfc3339.h"
#include "encoding/field.h"

namespace crv::core::handler::application {

using core::types::SysNanos;

// The name of a payload format; empty when none is set.
using PayloadFormat = std::string;
inline constexpr std::string_view kPayloadFormatCustom = "custom";
inline constexpr std::string_view kPayloadFormatCayenneLPP = "cayennelpp";

struct Application {
  std::string app_id{};
  PayloadFormat payload_format{};
  // ECMAScript sources of the payload functions.
  std::string custom_decoder{};
  std::string custom_converter{};
  std::string custom_validator{};
  std::string custom_encoder{};
  // Empty when devices may not register on their first join.
  std::string register_on_join_access_key{};
  SysNanos created_at{};
  SysNanos updated_at{};

  static constexpr auto Fields() {
    using encoding::F;
    return std::tuple{F("AppID", "app_id", &Application::app_id),
                      F("PayloadFormat", "payload_format", &Application::payload_format),
                      F("CustomDecoder", "custom_decoder", &Application::custom_decoder),
                      F("CustomConverter", "custom_converter", &Application::custom_converter),
                      F("CustomValidator", "custom_validator", &Application::custom_validator),
                      F("CustomEncoder", "custom_encoder", &Application::custom_encoder),
                      F("RegisterOnJoinAccessKey", "register_on_join_access_key",
                        &Application::register_on_join_access_key),
                      F("CreatedAt", "created_at", &Application::created_at),
                      F("UpdatedAt", "updated_at", &Application::updated_at)};
  }

  // Keeps a copy of the record as it is now: the base of ChangedFields.
  void StartUpdate();
  const Application* old() const { return old_.get(); }
  // The names of the fields that differ from the old copy; every field without one; nothing when
  // only UpdatedAt differs.
  std::vector<std::string> ChangedFields() const;

  // The stored fields; the old copy takes no part.
  friend bool operator==(const Application& a, const Application& b);

 private:
  std::shared_ptr<const Application> old_;
};

}  // namespace crv::core::handler::application

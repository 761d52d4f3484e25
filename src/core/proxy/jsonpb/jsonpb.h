#pragma once

// The gateway's JSON marshaler over the generated JSON forms of the schema messages. The forms
// write declared field names on one line, enumerations by name and leave out default values, so
// those are the only settings this marshaler takes; any other is refused rather than ignored.

#include <string>
#include <string_view>

#include "utils/errors/errors.h"
#include "utils/errors/result.h"

namespace crv::core::proxy::jsonpb {

struct ProtoJSONMarshaler {
  bool EnumsAsInts = false;
  bool EmitDefaults = false;
  std::string Indent;
  bool OrigName = false;

  static constexpr std::string_view ContentType() { return "application/json"; }

  template <class M>
  Result<std::string> Marshal(const M& message) const {
    CRV_RETURN_IF_ERROR(Supported());
    return message.MarshalJSON();
  }
  template <class M>
  Result<std::string> Marshal(const M* message) const {
    if (message == nullptr) return std::string("null");
    return Marshal(*message);
  }

  // One JSON value into the message: declared and lowerCamel names (the latter winning), members
  // the message does not declare ignored.
  template <class M>
  Status Unmarshal(std::string_view json, M& message) const {
    return message.UnmarshalJSON(json);
  }

 private:
  Status Supported() const;
};

}  // namespace crv::core::proxy::jsonpb

/*
 * Marshal asks here before it writes a message and returns this error in place of JSON; Unmarshal
 * does not ask.
 */
#include "core/proxy/jsonpb/jsonpb.h"

namespace crv::core::proxy::jsonpb {

namespace errors = ::crv::utils::errors;

Status ProtoJSONMarshaler::Supported() const {
  // A default-constructed marshaler is refused, since OrigName starts out false.
  if (!OrigName || EnumsAsInts || EmitDefaults || !Indent.empty()) {
    return Status(
        errors::New("jsonpb: only declared names, enumeration names and no defaults on one line "
                    "are supported"));
  }
  return Status();
}

}  // namespace crv::core::proxy::jsonpb

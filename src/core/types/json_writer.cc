#include "core/types/json_writer.h"

#include "utils/encoding/base64.h"
#include "utils/encoding/json_string.h"

namespace crv::core::types::json {

void PutString(Writer& w, std::string_view s) {
  utils::encoding::AppendJSONString(w.Flushed(), s, utils::encoding::JSONEscape::kHTMLSafe);
}

void PutBase64(Writer& w, std::span<const std::uint8_t> data) {
  w.Put('"');
  utils::encoding::AppendBase64(w.Flushed(), data);
  w.Put('"');
}

}  // namespace crv::core::types::json

#include "core/types/json_writer.h"

#include "utils/encoding/base64.h"
#include "utils/encoding/json_string.h"

namespace crv::core::types::json {

void PutString(Writer& w, std::string_view s) {
  using utils::encoding::JSONEscape;
  // Nearly every text is short enough to be escaped straight into the staging buffer.
  if (const std::size_t room = utils::encoding::JSONStringMaxLen(s.size()); room <= Writer::kSize) {
    w.Commit(utils::encoding::WriteJSONString(w.Reserve(room), s, JSONEscape::kHTMLSafe));
  } else {
    utils::encoding::AppendJSONString(w.Flushed(), s, JSONEscape::kHTMLSafe);
  }
}

void PutBase64(Writer& w, std::span<const std::uint8_t> data) {
  w.Put('"');
  utils::encoding::AppendBase64(w.Flushed(), data);
  w.Put('"');
}

}  // namespace crv::core::types::json

#pragma once

#include <string>
#include <string_view>

namespace crv::utils::encoding {

// Appends s so that it prints on one line and cannot drive a terminal, whatever bytes a peer sent:
// line ends and tabs as \n, \r and \t, other control characters as \xNN (C0 and DEL) or \u00NN
// (C1, which some terminals obey as escapes), and bytes that are not UTF-8 as \xNN. Everything
// else, valid UTF-8 included, is copied.
void AppendTerminalText(std::string& out, std::string_view s);

}  // namespace crv::utils::encoding

#pragma once

#include <map>
#include <string>
#include <string_view>

namespace crv::gen {

// Values of the $name$ placeholders of a code template.
using Vars = std::map<std::string, std::string>;

// Appends the template to out with every $name$ replaced by its value. A placeholder without a
// value, or a "$" without its closing one, is a fault of the generator: it fails with a text naming
// the placeholder, and nothing of it is written.
bool Expand(std::string_view tmpl, const Vars& vars, std::string& out, std::string& error);

}  // namespace crv::gen

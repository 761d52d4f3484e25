/*
 * Fills a template in one pass from left to right, copying plain text and replacing each $key$
 * with its value. Inserted values are not scanned again, so a '$' inside one stays as it is. On a
 * fault, out keeps what was appended before it.
 */
#include "expand.h"

namespace crv::gen {

bool Expand(std::string_view tmpl, const Vars& vars, std::string& out, std::string& error) {
  std::size_t i = 0;
  while (i < tmpl.size()) {
    auto open = tmpl.find('$', i);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, open - i));
    auto close = tmpl.find('$', open + 1);
    if (close == std::string_view::npos) {
      error = "template has an unclosed placeholder: " + std::string(tmpl.substr(open));
      return false;
    }
    // "$$" gives an empty key, so it is looked up like any other and does not stand for a literal
    // '$'.
    std::string key(tmpl.substr(open + 1, close - open - 1));
    auto it = vars.find(key);
    if (it == vars.end()) {
      error = "template placeholder $" + key + "$ has no value";
      return false;
    }
    out += it->second;
    i = close + 1;
  }
  return true;
}

}  // namespace crv::gen

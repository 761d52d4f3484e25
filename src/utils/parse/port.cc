#include "utils/parse/port.h"

#include <charconv>

namespace crv::utils::parse {

namespace {

// A signed decimal integer, nothing else: no blanks, no base prefix.
Result<std::int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return errors::Errorf("parsing {:?}: invalid syntax", text);
  }
  // Read with the sign so that the most negative value still fits.
  std::string_view with_sign = negative ? text : digits;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(with_sign.data(), with_sign.data() + with_sign.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return errors::Errorf("parsing {:?}: value out of range", text);
  }
  return v;
}

}  // namespace

Result<std::int64_t> Port(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return errors::New("Could not parse the port: malformated address");
  }
  CRV_ASSIGN_OR_RETURN(std::int64_t port, ParseInt(address.substr(colon + 1)));
  if (port < 0) return errors::New("Invalid port number");
  return port;
}

}  // namespace crv::utils::parse

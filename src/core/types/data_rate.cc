/*
 * Converts LoRa data rates between their numbers and their text form, and builds them from band
 * entries. ParseDataRate tries each "SF" in the text, passing what follows to two matchers that
 * look only at the start of their input.
 */
#include "core/types/data_rate.h"

#include <charconv>

namespace crv::core::types {

namespace {

// Length of the spreading factor at s (one of 7..12), 0 when there is none.
std::size_t MatchSpreadingFactor(std::string_view s, unsigned& sf) {
  if (s.empty()) return 0;
  if (s[0] >= '7' && s[0] <= '9') {
    sf = static_cast<unsigned>(s[0] - '0');
    return 1;
  }
  // Two-digit factors stop at 12, so "13" gives 0 and not a shorter match on "1".
  if (s.size() >= 2 && s[0] == '1' && s[1] >= '0' && s[1] <= '2') {
    sf = 10 + static_cast<unsigned>(s[1] - '0');
    return 2;
  }
  return 0;
}

bool MatchBandwidth(std::string_view s, unsigned& bw) {
  // Only three characters are compared, so "1250" counts as 125; a shorter rest simply matches
  // nothing.
  s = s.substr(0, 3);
  if (s == "125")
    bw = 125;
  else if (s == "250")
    bw = 250;
  else if (s == "500")
    bw = 500;
  else
    return false;
  return true;
}

}  // namespace

const Error& ErrInvalidDataRate() {
  static const Error err = utils::errors::New("crv/core: Invalid DataRate");
  return err;
}

std::string DataRate::String() const {
  std::string out;
  AppendTo(out);
  return out;
}

void DataRate::AppendTo(std::string& out) const {
  // to_chars adds no terminator, so the returned end pointer sets the length.
  char num[16];
  out += "SF";
  out.append(num, std::to_chars(num, num + sizeof num, SpreadingFactor).ptr);
  out += "BW";
  out.append(num, std::to_chars(num, num + sizeof num, Bandwidth).ptr);
}

Result<DataRate> ParseDataRate(std::string_view text) {
  // The alternatives of the expression never overlap at one position, so the first position that
  // matches at all decides.
  for (std::size_t i = 0; i + 2 <= text.size(); ++i) {
    // A failed attempt advances one character: "SFSF12BW125" fails at 0 and matches at 2.
    if (text[i] != 'S' || text[i + 1] != 'F') continue;
    std::string_view rest = text.substr(i + 2);
    DataRate dr;
    std::size_t n = MatchSpreadingFactor(rest, dr.SpreadingFactor);
    if (n == 0) continue;
    rest.remove_prefix(n);
    if (rest.size() < 2 || rest[0] != 'B' || rest[1] != 'W') continue;
    if (!MatchBandwidth(rest.substr(2), dr.Bandwidth)) continue;
    return dr;
  }
  return ErrInvalidDataRate();
}

ConvertedDataRate ConvertDataRate(std::string_view modulation, int spread_factor, int bandwidth) {
  ConvertedDataRate out;
  // The numbers are stored before the modulation is checked, so the caller gets them with the
  // error too.
  out.data_rate.SpreadingFactor = static_cast<unsigned>(spread_factor);
  out.data_rate.Bandwidth = static_cast<unsigned>(bandwidth);
  if (modulation != "LORA") {
    out.error =
        utils::errors::Errorf("crv/core: {} can not be converted to a LoRa DataRate", modulation);
  }
  return out;
}

}  // namespace crv::core::types

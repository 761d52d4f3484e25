/*
 * Looks up and replaces request values by scanning their pair lists in order. Header and SetHeader
 * compare names through EqualFold, while Query compares them byte for byte.
 */
#include "grpc/gateway/exchange.h"

#include <algorithm>

namespace crv::rpc::gateway {

bool EqualFold(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  // The sizes are compared first because std::equal would otherwise read past the end of a shorter
  // b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

const std::string* Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return &v;
  }
  return nullptr;
}

void Request::SetHeader(std::string_view name, std::string value) {
  // The new value goes to the end of the list, whatever place the old ones had.
  std::erase_if(headers, [&](const auto& h) { return EqualFold(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

const std::string* Request::Query(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return &v;
  }
  return nullptr;
}

}  // namespace crv::rpc::gateway

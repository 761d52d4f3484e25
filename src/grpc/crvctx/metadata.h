#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/errors/result.h"

namespace crv::rpc::crvctx {

// Call metadata: lower-case keys, each with an ordered list of values. Readers take the first.
class Metadata {
 public:
  using Values = std::vector<std::string>;
  using Map = std::map<std::string, Values, std::less<>>;

  Metadata() = default;
  // From key/value pairs, in order; keys are lower-cased.
  Metadata(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

  void Append(std::string_view key, std::string value);
  // The values of key; null when the key is absent.
  const Values* Get(std::string_view key) const;
  // The first value of key; null when the key is absent or has no value.
  const std::string* First(std::string_view key) const;

  bool empty() const { return entries_.empty(); }
  Map::const_iterator begin() const { return entries_.begin(); }
  Map::const_iterator end() const { return entries_.end(); }
  friend bool operator==(const Metadata&, const Metadata&) = default;

 private:
  Map entries_;
};

// Every key of both, the values of first in front of those of second.
Metadata Join(const Metadata& first, const Metadata& second);

// Whether the RPC framework would take the entry; it ends the process on one it would not. Keys
// are made of [0-9a-z_.-]; values of keys ending in "-bin" are bytes, all others printable ASCII.
Status CheckEntry(std::string_view key, std::string_view value);

}  // namespace crv::rpc::crvctx

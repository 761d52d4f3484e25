/*
 * Stores call metadata under lower-cased keys and decides which entries may be sent. Append does
 * the lower-casing, and the constructor and Join go through it. Get and First compare the key as
 * given, so callers must pass it in lower case. CheckEntry stands apart from the class and changes
 * nothing: it refuses a capital instead of folding it.
 */
#include "grpc/crvctx/metadata.h"

#include <algorithm>

namespace crv::rpc::crvctx {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // Folds A to Z only, independent of the locale; other bytes pass through unchanged.
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

}  // namespace

Metadata::Metadata(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  for (const auto& [k, v] : pairs) Append(k, std::string(v));
}

void Metadata::Append(std::string_view key, std::string value) {
  const std::string k = Lower(key);
  auto it = entries_.find(k);
  // A key is created only when a value follows at once, so no stored key has an empty list.
  if (it == entries_.end()) it = entries_.emplace(k, Values{}).first;
  it->second.push_back(std::move(value));
}

const Metadata::Values* Metadata::Get(std::string_view key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

const std::string* Metadata::First(std::string_view key) const {
  const Values* v = Get(key);
  return v == nullptr || v->empty() ? nullptr : &v->front();
}

Metadata Join(const Metadata& first, const Metadata& second) {
  Metadata out = first;
  for (const auto& [k, values] : second) {
    for (const auto& v : values) out.Append(k, v);
  }
  return out;
}

Status CheckEntry(std::string_view key, std::string_view value) {
  if (key.empty()) return utils::errors::NewErrInvalidArgument("Metadata", "empty key");
  for (char c : key) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_' || c == '-' || c == '.';
    if (!ok) {
      return utils::errors::NewErrInvalidArgument(
          "Metadata", "key \"" + std::string(key) + "\" holds characters other than [0-9a-z_.-]");
    }
  }
  if (key.size() >= 4 && key.substr(key.size() - 4) == "-bin") return Status();
  const bool printable = std::all_of(value.begin(), value.end(), [](char c) {
    // 0x20 to 0x7e runs from space to tilde, which shuts out tabs, line breaks, DEL (0x7f) and the
    // bytes of UTF-8 sequences above ASCII.
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7e;
  });
  if (!printable) {
    return utils::errors::NewErrInvalidArgument(
        "Metadata", "value of \"" + std::string(key) + "\" holds control or non-ASCII bytes");
  }
  return Status();
}

}  // namespace crv::rpc::crvctx

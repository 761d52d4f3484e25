/*
 * Keeps schema files, message types and enumerations in three maps, filled by the Register calls
 * and searched by name through the Find calls.
 */
#include "api/runtime/registry.h"

namespace crv::api::runtime {

Registry& Registry::Global() {
  // Built on first use, so registration from another file's static initializer finds it ready.
  static Registry r;
  return r;
}

// The first registration of a path wins. Only the span is stored, so the bytes must outlive the
// registry.
void Registry::RegisterFile(std::string_view path, std::span<const std::uint8_t> compressed) {
  files_.emplace(std::string(path), compressed);
}

void Registry::RegisterMessage(const MessageType& type) {
  messages_.emplace(std::string(type.full_name), type);
}

void Registry::RegisterEnum(EnumType type) {
  std::string name(type.full_name);
  enums_.emplace(std::move(name), std::move(type));
}

const MessageType* Registry::FindMessage(std::string_view full_name) const {
  auto it = messages_.find(full_name);
  return it == messages_.end() ? nullptr : &it->second;
}

const EnumType* Registry::FindEnum(std::string_view full_name) const {
  auto it = enums_.find(full_name);
  return it == enums_.end() ? nullptr : &it->second;
}

std::span<const std::uint8_t> Registry::FindFile(std::string_view path) const {
  auto it = files_.find(path);
  return it == files_.end() ? std::span<const std::uint8_t>() : it->second;
}

}  // namespace crv::api::runtime

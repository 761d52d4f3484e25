#pragma once

// The registry of schema files, message types and enumerations. Each generated file registers
// itself once while the process starts; afterwards the registry is only read, without locks.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/errors/result.h"

namespace crv::api::runtime {

// A schema file's gzip-compressed descriptor and a message's (or enumeration's) index path in it.
struct DescriptorRef {
  std::span<const std::uint8_t> file;
  std::span<const int> path;
};

// Type-erased operations of a registered message type, for code that handles messages by name.
struct MessageType {
  std::string_view full_name;  // "api.SystemStats.Loadstats"
  std::string_view file;       // the schema file's path
  std::span<const int> path;   // index path in the file
  void* (*create)() = nullptr;
  void (*destroy)(void*) = nullptr;
  Status (*unmarshal)(void*, std::span<const std::uint8_t>) = nullptr;
  std::string (*marshal)(const void*) = nullptr;
  Status (*unmarshal_json)(void*, std::string_view) = nullptr;
  std::string (*marshal_json)(const void*) = nullptr;
  std::string (*text)(const void*) = nullptr;
};

struct EnumType {
  std::string_view full_name;  // "lorawan.MType", "gateway.LocationMetadata_LocationSource"
  std::string_view file;
  std::span<const int> path;
  // Number to name, in declaration order.
  std::vector<std::pair<std::int32_t, std::string_view>> values;
};

class Registry {
 public:
  static Registry& Global();

  void RegisterFile(std::string_view path, std::span<const std::uint8_t> compressed);
  void RegisterMessage(const MessageType& type);
  void RegisterEnum(EnumType type);

  const MessageType* FindMessage(std::string_view full_name) const;
  const EnumType* FindEnum(std::string_view full_name) const;
  // The compressed descriptor of a file; empty when not registered.
  std::span<const std::uint8_t> FindFile(std::string_view path) const;
  // Every registered message type by full name.
  const std::map<std::string, MessageType, std::less<>>& Messages() const { return messages_; }

 private:
  std::map<std::string, MessageType, std::less<>> messages_;
  std::map<std::string, EnumType, std::less<>> enums_;
  std::map<std::string, std::span<const std::uint8_t>, std::less<>> files_;
};

// Fills the type-erased operations of a MessageType from a generated message type.
template <typename T>
MessageType MessageTypeOf(std::string_view file) {
  MessageType t;
  t.full_name = T::kFullName;
  t.file = file;
  t.path = T::Descriptor().path;
  t.create = [] { return static_cast<void*>(new T()); };
  t.destroy = [](void* m) { delete static_cast<T*>(m); };
  t.unmarshal = [](void* m, std::span<const std::uint8_t> b) {
    return static_cast<T*>(m)->Unmarshal(b);
  };
  t.marshal = [](const void* m) { return static_cast<const T*>(m)->Marshal(); };
  t.unmarshal_json = [](void* m, std::string_view j) {
    return static_cast<T*>(m)->UnmarshalJSON(j);
  };
  t.marshal_json = [](const void* m) { return static_cast<const T*>(m)->MarshalJSON(); };
  t.text = [](const void* m) { return static_cast<const T*>(m)->String(); };
  return t;
}

}  // namespace crv::api::runtime

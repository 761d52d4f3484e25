#pragma once

// A message of any schema type as the links of a call chain see it: its full name, its text form
// and its size, without its type. It refers to the message and owns nothing.

#include <cstddef>
#include <string>
#include <string_view>

#include "api/runtime/grpc_codec.h"

namespace crv::rpc::server {

class MessageRef {
 public:
  // No message.
  MessageRef() = default;
  template <api::runtime::SchemaMessage M>
  explicit MessageRef(const M& m) : message_(&m), ops_(&kOps<M>) {}

  explicit operator bool() const { return message_ != nullptr; }
  // "broker.UplinkMessage"; empty for no message.
  std::string_view full_name() const { return ops_ ? ops_->full_name : std::string_view(); }
  // The text form; "nil" for no message.
  std::string String() const { return ops_ ? ops_->text(message_) : std::string("nil"); }
  std::size_t Size() const { return ops_ ? ops_->size(message_) : 0; }
  // The message when it is an M, else null.
  template <class M>
  const M* As() const {
    return ops_ == &kOps<M> ? static_cast<const M*>(message_) : nullptr;
  }

 private:
  struct Ops {
    std::string_view full_name;
    std::string (*text)(const void*);
    std::size_t (*size)(const void*);
  };
  template <class M>
  static constexpr Ops kOps{
      M::kFullName,
      [](const void* m) { return static_cast<const M*>(m)->String(); },
      [](const void* m) { return static_cast<std::size_t>(static_cast<const M*>(m)->Size()); },
  };

  const void* message_ = nullptr;
  const Ops* ops_ = nullptr;
};

}  // namespace crv::rpc::server

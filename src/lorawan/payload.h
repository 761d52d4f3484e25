#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "utils/errors/result.h"

namespace crv::lorawan {

// An owning pointer to a polymorphic value that copies by cloning, so frames holding payload
// variants stay plain values. T must have `std::unique_ptr<T> Clone() const`.
template <typename T>
class ClonePtr {
 public:
  ClonePtr() = default;
  ClonePtr(std::nullptr_t) {}  // NOLINT: implicit like a pointer
  template <typename U>
  requires std::is_convertible_v<U*, T*> ClonePtr(std::unique_ptr<U> p)
      : p_(std::move(p)) {}  // NOLINT
  ClonePtr(const ClonePtr& o) : p_(o.p_ ? o.p_->Clone() : nullptr) {}
  ClonePtr(ClonePtr&&) noexcept = default;
  ClonePtr& operator=(const ClonePtr& o) {
    if (this != &o) p_ = o.p_ ? o.p_->Clone() : nullptr;
    return *this;
  }
  ClonePtr& operator=(ClonePtr&&) noexcept = default;

  // The pointee is part of the owner's value: through a const ClonePtr it is read-only, so a frame
  // shared for reading cannot be changed behind its readers' backs.
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() { p_.reset(); }

  // The held value as U, or null when it is of another type (or absent).
  template <typename U>
  U* As() {
    return Cast<U>(p_.get());
  }
  template <typename U>
  const U* As() const {
    return Cast<const U>(p_.get());
  }

 private:
  template <typename U, typename P>
  static U* Cast(P* p) {
    if constexpr (std::is_final_v<std::remove_const_t<U>>) {
      // An exact type check is enough for a final class, and much cheaper on the hot paths.
      return p != nullptr && typeid(*p) == typeid(U) ? static_cast<U*>(p) : nullptr;
    } else {
      return dynamic_cast<U*>(p);
    }
  }

  std::unique_ptr<T> p_;
};

// The payload variants of a frame: data frames, join messages, opaque bytes, and MAC commands
// (which also serve as elements of a port-0 FRMPayload).
class Payload {
 public:
  virtual ~Payload() = default;

  Result<std::vector<std::uint8_t>> MarshalBinary() const;
  // Appends the encoding to out; on error nothing is appended.
  virtual Status AppendBinary(std::vector<std::uint8_t>& out) const = 0;
  // uplink tells the direction of the frame, which decides the MAC-command layouts.
  virtual Status UnmarshalBinary(bool uplink, std::span<const std::uint8_t> data) = 0;
  virtual std::unique_ptr<Payload> Clone() const = 0;
  // Appends the compact JSON object of the value.
  virtual void AppendJSON(std::string& out) const = 0;
  // The name used in error texts, such as "*lorawan.DataPayload".
  virtual std::string_view TypeName() const = 0;

 protected:
  Payload() = default;
  Payload(const Payload&) = default;
  Payload& operator=(const Payload&) = default;
};

// Bytes the codec does not look into: an encrypted join accept, or a FRMPayload before
// decryption.
class DataPayload final : public Payload {
 public:
  std::vector<std::uint8_t> Bytes;

  DataPayload() = default;
  explicit DataPayload(std::vector<std::uint8_t> bytes) : Bytes(std::move(bytes)) {}

  Status AppendBinary(std::vector<std::uint8_t>& out) const override;
  // Keeps a copy of the bytes; never fails.
  Status UnmarshalBinary(bool uplink, std::span<const std::uint8_t> data) override;
  std::unique_ptr<Payload> Clone() const override;
  void AppendJSON(std::string& out) const override;
  std::string_view TypeName() const override { return "*lorawan.DataPayload"; }

  bool operator==(const DataPayload& o) const { return Bytes == o.Bytes; }
};

}  // namespace crv::lorawan

#pragma once

#include <cstddef>
#include <memory>
#include <utility>

namespace crv::api::runtime {

// An optional message: an owning pointer that copies its message deeply, so that messages stay
// plain values. It works with a declared but not yet defined T (messages may nest themselves).
template <typename T>
class Ptr {
 public:
  Ptr() = default;
  Ptr(std::nullptr_t) {}  // NOLINT: absent
  explicit Ptr(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Ptr(const Ptr& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Ptr(Ptr&&) noexcept = default;
  Ptr& operator=(const Ptr& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Ptr& operator=(Ptr&&) noexcept = default;
  Ptr& operator=(std::nullptr_t) {
    p_.reset();
    return *this;
  }
  Ptr& operator=(T value) {
    p_ = std::make_unique<T>(std::move(value));
    return *this;
  }

  // Makes the message present (empty) when it is absent and returns it.
  T& emplace() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }
  void reset() { p_.reset(); }

  explicit operator bool() const { return p_ != nullptr; }
  bool has_value() const { return p_ != nullptr; }
  // Constness reaches the message: a message shared read-only cannot be changed through it.
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

  friend bool operator==(const Ptr& a, std::nullptr_t) { return !a.p_; }

 private:
  std::unique_ptr<T> p_;
};

// A shared empty value, for getters called on an absent message.
template <typename T>
const T& Default() {
  static const T v{};
  return v;
}

}  // namespace crv::api::runtime

#pragma once

// Result<T>, what everything that can fail returns: a value or an Error, and no exception crosses
// a module. Status is Result<void>. Reading the value of a failure ends the process, so check
// ok() first or hand the error on with the macros at the end of the file:
//
//   Result<int> Twice(int n) {
//     CRV_ASSIGN_OR_RETURN(std::string half, Half(n));
//     CRV_RETURN_IF_ERROR(Check(half));
//     return std::stoi(half) * 4;
//   }

#include <optional>
#include <type_traits>
#include <utility>

#include "utils/errors/errors.h"

namespace crv {

using Error = utils::errors::Error;

namespace result_internal {
// The error a Result<T> holds when it was made from no error: an internal error, so that the
// Result is a failure (it has no value to give).
Error NoErrorGiven();
// Ends the process with the error's text on standard error: the value of a failed Result was read.
[[noreturn, gnu::cold]] void DieOnValueOfFailure(const Error& err);
}  // namespace result_internal

// A value or an error. Operations that can fail return one; no exception crosses a module.
template <typename T>
class [[nodiscard]] Result {
 public:
  template <typename U = T>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Error> &&
           !std::is_same_v<std::remove_cvref_t<U>, Result>) Result(U&& value)
      : value_(std::forward<U>(value)) {}  // NOLINT: implicit by design
  // A failure. No error in gives an internal error: a Result without a value is never ok.
  Result(Error err) : err_(std::move(err)) {  // NOLINT: implicit by design
    if (!err_) [[unlikely]]
      err_ = result_internal::NoErrorGiven();
  }

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

  // Reading the value of a failed Result is a programming error: in every build it ends the
  // process with the error's text. The check is one well-predicted branch.
  T& value() & {
    Check();
    return *value_;
  }
  const T& value() const& {
    Check();
    return *value_;
  }
  T&& value() && {
    Check();
    return std::move(*value_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? *value_ : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void Check() const {
    if (err_) [[unlikely]]
      result_internal::DieOnValueOfFailure(err_);
  }

  std::optional<T> value_;
  Error err_;
};

// Success or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}  // NOLINT: no error means success

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

 private:
  Error err_;
};

using Status = Result<void>;

}  // namespace crv

// Returns the error of a failed Result from the enclosing function.
#define CRV_RETURN_IF_ERROR(expr)                                        \
  do {                                                                   \
    if (auto crv_res_ = (expr); !crv_res_.ok()) return crv_res_.error(); \
  } while (0)

#define CRV_CONCAT_INNER_(a, b) a##b
#define CRV_CONCAT_(a, b) CRV_CONCAT_INNER_(a, b)
// CRV_ASSIGN_OR_RETURN(auto x, f()): binds the value or returns the error.
#define CRV_ASSIGN_OR_RETURN(lhs, expr) \
  CRV_ASSIGN_OR_RETURN_IMPL_(CRV_CONCAT_(crv_res_, __LINE__), lhs, expr)
#define CRV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                               \
  if (!tmp.ok()) return tmp.error();               \
  lhs = std::move(tmp).value()

// A value, or the result code (and, where the reason is worth telling, a message) of why there is
// none.
//
// For lookups and operations whose failure is an ordinary outcome ("not installed", a value that is
// not there, a path too long for its buffer): the caller looks at the result, nothing is thrown. The
// code is always a Windows-style result code other than 0, the same numbers the exported functions
// return. Callers whose own contract is to throw call value_or_throw, which raises exceptions::error
// with the code and message kept here, so that the text of a miss is written once, where the lookup
// knows the reason. Where no code is needed, std::optional says "none" just as well.
//
//   qmo::expected<std::string> path = password_file_path();
//   if (!path) return path.code();
//   use(*path);
//
// Reading the value of a failure is a bug: it asserts.
#pragma once
#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/exceptions.h"

namespace qmo {

// The failure side of an expected: a result code other than 0 and what it means here.
struct unexpected {
  explicit unexpected(uint32_t c, std::string m = {}) noexcept : code(c), message(std::move(m)) {}
  uint32_t code;
  std::string message;
};

template <typename T>
class [[nodiscard]] expected {
 public:
  expected(T value) : value_(std::move(value)) {}  // NOLINT: a value converts, as with std::expected
  expected(unexpected failure) noexcept  // NOLINT
      : code_(failure.code), message_(std::move(failure.message)) {
    assert(code_ != 0);
  }

  [[nodiscard]] bool has_value() const noexcept { return value_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }

  T& operator*() & {
    assert(has_value());
    return *value_;
  }
  const T& operator*() const& {
    assert(has_value());
    return *value_;
  }
  T&& operator*() && {
    assert(has_value());
    return std::move(*value_);
  }
  T* operator->() {
    assert(has_value());
    return &*value_;
  }
  const T* operator->() const {
    assert(has_value());
    return &*value_;
  }

  // Why there is no value: the code (0 when there is one) and its message (may be empty).
  [[nodiscard]] uint32_t code() const noexcept { return code_; }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }

  template <typename U>
  [[nodiscard]] T value_or(U&& fallback) const& {
    return has_value() ? *value_ : static_cast<T>(std::forward<U>(fallback));
  }
  template <typename U>
  [[nodiscard]] T value_or(U&& fallback) && {
    return has_value() ? std::move(*value_) : static_cast<T>(std::forward<U>(fallback));
  }
  // The value, or exceptions::error(code(), message()).
  [[nodiscard]] T value_or_throw() && {
    if (!value_) throw exceptions::error(static_cast<int32_t>(code_), std::move(message_));
    return std::move(*value_);
  }

 private:
  std::optional<T> value_;
  uint32_t code_ = 0;
  std::string message_;
};

}  // namespace qmo

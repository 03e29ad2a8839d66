// The answer of a lookup that may normally find nothing ("not installed", "no such value"): the value
// found, or the code and text that tell why there is none.
//
// Callers that treat a miss as ordinary test the result; callers whose contract is to throw call
// value_or_throw, which raises exceptions::error with the code and text kept here, so that the
// message of a miss is written once, where the lookup knows the reason.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/exceptions.h"

namespace qmo {

template <typename T>
class [[nodiscard]] lookup_result {
 public:
  lookup_result(T value) : value_(std::move(value)) {}  // NOLINT: a value converts implicitly
  [[nodiscard]] static lookup_result missing(int32_t code, std::string message) {
    return lookup_result(code, std::move(message));
  }

  explicit operator bool() const noexcept { return value_.has_value(); }
  [[nodiscard]] bool has_value() const noexcept { return value_.has_value(); }
  // Only when has_value().
  const T& operator*() const& noexcept { return *value_; }
  T&& operator*() && noexcept { return std::move(*value_); }
  const T* operator->() const noexcept { return &*value_; }

  [[nodiscard]] T value_or(T fallback) && { return value_ ? std::move(*value_) : std::move(fallback); }
  // The value, or exceptions::error(code(), message()).
  [[nodiscard]] T value_or_throw() && {
    if (!value_) throw exceptions::error(code_, std::move(message_));
    return std::move(*value_);
  }

  // Why there is no value (0 and empty when there is one).
  [[nodiscard]] int32_t code() const noexcept { return code_; }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }

 private:
  lookup_result(int32_t code, std::string message) : code_(code), message_(std::move(message)) {}

  std::optional<T> value_;
  int32_t code_ = 0;
  std::string message_;
};

}  // namespace qmo

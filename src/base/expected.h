// A value, or the result code of why there is none.
//
// For lookups and operations whose failure is an ordinary outcome (a value that is not there, a path
// that is too long for its buffer): the caller looks at the result, nothing is thrown. The error is
// always a Windows-style result code other than 0, the same numbers the exported functions return.
// Where no code is needed, std::optional says "none" just as well.
//
//   qmo::expected<std::string> path = password_file_path();
//   if (!path) return path.error();
//   use(*path);
//
// Reading the value of a failure, or the code of a value, is a bug: it asserts.
#pragma once
#include <cassert>
#include <cstdint>
#include <optional>
#include <utility>

namespace qmo {

// The failure side of an expected: a result code other than 0.
struct unexpected {
  explicit constexpr unexpected(uint32_t c) noexcept : code(c) {}
  uint32_t code;
};

template <typename T>
class [[nodiscard]] expected {
 public:
  expected(T value) : value_(std::move(value)) {}  // NOLINT: a value converts, as with std::expected
  expected(unexpected failure) noexcept : code_(failure.code) { assert(code_ != 0); }  // NOLINT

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

  // The code of a failure.
  [[nodiscard]] uint32_t error() const noexcept {
    assert(!has_value());
    return code_;
  }

  template <typename U>
  [[nodiscard]] T value_or(U&& fallback) const& {
    return has_value() ? *value_ : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::optional<T> value_;
  uint32_t code_ = 0;
};

}  // namespace qmo

// The exception types thrown inside the library. Exported functions turn them into result codes
// (see boundary.h); nothing here crosses the exported interface.
#pragma once
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "qmo/exceptions.h"  // the marker of exceptions that generic handlers let pass

namespace qmo::exceptions {

namespace detail {
// Marks the constructors that take the throw origin explicitly.
struct with_origin {
  const void* address;
};

// Common base: a UTF-8 message, a signed 32-bit code (-1 when none was given) and the code address
// of the throwing call, kept for diagnostics.
class base : public std::exception {
 public:
  const char* what() const noexcept override { return message_.c_str(); }
  int32_t code() const noexcept { return code_; }
  const void* origin() const noexcept { return origin_; }
  const std::string& message() const noexcept { return message_; }

 protected:
  base(int32_t code, std::string message, with_origin origin) noexcept;

 private:
  std::string message_;
  int32_t code_;
  const void* origin_;
};

// Expands a printf-style format holding one text argument ("%ls" for the wide argument, "%s" for
// the same argument given narrow, "%%" for a percent sign).
std::string format_one(const char* format, std::u16string_view argument);
std::string format_one(const char* format, std::string_view argument);
}  // namespace detail

// A recoverable failure; the usual type.
class error : public detail::base {
 public:
  explicit error(std::string message);
  error(int32_t code, std::string message);
  explicit error(std::u16string_view message);
  error(int32_t code, std::u16string_view message);
  // printf-style format with one wide argument ("%ls").
  error(int32_t code, const char* format, std::u16string_view argument);

 protected:
  error(int32_t code, std::string message, detail::with_origin origin) noexcept
      : base(code, std::move(message), origin) {}
};

// Broken preconditions and unrecoverable state. The argument-less form has code 0xC0000005 and the
// message "Singleton already destroyed".
class fatal : public detail::base {
 public:
  fatal();
  explicit fatal(std::string message);
  fatal(int32_t code, std::string message);
  explicit fatal(std::u16string_view message);
  fatal(int32_t code, std::u16string_view message);
  fatal(int32_t code, const char* format, std::u16string_view argument);

 protected:
  fatal(int32_t code, std::string message, detail::with_origin origin) noexcept
      : base(code, std::move(message), origin) {}
};

namespace detail {
// Called when a qmo::exceptions::fatal itself (not a type derived from it) is made, which is where it
// is thrown: the crash guard dumps such a failure at the place it happens. Set by the crash guard;
// the hook must not throw.
using fatal_hook = void (*)(const fatal& made) noexcept;
void set_fatal_hook(fatal_hook hook) noexcept;
}  // namespace detail

// A failure of the settings store.
class property_error : public error {
 public:
  using error::error;
};

// A sibling module could not be loaded: the code is the system error of the failed load.
class delay_load_failed : public error {
 public:
  delay_load_failed(int32_t code, std::string_view module_name);
};

// Rethrows `e` with the exception in flight attached as its nested cause.
[[noreturn]] void throw_nested(const error& e);

}  // namespace qmo::exceptions

namespace qmo::mi {
// A sibling module's entry points could not be resolved.
class load_dll_imports_failed : public exceptions::error {
 public:
  load_dll_imports_failed() : error("Could not load dll imports") {}
};
}  // namespace qmo::mi

namespace qmo::lifetime {
class object_creation_error : public exceptions::error {
 public:
  object_creation_error() : error("Object creation failed") {}
};
class object_already_destroyed : public exceptions::error {
 public:
  object_already_destroyed() : error("Object was already destroyed") {}
};
}  // namespace qmo::lifetime

namespace qmo {
// A sibling module implements another version of an interface than the library expects.
class WrongIfcVersion : public std::exception {
 public:
  explicit WrongIfcVersion(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};
}  // namespace qmo

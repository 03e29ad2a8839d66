// printf-style formatting of UTF-16 templates, as the string tables write them.
//
// Templates follow the wide printf of the original platform: "%s" and "%ls" take a UTF-16 text (so
// do "%S" and "%hs"), "%d %i %u %x %X %o %c" take integers ("h", "l" keep 32 bits; "ll", "I64", "j",
// "z", "I" take 64 bits), "%f %e %g" take a real number (printed by the C runtime, so the decimal
// point follows the locale of the calling thread), "%%" is a percent sign. Flags "-+ #0", a width and
// a precision ("*" takes them from the next integer argument) work as in printf.
//
// Templates come from files on disk: nothing a template says can fail. A missing argument prints as
// 0 or an empty text, an argument of the wrong kind prints as 0 or an empty text, an unknown
// conversion is copied as it stands, and width and precision are capped at 1024.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qmo::lang {

class format_arg {
 public:
  enum class kind { integer, real, text };
  format_arg(int32_t v) noexcept : kind_(kind::integer), integer_(static_cast<uint64_t>(static_cast<int64_t>(v))) {}
  format_arg(uint32_t v) noexcept : kind_(kind::integer), integer_(v) {}
  format_arg(int64_t v) noexcept : kind_(kind::integer), integer_(static_cast<uint64_t>(v)) {}
  format_arg(uint64_t v) noexcept : kind_(kind::integer), integer_(v) {}
  format_arg(double v) noexcept : kind_(kind::real), real_(v) {}
  format_arg(std::u16string_view v) noexcept : kind_(kind::text), text_(v) {}
  format_arg(const char16_t* v) noexcept : kind_(kind::text), text_(v ? std::u16string_view(v) : std::u16string_view()) {}
  format_arg(const std::u16string& v) noexcept : kind_(kind::text), text_(v) {}

  kind type() const noexcept { return kind_; }
  uint64_t integer() const noexcept { return kind_ == kind::integer ? integer_ : 0; }
  double real() const noexcept { return kind_ == kind::real ? real_ : 0.0; }
  std::u16string_view text() const noexcept { return kind_ == kind::text ? text_ : std::u16string_view(); }

 private:
  kind kind_;
  uint64_t integer_ = 0;
  double real_ = 0.0;
  std::u16string_view text_;
};

// Expands `templ` with `args` in order.
[[nodiscard]] std::u16string format_text(std::u16string_view templ, std::initializer_list<format_arg> args);

}  // namespace qmo::lang

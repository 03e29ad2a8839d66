// Removing blanks from the ends of a text. What counts as a blank belongs to each format, so the
// caller names the set; the common sets are below. Views in, views out: nothing is copied.
#pragma once
#include <string_view>

namespace qmo::sys {

// Space and tab: the blanks around the parts of a .reg line.
inline constexpr std::u16string_view kSpaceTab = u" \t";
// White space within one line (no line feed): the blanks of INI-like lines and of one-line files.
inline constexpr std::string_view kLineBlanks = " \t\r\v\f";

namespace detail {
template <typename C>
constexpr std::basic_string_view<C> trim_front(std::basic_string_view<C> text, std::basic_string_view<C> blanks) {
  const size_t first = text.find_first_not_of(blanks);
  return text.substr(first == text.npos ? text.size() : first);
}
template <typename C>
constexpr std::basic_string_view<C> trim_back(std::basic_string_view<C> text, std::basic_string_view<C> blanks) {
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(0, last == text.npos ? 0 : last + 1);
}
}  // namespace detail

[[nodiscard]] constexpr std::string_view trim_front(std::string_view text, std::string_view blanks) noexcept {
  return detail::trim_front(text, blanks);
}
[[nodiscard]] constexpr std::string_view trim_back(std::string_view text, std::string_view blanks) noexcept {
  return detail::trim_back(text, blanks);
}
[[nodiscard]] constexpr std::string_view trim(std::string_view text, std::string_view blanks) noexcept {
  return detail::trim_back(detail::trim_front(text, blanks), blanks);
}
[[nodiscard]] constexpr std::u16string_view trim_front(std::u16string_view text, std::u16string_view blanks) noexcept {
  return detail::trim_front(text, blanks);
}
[[nodiscard]] constexpr std::u16string_view trim_back(std::u16string_view text, std::u16string_view blanks) noexcept {
  return detail::trim_back(text, blanks);
}
[[nodiscard]] constexpr std::u16string_view trim(std::u16string_view text, std::u16string_view blanks) noexcept {
  return detail::trim_back(detail::trim_front(text, blanks), blanks);
}

}  // namespace qmo::sys

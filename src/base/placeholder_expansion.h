// Expansion of path templates: environment variables, known folders, an owner's table and the
// product placeholders.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qmo::product {

// Expands path templates: environment variables, %CSIDL_COMMON_APPDATA%, %CSIDL_LOCAL_APPDATA%, the
// owner's table (values with double quotes removed), the product placeholders and
// %QmoPersistentDataPath%. A product placeholder whose folder is not registered stays in the text; a
// result that still holds "%" throws error("unable to expand <result>"), one of 4096 characters or
// more error(206, "unable to expand <result>"). A failure to read the identity is thrown as it is.
class placeholder_expander {
 public:
  void add(std::u16string name, std::u16string value);
  [[nodiscard]] std::u16string expand(std::u16string_view text) const;

 private:
  std::vector<std::pair<std::u16string, std::u16string>> table_;
};

// placeholder_expander{}.expand(text).
std::u16string expand_placeholders(std::u16string_view text);

// Windows-style %NAME% expansion from the process environment. Names are looked up exactly first,
// then without regard to ASCII case (Windows names are case-insensitive, Linux ones are not).
// Unknown variables stay as they are. expand_environment_lenient never throws.
std::u16string expand_environment_lenient(std::u16string_view text);
// The strict form: throws error(203, "Unable to expand all environment variables for source
// '%ls'!") when "%" remains, error(206, "Unable to expand environment variables for string '%ls'!")
// when the result exceeds 32768 characters.
std::u16string expand_environment(std::u16string_view text);

}  // namespace qmo::product

/*
 * Holds the process-wide string_source. It is a function-local static filled on first use with
 * wrappers around lang/language.h. strings() exposes it, and scoped_string_source swaps it out for
 * the life of an object and restores the old one on destruction. load and load_from_module return
 * false for unset hooks and null modules. unit_label layers the label cache, the string table and
 * built-in labels.
 */
#include "lang/format_strings.h"

#include <algorithm>
#include <array>

#include "lang/language.h"

namespace qmo::lang::fmt {

namespace {

bool default_load(uint32_t id, std::u16string& text) { return qmo::lang::load_string(id, text); }
bool default_load_from_module(void* module, uint32_t id, std::u16string& text) {
  return module != nullptr && qmo::lang::load_string(module, id, text);
}
// Each call loads the base module anew; callers pair it with default_close_module.
void* default_open_base_module() { return qmo::lang::load_module(u"Base.so", false); }
void default_close_module(void* module) { (void)qmo::lang::free_module(module); }
bool default_cached_unit_label(size_t index, std::u16string& label) { return qmo::lang::cached_unit_label(index, label); }
void default_store_unit_label(size_t index, const std::u16string& label) { qmo::lang::store_unit_label(index, label); }

string_source& source() noexcept {
  static string_source s{default_load,        default_load_from_module,  default_open_base_module,
                         default_close_module, default_cached_unit_label, default_store_unit_label};
  return s;
}

constexpr std::array<const char16_t*, 5> kFallbackUnits{u"B", u"KB", u"MB", u"GB", u"TB"};
// Labels live in 16-character buffers, terminator included.
constexpr size_t kUnitLabelMax = 15;

}  // namespace

const string_source& strings() noexcept { return source(); }

// The previous source is saved by value, so nested scopes must end in reverse order of creation to
// restore the right one.
scoped_string_source::scoped_string_source(const string_source& s) noexcept : previous_(source()) { source() = s; }

scoped_string_source::~scoped_string_source() { source() = previous_; }

bool load(uint32_t id, std::u16string& text) {
  const auto& s = strings();
  return s.load != nullptr && s.load(id, text);
}

bool load_from_module(void* module, uint32_t id, std::u16string& text) {
  const auto& s = strings();
  return module != nullptr && s.load_from_module != nullptr && s.load_from_module(module, id, text);
}

std::u16string unit_label(unsigned unit) {
  // Units above 4 are clamped, so unit 7 uses the terabyte slot.
  if (unit >= kFallbackUnits.size()) unit = kFallbackUnits.size() - 1;
  const auto& s = strings();
  std::u16string label;
  // A cached empty label counts as a miss.
  if (s.cached_unit_label && s.cached_unit_label(unit, label) && !label.empty()) return label;
  // Units 0 to 4 read strings 120 to 124. The text is cut to 15 units before it is cached and
  // returned.
  if (load(120 + unit, label) && !label.empty()) {
    label.resize(std::min(label.size(), kUnitLabelMax));
    if (s.store_unit_label) s.store_unit_label(unit, label);
    return label;
  }
  // The fallback is not cached, so that a language loaded later still gets its own labels.
  return kFallbackUnits[unit];
}

}  // namespace qmo::lang::fmt

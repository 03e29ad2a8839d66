// Where the formatting functions take their texts from.
//
// By default the texts are the language state's (lang/language.h): the base module's table, the
// modules callers load, and its unit-label cache. Tests put their own table in place with
// scoped_string_source, so that every rule that depends on a text being present or missing can be
// shown without a language module.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace qmo::lang::fmt {

struct string_source {
  // Looks `id` up in the base language module; false when missing (or no module is loaded).
  bool (*load)(uint32_t id, std::u16string& text) = nullptr;
  // Looks `id` up in a module a caller loaded; false when missing.
  bool (*load_from_module)(void* module, uint32_t id, std::u16string& text) = nullptr;
  // A fresh handle of the current language's base module, null when it cannot be loaded; released
  // with close_module.
  void* (*open_base_module)() = nullptr;
  void (*close_module)(void* module) = nullptr;
  // The unit-label cache (slots 0..4); an empty slot is a miss.
  bool (*cached_unit_label)(size_t index, std::u16string& label) = nullptr;
  void (*store_unit_label)(size_t index, const std::u16string& label) = nullptr;
};

// The source in force. Not synchronised: replace it only while no formatting runs.
const string_source& strings() noexcept;

// Replaces the source for the object's life (tests).
class scoped_string_source {
 public:
  explicit scoped_string_source(const string_source& source) noexcept;
  ~scoped_string_source();
  scoped_string_source(const scoped_string_source&) = delete;
  scoped_string_source& operator=(const scoped_string_source&) = delete;

 private:
  string_source previous_;
};

// Looks `id` up in the base module of the source in force.
[[nodiscard]] bool load(uint32_t id, std::u16string& text);
// Looks `id` up in `module`; false for a null module.
[[nodiscard]] bool load_from_module(void* module, uint32_t id, std::u16string& text);

// The label of unit 0..4 (bytes .. terabytes): the cached text, else string 120 + unit (at most 15
// characters, then cached), else "B", "KB", "MB", "GB", "TB".
std::u16string unit_label(unsigned unit);

}  // namespace qmo::lang::fmt

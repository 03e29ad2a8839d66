// Measuring the width of texts in pixels, for the elision of paths and addresses.
//
// The exported handle pb_measure_context is this interface; tests derive their own to count or
// script widths.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct pb_measure_context {
  virtual ~pb_measure_context() = default;
  // Width of `text` in pixels. Must be safe to call from several threads at once.
  virtual int64_t width(std::u16string_view text) const = 0;
};

namespace qmo::lang {

// Every code point (a surrogate pair counts once) is `advance` pixels wide.
std::unique_ptr<pb_measure_context> make_fixed_measure(uint32_t advance);

// Measures with the font file at `pixel_height` through FreeType (libfreetype.so.6, loaded at the
// first call); null when the font or FreeType cannot be loaded. Glyph advances are cached per context.
std::unique_ptr<pb_measure_context> make_font_measure(const std::string& font_file, uint32_t pixel_height);

inline constexpr const char* kDefaultFontFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline constexpr uint32_t kDefaultPixelHeight = 13;

}  // namespace qmo::lang

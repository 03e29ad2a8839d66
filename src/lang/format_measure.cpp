/*
 * Measures text widths in pixels for the fitting code, through two pb_measure_context kinds. One
 * charges a fixed advance per code point; the other sums FreeType glyph advances and kerning for a
 * font face. FreeType is opened once per process, on the first font context, and its function
 * table stays loaded. Each font context owns its own library and face, frees them on destruction,
 * serialises width calls with its own mutex, and caches advances per glyph.
 */
#include "lang/format_measure.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <mutex>
#include <unordered_map>

#include "sys/modules/dynamic_library.h"

namespace qmo::lang {

namespace {

// FreeType is loaded by the first font measure, not by every process that loads the library: its
// dependencies would otherwise be mapped and relocated at every start.
struct freetype_functions {
  decltype(&::FT_Init_FreeType) init_freetype;
  decltype(&::FT_Done_FreeType) done_freetype;
  decltype(&::FT_New_Face) new_face;
  decltype(&::FT_Done_Face) done_face;
  decltype(&::FT_Set_Pixel_Sizes) set_pixel_sizes;
  decltype(&::FT_Get_Char_Index) get_char_index;
  decltype(&::FT_Get_Kerning) get_kerning;
  decltype(&::FT_Load_Glyph) load_glyph;
};

// Null when FreeType cannot be loaded or lacks a function; loaded once, kept to the end.
const freetype_functions* freetype() {
  // Function-local static initialisation runs once, even under concurrent first calls; a failed
  // load is kept as null and never retried.
  static const freetype_functions* const loaded = []() -> const freetype_functions* {
    uint32_t error = 0;
    void* library = sys::dl::open("libfreetype.so.6", error);
    if (!library) return nullptr;
    using sys::dl::bind;
    // Static so the returned pointer outlives the lambda; on success the library is never closed.
    static freetype_functions t{};
    if (bind(library, "FT_Init_FreeType", t.init_freetype) && bind(library, "FT_Done_FreeType", t.done_freetype) &&
        bind(library, "FT_New_Face", t.new_face) && bind(library, "FT_Done_Face", t.done_face) &&
        bind(library, "FT_Set_Pixel_Sizes", t.set_pixel_sizes) &&
        bind(library, "FT_Get_Char_Index", t.get_char_index) && bind(library, "FT_Get_Kerning", t.get_kerning) &&
        bind(library, "FT_Load_Glyph", t.load_glyph))
      return &t;
    // A library lacking any of the functions is closed, and the whole table is given up.
    sys::dl::close(library);
    return nullptr;
  }();
  return loaded;
}

// Decodes one code point; a lone surrogate stands for itself, as it would be drawn as a box.
char32_t next_code_point(std::u16string_view text, size_t& i) {
  const char16_t c = text[i++];
  // A high surrogate followed by a low one combines: D83D DE00 gives 0x10000 + (0x3D << 10) +
  // 0x200 = 0x1F600. Any other unit is returned as it is.
  if (c >= 0xD800 && c <= 0xDBFF && i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF)
    return 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[i++] - 0xDC00);
  return c;
}

class fixed_measure final : public pb_measure_context {
 public:
  explicit fixed_measure(uint32_t advance) : advance_(advance) {}
  int64_t width(std::u16string_view text) const override {
    int64_t n = 0;
    for (size_t i = 0; i < text.size();) {
      next_code_point(text, i);
      ++n;
    }
    // Both factors are 64-bit, so the product is computed without 32-bit overflow.
    return n * advance_;
  }

 private:
  int64_t advance_;
};

class font_measure final : public pb_measure_context {
 public:
  font_measure(const freetype_functions& ft, FT_Library library, FT_Face face)
      : ft_(ft), library_(library), face_(face) {}
  ~font_measure() override {
    // The face is released before the library that created it.
    ft_.done_face(face_);
    ft_.done_freetype(library_);
  }
  font_measure(const font_measure&) = delete;
  font_measure& operator=(const font_measure&) = delete;

  int64_t width(std::u16string_view text) const override {
    // A face is not safe for concurrent use; one lock per context keeps the handle shareable.
    std::lock_guard guard(lock_);
    FT_Pos total = 0;  // 26.6 fixed point
    FT_UInt previous = 0;
    const bool kerning = FT_HAS_KERNING(face_);
    for (size_t i = 0; i < text.size();) {
      const char32_t cp = next_code_point(text, i);
      const FT_UInt glyph = ft_.get_char_index(face_, cp);
      // Kerning applies only between two glyphs the face has. A missing glyph (index 0) also
      // breaks the pair for the next character.
      if (kerning && previous != 0 && glyph != 0) {
        FT_Vector delta{};
        if (ft_.get_kerning(face_, previous, glyph, FT_KERNING_DEFAULT, &delta) == 0) total += delta.x;
      }
      total += advance(glyph);
      previous = glyph;
    }
    // Rounds 26.6 fixed point to the nearest pixel: 1000 (15.625 px) plus 32, shifted right by 6,
    // gives 16.
    return (total + 32) >> 6;
  }

 private:
  // Advances are cached per glyph index, and a glyph that fails to load is cached as 0 and not
  // retried. Only width calls it, under lock_.
  FT_Pos advance(FT_UInt glyph) const {
    if (auto it = advances_.find(glyph); it != advances_.end()) return it->second;
    FT_Pos a = 0;
    if (ft_.load_glyph(face_, glyph, FT_LOAD_DEFAULT) == 0) a = face_->glyph->advance.x;
    advances_.emplace(glyph, a);
    return a;
  }

  // Refers to the table that freetype() keeps for the whole process.
  const freetype_functions& ft_;
  FT_Library library_;
  FT_Face face_;
  mutable std::mutex lock_;
  mutable std::unordered_map<FT_UInt, FT_Pos> advances_;
};

}  // namespace

std::unique_ptr<pb_measure_context> make_fixed_measure(uint32_t advance) {
  return std::make_unique<fixed_measure>(advance);
}

std::unique_ptr<pb_measure_context> make_font_measure(const std::string& font_file, uint32_t pixel_height) {
  const freetype_functions* ft = freetype();
  if (!ft) return nullptr;
  FT_Library library = nullptr;
  if (ft->init_freetype(&library) != 0) return nullptr;
  FT_Face face = nullptr;
  if (ft->new_face(library, font_file.c_str(), 0, &face) != 0) {
    ft->done_freetype(library);
    return nullptr;
  }
  // Height 0 falls back to kDefaultPixelHeight, and width 0 lets FreeType derive the width from
  // the height. Each failure releases what was already acquired.
  if (ft->set_pixel_sizes(face, 0, pixel_height == 0 ? kDefaultPixelHeight : pixel_height) != 0) {
    ft->done_face(face);
    ft->done_freetype(library);
    return nullptr;
  }
  return std::make_unique<font_measure>(*ft, library, face);
}

}  // namespace qmo::lang

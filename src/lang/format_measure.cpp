#include "lang/format_measure.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <mutex>
#include <unordered_map>

namespace qmo::lang {

namespace {

// Decodes one code point; a lone surrogate stands for itself, as it would be drawn as a box.
char32_t next_code_point(std::u16string_view text, size_t& i) {
  const char16_t c = text[i++];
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
    return n * advance_;
  }

 private:
  int64_t advance_;
};

class font_measure final : public pb_measure_context {
 public:
  font_measure(FT_Library library, FT_Face face) : library_(library), face_(face) {}
  ~font_measure() override {
    FT_Done_Face(face_);
    FT_Done_FreeType(library_);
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
      const FT_UInt glyph = FT_Get_Char_Index(face_, cp);
      if (kerning && previous != 0 && glyph != 0) {
        FT_Vector delta{};
        if (FT_Get_Kerning(face_, previous, glyph, FT_KERNING_DEFAULT, &delta) == 0) total += delta.x;
      }
      total += advance(glyph);
      previous = glyph;
    }
    return (total + 32) >> 6;
  }

 private:
  FT_Pos advance(FT_UInt glyph) const {
    if (auto it = advances_.find(glyph); it != advances_.end()) return it->second;
    FT_Pos a = 0;
    if (FT_Load_Glyph(face_, glyph, FT_LOAD_DEFAULT) == 0) a = face_->glyph->advance.x;
    advances_.emplace(glyph, a);
    return a;
  }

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
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return nullptr;
  FT_Face face = nullptr;
  if (FT_New_Face(library, font_file.c_str(), 0, &face) != 0) {
    FT_Done_FreeType(library);
    return nullptr;
  }
  if (FT_Set_Pixel_Sizes(face, 0, pixel_height == 0 ? kDefaultPixelHeight : pixel_height) != 0) {
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    return nullptr;
  }
  return std::make_unique<font_measure>(library, face);
}

}  // namespace qmo::lang

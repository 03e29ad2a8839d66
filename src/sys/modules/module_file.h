// Modules read as data: the file is mapped read-only and its ELF notes are read from the file's
// program headers; nothing of the module runs (no constructors, no relocation), the way Windows maps
// a data file. Every offset is checked against the file size, so a truncated or hostile file gives
// an error code, never a read outside the mapping. (Loading as code:
// sys/modules/dynamic_library.h.)
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qmo::sys {

class mapped_file {
 public:
  mapped_file() = default;
  ~mapped_file();
  mapped_file(const mapped_file&) = delete;
  mapped_file& operator=(const mapped_file&) = delete;
  mapped_file(mapped_file&& other) noexcept;
  mapped_file& operator=(mapped_file&& other) noexcept;

  // Maps the whole file read-only. 0, or the Windows code (2, 3, 5, 13 for an empty file or a folder).
  [[nodiscard]] uint32_t open(const std::string& path);
  void close() noexcept;

  [[nodiscard]] std::string_view bytes() const noexcept { return {data_, size_}; }
  [[nodiscard]] bool is_open() const noexcept { return data_ != nullptr; }

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
};

struct file_note {
  uint32_t type;
  std::string_view owner;
  std::string_view desc;  // points into the bytes given
};

// Visits the notes of the PT_NOTE segments of a 64-bit little-endian ELF image held in `image` (a
// whole file's bytes) until fn returns false. 0; 193 when the bytes are no such ELF image or a
// program header points outside them; 1812 when the image has no note segment.
[[nodiscard]] uint32_t for_each_file_note(std::string_view image, const std::function<bool(const file_note&)>& fn);

}  // namespace qmo::sys

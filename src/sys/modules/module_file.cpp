/*
 * Holds a file as a read-only private mapping, and walks the notes of an ELF image given as bytes,
 * such as mapped_file::bytes(). mapped_file owns its mapping and is move-only: a move hands the
 * region over and leaves the source empty, so only one munmap happens. for_each_file_note checks
 * each header and offset against the byte count before reading it.
 */
#include "sys/modules/module_file.h"

#include <elf.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "sys/core/errors.h"
#include "sys/files/file_io.h"
#include "sys/core/win_codes.h"

namespace qmo::sys {

mapped_file::~mapped_file() { close(); }

// The source is emptied so that its destructor does not unmap the region now owned here.
mapped_file::mapped_file(mapped_file&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

mapped_file& mapped_file::operator=(mapped_file&& other) noexcept {
  if (this != &other) {
    close();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

uint32_t mapped_file::open(const std::string& path) {
  // Any earlier mapping is released first, so a failed open leaves the object closed.
  close();
  unique_fd fd;
  file_facts facts;
  if (const uint32_t rc = open_for_reading(path, fd, facts); rc != 0) return rc;
  // An empty file is refused here, because a mapping of length 0 cannot be made.
  if (facts.kind != file_kind::regular || facts.size == 0) return win::kInvalidData;
  // The mapping keeps the file's pages after the descriptor is closed.
  void* p = mmap(nullptr, static_cast<size_t>(facts.size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (p == MAP_FAILED) return last_win_error();
  data_ = static_cast<const char*>(p);
  size_ = static_cast<size_t>(facts.size);
  return 0;
}

void mapped_file::close() noexcept {
  if (data_) munmap(const_cast<char*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

namespace {
size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }
}  // namespace

uint32_t for_each_file_note(std::string_view image, const std::function<bool(const file_note&)>& fn) {
  Elf64_Ehdr eh;
  if (image.size() < sizeof eh) return win::kBadExeFormat;
  std::memcpy(&eh, image.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_phentsize != sizeof(Elf64_Phdr))
    return win::kBadExeFormat;
  // Comparing the count with the room divided by the entry size avoids a product that could
  // overflow.
  if (eh.e_phoff > image.size() || eh.e_phnum > (image.size() - eh.e_phoff) / sizeof(Elf64_Phdr))
    return win::kBadExeFormat;
  bool any_note_segment = false;
  for (size_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    std::memcpy(&ph, image.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type != PT_NOTE) continue;
    // A segment outside the bytes fails the whole call, while a bad note inside a segment only
    // stops that segment.
    if (ph.p_offset > image.size() || ph.p_filesz > image.size() - ph.p_offset) return win::kBadExeFormat;
    any_note_segment = true;
    std::string_view seg = image.substr(ph.p_offset, ph.p_filesz);
    while (seg.size() >= sizeof(Elf64_Nhdr)) {
      Elf64_Nhdr nh;
      std::memcpy(&nh, seg.data(), sizeof nh);
      const size_t name_at = sizeof nh;
      if (nh.n_namesz > seg.size() || nh.n_descsz > seg.size()) break;
      const size_t desc_at = name_at + align4(nh.n_namesz);
      const size_t total = desc_at + align4(nh.n_descsz);
      if (total > seg.size()) break;
      // The owner's stored size counts its terminating NUL, which the view leaves out.
      const std::string_view owner(seg.data() + name_at, nh.n_namesz ? nh.n_namesz - 1 : 0);
      if (!fn(file_note{nh.n_type, owner, seg.substr(desc_at, nh.n_descsz)})) return 0;
      seg.remove_prefix(total);
    }
  }
  return any_note_segment ? 0 : win::kResourceDataNotFound;
}


}  // namespace qmo::sys

/*
 * Finds a loaded image with dl_iterate_phdr, either the main executable or the image whose loaded
 * segments hold an address, and walks the notes of its PT_NOTE segments in memory.
 * read_version_note and find_resource both run on that walk, each keeping only notes of its own
 * owner and type and decoding their bytes. The views they return point into the mapped image.
 */
#include "sys/modules/image_notes.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/auxv.h>

#include <cstring>

#include "sys/text/case_fold.h"
#include "sys/core/win_codes.h"

namespace qmo::sys {

namespace {
constexpr uint32_t kResourceNoteType = 0x50524553;  // must match pelbase_add_resources
constexpr uint32_t kVersionNoteType = 0x50455256;   // must match version_note.S.in

// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

struct search {
  const void* address;
  bool main_only;
  const dl_phdr_info* found = nullptr;
  dl_phdr_info copy{};
};

bool contains(const dl_phdr_info* info, uintptr_t address) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (address >= start && address < start + ph.p_memsz) return true;
  }
  return false;
}

int find_image(dl_phdr_info* info, size_t, void* data) {
  auto* s = static_cast<search*>(data);
  // The main executable is recognised by its program headers sitting at the address the kernel
  // passed in AT_PHDR.
  const bool match = s->main_only ? info->dlpi_phdr == reinterpret_cast<const ElfW(Phdr)*>(getauxval(AT_PHDR))
                                  : contains(info, reinterpret_cast<uintptr_t>(s->address));
  if (!match) return 0;
  // The info is used after the walk ends, so it is copied; its dlpi_phdr still points into the
  // loaded image.
  s->copy = *info;
  s->found = &s->copy;
  return 1;
}
}  // namespace

uint32_t for_each_image_note(const void* address, const std::function<bool(const image_note&)>& fn) {
  search s{address, address == nullptr};
  dl_iterate_phdr(&find_image, &s);
  if (!s.found) return win::kFileNotFound;
  const dl_phdr_info* info = s.found;
  bool any_note_segment = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    any_note_segment = true;
    const auto* p = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
    size_t left = ph.p_memsz;
    // A note is a 12-byte header, then the owner name padded to 4, then the payload padded to 4. A
    // name of 7 bytes and a payload of 10 give 12 + 8 + 12 = 32 bytes.
    while (left >= sizeof(ElfW(Nhdr))) {
      ElfW(Nhdr) nh;
      std::memcpy(&nh, p, sizeof nh);
      const size_t name_at = sizeof nh;
      const size_t desc_at = name_at + align4(nh.n_namesz);
      const size_t total = desc_at + align4(nh.n_descsz);
      // A note running past its segment ends the walk of that segment only; later segments are
      // still read, and the result stays 0.
      if (nh.n_namesz > left || nh.n_descsz > left || total > left) break;
      std::string_view owner(p + name_at, nh.n_namesz ? nh.n_namesz - 1 : 0);
      if (!fn(image_note{nh.n_type, owner, std::string_view(p + desc_at, nh.n_descsz)})) return win::kSuccess;
      p += total;
      left -= total;
    }
  }
  return any_note_segment ? win::kSuccess : win::kResourceDataNotFound;
}

uint32_t read_version_note(const void* address, std::vector<std::pair<std::string, std::string>>& fields) {
  fields.clear();
  bool found = false;
  bool malformed = false;
  uint32_t rc = for_each_image_note(address, [&](const image_note& n) {
    if (n.owner != "PELVER" || n.type != kVersionNoteType) return true;
    found = true;
    std::string_view d = n.desc;
    // Items are NUL-terminated texts split at their first '='. An empty item or the end of the
    // payload ends the list.
    while (!d.empty() && d.front() != '\0') {
      size_t end = d.find('\0');
      if (end == std::string_view::npos) {
        // Fields parsed before the bad item stay in the output.
        malformed = true;
        break;
      }
      std::string_view item = d.substr(0, end);
      size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        malformed = true;
        break;
      }
      fields.emplace_back(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
      d.remove_prefix(end + 1);
    }
    // Only the first version note is read.
    return false;
  });
  if (rc != win::kSuccess) return rc;
  if (!found) return win::kResourceTypeNotFound;
  return malformed ? win::kInvalidData : win::kSuccess;
}

uint32_t find_resource(std::string_view type, uint32_t id, std::string_view& data) {
  bool type_seen = false;
  bool found = false;
  uint32_t rc = for_each_image_note(nullptr, [&](const image_note& n) {
    if (n.owner != "PELRES" || n.type != kResourceNoteType) return true;
    // Layout: id (4 bytes), type name (terminated, padded to 4), size (4 bytes), the bytes.
    std::string_view d = n.desc;
    if (d.size() < 8) return true;
    uint32_t res_id;
    std::memcpy(&res_id, d.data(), 4);
    size_t name_end = d.find('\0', 4);
    if (name_end == std::string_view::npos) return true;
    std::string_view res_type = d.substr(4, name_end - 4);
    // For type "XML", the name fills bytes 4 to 6 and its terminator is at 7. The size therefore
    // sits at 8, and the bytes begin at 12.
    size_t size_at = align4(name_end + 1);
    if (size_at + 4 > d.size()) return true;
    uint32_t size;
    std::memcpy(&size, d.data() + size_at, 4);
    if (size > d.size() - size_at - 4) return true;
    // The type is checked before the id so that type_seen can tell 1813 from 1814.
    if (!equals_ascii_nocase(res_type, type)) return true;
    type_seen = true;
    if (res_id != id) return true;
    data = d.substr(size_at + 4, size);
    found = true;
    return false;
  });
  if (rc != win::kSuccess) return rc;
  if (found) return win::kSuccess;
  return type_seen ? win::kResourceNameNotFound : win::kResourceTypeNotFound;
}

const void* image_base_of(const void* address) noexcept {
  Dl_info info{};
  if (dladdr(address, &info) && info.dli_fbase) return info.dli_fbase;
  return nullptr;
}

std::string image_path(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) && info.dli_fname) return info.dli_fname;
  return {};
}

}  // namespace qmo::sys

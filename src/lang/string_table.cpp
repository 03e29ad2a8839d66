/*
 * Implements string_table by checking a serialized table once in parse() and then answering
 * lookups with pointer arithmetic into those bytes. The object keeps only pointers into the
 * caller's bytes, which must outlive it. parse() checks the header, the language, the count, and
 * each entry's order and range. find() binary-searches the sorted ids, and the u16string overload
 * and copy() build on that view.
 */
#include "lang/string_table.h"

#include <cstring>

namespace qmo::lang {

namespace {
constexpr uint32_t kMagic = 0x42545350;  // "PSTB"
// The header is three u32 values (magic, language, count), and each entry is three u32 values (id,
// offset, length).
constexpr size_t kHeader = 12;
constexpr size_t kEntry = 12;

uint32_t get32(const char* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, 4);  // the build and the machine are little-endian
  return v;
}
}  // namespace

uint32_t string_table::parse(std::string_view bytes) noexcept {
  *this = string_table{};
  // Every rejection returns the same code, 13.
  if (bytes.size() < kHeader || get32(bytes.data()) != kMagic) return 13;
  const uint32_t language = get32(bytes.data() + 4);
  const uint32_t count = get32(bytes.data() + 8);
  // The language must be nonzero and fit the 16 bits it is stored in.
  if (language == 0 || language > 0xFFFF) return 13;
  // Dividing instead of multiplying cannot overflow. With 100 bytes, 88 remain after the header,
  // which is room for at most 7 entries.
  if (count > (bytes.size() - kHeader) / kEntry) return 13;
  const size_t pool_bytes = bytes.size() - kHeader - size_t{count} * kEntry;
  // A pool with an odd byte count ignores its last byte.
  const size_t pool_units = pool_bytes / 2;
  const char* entries = bytes.data() + kHeader;
  uint64_t previous = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const char* e = entries + size_t{i} * kEntry;
    const uint32_t id = get32(e), offset = get32(e + 4), length = get32(e + 8);
    // Ids must strictly increase, so duplicates are refused and the binary search in find() is
    // valid.
    if (i > 0 && id <= previous) return 13;
    // The subtraction form cannot wrap. With a 10-unit pool, offset 8 and length 3 is refused,
    // while offset 10 and length 0 is accepted.
    if (offset > pool_units || length > pool_units - offset) return 13;
    previous = id;
  }
  // Members are assigned only after all entries passed.
  entries_ = entries;
  pool_ = entries + size_t{count} * kEntry;
  count_ = count;
  language_ = static_cast<uint16_t>(language);
  return 0;
}

bool string_table::find(uint32_t id, std::string_view& utf16le) const noexcept {
  // Half-open binary search over [lo, hi). A count of 0 returns false at once and never reads
  // entries_.
  size_t lo = 0, hi = count_;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    const char* e = entries_ + mid * kEntry;
    const uint32_t mid_id = get32(e);
    if (mid_id == id) {
      // Offset and length count UTF-16 units, so both are doubled to get byte positions.
      utf16le = std::string_view(pool_ + size_t{get32(e + 4)} * 2, size_t{get32(e + 8)} * 2);
      return true;
    }
    if (mid_id < id)
      lo = mid + 1;
    else
      hi = mid;
  }
  return false;
}

bool string_table::find(uint32_t id, std::u16string& text) const {
  std::string_view raw;
  if (!find(id, raw)) return false;
  text.resize(raw.size() / 2);
  // The bytes are copied straight into char16_t units, which relies on the little-endian layout
  // the header describes.
  std::memcpy(text.data(), raw.data(), raw.size());
  return true;
}

size_t string_table::copy(uint32_t id, char16_t* buffer, size_t capacity) const noexcept {
  std::string_view raw;
  // Nothing is written for a null buffer or zero capacity.
  if (!buffer || capacity == 0) return 0;
  if (!find(id, raw)) {
    buffer[0] = 0;
    return 0;
  }
  size_t n = raw.size() / 2;
  // The text is truncated to leave room for the terminator. A 10-unit text with capacity 4 copies
  // 3 units plus 0 and returns 3.
  if (n > capacity - 1) n = capacity - 1;
  std::memcpy(buffer, raw.data(), n * 2);
  buffer[n] = 0;
  return n;
}

}  // namespace qmo::lang

// Property arrays between processes: the flat byte string and back.
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/boundary.h"
#include "pelbase/submit.h"
#include "sys/core/win_codes.h"

namespace {

constexpr size_t kTagChars = 5;  // four characters and the zero
constexpr size_t kEntryHeader = kTagChars * 2 + 4;

size_t text_length(const char16_t* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

void put_u16(uint8_t*& p, char16_t c) {
  *p++ = static_cast<uint8_t>(c & 0xFF);
  *p++ = static_cast<uint8_t>(c >> 8);
}

uint32_t read_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Reads the byte string; `size` is its byte size, or SIZE_MAX when the caller did not give one.
int32_t to_array(const uint8_t* bytes, uint64_t size, PB_SUBMIT_PROPERTY** properties, uint32_t* count) {
  const bool bounded = size != std::numeric_limits<uint64_t>::max();
  if (bounded && size < 4) return qmo::sys::win::kFileCorrupt;
  const uint32_t n = read_u32(bytes);
  // Every entry takes at least its header, so a count the size cannot hold is refused before
  // anything is allocated; then every entry's length is checked against what is left.
  if (bounded && n > (size - 4) / kEntryHeader) return qmo::sys::win::kFileCorrupt;
  if (bounded) {
    uint64_t at = 4;
    for (uint32_t i = 0; i < n; ++i) {
      if (size - at < kEntryHeader) return qmo::sys::win::kFileCorrupt;
      const uint64_t chars = read_u32(bytes + at + kTagChars * 2);
      at += kEntryHeader;
      if (chars > (size - at) / 2) return qmo::sys::win::kFileCorrupt;
      // A value must end with its terminator, or a reader of the array would run past it.
      if (chars > 0 && (bytes[at + chars * 2 - 2] != 0 || bytes[at + chars * 2 - 1] != 0))
        return qmo::sys::win::kFileCorrupt;
      at += chars * 2;
    }
  }
  auto* array = static_cast<PB_SUBMIT_PROPERTY*>(calloc(n ? n : 1, sizeof(PB_SUBMIT_PROPERTY)));
  if (!array) return qmo::sys::win::kNotEnoughMemory;
  const uint8_t* p = bytes + 4;
  for (uint32_t i = 0; i < n; ++i) {
    for (size_t c = 0; c < kTagChars; ++c) array[i].tag[c] = static_cast<char16_t>(p[2 * c] | p[2 * c + 1] << 8);
    const uint32_t chars = read_u32(p + kTagChars * 2);
    p += kEntryHeader;
    array[i].value = chars ? reinterpret_cast<const char16_t*>(p) : nullptr;
    p += static_cast<size_t>(chars) * 2;
  }
  *properties = array;
  *count = n;
  return 0;
}

}  // namespace

PB_API int32_t basSubmitPropertyArrayToString(const PB_SUBMIT_PROPERTY* properties, uint32_t count, uint8_t** bytes,
                                              uint32_t* size) noexcept {
  return qmo::boundary::guard("basSubmitPropertyArrayToString", [&]() -> int32_t {
    if (!properties || !bytes || !size) return qmo::sys::win::kInvalidParameter;
    uint64_t total = 4;
    for (uint32_t i = 0; i < count; ++i) {
      total += kEntryHeader;
      if (properties[i].value) total += (text_length(properties[i].value) + 1) * 2;
    }
    if (total > std::numeric_limits<uint32_t>::max()) return qmo::sys::win::kNotEnoughMemory;
    auto* out = static_cast<uint8_t*>(calloc(1, total));
    if (!out) return qmo::sys::win::kNotEnoughMemory;
    uint8_t* p = out;
    *p++ = static_cast<uint8_t>(count), *p++ = static_cast<uint8_t>(count >> 8);
    *p++ = static_cast<uint8_t>(count >> 16), *p++ = static_cast<uint8_t>(count >> 24);
    for (uint32_t i = 0; i < count; ++i) {
      // The tag's first four characters and a zero, whatever the entry holds after them.
      for (size_t c = 0; c < kTagChars - 1; ++c) put_u16(p, properties[i].tag[c]);
      put_u16(p, 0);
      const char16_t* value = properties[i].value;
      const uint32_t chars = value ? static_cast<uint32_t>(text_length(value) + 1) : 0;
      *p++ = static_cast<uint8_t>(chars), *p++ = static_cast<uint8_t>(chars >> 8);
      *p++ = static_cast<uint8_t>(chars >> 16), *p++ = static_cast<uint8_t>(chars >> 24);
      for (uint32_t c = 0; c < chars; ++c) put_u16(p, value[c]);
    }
    *bytes = out;
    *size = static_cast<uint32_t>(total);
    return 0;
  });
}

PB_API int32_t basStringToSubmitPropertyArray(const uint8_t* bytes, uint32_t reserved, PB_SUBMIT_PROPERTY** properties,
                                              uint32_t* count) noexcept {
  return qmo::boundary::guard("basStringToSubmitPropertyArray", [&]() -> int32_t {
    if (!bytes || !properties || !count) return qmo::sys::win::kInvalidParameter;
    return to_array(bytes, reserved ? reserved : std::numeric_limits<uint64_t>::max(), properties, count);
  });
}

PB_API int32_t basStringToSubmitPropertyArraySized(const uint8_t* bytes, uint64_t size, PB_SUBMIT_PROPERTY** properties,
                                                   uint32_t* count) noexcept {
  return qmo::boundary::guard("basStringToSubmitPropertyArraySized", [&]() -> int32_t {
    if (!bytes || !properties || !count) return qmo::sys::win::kInvalidParameter;
    if (size == std::numeric_limits<uint64_t>::max()) --size;
    return to_array(bytes, size, properties, count);
  });
}

PB_API void basFreeSubmitBuffer(void* buffer) noexcept {
  qmo::boundary::guard_void("basFreeSubmitBuffer", [&] { free(buffer); });
}

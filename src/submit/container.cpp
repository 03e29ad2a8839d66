/*
 * Reads a submission container whole into memory and splits it into records. open checks the
 * four-byte magic and walks the tag and length headers, storing each value's offset and length
 * rather than a copy of it. raw, unscrambled and hash_matches then cut values out of the kept
 * bytes, so a record's offsets refer to the container that produced it.
 */
#include "submit/container.h"

#include <cstring>

#include "qmoCmnIS/qmoCmnIS.h"
#include "sys/files/file_io.h"
#include "sys/core/win_codes.h"

namespace qmo::submit {

namespace {
// A sample and its metadata stay far below this.
constexpr size_t kMaxContainerSize = size_t{1} << 30;
}  // namespace

uint32_t container::open(const std::string& path, container& out) {
  // Cleared first, so no records from an earlier open survive; records parsed before a corruption
  // is found do stay.
  out.records_.clear();
  if (const uint32_t rc = sys::read_whole_file(path, out.bytes_, kMaxContainerSize); rc != 0) return rc;
  const std::string& b = out.bytes_;
  if (b.size() < 4 || std::memcmp(b.data(), kMagic, 4) != 0) return sys::win::kFileCorrupt;
  uint64_t at = 4;
  while (at < b.size()) {
    // Between 1 and 7 leftover bytes cannot hold a tag and a length, so such a tail is corruption
    // rather than the end of the file.
    if (b.size() - at < 8) return sys::win::kFileCorrupt;
    record r;
    r.tag = b.substr(at, 4);
    std::memcpy(&r.length, b.data() + at + 4, 4);
    r.offset = at + 8;
    // This checks against the bytes left instead of adding offset and length, so a length near 4
    // GiB cannot wrap. For example, a 20-byte file with a header at 4 gives offset 12, and any
    // length above 8 is refused.
    if (r.length > b.size() - r.offset) return sys::win::kFileCorrupt;
    out.records_.push_back(r);
    // Even a zero-length record moves the cursor forward by 8, so the loop always makes progress
    // and ends exactly at the file's end.
    at = r.offset + r.length;
  }
  return 0;
}

const record* container::find(std::string_view tag) const {
  for (const auto& r : records_)
    if (r.tag == tag) return &r;
  return nullptr;
}

std::string container::raw(const record& r) const { return bytes_.substr(r.offset, r.length); }

std::string container::unscrambled(const record& r) const {
  std::string value = raw(r);
  unscramble(value.data(), value.size());
  return value;
}

void container::unscramble(char* value, size_t size) {
  // The value is cut into pieces whose length fits the 32-bit size of cyphSimpleCode. A
  // 150,000-byte value takes calls of 65536, 65536 and 18928.
  for (size_t at = 0; at < size; at += kChunkSize) {
    const size_t n = std::min<size_t>(kChunkSize, size - at);
    cyphSimpleCode(value + at, static_cast<uint32_t>(n), QIS_CYPH_DECODE);
  }
}

std::u16string container::wide_text(std::string_view value) {
  std::u16string text;
  // Bytes are paired low then high, and an odd last byte is dropped. All trailing NUL units are
  // then trimmed, so the bytes "A\0\0\0" give u"A".
  for (size_t i = 0; i + 1 < value.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<uint8_t>(value[i]) | (static_cast<uint8_t>(value[i + 1]) << 8)));
  while (!text.empty() && text.back() == 0) text.pop_back();
  return text;
}

std::optional<uint32_t> container::u32(std::string_view value) {
  // A value of any other size gives nullopt rather than a truncated or padded number.
  if (value.size() != 4) return std::nullopt;
  uint32_t v;
  std::memcpy(&v, value.data(), 4);
  return v;
}

std::optional<uint64_t> container::u64(std::string_view value) {
  if (value.size() != 8) return std::nullopt;
  uint64_t v;
  std::memcpy(&v, value.data(), 8);
  return v;
}

std::optional<bool> container::hash_matches() const {
  const record* hash = find("HASH");
  const record* data = find("DATA");
  if (!hash || !data) return std::nullopt;
  const std::string content = unscrambled(*data);
  uint8_t digest[32];
  QIS_SHA256_CTX ctx;
  // A failure inside the digest library also gives nullopt, so nullopt does not only mean a
  // missing record.
  if (sha256Init(&ctx) != 0) return std::nullopt;
  for (size_t at = 0; at < content.size(); at += kChunkSize) {
    const size_t n = std::min<size_t>(kChunkSize, content.size() - at);
    sha256Update(&ctx, content.data() + at, static_cast<uint32_t>(n));
  }
  if (sha256Final(&ctx, digest) != 0) return std::nullopt;
  // A HASH value that is not exactly 32 bytes long can only compare unequal, which gives false.
  return raw(*hash) == std::string(reinterpret_cast<const char*>(digest), 32);
}

}  // namespace qmo::submit

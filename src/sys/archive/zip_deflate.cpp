#include "sys/archive/zip_deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>

namespace qmo::sys::zip::detail {

namespace {
// An empty stored block's length fields: after its three header bits and the padding to a byte.
constexpr unsigned char kEmptyStoredLengths[4] = {0x00, 0x00, 0xFF, 0xFF};
constexpr size_t kJoinOverhead = 1 + sizeof kEmptyStoredLengths;
}  // namespace

struct chunk_deflater::state {
  libdeflate_compressor* level6 = nullptr;
  libdeflate_compressor* level1 = nullptr;
  z_stream walk {};
  bool walk_ready = false;
  unsigned char junk[64 * 1024];

  ~state() {
    if (level6 != nullptr) libdeflate_free_compressor(level6);
    if (level1 != nullptr) libdeflate_free_compressor(level1);
    if (walk_ready) ::inflateEnd(&walk);
  }

  // libdeflate always marks its last block final and pads it to a byte with zero bits. To let more
  // blocks follow, the final bit of that block is cleared, and an empty stored block (header bits
  // 000, padding, 00 00 FF FF) is appended right after its end-of-block code. Where the last block
  // begins and how many padding bits it left are found by walking the blocks with zlib's inflate,
  // which stops at each block boundary; that costs a fraction of the deflating.
  bool leave_open(unsigned char* out, size_t& size) {
    if (::inflateReset(&walk) != Z_OK) return false;
    walk.next_in = out;
    walk.avail_in = static_cast<uInt>(size);
    size_t header_byte = 0;     // where the final bit of the block being walked is
    unsigned header_mask = 1;
    int padding = -1;           // unused bits after the final block's end-of-block code
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      walk.next_out = junk;
      walk.avail_out = sizeof junk;
      rc = ::inflate(&walk, Z_BLOCK);
      if (rc != Z_OK && rc != Z_STREAM_END) return false;
      if (rc != Z_OK || (walk.data_type & 128) == 0) continue;
      // At a block boundary, with the unused bits of the last byte taken in the low bits.
      const unsigned unused = static_cast<unsigned>(walk.data_type) & 7;
      if ((walk.data_type & 64) != 0) {
        padding = static_cast<int>(unused);
        continue;
      }
      const size_t used = static_cast<size_t>(walk.next_in - out);
      header_byte = unused != 0 ? used - 1 : used;
      header_mask = unused != 0 ? 0x100u >> unused : 1u;
      if (header_byte >= size) return false;
    }
    // Bytes after the final block, or no boundary seen after it: not libdeflate's form.
    if (walk.avail_in != 0 || padding < 0) return false;
    out[header_byte] &= static_cast<unsigned char>(~header_mask);
    // The stored block's three header bits fit into the padding of the last byte, or spill into
    // one more zero byte.
    if (padding != 0) out[size - 1] &= static_cast<unsigned char>((1u << (8 - padding)) - 1);
    if (padding < 3) out[size++] = 0;
    std::copy(std::begin(kEmptyStoredLengths), std::end(kEmptyStoredLengths), out + size);
    size += sizeof kEmptyStoredLengths;
    return true;
  }
};

chunk_deflater::chunk_deflater() : s_(new (std::nothrow) state) {
  if (!s_) return;
  s_->level6 = libdeflate_alloc_compressor(6);
  s_->level1 = libdeflate_alloc_compressor(1);
  s_->walk_ready = ::inflateInit2(&s_->walk, -MAX_WBITS) == Z_OK;
}

chunk_deflater::~chunk_deflater() = default;

bool chunk_deflater::ready() const noexcept {
  return s_ && s_->level6 != nullptr && s_->level1 != nullptr && s_->walk_ready;
}

size_t chunk_deflater::bound(size_t n) const noexcept {
  return libdeflate_deflate_compress_bound(s_ ? s_->level6 : nullptr, n) + kJoinOverhead;
}

size_t chunk_deflater::deflate(const char* in, size_t n, bool last, char* out, size_t room) noexcept {
  if (!ready() || room < bound(n)) return 0;
  auto* bytes = reinterpret_cast<unsigned char*>(out);
  size_t size = libdeflate_deflate_compress(s_->level6, in, n, bytes, room - kJoinOverhead);
  if (size == 0) return 0;
  if (!last && !s_->leave_open(bytes, size)) return 0;
  return size;
}

size_t chunk_deflater::probe(const char* sample, size_t n) noexcept {
  if (!ready()) return n;
  thread_local std::unique_ptr<char[]> scratch;
  thread_local size_t scratch_size = 0;
  const size_t need = libdeflate_deflate_compress_bound(s_->level1, n);
  if (scratch_size < need) {
    scratch.reset(new (std::nothrow) char[need]);
    scratch_size = scratch ? need : 0;
    if (!scratch) return n;
  }
  const size_t size = libdeflate_deflate_compress(s_->level1, sample, n, scratch.get(), scratch_size);
  return size == 0 ? n : size;
}

uint32_t crc32_of(uint32_t crc, const char* bytes, size_t n) noexcept {
  return libdeflate_crc32(crc, bytes, n);
}

uint32_t crc32_join(uint32_t a, uint32_t b, uint64_t b_size) noexcept {
  return static_cast<uint32_t>(::crc32_combine64(a, b, static_cast<z_off64_t>(b_size)));
}

}  // namespace qmo::sys::zip::detail

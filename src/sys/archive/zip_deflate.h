// Deflate in independent pieces, for the package writer: a large entry is cut into chunks that
// threads deflate at the same time, and the pieces of output, laid one after another, are one raw
// deflate stream. Internal to the archive module (not exported by the layer's version script).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qmo::sys::zip::detail {

// One per thread; not shared between threads.
class chunk_deflater {
 public:
  chunk_deflater();
  ~chunk_deflater();
  chunk_deflater(const chunk_deflater&) = delete;
  chunk_deflater& operator=(const chunk_deflater&) = delete;

  // False when the compressors could not be allocated; every call below then fails.
  [[nodiscard]] bool ready() const noexcept;

  // Room `out` must have for `n` bytes of input.
  [[nodiscard]] size_t bound(size_t n) const noexcept;

  // Deflates `in` (level 6) as one piece of a stream. With `last` the piece ends the stream;
  // otherwise its last block is left open-ended and an empty stored block brings it to a byte
  // boundary, so that the next piece's output may follow directly. Pieces are compressed without
  // the previous piece as history. The size written to `out`, or 0 on failure.
  [[nodiscard]] size_t deflate(const char* in, size_t n, bool last, char* out, size_t room) noexcept;

  // How many bytes a fast deflate makes of `sample`: the cheap look at whether data compresses.
  [[nodiscard]] size_t probe(const char* sample, size_t n) noexcept;

 private:
  struct state;
  std::unique_ptr<state> s_;
};

// CRC-32 of `n` bytes continuing `crc` (0 to start).
[[nodiscard]] uint32_t crc32_of(uint32_t crc, const char* bytes, size_t n) noexcept;
// The CRC-32 of A then B from the CRC-32s of A and of B (`b_size` bytes).
[[nodiscard]] uint32_t crc32_join(uint32_t a, uint32_t b, uint64_t b_size) noexcept;

}  // namespace qmo::sys::zip::detail

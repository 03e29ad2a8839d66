/*
 * Turns text into fixed-width hexadecimal names: FNV-1a over the bytes, and two such hashes from
 * different bases joined into 32 digits.
 */
#include "sys/files/shm_names.h"

#include <cstdio>

namespace qmo::sys {

uint64_t fnv1a64(std::string_view text, uint64_t basis) noexcept {
  uint64_t h = basis;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string hex64(uint64_t value) {
  char buf[17];
  // Zero-padded, so each value gives exactly 16 digits.
  snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(value));
  return buf;
}

std::string hash128_hex(std::string_view text) {
  return hex64(fnv1a64(text, 0xcbf29ce484222325ull)) + hex64(fnv1a64(text, 0x84222325cbf29ce4ull));
}

}  // namespace qmo::sys

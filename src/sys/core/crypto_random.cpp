#include "sys/core/crypto_random.h"

#include <sys/random.h>

#include <cerrno>

#include "sys/core/errors.h"

namespace qmo::sys {

uint32_t crypto_random_bytes(void* buffer, size_t size) noexcept {
  auto* p = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      // A signal may cut a large request short; the pool itself never runs dry.
      if (errno == EINTR) continue;
      return last_win_error();
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace qmo::sys

/* A stand-in engine error formatter: texts for engine codes, two lines so that the caller's cut at
 * the line end shows; nothing for 0x80046400; a start that fails for any host but "localhost". */
#include <stdint.h>
#include <stdio.h>
#include <uchar.h>

__attribute__((visibility("default"))) int32_t ZormStart(const char16_t* host, uint32_t zero, uint64_t* out) {
  static const char16_t kLocal[] = u"localhost";
  for (int i = 0; kLocal[i] || host[i]; ++i)
    if (host[i] != kLocal[i]) return 5;
  if (zero != 0 || !out) return 87;
  *out = 0x1234;
  return 0;
}

__attribute__((visibility("default"))) void ZormFormatError(uint32_t code, uint32_t zero, char16_t* out) {
  (void)zero;
  if (code == 0x80046400u) {
    out[0] = 0;
    return;
  }
  char text[96];
  int n = snprintf(text, sizeof text, "Engine failure %08X in the scanner core\r\nsecond line", code);
  for (int i = 0; i <= n; ++i) out[i] = (char16_t)(unsigned char)text[i];
}

__attribute__((visibility("default"))) void ZormStop(void) {}

/* A program built against the installed pelBase library.
 *
 *   consumer            initialises the library, reads the language setting, formats a byte count,
 *                       shows the language's name for it and releases the library
 *   consumer crash      initialises the library with its crash guard and crashes: the guard writes
 *                       the dump (through the dumper service where one runs) into the log folder
 *
 * The machine root is $PELBASE_ROOT, else /. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <uchar.h>

#include <pelbase/pelbase.h>

/* The library speaks UTF-16; the terminal UTF-8. */
static void print_utf16(const char* label, const char16_t* text) {
  char out[1024];
  size_t n = 0;
  for (; *text && n + 4 < sizeof out; ++text) {
    uint32_t c = *text;
    if (c >= 0xD800 && c <= 0xDBFF && text[1] >= 0xDC00 && text[1] <= 0xDFFF)
      c = 0x10000 + ((c - 0xD800) << 10) + (*++text - 0xDC00);
    if (c < 0x80) {
      out[n++] = (char)c;
    } else if (c < 0x800) {
      out[n++] = (char)(0xC0 | (c >> 6));
      out[n++] = (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out[n++] = (char)(0xE0 | (c >> 12));
      out[n++] = (char)(0x80 | ((c >> 6) & 0x3F));
      out[n++] = (char)(0x80 | (c & 0x3F));
    } else {
      out[n++] = (char)(0xF0 | (c >> 18));
      out[n++] = (char)(0x80 | ((c >> 12) & 0x3F));
      out[n++] = (char)(0x80 | ((c >> 6) & 0x3F));
      out[n++] = (char)(0x80 | (c & 0x3F));
    }
  }
  out[n] = 0;
  printf("%s%s\n", label, out);
}

static int crash(void) {
  int32_t rc = basInitLibraryExt(0); /* with the crash guard */
  if (rc != 0) {
    fprintf(stderr, "consumer: initialisation failed: %d\n", (int)rc);
    return 1;
  }
  printf("crashing under the crash guard\n");
  fflush(stdout);
  /* Volatile both ways: the compiler may neither assume the address nor drop the store. */
  volatile int* volatile nowhere = NULL;
  *nowhere = 1;
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "crash") == 0) return crash();

  int32_t rc = basInitLibraryExt(PB_INIT_NO_CRASH_HANDLER);
  if (rc != 0) {
    fprintf(stderr, "consumer: initialisation failed: %d\n", (int)rc);
    return 1;
  }
  /* The user-interface language is the setting avcfg://settings/Languages/Engine. */
  printf("language: %u\n", (unsigned)basGetLanguage(0));
  char16_t text[64];
  if (basFormatNumber(1536, text, 64) > 0) print_utf16("1536 bytes: ", text);
  rc = basFreeLibraryExt(NULL);
  if (rc != 0) {
    fprintf(stderr, "consumer: release failed: %d\n", (int)rc);
    return 1;
  }
  return 0;
}

/* A language module loaded as code: counts its InitExtensionLib and FreeExtensionLib calls in the
 * environment, so that the test sees them after the module is gone. */
#include <stdio.h>
#include <stdlib.h>

static void bump(const char* name) {
  const char* v = getenv(name);
  char buf[16];
  snprintf(buf, sizeof buf, "%d", (v ? atoi(v) : 0) + 1);
  setenv(name, buf, 1);
}

__attribute__((visibility("default"))) void InitExtensionLib(void) { bump("LANG_EXT_INIT"); }
__attribute__((visibility("default"))) void FreeExtensionLib(void) { bump("LANG_EXT_FREE"); }
__attribute__((visibility("default"))) int lang_extension_answer(void) { return 42; }

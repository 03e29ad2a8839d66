// A stand-in for the task module: every file was downloaded from one address of kind 7.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int32_t tskGetFileUrlAndHash(const char16_t*, intptr_t, const void*,
                                                                               uint64_t, char16_t* url,
                                                                               uint32_t capacity, uint32_t* kind,
                                                                               uint32_t source_kind) {
  const char16_t address[] = u"https://downloads.example.net/sample.bin";
  if (capacity < sizeof address / sizeof address[0]) return 1;
  for (uint32_t i = 0; i < sizeof address / sizeof address[0]; ++i) url[i] = address[i];
  *kind = source_kind == 0x20 ? 8 : 7;
  return 0;
}

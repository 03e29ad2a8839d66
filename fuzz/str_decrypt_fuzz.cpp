// strDecrypt on arbitrary texts and on arbitrary blobs behind valid Base64, in a machine root of its
// own with real keys, so that the blob parser and the authentication both see the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "lang/string_encode.h"
#include "pelbase/protect.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static std::string root = (std::filesystem::temp_directory_path() / "pelbase-decrypt-fuzz").string();
  std::filesystem::create_directories(root);
  setenv("PELBASE_ROOT", root.c_str(), 1);
  char16_t out[256];
  for (int32_t machine : {0, 1}) {
    uint32_t cap = 256;
    if (strCrypt(out, u"seed", &cap, nullptr, machine) != 0) abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool as_blob = data[0] & 1;
  const bool with_entropy = data[0] & 2;
  const uint32_t capacity = data[1];
  std::u16string text;
  if (as_blob) {
    text = qmo::lang::base64_encode({data + 2, size - 2});
  } else {
    text.resize((size - 2) / 2);
    memcpy(text.data(), data + 2, text.size() * 2);
  }
  std::vector<char16_t> out(capacity ? capacity : 1);
  uint32_t cap = capacity;
  const int32_t rc = strDecrypt(out.data(), text.c_str(), &cap, with_entropy ? u"e" : nullptr);
  // Nobody can forge an authenticated blob: only an argument error or 1392 may come back.
  if (rc != 87 && rc != 1392) __builtin_trap();
  return 0;
}

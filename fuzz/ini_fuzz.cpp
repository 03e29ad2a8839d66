// The INI parser on arbitrary bytes: parsing never fails other than with 13 or 223, and a parsed
// document serializes to bytes that parse to the same sections and values.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sys/files/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  qmo::sys::ini::document doc;
  uint32_t rc = qmo::sys::ini::document::parse(bytes, doc);
  if (rc != 0) {
    if (rc != 13 && rc != 223) std::abort();
    return 0;
  }
  (void)doc.set(u"Fuzz", u"Key", u"value");
  qmo::sys::ini::document again;
  if (qmo::sys::ini::document::parse(doc.serialize(), again) != 0) std::abort();
  if (again.sections() != doc.sections()) std::abort();
  for (const auto& s : doc.sections())
    if (again.entries(s) != doc.entries(s)) std::abort();
  return 0;
}

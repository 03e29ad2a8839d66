// The dumper service's check of a received message, on arbitrary bytes. Beyond not crashing: what it
// accepts names a known procedure, and its two texts lie inside the message and cover its tail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sys/crash/dumper_service.h"

namespace {
void check(std::string_view message) {
  qmo::sys::service_request request;
  if (!qmo::sys::parse_service_request(message, request)) return;
  if (static_cast<uint32_t>(request.procedure) > 3) std::abort();
  const char* end = message.data() + message.size();
  if (request.text.data() + request.text.size() != end) std::abort();
  if (request.name.data() + request.name.size() != request.text.data()) std::abort();
  if (request.name.data() < message.data()) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(bytes);
  // The same bytes behind the magic, so that the checks after it are reached too.
  std::string framed("VDV1", 4);
  framed.append(bytes);
  check(framed);
  return 0;
}

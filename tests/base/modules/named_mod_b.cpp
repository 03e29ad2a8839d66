// A test module with its own copy of the named-object registry code: it shares the process's
// "test::shared_counter" with every other module that asks for it.
#include <atomic>
#include <memory>

#include "base/named_objects.h"

extern "C" __attribute__((visibility("default"))) void* named_mod_b_shared_counter() {
  return &qmo::process_storage::get_or_create<std::atomic<long>>(
      "test::shared_counter", [] { return std::make_unique<std::atomic<long>>(0); });
}

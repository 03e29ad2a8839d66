// Internal: the hives the store knows and the database file that holds each one.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "sys/registry/registry_store.h"

namespace qmo::sys::reg::detail {

// True for the four hives of the enumeration, false for any other number.
[[nodiscard]] bool valid_hive(hive h);

// The database file of a hive under the current machine root and the mode a new one gets (0600 for
// the current user's hive, 0644 for the machine's). 0, or the known folder's failure code.
[[nodiscard]] uint32_t hive_database(hive h, std::string& path, mode_t& mode);

// The same path without copying it: nullptr with rc set on failure. Cached per thread while the
// environment variables the folders depend on keep their values; the pointer is valid until this
// thread's next call.
[[nodiscard]] const std::string* hive_database_ref(hive h, uint32_t& rc);

}  // namespace qmo::sys::reg::detail

// Internal to the product files (product_*.cpp and their neighbours): what they share.
#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sys/registry/registry_store.h"

namespace qmo::product::detail {

// Guards the process-lifetime caches of the product files. Never destroyed, so that nothing runs at
// exit. The caches are keyed by the machine root: the root never changes in a product process, but
// tests and the command-line host switch between sandboxes in one process.
std::mutex& cache_lock();

// The text of a value, nullopt when it is missing, is not a text, is empty or cannot be read.
std::optional<std::u16string> read_registry_text(sys::reg::hive h, std::u16string_view key, std::u16string_view name,
                                                 sys::reg::view v = sys::reg::view::native);

// `a` and `b` with one "/" between them.
std::u16string join(std::u16string a, std::u16string_view b);

// Whether the file can be opened for reading.
[[nodiscard]] bool file_exists(const std::string& path);

// The value of a key of an INI file, empty when missing.
std::u16string ini_text(const std::string& file, std::u16string_view section, std::u16string_view key);

// A printf-style format's "%s" filled with the text of `path`, for exception messages.
std::string with_path(const char* format, std::u16string_view path);

}  // namespace qmo::product::detail

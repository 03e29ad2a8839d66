// Loading shared objects: the system loader under the module holders and the module loader.
#pragma once
#include <cstdint>
#include <string>

namespace qmo::sys::dl {

// Loads the shared object at `path` (symbols bound now, kept local). Returns the handle, or nullptr
// with `error` set to a Windows code (126 module not found when the file is missing, 193 for a file
// that is not a loadable object, else 126) and `detail` to the loader's message.
[[nodiscard]] void* open(const std::string& path, uint32_t& error, std::string* detail = nullptr) noexcept;
// Releases a handle from open(). False when the loader refused.
bool close(void* handle) noexcept;
// The address of an exported symbol (a mangled name for C++ functions), or nullptr.
[[nodiscard]] void* symbol(void* handle, const char* name) noexcept;
// Points `slot` (a function pointer of the export's own type) at the exported function `name`, or
// at nullptr. True when it was found.
template <typename Fn>
bool bind(void* handle, const char* name, Fn& slot) noexcept {
  slot = reinterpret_cast<Fn>(symbol(handle, name));
  return slot != nullptr;
}
// The file of the loaded image that contains `address` (absolute when the loader knows it), or "".
[[nodiscard]] std::string image_path_of(const void* address);
// The path of the running program (/proc/self/exe). 0, or the code of the failure.
[[nodiscard]] uint32_t executable_path(std::string& out);
// Whether `address` lies in the main program rather than in a shared object.
[[nodiscard]] bool is_main_image(const void* address) noexcept;
// Whether an image of this file name is loaded in the process now (without loading it).
[[nodiscard]] bool is_loaded(const std::string& path) noexcept;

}  // namespace qmo::sys::dl

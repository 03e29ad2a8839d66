/*
 * Wraps dlopen and dlclose. A failed load sets errno to ENOEXEC or ENOENT by whether the path
 * exists; an empty path gives EINVAL.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>

#include "qmo/dll_loader.h"

namespace qmo::dll_loader {

void* load_dll(const char* path) {
  if (path == nullptr || *path == 0) {
    errno = EINVAL;
    return nullptr;
  }
  void* h = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) errno = ::access(path, F_OK) == 0 ? ENOEXEC : ENOENT;
  return h;
}

bool free_dll(void* handle) { return handle != nullptr && ::dlclose(handle) == 0; }

}  // namespace qmo::dll_loader

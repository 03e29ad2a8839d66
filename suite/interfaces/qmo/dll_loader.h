// The module loader ("dll_loader.so"): loads the suite's other modules.
#pragma once
#include "qmo/module.h"

namespace qmo::dll_loader {
// Loads the shared object at `path` (symbols bound at once, kept local). nullptr when it cannot be
// loaded; errno is then ENOENT for a missing file and ENOEXEC otherwise.
QMO_MODULE_EXPORT void* load_dll(const char* path);
// Releases a handle of load_dll; false for nullptr or a refusal of the system loader.
QMO_MODULE_EXPORT bool free_dll(void* handle);
}  // namespace qmo::dll_loader

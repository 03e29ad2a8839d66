// Exported functions of the main executable, found by name.
//
// A host program offers hooks to the libraries it loads by exporting plain C functions with fixed
// names (the process-wide storage connectors, the exit connector). Only the main executable counts:
// a function of the same name exported by some shared object of the process is not the host's and is
// not returned. An executable exports a function only when it was linked so that the symbol lands in
// its dynamic symbol table (for example with -Wl,--export-dynamic-symbol=NAME or -rdynamic).
#pragma once

namespace qmo::sys {

// The address of the main executable's exported function `name`, or nullptr when it exports none of
// that name. Thread-safe; nothing is cached, so callers keep what they need.
[[nodiscard]] void* find_host_export(const char* name) noexcept;

// The address of the exported function `name` of a shared object that is already loaded in the
// process under the file name `module` (for example "pelTask.so"), or nullptr when the module is not
// loaded or does not export it. Never loads anything.
[[nodiscard]] void* find_loaded_module_export(const char* module, const char* name) noexcept;

// For tests: replaces the lookup of find_host_export for the whole process (every module shares the
// one Linux layer) with `resolver`, or restores the real lookup when it is nullptr. Returns the previous
// replacement. Install it before the code under test looks up its hooks; callers usually cache them.
using host_export_resolver = void* (*)(const char* name);
host_export_resolver set_host_export_resolver_for_testing(host_export_resolver resolver) noexcept;

}  // namespace qmo::sys

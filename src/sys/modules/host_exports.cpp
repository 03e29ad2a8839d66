#include "sys/modules/host_exports.h"

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstring>
#include <string>

#include "sys/core/errors.h"

namespace qmo::sys {

namespace {
std::atomic<host_export_resolver> g_resolver{nullptr};

void* find_in_main_executable(const char* name) noexcept {
  // dlopen(nullptr) searches the global scope: the executable first, then every library loaded with
  // it or with RTLD_GLOBAL. The link map of the definition tells whether it is the executable's own.
  void* main_handle = dlopen(nullptr, RTLD_NOW);
  if (!main_handle) return nullptr;
  void* found = nullptr;
  link_map* main_map = nullptr;
  if (dlinfo(main_handle, RTLD_DI_LINKMAP, &main_map) == 0 && main_map) {
    if (void* symbol = dlsym(main_handle, name)) {
      Dl_info info{};
      link_map* owner = nullptr;
      if (dladdr1(symbol, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) != 0 && owner == main_map)
        found = symbol;
    }
  }
  dlclose(main_handle);
  return found;
}
}  // namespace

void* find_host_export(const char* name) noexcept {
  if (!name || !*name) return nullptr;
  if (host_export_resolver resolver = g_resolver.load(std::memory_order_acquire)) return resolver(name);
  return find_in_main_executable(name);
}

host_export_resolver set_host_export_resolver_for_testing(host_export_resolver resolver) noexcept {
  return g_resolver.exchange(resolver, std::memory_order_acq_rel);
}

}  // namespace qmo::sys

namespace qmo::sys {

namespace {
struct module_search {
  const char* base_name;
  std::string path;
};

// Finds a loaded object by its file name, whatever folder it was loaded from.
int match_loaded(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<module_search*>(data);
  const char* name = info->dlpi_name;
  if (!name || !*name) return 0;
  const char* slash = strrchr(name, '/');
  if (strcmp(slash ? slash + 1 : name, search->base_name) != 0) return 0;
  search->path = name;
  return 1;
}
}  // namespace

void* find_loaded_module_export(const char* module, const char* name) noexcept {
  if (!module || !name) return nullptr;
  try {
    module_search search{module, {}};
    dl_iterate_phdr(&match_loaded, &search);
    if (search.path.empty()) return nullptr;
    void* handle = dlopen(search.path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) return nullptr;
    void* symbol = dlsym(handle, name);
    dlclose(handle);  // drops only the reference RTLD_NOLOAD took
    return symbol;
  } catch (...) {
    // Callers treat a module they cannot find as one that is not loaded, and go on without it.
    emit_current_exception(5, "base", "Looking for a loaded module's export");
    return nullptr;
  }
}

}  // namespace qmo::sys

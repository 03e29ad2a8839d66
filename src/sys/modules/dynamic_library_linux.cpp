#include <dlfcn.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>

#include "sys/modules/dynamic_library.h"
#include "sys/core/errors.h"

namespace qmo::sys::dl {

void* open(const std::string& path, uint32_t& error, std::string* detail) noexcept {
  error = 0;
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h) return h;
  const char* msg = ::dlerror();
  if (detail) {
    try {
      *detail = msg ? msg : "";
    } catch (...) {
      // The detail is extra text; the code below still tells the caller what failed.
      emit_current_exception(5, "base", "Keeping the loader's message");
    }
  }
  // dlerror gives text only; tell "missing" from "not loadable" by the file itself, as the Windows
  // loader's codes do.
  error = (path.find('/') != std::string::npos && ::access(path.c_str(), F_OK) == 0) ? 193u : 126u;
  return nullptr;
}

bool close(void* handle) noexcept { return handle != nullptr && ::dlclose(handle) == 0; }

void* symbol(void* handle, const char* name) noexcept { return handle ? ::dlsym(handle, name) : nullptr; }

std::string image_path_of(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  std::string path = info.dli_fname;
  if (!path.empty() && path[0] != '/') {
    // The main program is reported by the name it was started with; its real path is better.
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) path.assign(buf, static_cast<size_t>(n));
  }
  return path;
}

uint32_t executable_path(std::string& out) {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return last_win_error();
  if (static_cast<size_t>(n) >= sizeof buf) return 206;
  out.assign(buf, static_cast<size_t>(n));
  return 0;
}

bool is_main_image(const void* address) noexcept {
  Dl_info mine{}, main_program{};
  const void* main_headers = reinterpret_cast<const void*>(getauxval(AT_PHDR));
  if (!main_headers || !::dladdr(address, &mine) || !::dladdr(main_headers, &main_program)) return false;
  return mine.dli_fbase == main_program.dli_fbase;
}

bool is_loaded(const std::string& path) noexcept {
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return false;
  ::dlclose(h);
  return true;
}

}  // namespace qmo::sys::dl

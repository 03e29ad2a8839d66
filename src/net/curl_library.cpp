/*
 * Loads libcurl on first demand and fills one process-wide table of its functions. load() runs
 * once under std::call_once. It opens the library and binds each named function, then either
 * publishes the table or records a failure code and text. load_curl() turns a recorded failure
 * into curl_unavailable on this and every later call, so a failed load is not retried. curl()
 * returns the table without any check.
 */
#include "net/curl_library.h"

#include <mutex>

#include "sys/modules/dynamic_library.h"

namespace qmo::net::detail {

namespace {

// The code recorded when a function is missing from the library.
constexpr uint32_t kProcNotFound = 127;

// Stays zeroed unless every function was bound.
curl_functions g_table{};
std::once_flag g_loaded;
// Set once by the loading thread inside the once; read after it.
int32_t g_failure_code = 0;
std::string g_failure_text;

// A function-local static, so set_curl_file_for_tests can change the file before the first load
// reads it.
std::string& file_to_load() {
  static std::string file = "libcurl.so.4";
  return file;
}

template <typename Fn>
bool bind(void* library, const char* name, Fn& slot) {
  // The `&&` chain in load() stops at the first missing function, so the text names only that one.
  if (sys::dl::bind(library, name, slot)) return true;
  g_failure_text = file_to_load() + " has no " + name + ".";
  return false;
}

void load() {
  uint32_t error = 0;
  std::string detail;
  void* library = sys::dl::open(file_to_load(), error, &detail);
  if (!library) {
    // The loader's error code and message become the failure that load_curl() rethrows.
    g_failure_code = static_cast<int32_t>(error);
    g_failure_text = file_to_load() + " could not be loaded: " + detail;
    return;
  }
  // Binding into a local means a partial set of functions never reaches g_table.
  curl_functions t{};
  const bool complete = bind(library, "curl_global_init", t.global_init) &&
                        bind(library, "curl_global_cleanup", t.global_cleanup) &&
                        bind(library, "curl_easy_init", t.easy_init) &&
                        bind(library, "curl_easy_cleanup", t.easy_cleanup) &&
                        bind(library, "curl_easy_reset", t.easy_reset) &&
                        bind(library, "curl_easy_setopt", t.easy_setopt) &&
                        bind(library, "curl_easy_getinfo", t.easy_getinfo) &&
                        bind(library, "curl_easy_perform", t.easy_perform) &&
                        bind(library, "curl_easy_strerror", t.easy_strerror) &&
                        bind(library, "curl_slist_append", t.slist_append) &&
                        bind(library, "curl_slist_free_all", t.slist_free_all) &&
                        bind(library, "curl_multi_init", t.multi_init) &&
                        bind(library, "curl_multi_cleanup", t.multi_cleanup) &&
                        bind(library, "curl_multi_add_handle", t.multi_add_handle) &&
                        bind(library, "curl_multi_remove_handle", t.multi_remove_handle) &&
                        bind(library, "curl_multi_perform", t.multi_perform) &&
                        bind(library, "curl_multi_poll", t.multi_poll) &&
                        bind(library, "curl_multi_wakeup", t.multi_wakeup) &&
                        bind(library, "curl_multi_info_read", t.multi_info_read) &&
                        bind(library, "curl_multi_strerror", t.multi_strerror);
  if (!complete) {
    // An older or foreign libcurl: unusable, and it stays mapped only if the loader keeps it.
    g_failure_code = static_cast<int32_t>(kProcNotFound);
    sys::dl::close(library);
    return;
  }
  // Never closed: handles and libcurl's own threads may outlive every caller until the process ends.
  g_table = t;
}

}  // namespace

const curl_functions& load_curl() {
  // Concurrent first callers wait inside call_once, so the failure fields and the table are
  // complete before they are read here.
  std::call_once(g_loaded, load);
  if (g_failure_code != 0) throw curl_unavailable(g_failure_code, g_failure_text);
  return g_table;
}

// Before a successful load_curl(), this returns the zeroed table, whose pointers are all null.
const curl_functions& curl() noexcept { return g_table; }

void set_curl_file_for_tests(std::string file) { file_to_load() = std::move(file); }

}  // namespace qmo::net::detail

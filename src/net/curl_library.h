// libcurl, loaded at the first transfer instead of at the start of every process: its dependencies
// are most of the shared objects a process of the suite would otherwise map, relocate and search on
// every symbol lookup. Every call of the library into libcurl goes through this table; curl's
// headers stay for the types.
#pragma once
#include <curl/curl.h>

#include <cstdint>
#include <string>

#include "base/exceptions.h"

namespace qmo::net::detail {

// The libcurl functions the library calls, with libcurl's own signatures (the variadic option and
// information calls keep their variadic type).
struct curl_functions {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_global_cleanup) global_cleanup;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
};

// libcurl could not be loaded, or lacks a function: code 126 (not found or not loadable, with the
// loader's message) or 127 (a function is missing).
class curl_unavailable : public exceptions::error {
 public:
  using exceptions::error::error;
};

// Loads libcurl ("libcurl.so.4") at the first call, once for the process and safe on any thread,
// and keeps it to the end of the process. Throws curl_unavailable when it cannot, at this and at
// every later call.
const curl_functions& load_curl();

// The table load_curl() filled. Only for code that holds something libcurl made (a handle, a list),
// which proves it loaded; CurlSafeGlobalInit::Ensure() loads it before any handle is made.
const curl_functions& curl() noexcept;

// Tests: the file the first load_curl() opens instead of "libcurl.so.4". No effect after it ran.
void set_curl_file_for_tests(std::string file);

}  // namespace qmo::net::detail

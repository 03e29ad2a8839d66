#include "net/curl_global.h"

#include "net/curl_library.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/exceptions.h"
#include "base/lifetime.h"
#include "base/named_objects.h"

namespace qmo::net {

namespace {

// Stored in the registry and never destroyed; every module carries the same (inline) code for it.
struct curl_global_state {
  std::timed_mutex mutex;
  bool initialised = false;
};

constexpr char kRegistryName[] = "qmo::net::CurlSafeGlobalInit";
constexpr uint32_t kCleanupPriority = 1;  // after every user of libcurl in this module

curl_global_state& state() {
  static curl_global_state& s = process_storage::get_or_create<curl_global_state>(
      kRegistryName, [] { return std::make_unique<curl_global_state>(); });
  return s;
}

// A module that has not finished its initialisation within a minute is taken to hang; going on
// without the lock is the lesser evil than never making a request again.
struct maybe_locked {
  explicit maybe_locked(std::timed_mutex& m) : mutex(m), held(m.try_lock_for(std::chrono::milliseconds(60000))) {}
  ~maybe_locked() {
    if (held) mutex.unlock();
  }
  std::timed_mutex& mutex;
  bool held;
};

std::atomic<bool> g_initialised_here{false};
std::once_flag g_cleanup_registered;

}  // namespace

void CurlSafeGlobalInit::Ensure() {
  if (g_initialised_here.load(std::memory_order_acquire)) return;
  const detail::curl_functions& curl = detail::load_curl();
  curl_global_state& s = state();
  {
    maybe_locked lock(s.mutex);
    if (!s.initialised) {
      if (const CURLcode rc = curl.global_init(CURL_GLOBAL_ALL); rc != CURLE_OK)
        throw exceptions::error(static_cast<int32_t>(rc), "curl_global_init failed.");
      s.initialised = true;
    }
  }
  std::call_once(g_cleanup_registered, [] {
    lifetime::at_exit(kCleanupPriority, [] {
      curl_global_state& st = state();
      maybe_locked lock(st.mutex);
      if (st.initialised) {
        detail::curl().global_cleanup();
        st.initialised = false;
      }
      g_initialised_here.store(false, std::memory_order_release);
    });
  });
  g_initialised_here.store(true, std::memory_order_release);
}

}  // namespace qmo::net

// libcurl's process-wide initialisation, shared by every module of the process that links libcurl.
#pragma once

namespace qmo::net {

// Makes sure libcurl is globally initialised (all features) before a handle is made. The mutex that
// serialises the initialisation and the clean-up, and the flag that tells it is done, live in the
// process-wide named-object registry under "qmo::net::CurlSafeGlobalInit", so every module of the
// process uses the same pair. Waits up to 60 seconds for another module's initialisation (and goes
// on without the mutex after that). Loads libcurl first (detail::load_curl(), which throws
// detail::curl_unavailable when it cannot). Throws exceptions::error(<libcurl code>, "curl_global_init
// failed."). The clean-up runs under the same mutex among this module's last at-exit actions.
// Thread-safe.
class CurlSafeGlobalInit {
 public:
  static void Ensure();
};

}  // namespace qmo::net

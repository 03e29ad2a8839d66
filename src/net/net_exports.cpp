// basHttpGet and the host's download function.
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/boundary.h"
#include "base/host_text.h"
#include "base/exceptions.h"
#include "base/log.h"
#include "base/text.h"
#include "net/http_download.h"
#include "pelbase/internal/host_interface.h"
#include "pelbase/net.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "sys/text/case_fold.h"

namespace {

// Logs under "net", not under the diagnostics category.
constexpr const char* kCategory = "net";

// Frees the library only when cmnbInit returned 0; basHttpGet returns any other code at once.
struct root_library {
  int32_t rc = cmnbInit(false);
  ~root_library() {
    if (rc == 0) cmnbFree(0);
  }
};

// Lower-case hex of the SHA-256 digest, two characters per byte; an empty string when the digest
// fails.
std::string sha256_hex(std::span<const uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

void log_failure(const char* function, const qmo::http::Http& http, uint32_t rc) {
  qmo::log::write(qmo::log::warning, kCategory,
                  std::string(function) + ": download failed with " + std::to_string(rc) + " (status " +
                      std::to_string(http.status()) + ")" +
                      (http.failure_text().empty() ? "" : ": " + http.failure_text()));
}

}  // namespace

PB_API int32_t basHttpGet(const char16_t* url, const char16_t* path, uint32_t* status) noexcept {
  return qmo::boundary::guard(
      "basHttpGet",
      [&]() -> int32_t {
        // Zeroed first, so every early return leaves the caller a status of 0.
        if (status) *status = 0;
        // 87 when the URL or target path is missing.
        if (!url || !path) return 87;
        root_library root;
        if (root.rc != 0) return root.rc;
        qmo::http::Http http;
        qmo::http::ReadProxyIni(qmo::http::ProxyIniPath(), http.proxy);
        const uint32_t rc = qmo::http::DownloadToFile(http, qmo::to_narrow(url), qmo::to_narrow(path));
        if (status) *status = http.status();
        if (rc == 0) return 0;
        log_failure("basHttpGet", http, rc);
        // Every download failure becomes 13 to the caller; the download's own code, status and
        // text appear only in the log.
        return 13;
      },
      kCategory);
}

namespace {

struct progress_bridge {
  pbh_http_progress fn;
  void* context;
  bool operator()(uint64_t received, uint64_t total) const { return fn(context, received, total) != 0; }
};

}  // namespace

PB_API int32_t pbhHttpGet(const char* url, const char* path, const pbh_http_get_options* options, uint32_t* status,
                          char** failure) noexcept {
  // Cleared before anything runs, so the caller can tell whether a message was stored.
  if (failure) *failure = nullptr;
  return qmo::boundary::guard_reporting(
      "pbhHttpGet",
      [failure](const char* message) noexcept {
        if (failure && message) *failure = qmo::host_text_or_null(message);
      },
      [&]() -> uint32_t {
        if (status) *status = 0;
        if (!url || !path) return 87;
        qmo::http::Http http;
        if (options && options->proxy) {
          const std::string proxy(options->proxy);
          // The last colon splits host from port: "host:8080" gives host "host" and port 8080;
          // with no colon the whole text is the host and the port is left as it was.
          const size_t colon = proxy.rfind(':');
          http.proxy.proxy_type = 2;
          http.proxy.proxy_name = proxy.substr(0, colon);
          // Without a host libcurl would quietly go direct.
          if (http.proxy.proxy_name.empty()) throw qmo::exceptions::error(87, "the proxy has no host");
          if (colon != std::string::npos) {
            char* end = nullptr;
            const unsigned long port = std::strtoul(proxy.c_str() + colon + 1, &end, 10);
            // Trailing characters, 0 or a value above 65535 are rejected with 87, so "host:80x"
            // fails.
            if (*end != '\0' || port == 0 || port > 65535) throw qmo::exceptions::error(87, "bad proxy port");
            http.proxy.port = static_cast<uint16_t>(port);
          }
          if (options->proxy_user) {
            http.proxy.authorization = 1;
            http.proxy.user_name = options->proxy_user;
            // Credentials are set only when a user is given; a missing password becomes empty.
            http.proxy.user_password = options->proxy_password ? options->proxy_password : "";
          }
        } else {
          qmo::http::ReadProxyIni(qmo::http::ProxyIniPath(), http.proxy);
        }
        if (options && options->ca_file) http.settings.ca_file = options->ca_file;
        if (options && options->pin_sha256) {
          const std::string pin(options->pin_sha256);
          // Captures the pin by value so the check does not depend on `options` after the call; it
          // compares the hex SHA-256 of the DER certificate with the pin, ignoring ASCII case.
          http.settings.pinning = [pin](std::span<const uint8_t> der) {
            return qmo::sys::equals_ascii_nocase(sha256_hex(der), pin);
          };
        }
        std::function<bool(uint64_t, uint64_t)> progress;
        // The bridge turns the host callback's nonzero answer into true.
        if (options && options->progress) progress = progress_bridge{options->progress, options->context};
        const uint32_t rc = qmo::http::DownloadToFile(http, url, path, std::move(progress),
                                                      options ? options->resumed_at : nullptr);
        if (status) *status = http.status();
        if (rc == 0) return 0;
        log_failure("pbhHttpGet", http, rc);
        // 13 with a status names the HTTP status, 12045 a pin mismatch, 1223 a cancel; any other
        // code uses the download's failure text, and an empty text becomes "download failed".
        std::string text = rc == 13 && http.status() != 0 ? "the server answered " + std::to_string(http.status())
                           : rc == 12045                   ? "the server's certificate does not match the pin"
                           : rc == 1223                    ? "cancelled"
                                                           : http.failure_text();
        throw qmo::exceptions::error(static_cast<int32_t>(rc), text.empty() ? "download failed" : text);
      });
}

// What both HTTP clients of the library need of libcurl: owned handles, the server's certificates
// through the TLS back end, the pinning hook, and the mapping of libcurl results to the codes of
// the request model.
#pragma once
#include "net/curl_library.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qmo::net::detail {

struct easy_deleter {
  void operator()(CURL* h) const noexcept { net::detail::curl().easy_cleanup(h); }
};
using easy_handle = std::unique_ptr<CURL, easy_deleter>;

struct slist_deleter {
  void operator()(curl_slist* l) const noexcept { net::detail::curl().slist_free_all(l); }
};
// A libcurl string list; append() throws std::bad_alloc when libcurl cannot copy the text.
class string_list {
 public:
  void append(const std::string& text);
  [[nodiscard]] curl_slist* get() const noexcept { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, slist_deleter> list_;
};

// A new easy handle after the process-wide initialisation (CurlSafeGlobalInit). Throws
// std::bad_alloc when libcurl cannot make one.
easy_handle new_easy_handle();

// The end-entity certificate (DER) of the TLS connection the handle uses now; empty when there is
// none (a plain connection) or the TLS back end does not show it.
std::vector<uint8_t> peer_certificate(CURL* handle);
// The certificates the server sent (DER, end-entity first); empty as above.
std::vector<std::vector<uint8_t>> peer_certificate_chain(CURL* handle);

// Consults `accept` with the end-entity certificate of every connection of the transfer, after the
// TLS handshake and before the request is sent; a connection without a certificate (a plain "http"
// leg after a redirect, say) is refused as well. A refusal aborts the transfer
// (CURLE_ABORTED_BY_CALLBACK) and sets `refused`; an exception of `accept` is kept in `failure` and
// refuses too. Every argument must outlive the transfer. False when libcurl cannot take the hook (the
// caller must then not perform the transfer).
struct pinning_hook {
  std::function<bool(std::span<const uint8_t>)> accept;
  bool refused = false;
  std::exception_ptr failure;
  CURL* handle = nullptr;  // set by install_pinning
};
[[nodiscard]] bool install_pinning(CURL* handle, pinning_hook& hook);

// The WinHTTP-style code of a failed transfer: 12007 name not resolved, 12029 cannot connect, 12002
// time-out, 12045 / 12038 / 12037 / 12175 certificate and TLS failures, 12030 connection aborted,
// 12152 invalid answer, 12156 too many redirects, 8 out of memory, 12004 otherwise.
// `detail` is libcurl's error text of the transfer (may be empty).
uint32_t winhttp_code(CURL* handle, CURLcode result, std::string_view detail) noexcept;
// The secure-failure flags (http_errors.h) of a certificate the TLS back end refused; 0 when the
// failure was not a certificate's.
uint32_t secure_failure_flags(CURL* handle, CURLcode result, std::string_view detail) noexcept;

// The remote address the handle last used, "a.b.c.d:port" or "[v6]:port"; empty when unknown.
std::string remote_address(CURL* handle);

}  // namespace qmo::net::detail

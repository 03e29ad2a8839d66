// The HTTP check of the network diagnostics: one request on libcurl's multi interface, driven on the
// caller's thread so that a stopper can wake it.
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <memory>

#include "base/exceptions.h"
#include "base/log.h"
#include "net/curl_support.h"
#include "net/http_download.h"
#include "net/http_model.h"
#include "net/net_diag.h"
#include "net/net_diag_log.h"
#include "sys/text/case_fold.h"
#include "sys/core/win_codes.h"
#include "sys/net/net_probe.h"

namespace qmo::net_diag {

namespace {

using detail::logf;

// Bounds the name lookup in resolve_entry; CURLOPT_CONNECTTIMEOUT below gives the connection the
// same 30 seconds.
constexpr uint32_t kConnectTimeoutMs = 30000;

// Lets unique_ptr free the multi handle through the same libcurl entry points the rest of the file
// uses.
struct multi_deleter {
  void operator()(CURLM* m) const noexcept { net::detail::curl().multi_cleanup(m); }
};
// Frees the SHA-1 context held by transfer_state.
struct digest_deleter {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// A method goes on the request line as it stands, so it must be an HTTP token.
bool is_token(const std::string& text) {
  if (text.empty()) return false;
  for (const unsigned char c : text) {
    // Refuses control characters, space, DEL, every non-ASCII byte and the listed separators. For
    // example, "GET" passes while "GET /x" fails at the space, so caller text cannot add anything
    // to the request line.
    if (c <= 0x20 || c >= 0x7f || std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

// on_write and on_read share this state through WRITEDATA and READDATA. It holds the body's hash
// and byte count, the cap, and the upload cursor into the caller's body, which must outlive the
// transfer.
struct transfer_state {
  std::unique_ptr<EVP_MD_CTX, digest_deleter> digest;
  uint64_t max_body = 0;
  uint64_t received = 0;
  bool too_long = false;
  const std::string* body = nullptr;
  size_t body_offset = 0;
  bool digest_failed = false;
};

// Hashes each block of the answer's body as it arrives. Returning 0 instead of the block's length
// makes libcurl abort the transfer.
size_t on_write(char* data, size_t size, size_t count, void* context) {
  auto* state = static_cast<transfer_state*>(context);
  const size_t length = size * count;
  // An endless body would keep the check running for ever.
  if (length > state->max_body - state->received) {
    state->too_long = true;
    return 0;
  }
  state->received += length;
  // A failed hash update also aborts the transfer, and the digest is then left out of the result.
  if (EVP_DigestUpdate(state->digest.get(), data, length) != 1) {
    state->digest_failed = true;
    return 0;
  }
  return length;
}

// Feeds the request body to libcurl in pieces, starting at body_offset. Once everything is sent
// the length is 0, which libcurl takes as the end of the upload.
size_t on_read(char* buffer, size_t size, size_t count, void* context) {
  auto* state = static_cast<transfer_state*>(context);
  const size_t length = std::min(size * count, state->body->size() - state->body_offset);
  std::memcpy(buffer, state->body->data() + state->body_offset, length);
  state->body_offset += length;
  return length;
}

// The "host:port:addresses" entry that hands libcurl the addresses of the URL's host, looked up here
// with the system resolver so that a stopper ends the lookup at once: a transfer taken off its stack
// while libcurl's own resolver thread is in the system resolver waits for that thread. Empty when
// there is nothing to look up (an address literal, no host) or the lookup found nothing (libcurl
// then reports it as it would); "cancelled" is set when the stopper ended the lookup.
std::string resolve_entry(const std::string& url, test_stopper* stopper, bool& cancelled) {
  cancelled = false;
  const std::string host(http::detail::url_host(url));
  // url_host gives an empty host when the URL has no "://", so past this line scheme_end always
  // finds the scheme. A bracketed host is an IPv6 literal and needs no lookup.
  if (host.empty() || host.front() == '[') return {};
  sys::ip_address literal;
  if (sys::parse_ip_address(host, literal)) return {};
  const size_t scheme_end = url.find("://");
  std::string_view authority = std::string_view(url).substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  unsigned long port = sys::starts_with_ascii_nocase(url, "https:") ? 443 : 80;
  if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
    const std::string digits(authority.substr(colon + 1));
    char* end = nullptr;
    port = std::strtoul(digits.c_str(), &end, 10);
    // An unparsable or out-of-range port returns no entry and leaves the URL for libcurl to judge.
    if (digits.empty() || *end != '\0' || port == 0 || port > 65535) return {};
  }
  sys::wake_event wake;
  // The registration signals the event from the stopper's side. The check after it catches a
  // cancel requested before registering, so the lookup returns at once instead of running to its
  // timeout.
  stopper_registration wake_on_cancel(stopper, [&wake] { wake.signal(); });
  if (stopper != nullptr && stopper->cancel_requested()) wake.signal();
  const sys::resolve_outcome outcome = sys::resolve_host(host, sys::kFamilyUnspecified, kConnectTimeoutMs, &wake);
  // A signal counts as cancelled even if the lookup also finished, so no transfer starts after a
  // stop.
  if (wake.signalled()) {
    cancelled = true;
    return {};
  }
  if (outcome.code != 0 || outcome.addresses.empty()) return {};
  // Builds "+host:port:A,[B]" with each IPv6 address in brackets. libcurl then connects to these
  // addresses without resolving the name itself.
  std::string entry = "+" + host + ":" + std::to_string(port) + ":";
  for (size_t i = 0; i < outcome.addresses.size(); ++i) {
    const std::string text = sys::ip_address_text(outcome.addresses[i]);
    if (i != 0) entry += ",";
    entry += outcome.addresses[i].family == sys::kFamilyIpv6 ? "[" + text + "]" : text;
  }
  return entry;
}

// Writes two lowercase hex digits per byte, high half first: 0xA5 gives "a5".
std::string hex(const unsigned char* bytes, unsigned int size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// Runs each HttpCheck on a fresh easy handle inside a private multi handle. The CA file, body cap
// and overall timeout fixed at construction apply to every call.
class curl_wrapper final : public curl_wrapper_intf {
 public:
  curl_wrapper(std::string ca_file, uint64_t max_body, uint32_t timeout_ms)
      : ca_file_(std::move(ca_file)), max_body_(max_body), timeout_ms_(timeout_ms) {}

  http_check_result HttpCheck(const std::string& method, const std::string& url, const net::HttpHeaders& headers,
                              const std::string& body, test_stopper* stopper) override {
    // The method is validated before anything is allocated for a request that could not be sent.
    if (!is_token(method)) throw exceptions::error(static_cast<int32_t>(sys::win::kInvalidParameter), "Invalid HTTP method");
    net::detail::easy_handle easy;
    try {
      easy = net::detail::new_easy_handle();
    } catch (const std::bad_alloc&) {
      logf(log::error, "Failed to initialize curl");
      throw;
    }
    CURL* h = easy.get();
    transfer_state state;
    state.digest.reset(EVP_MD_CTX_new());
    // A missing or uninitialisable SHA-1 context is reported as an allocation failure.
    if (!state.digest || EVP_DigestInit_ex(state.digest.get(), EVP_sha1(), nullptr) != 1) throw std::bad_alloc();
    state.body = &body;
    state.max_body = max_body_;
    net::detail::string_list header_lines;
    for (const auto& [name, value] : headers.Entries()) header_lines.append(name + ": " + value);
    // An empty CA file falls back to the shared HTTP settings on each call.
    const std::string ca_file = ca_file_.empty() ? net::HttpSettings().ca_file : ca_file_;

    CURLcode rc = CURLE_OK;
    // Keeps only the first failing option's code; later options are still set. The code is checked
    // once, after the lookup, so a cancelled lookup wins over a setup error.
    auto set = [&rc](CURLcode r) {
      if (rc == CURLE_OK) rc = r;
    };
    set(net::detail::curl().easy_setopt(h, CURLOPT_URL, url.c_str()));
    // Only web addresses: the check must not read local files or speak other protocols.
    set(net::detail::curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(net::detail::curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    set(net::detail::curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write));
    set(net::detail::curl().easy_setopt(h, CURLOPT_WRITEDATA, &state));
    set(net::detail::curl().easy_setopt(h, CURLOPT_READFUNCTION, &on_read));
    set(net::detail::curl().easy_setopt(h, CURLOPT_READDATA, &state));
    // GET and POST use libcurl's own modes. Any other method with a body is uploaded as a POST
    // with CUSTOMREQUEST replacing the name, so "PUT" with a 3-byte body sends "PUT" and 3 bytes
    // through on_read.
    if (sys::equals_ascii_nocase(method, "GET")) {
      set(net::detail::curl().easy_setopt(h, CURLOPT_HTTPGET, 1L));
    } else if (sys::equals_ascii_nocase(method, "POST")) {
      set(net::detail::curl().easy_setopt(h, CURLOPT_POST, 1L));
      set(net::detail::curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
    } else {
      if (!body.empty()) {
        set(net::detail::curl().easy_setopt(h, CURLOPT_POST, 1L));
        set(net::detail::curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
      }
      // An answer to HEAD has no body to wait for.
      if (sys::equals_ascii_nocase(method, "HEAD")) set(net::detail::curl().easy_setopt(h, CURLOPT_NOBODY, 1L));
      set(net::detail::curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str()));
    }
    set(net::detail::curl().easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 10L));
    set(net::detail::curl().easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 15L));
    set(net::detail::curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L));
    set(net::detail::curl().easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body_)));
    // A timeout of 0 sets no overall limit, but the low-speed rule still ends a stalled transfer:
    // under 10 bytes a second for 15 seconds.
    if (timeout_ms_ != 0) set(net::detail::curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms_)));
    set(net::detail::curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
    set(net::detail::curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
    if (!ca_file.empty()) set(net::detail::curl().easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str()));
    set(net::detail::curl().easy_setopt(h, CURLOPT_CERTINFO, 1L));
    set(net::detail::curl().easy_setopt(h, CURLOPT_HTTPHEADER, header_lines.get()));
    // Like header_lines, this list stays in scope until the transfer ends, because libcurl keeps
    // the list's pointer rather than a copy.
    net::detail::string_list resolved;
    bool lookup_cancelled = false;
    if (const std::string entry = resolve_entry(url, stopper, lookup_cancelled); !entry.empty()) {
      resolved.append(entry);
      set(net::detail::curl().easy_setopt(h, CURLOPT_RESOLVE, resolved.get()));
    }
    // A stop during the lookup returns only CURLE_ABORTED_BY_CALLBACK, with no status, digest or
    // issuers.
    if (lookup_cancelled) {
      http_check_result cancelled;
      cancelled.curl_result = CURLE_ABORTED_BY_CALLBACK;
      return cancelled;
    }
    if (rc != CURLE_OK) {
      logf(log::error, "Failed to set curl's options (0x%08x)", static_cast<unsigned>(rc));
      throw exceptions::error(static_cast<int32_t>(rc), "Failed to initialize curl!");
    }

    std::unique_ptr<CURLM, multi_deleter> multi(net::detail::curl().multi_init());
    if (!multi) throw std::bad_alloc();
    if (const CURLMcode mc = net::detail::curl().multi_add_handle(multi.get(), h); mc != CURLM_OK) {
      logf(log::error, "Failed to add handle to curl's multihandle (%d)", static_cast<int>(mc));
      throw exceptions::error(static_cast<int32_t>(mc), "Failed to add handle to curl's multihandle!");
    }
    http_check_result out;
    {
      // Registered after the multi handle exists and dropped before it goes.
      std::atomic<bool> cancelled{false};
      // Runs on the stopper's side. The atomic flag ends the loop, and multi_wakeup interrupts a
      // poll that could otherwise wait up to a second.
      stopper_registration wake(stopper, [&cancelled, m = multi.get()] {
        cancelled = true;
        net::detail::curl().multi_wakeup(m);
      });
      // Each turn lets libcurl progress and stops once no transfer runs; otherwise it waits up to
      // 1000 ms for socket activity or a wakeup. Any multi error removes the handle before
      // throwing.
      int running = 1;
      while (!cancelled) {
        CURLMcode mc = net::detail::curl().multi_perform(multi.get(), &running);
        if (mc == CURLM_OK && running == 0) break;
        if (mc == CURLM_OK) mc = net::detail::curl().multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
        if (mc != CURLM_OK) {
          net::detail::curl().multi_remove_handle(multi.get(), h);
          throw exceptions::error(static_cast<int32_t>(mc), "curl_multi_wait failed.");
        }
      }
      // A cancelled transfer reports CURLE_ABORTED_BY_CALLBACK with nothing else filled in.
      if (cancelled) {
        net::detail::curl().multi_remove_handle(multi.get(), h);
        out.curl_result = CURLE_ABORTED_BY_CALLBACK;
        return out;
      }
    }
    int pending = 0;
    // Drains every message; only the DONE message for this easy handle supplies the result.
    while (CURLMsg* message = net::detail::curl().multi_info_read(multi.get(), &pending)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == h) out.curl_result = message->data.result;
    }
    // Whatever libcurl reported after on_write refused a block, the cause is restated as the size
    // limit.
    if (state.too_long) out.curl_result = CURLE_FILESIZE_EXCEEDED;
    net::detail::curl().multi_remove_handle(multi.get(), h);

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // The hash covers whatever bytes arrived, whatever curl_result says. sha1 stays empty when an
    // update or the final step failed.
    if (!state.digest_failed && EVP_DigestFinal_ex(state.digest.get(), digest, &size) == 1) out.sha1 = hex(digest, size);

    long status = 0;
    if (const CURLcode r = net::detail::curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status); r != CURLE_OK) {
      logf(log::error, "Unexpected error code while getting info from easy handle (0x%08x)", static_cast<unsigned>(r));
    }
    // Stays 0 when no answer was received.
    out.http_status = static_cast<uint32_t>(status);
    curl_certinfo* info = nullptr;
    if (const CURLcode r = net::detail::curl().easy_getinfo(h, CURLINFO_CERTINFO, &info); r != CURLE_OK) {
      logf(log::error, "Unexpected error code while getting certificate info from easy handle (0x%08x)",
           static_cast<unsigned>(r));
    } else if (info != nullptr) {
      // Keeps each certificate's whole "Issuer:" line, prefix included, in the order libcurl lists
      // the chain.
      for (int i = 0; i < info->num_of_certs; ++i) {
        for (const curl_slist* line = info->certinfo[i]; line != nullptr; line = line->next) {
          if (std::strncmp(line->data, "Issuer:", 7) == 0) out.issuers.emplace_back(line->data);
        }
      }
    }
    return out;
  }

 private:
  const std::string ca_file_;
  const uint64_t max_body_;
  const uint32_t timeout_ms_;
};

}  // namespace

// Hands out the wrapper behind its interface; an empty ca_file defers to the HTTP settings on each
// check.
std::unique_ptr<curl_wrapper_intf> make_curl_wrapper(std::string ca_file, uint64_t max_body, uint32_t timeout_ms) {
  return std::make_unique<curl_wrapper>(std::move(ca_file), max_body, timeout_ms);
}

}  // namespace qmo::net_diag

/*
 * Wraps the libcurl work both HTTP clients share, always through the function table from curl().
 * Certificate access asks libcurl for its TLS session pointer and, only for the OpenSSL back end,
 * reads the peer's certificates with OpenSSL and serializes them to DER. Pinning installs a
 * pre-request callback that hands the end-entity certificate to the hook's accept function. The
 * mapping functions turn a CURLcode, libcurl's verification result and its error text into the
 * WinHTTP-style codes and secure-failure flags of http_errors.h.
 */
#include "net/curl_support.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <new>

#include "net/curl_global.h"
#include "net/http_errors.h"

namespace qmo::net::detail {

namespace {

// Null when the query fails, there is no TLS session, or the back end is not OpenSSL.
SSL* tls_session(CURL* handle) {
  const curl_tlssessioninfo* info = nullptr;
  if (net::detail::curl().easy_getinfo(handle, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info) return nullptr;
  if (info->backend != CURLSSLBACKEND_OPENSSL || !info->internals) return nullptr;
  return static_cast<SSL*>(info->internals);
}

std::vector<uint8_t> der_of(X509* cert) {
  // i2d_X509 is called twice: with a null output to learn the size, then again to write the bytes
  // and advance `out`.
  const int size = i2d_X509(cert, nullptr);
  if (size <= 0) return {};
  std::vector<uint8_t> der(static_cast<size_t>(size));
  unsigned char* out = der.data();
  if (i2d_X509(cert, &out) != size) return {};
  return der;
}

// This is the CURLOPT_PREREQFUNCTION callback; the address and port arguments are unused. Every
// path except an accepted certificate falls through to refusal: an empty DER (a plain connection),
// a false from accept, or an exception. The exception is stored rather than let out into libcurl.
int pinning_prereq(void* context, char*, char*, int, int) {
  auto& hook = *static_cast<pinning_hook*>(context);
  try {
    const std::vector<uint8_t> der = peer_certificate(hook.handle);
    if (!der.empty() && hook.accept(std::span<const uint8_t>(der))) return CURL_PREREQFUNC_OK;
  } catch (...) {
    hook.failure = std::current_exception();
  }
  hook.refused = true;
  return CURL_PREREQFUNC_ABORT;
}

}  // namespace

void string_list::append(const std::string& text) {
  // slist_append returns the list head, or null on failure, in which case the old list is still
  // owned and intact.
  curl_slist* grown = net::detail::curl().slist_append(list_.get(), text.c_str());
  if (!grown) throw std::bad_alloc();
  (void)list_.release();
  list_.reset(grown);
}

easy_handle new_easy_handle() {
  // Ensure() also loads libcurl, so curl() is filled before easy_init is called through it.
  CurlSafeGlobalInit::Ensure();
  easy_handle h(net::detail::curl().easy_init());
  if (!h) throw std::bad_alloc();
  return h;
}

std::vector<uint8_t> peer_certificate(CURL* handle) {
  SSL* ssl = tls_session(handle);
  if (!ssl) return {};
  // SSL_get1_peer_certificate adds a reference, which X509_free drops once the DER copy exists.
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return {};
  std::vector<uint8_t> der = der_of(cert);
  X509_free(cert);
  return der;
}

std::vector<std::vector<uint8_t>> peer_certificate_chain(CURL* handle) {
  std::vector<std::vector<uint8_t>> out;
  SSL* ssl = tls_session(handle);
  if (!ssl) return out;
  // On the client side the chain the server sent starts with its own certificate.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  if (!chain) return out;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    std::vector<uint8_t> der = der_of(sk_X509_value(chain, i));
    if (!der.empty()) out.push_back(std::move(der));
  }
  return out;
}

bool install_pinning(CURL* handle, pinning_hook& hook) {
  // The callback reads the handle from the hook to fetch the certificate of the connection about
  // to be used.
  hook.handle = handle;
  // If setting the data option fails, the callback is never installed.
  return net::detail::curl().easy_setopt(handle, CURLOPT_PREREQDATA, &hook) == CURLE_OK &&
         net::detail::curl().easy_setopt(handle, CURLOPT_PREREQFUNCTION, &pinning_prereq) == CURLE_OK;
}

uint32_t secure_failure_flags(CURL* handle, CURLcode result, std::string_view detail) noexcept {
  // Only peer-verification failures carry flags.
  if (result != CURLE_PEER_FAILED_VERIFICATION) return 0;
  long verify = 0;
  // A failed query counts as 0, which falls to the text check in the default branch.
  if (net::detail::curl().easy_getinfo(handle, CURLINFO_SSL_VERIFYRESULT, &verify) != CURLE_OK) verify = 0;
  switch (verify) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return winhttp::kSecureFlagCertCnInvalid;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return winhttp::kSecureFlagCertDateInvalid;
    case X509_V_ERR_CERT_REVOKED:
      return winhttp::kSecureFlagCertRevoked;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return winhttp::kSecureFlagInvalidCa;
    default:
      // libcurl checks the host name itself, after the chain was accepted: the verify result then
      // tells nothing and only its text names the mismatch.
      return detail.find("target host") != std::string_view::npos ? winhttp::kSecureFlagCertCnInvalid
                                                                  : winhttp::kSecureFlagInvalidCert;
  }
}

uint32_t winhttp_code(CURL* handle, CURLcode result, std::string_view detail) noexcept {
  switch (result) {
    case CURLE_OK:
      return 0;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return winhttp::kNameNotResolved;
    case CURLE_COULDNT_CONNECT:
      return winhttp::kCannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return winhttp::kTimeout;
    case CURLE_PEER_FAILED_VERIFICATION:
      // Of the flags, only name, date and CA map to specific codes. Revoked and generic
      // certificate failures both end in kSecureFailure.
      switch (secure_failure_flags(handle, result, detail)) {
        case winhttp::kSecureFlagCertCnInvalid: return winhttp::kSecureCertCnInvalid;
        case winhttp::kSecureFlagCertDateInvalid: return winhttp::kSecureCertDateInvalid;
        case winhttp::kSecureFlagInvalidCa: return winhttp::kSecureInvalidCa;
        default: return winhttp::kSecureFailure;
      }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return winhttp::kSecureFailure;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_PROXY:
      return winhttp::kConnectionError;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP3:
      return winhttp::kInvalidServerResponse;
    case CURLE_TOO_MANY_REDIRECTS:
      return winhttp::kRedirectFailed;
    case CURLE_URL_MALFORMAT:
      return winhttp::kInvalidUrl;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return winhttp::kUnrecognizedScheme;
    case CURLE_OUT_OF_MEMORY:
      // The header lists 8 as the code for out of memory.
      return 8;
    default:
      // Every unlisted code maps here, including the abort caused by a pinning refusal.
      return winhttp::kInternalError;
  }
}

std::string remote_address(CURL* handle) {
  const char* ip = nullptr;
  long port = 0;
  // Empty when libcurl reports no address.
  if (net::detail::curl().easy_getinfo(handle, CURLINFO_PRIMARY_IP, &ip) != CURLE_OK || !ip || !*ip) return {};
  if (net::detail::curl().easy_getinfo(handle, CURLINFO_PRIMARY_PORT, &port) != CURLE_OK) port = 0;
  std::string address(ip);
  // An address containing ':' is IPv6 and is bracketed. "::1" with port 443 becomes "[::1]:443".
  // An unknown port or port 0 leaves the port off.
  if (address.find(':') != std::string::npos) address = "[" + address + "]";
  if (port > 0) address += ":" + std::to_string(port);
  return address;
}

}  // namespace qmo::net::detail

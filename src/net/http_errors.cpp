/*
 * Turns the HTTP client's WinHTTP-style codes into texts and builds the exceptions that carry
 * them. description looks a code up in a fixed table of its own sentences and falls back to the
 * system's messages. secure_failure_text joins the sentences of the set bits of a secure-failure
 * flag word. exception_text composes the message that WinHttpException stores, while the
 * transport's own text is kept apart for logs.
 */
#include "net/http_errors.h"

#include "sys/core/errors.h"

namespace qmo::net {

namespace winhttp {

namespace {
// One row of the lookup table: a code and a static sentence, so description can return the pointer
// without copying it.
struct code_text {
  uint32_t code;
  const char* text;
};
// Our own sentences for the codes the client produces or that callers test for.
constexpr code_text kTexts[] = {
    {12001, "No more handles could be generated at this time."},
    {kTimeout, "The operation timed out."},
    {kInternalError, "An internal error occurred."},
    {kInvalidUrl, "The URL is invalid."},
    {kUnrecognizedScheme, "The URL does not use a recognized protocol."},
    {kNameNotResolved, "The server name or address could not be resolved."},
    {kOperationCancelled, "The operation was canceled."},
    {12019, "The handle is in the wrong state for the requested operation."},
    {kCannotConnect, "A connection with the server could not be established."},
    {kConnectionError, "The connection with the server was terminated abnormally."},
    {kSecureCertDateInvalid, "The server's certificate date is invalid."},
    {kSecureCertCnInvalid, "The server's certificate name does not match the host."},
    {12044, "The server requires a client certificate."},
    {kSecureInvalidCa, "The certificate authority is invalid or incorrect."},
    {kHeaderNotFound, "The requested header could not be located."},
    {kInvalidServerResponse, "The server response could not be parsed."},
    {kRedirectFailed, "The redirection failed."},
    {12157, "An error occurred in the secure channel support."},
    {12169, "The server's certificate is invalid."},
    {12170, "The server's certificate has been revoked."},
    {kSecureFailure, "A security error occurred."},
    {12179, "The server's certificate is not valid for the requested usage."},
};
}  // namespace

// Linear scan where the first matching row wins. A code absent from kTexts is left to the system's
// message table, whose answer may be null.
const char* description(uint32_t code) noexcept {
  for (const auto& t : kTexts) {
    if (t.code == code) return t.text;
  }
  return sys::win_error_message(code);
}

std::string secure_failure_text(uint32_t flags) {
  struct flag_text {
    uint32_t flag;
    const char* text;
  };
  static constexpr flag_text kFlags[] = {
      {kSecureFlagRevocationFailed,
       "Certification revocation checking has been enabled, but the revocation check failed to verify whether a "
       "certificate has been revoked. The server used to check for revocation might be unreachable."},
      {kSecureFlagInvalidCert, "SSL certificate is invalid."},
      {kSecureFlagCertRevoked, "SSL certificate was revoked."},
      {kSecureFlagInvalidCa,
       "The function is unfamiliar with the Certificate Authority that generated the server's certificate."},
      {kSecureFlagCertCnInvalid,
       "SSL certificate common name (host name field) is incorrect, for example, if you entered www.example.com "
       "and the common name on the certificate says www.example.net."},
      {kSecureFlagCertDateInvalid, "SSL certificate date that was received from the server is bad. The certificate is "
                                   "expired."},
      {kSecureFlagSecurityChannelError, "The application experienced an internal error loading the SSL libraries."},
  };
  // Bits with no row are ignored, so flags of 0 give just "SSL error:". Flags 0x8|0x20 give two
  // lines, the authority sentence before the date sentence, in table order.
  std::string out = "SSL error:";
  for (const auto& f : kFlags) {
    if (flags & f.flag) out.append("\n").append(f.text);
  }
  return out;
}

}  // namespace winhttp

namespace {
// Code 12002 with text "Send failed." gives "Send failed. WinHTTP error code: 12002. The operation
// timed out.". Code 0 leaves the text alone.
std::string exception_text(std::string_view text, uint32_t code) {
  std::string out = text.empty() ? std::string("WinHTTP failed.") : std::string(text);
  if (code != 0) {
    out += " WinHTTP error code: " + std::to_string(code) + ".";
    const char* d = winhttp::description(code);
    out += " ";
    out += d ? d : "Unknown error";
  }
  return out;
}
}  // namespace

// The unsigned code is cast to int32_t for exceptions::error, so code() and winhttp_error() agree
// for every code below 2^31.
WinHttpException::WinHttpException(std::string_view text, uint32_t code, std::string transport_detail)
    : error(static_cast<int32_t>(code), exception_text(text, code)),
      winhttp_error_(code),
      detail_(std::move(transport_detail)) {}

// Always code 12045 with a fixed message.
CertificatePinningFailed::CertificatePinningFailed()
    : error(static_cast<int32_t>(winhttp::kSecureInvalidCa), "Server certificate pinning failed.") {}

}  // namespace qmo::net

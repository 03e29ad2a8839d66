// The failures of the HTTP client and the codes and texts they carry.
//
// The codes are the Windows HTTP service's (12002 time-out, 12007 name not resolved, 12029 cannot
// connect, 12030 connection aborted, 12045 unknown certificate authority, 12152 invalid answer,
// 12156 redirect failed, 12175 secure failure, ...), so that callers and stored reports keep the
// numbers they know whatever transport performs the request.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/exceptions.h"

namespace qmo::net {

namespace winhttp {
inline constexpr uint32_t kTimeout = 12002;
inline constexpr uint32_t kInternalError = 12004;
inline constexpr uint32_t kInvalidUrl = 12005;
inline constexpr uint32_t kUnrecognizedScheme = 12006;
inline constexpr uint32_t kNameNotResolved = 12007;
inline constexpr uint32_t kOperationCancelled = 12017;
inline constexpr uint32_t kCannotConnect = 12029;
inline constexpr uint32_t kConnectionError = 12030;
inline constexpr uint32_t kSecureCertDateInvalid = 12037;
inline constexpr uint32_t kSecureCertCnInvalid = 12038;
inline constexpr uint32_t kSecureInvalidCa = 12045;
inline constexpr uint32_t kHeaderNotFound = 12150;
inline constexpr uint32_t kInvalidServerResponse = 12152;
inline constexpr uint32_t kRedirectFailed = 12156;
inline constexpr uint32_t kSecureFailure = 12175;

// Flags of a secure failure, and their sentences (in flag order, the sign bit last).
inline constexpr uint32_t kSecureFlagRevocationFailed = 0x1;
inline constexpr uint32_t kSecureFlagInvalidCert = 0x2;
inline constexpr uint32_t kSecureFlagCertRevoked = 0x4;
inline constexpr uint32_t kSecureFlagInvalidCa = 0x8;
inline constexpr uint32_t kSecureFlagCertCnInvalid = 0x10;
inline constexpr uint32_t kSecureFlagCertDateInvalid = 0x20;
inline constexpr uint32_t kSecureFlagSecurityChannelError = 0x80000000u;
// "SSL error:\n" and the sentence of every set flag, one a line.
[[nodiscard]] std::string secure_failure_text(uint32_t flags);

// The description of a code: the HTTP service's own text, else the system's (sys/core/errors.h),
// else nullptr.
[[nodiscard]] const char* description(uint32_t code) noexcept;
}  // namespace winhttp

// A transport failure. code() and winhttp_error() are the code; the message is the text given (or
// "WinHTTP failed." when empty), then, for a non-zero code, " WinHTTP error code: <code>." and a
// blank and the code's description ("Unknown error" when it has none). transport_detail() keeps what
// the transport itself said, for logs.
class WinHttpException : public exceptions::error {
 public:
  WinHttpException(std::string_view text, uint32_t code, std::string transport_detail = {});
  [[nodiscard]] uint32_t winhttp_error() const noexcept { return winhttp_error_; }
  [[nodiscard]] const std::string& transport_detail() const noexcept { return detail_; }

 private:
  uint32_t winhttp_error_;
  std::string detail_;
};

// The server's certificate was refused by the pinning predicate, or could not be obtained for it.
// Code 12045, message "Server certificate pinning failed.". Never retried.
class CertificatePinningFailed : public exceptions::error {
 public:
  CertificatePinningFailed();
};

}  // namespace qmo::net

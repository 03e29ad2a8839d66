// A small body over HTTP into memory, for collectors that ask a web service one question.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace qmo::net {

struct FetchResult {
  uint16_t status = 0;  // the HTTP status; the caller decides what a non-2xx answer means
  std::string body;
};

// GETs `url` (http or https, UTF-8) into memory with the blocking handler, through the product's
// proxy: the process-wide default proxy settings overwritten by setup/Proxy.ini of the program
// folder where that file has them. The certificate of an https server must be valid. Redirects are
// followed.
//
// Failures come back as codes with a message: 87 for a URL the cracker refuses, 223 when the body
// is larger than `max_bytes` (the transfer is stopped there), the WinHTTP-style code of a transport
// failure (12002 time-out: no byte moved for `timeout_ms`, 12007, 12029, 12045, ...). Cancellation
// of the calling task throws tasklib::canceled_exception. Runs on the calling thread.
expected<FetchResult> FetchToMemory(std::string_view url, size_t max_bytes, uint32_t timeout_ms = 30000);

}  // namespace qmo::net

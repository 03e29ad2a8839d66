// The downloader's readings of a server's answer on arbitrary bytes: a Content-Length is taken only
// when it is the number it spells, a Content-Range only when its range lies inside its total, and the
// host of a URL is always a piece of the URL.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/http_download.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  uint64_t length = 0;
  bool overflow = false;
  if (qmo::http::detail::parse_content_length(text, length, overflow)) {
    if (overflow || length > static_cast<uint64_t>(INT64_MAX)) std::abort();
    // The digits, without blanks and leading zeros, are the number.
    std::string digits;
    for (const char c : text)
      if (c >= '0' && c <= '9') digits += c;
    while (digits.size() > 1 && digits.front() == '0') digits.erase(digits.begin());
    if (digits != std::to_string(length)) std::abort();
  }
  uint64_t start = 0;
  uint64_t total = 0;
  if (qmo::http::detail::parse_content_range(text, start, total)) {
    if (total != 0 && start >= total) std::abort();
  }
  const std::string_view host = qmo::http::detail::url_host(text);
  if (!host.empty() && (host.data() < text.data() || host.data() + host.size() > text.data() + text.size()))
    std::abort();
  return 0;
}

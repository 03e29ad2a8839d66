/*
 * Splits an absolute http or https URL into scheme, host, port, path and query, and drops user
 * info and any fragment. It refuses malformed UTF-8, blanks, control characters and backslashes
 * before any parsing. The authority ends at the first "/", "?" or "#". The UTF-16 overload
 * validates its input and converts it to UTF-8. SetRequestUrl moves the parts into a request.
 */
#include "net/url_cracker.h"

#include "base/exceptions.h"
#include "base/text.h"
#include "net/http_model.h"
#include "sys/text/case_fold.h"
#include "sys/text/utf.h"

namespace qmo::net {

namespace {

[[noreturn]] void refuse(std::string_view url, const char* why = "") {
  throw exceptions::error(87, "Unable to crack the URL '" + std::string(url) + "' into components!" + why);
}

}  // namespace

CrackedUrl CrackUrl(std::string_view url) {
  // For invalid UTF-8 the message carries "<invalid UTF-8>" as the URL text, not the bytes.
  if (!sys::is_well_formed_utf8(url)) refuse("<invalid UTF-8>");
  for (unsigned char c : url) {
    // A blank, a line break or a backslash would be read differently by the transport than here.
    if (c <= 0x20 || c == 0x7F || c == '\\') refuse(url);
  }
  const size_t separator = url.find("://");
  if (separator == std::string_view::npos || separator == 0) refuse(url, " Scheme is missing.");
  CrackedUrl out;
  out.scheme = sys::ascii_folded(url.substr(0, separator));
  if (out.scheme != "http" && out.scheme != "https") refuse(url);

  std::string_view rest = url.substr(separator + 3);
  const size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // Everything up to the last "@" in the authority is treated as user info and dropped.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority;
  std::string_view port;
  // A bracketed host keeps its brackets. A port may follow only directly after "]:".
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) refuse(url);
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') refuse(url);
      port = after.substr(1);
    }
  } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || host == "[]") refuse(url, " Hostname is missing.");
  out.host = std::string(host);
  if (!port.empty()) {
    uint32_t value = 0;
    for (char c : port) {
      // Checking value before each multiply keeps the sum within uint32_t. "65536" ends the loop
      // at 65536 and fails the range check below, while a longer digit run is refused at the digit
      // after the limit.
      if (c < '0' || c > '9' || value > 65535) refuse(url);
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) refuse(url);
    out.port = static_cast<uint16_t>(value);
  }
  if ((out.scheme == "http" && out.port == 80) || (out.scheme == "https" && out.port == 443)) out.port = 0;

  const size_t extra = tail.find_first_of("?#");
  out.path = std::string(tail.substr(0, extra));
  if (out.path.empty()) out.path = "/";
  if (extra != std::string_view::npos) {
    std::string_view info = tail.substr(extra);
    if (info.size() > 1) {
      if (info.front() == '?') info.remove_prefix(1);
      out.query = std::string(info.substr(0, info.find('#')));
    }
  }
  return out;
}

CrackedUrl CrackUrl(std::u16string_view url) {
  if (!sys::is_well_formed_utf16(url)) {
    throw exceptions::error(87, "Unable to crack the URL '%ls' into components!", url);
  }
  return CrackUrl(std::string_view(to_narrow(url)));
}

void SetRequestUrl(HttpRequest& request, std::string_view url) {
  CrackedUrl c = CrackUrl(url);
  request.scheme = std::move(c.scheme);
  request.host = std::move(c.host);
  request.port = c.port;
  request.path = std::move(c.path);
  request.query = std::move(c.query);
}

}  // namespace qmo::net

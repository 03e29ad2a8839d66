// The URL cracker and the response-header parser on arbitrary bytes. A cracked URL is one the
// request model can send: no blank or control character in any part, a known scheme, a host, and
// it cracks again to the same parts from the URL the request rebuilds. A parsed header block keeps
// no line break in any name or value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/exceptions.h"
#include "net/http_model.h"
#include "net/url_cracker.h"

namespace {

bool clean(const std::string& part) {
  for (unsigned char c : part)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qmo::net::HttpRequest request;
  try {
    qmo::net::SetRequestUrl(request, text);
  } catch (const qmo::exceptions::error& e) {
    if (e.code() != 87) std::abort();
    request.host.clear();
  }
  if (!request.host.empty()) {
    if (request.scheme != "http" && request.scheme != "https") std::abort();
    if (!clean(request.host) || !clean(request.path) || !clean(request.query)) std::abort();
    qmo::net::HttpRequest again;
    qmo::net::SetRequestUrl(again, request.Url());
    if (again.host != request.host || again.port != request.port || again.path != request.path ||
        again.query != request.query)
      std::abort();
  }
  qmo::net::HttpHeaders headers;
  headers.Parse(text);
  for (const auto& [name, value] : headers.Entries()) {
    if (name.find("\r\n") != std::string::npos || value.find("\r\n") != std::string::npos) std::abort();
  }
  return 0;
}

// The URL cracker of the request model: splits a URL into the address fields of an HttpRequest.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qmo::net {

struct HttpRequest;

struct CrackedUrl {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // an IPv6 literal keeps its brackets
  uint16_t port = 0;   // 0: the scheme's default (an explicit 80 for http or 443 for https is 0 too)
  std::string path;    // "/" when the URL has none
  std::string query;   // without "?" and without a fragment
};

// Cracks an absolute http or https URL ("scheme://[user[:password]@]host[:port][/path][?query][#f]";
// the user part is not kept). Throws exceptions::error with code 87 and the message
//   "Unable to crack the URL '<url>' into components! Scheme is missing."   no "scheme://";
//   "Unable to crack the URL '<url>' into components! Hostname is missing." no host;
//   "Unable to crack the URL '<url>' into components!"                      anything else it refuses:
//     another scheme, a port that is not a number from 1 to 65535, a blank, control character or
//     backslash anywhere in the URL, invalid UTF-16.
CrackedUrl CrackUrl(std::u16string_view url);
// The same for a UTF-8 URL (invalid UTF-8 is refused).
CrackedUrl CrackUrl(std::string_view url);

// Cracks the URL into the request's scheme, host, port, path and query.
void SetRequestUrl(HttpRequest& request, std::string_view url);

}  // namespace qmo::net

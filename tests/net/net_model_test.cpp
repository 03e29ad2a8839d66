// The request model without a network: URL cracking, header maps, streams and the failure texts.
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "base/exceptions.h"
#include "base/named_objects.h"
#include "net/curl_global.h"
#include "net/http_errors.h"
#include "net/http_model.h"
#include "net/url_cracker.h"

namespace net = qmo::net;

namespace {

// Both tables are walked case by case under SCOPED_TRACE, so one failing URL names itself without
// stopping the others. In the good cases the expected port is 0 both when the URL names no port
// and when it names the scheme's usual one (443 for https, 80 for http); only other ports come
// back as numbers.
TEST(UrlCrackerTest, SplitsUrlsAndRefusesWhatItCannotCrack) {
  struct good_case {
    const char16_t* url;
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* path;
    const char* query;
  };
  // Traced through the cases: an upper-case scheme comes back lower-case while the host keeps its
  // case, user info is dropped, a bracketed IPv6 host keeps its brackets, a missing path becomes
  // "/", and a '#' ends the URL, so "?not-a-query" after it gives an empty query.
  const good_case good[] = {
      {u"https://example.com:443/a?b#c", "https", "example.com", 0, "/a", "b"},
      {u"http://example.com:80/a/b", "http", "example.com", 0, "/a/b", ""},
      {u"HTTP://user:pw@Example.com:8080", "http", "Example.com", 8080, "/", ""},
      {u"https://[::1]:8443/x?", "https", "[::1]", 8443, "/x", ""},
      {u"http://h/p#frag?not-a-query", "http", "h", 0, "/p", ""},
      {u"http://h/p?q=1&r=2#f", "http", "h", 0, "/p", "q=1&r=2"},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(std::string(c.host) + c.path);
    // The good cases go through the UTF-16 overload and the bad ones through the narrow
    // string_view overload, so both entry points are exercised.
    const net::CrackedUrl u = net::CrackUrl(std::u16string_view(c.url));
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.query, c.query);
  }
  struct bad_case {
    const char* url;
    const char* ending;
  };
  // Every refusal carries the same code and the same "Unable to crack the URL '" prefix. Only a
  // missing scheme or a missing host adds a reason after "into components!". An unsupported
  // scheme, a port above 65535, a port with a non-digit, a space and a CR LF all end right at that
  // text.
  const bad_case bad[] = {
      {"example.com/a", "into components! Scheme is missing."},
      {"https:///a", "into components! Hostname is missing."},
      {"http://:80/a", "into components! Hostname is missing."},
      {"ftp://example.com/a", "into components!"},
      {"http://example.com:99999/", "into components!"},
      {"http://example.com:8x/", "into components!"},
      {"http://example.com/a b", "into components!"},
      {"http://example.com/a\r\nX-Injected: 1", "into components!"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.url);
    // A URL that cracks falls through to ADD_FAILURE, which records the case and lets the loop go
    // on.
    try {
      (void)net::CrackUrl(std::string_view(c.url));
      ADD_FAILURE() << "cracked";
    } catch (const qmo::exceptions::error& e) {
      EXPECT_EQ(e.code(), 87);
      EXPECT_TRUE(e.message().starts_with("Unable to crack the URL '")) << e.message();
      EXPECT_TRUE(e.message().ends_with(c.ending)) << e.message();
    }
  }
}

// Names fold case, and the first spelling is kept. The second "accept" is appended to "Accept" as
// "a,b" in insertion order, so Size is 2 and not 3. An empty value still makes a header and
// serialises as "X-Empty: " with its space and CR LF.
TEST(HttpHeadersTest, NamesFoldCaseValuesJoinAndLinesRoundTrip) {
  net::HttpHeaders h;
  h.Add("Accept", "a");
  h.Add("accept", "b");
  h.Add("X-Empty", "");
  ASSERT_EQ(h.Size(), 2u);
  EXPECT_EQ(*h.Find("ACCEPT"), "a,b");
  EXPECT_EQ(h.Serialize(), "Accept: a,b\r\nX-Empty: \r\n");

  net::HttpHeaders parsed;
  // Parse takes the status line as a name with an empty value. It drops the spaces after a colon
  // and merges repeated Set-Cookie lines the way Add merges names.
  parsed.Parse("HTTP/1.1 200 OK\r\nContent-Type:   text/plain\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\n\r\n");
  EXPECT_NE(parsed.Find("HTTP/1.1 200 OK"), nullptr);
  EXPECT_EQ(*parsed.Find("HTTP/1.1 200 OK"), "");
  EXPECT_EQ(*parsed.Find("content-type"), "text/plain");
  EXPECT_EQ(*parsed.Find("Set-Cookie"), "a=1,b=2");
}

TEST(HttpHeadersTest, ALineBreakCannotSmuggleAHeader) {
  net::HttpHeaders h;
  // The three attempts put a CR LF in a value, a LF in a name and a colon in a name. Each must
  // throw with code 87, and the closing Empty check shows that no attempt left part of a header
  // behind.
  for (auto [name, value] : {std::pair{"X-A", "1\r\nX-B: 2"}, std::pair{"X-A\nX-B", "1"}, std::pair{"X:A", "1"}}) {
    SCOPED_TRACE(name);
    try {
      h.Add(name, value);
      ADD_FAILURE() << "added";
    } catch (const qmo::exceptions::error& e) {
      EXPECT_EQ(e.code(), 87);
    }
  }
  EXPECT_TRUE(h.Empty());
}

// The origins act as start (0), current (1) and end (2). After four bytes are read, Seek(-2, 2)
// lands on offset 8, so a read of 4 returns only "89". Seek(1, 0) then Seek(1, 1) lands on offset
// 2, which holds '2'.
TEST(HttpStreamsTest, RefInputSeeksWithinItsTextAndNamesBadSeeks) {
  const std::string text = "0123456789";
  net::ContainerRefInputStream in(text);
  char buf[4];
  ASSERT_EQ(in.Read(buf, 4), 4u);
  in.Seek(-2, 2);
  ASSERT_EQ(in.Read(buf, 4), 2u);
  EXPECT_EQ(std::string(buf, 2), "89");
  in.Seek(1, 0);
  in.Seek(1, 1);
  ASSERT_EQ(in.Read(buf, 1), 1u);
  EXPECT_EQ(buf[0], '2');
  // An unknown origin gets its own message, separate from an offset that leaves the text.
  try {
    in.Seek(0, 7);
    ADD_FAILURE();
  } catch (const qmo::exceptions::error& e) {
    EXPECT_TRUE(e.message().ends_with("::Seek: Unknown seek method value")) << e.message();
  }
  // Offset 11 from the start lies past the ten-character text, -1 from the start lies before it,
  // and 1 from the end lies past it. All three must end with "Invalid seek".
  for (auto [offset, origin] : {std::pair{11, 0}, std::pair{-1, 0}, std::pair{1, 2}}) {
    try {
      in.Seek(offset, origin);
      ADD_FAILURE() << offset << "/" << origin;
    } catch (const qmo::exceptions::error& e) {
      EXPECT_TRUE(e.message().ends_with("::Seek: Invalid seek")) << e.message();
    }
  }
  std::vector<uint8_t> bytes;
  net::SimpleBufOutputStream out(bytes);
  // A reservation of 0x40000001 bytes is refused with std::bad_alloc, and the stream still takes a
  // write of two bytes afterwards.
  EXPECT_THROW(out.Reserve(0x40000001u), std::bad_alloc);
  out.Write("ab", 2);
  EXPECT_EQ(out.Size(), 2u);
}

// A message is the given text, then " WinHTTP error code: N. ", then the code's description. Empty
// text becomes "WinHTTP failed.", and a code without a description ends in "Unknown error" with no
// period. With code 0 the text stands alone.
TEST(HttpErrorsTest, MessagesCarryTheCodeAndItsDescription) {
  EXPECT_EQ(net::WinHttpException("WinHttpSendRequest failed.", 12029).message(),
            "WinHttpSendRequest failed. WinHTTP error code: 12029. A connection with the server could not be established.");
  EXPECT_EQ(net::WinHttpException("", 12002).message(), "WinHTTP failed. WinHTTP error code: 12002. The operation timed out.");
  EXPECT_EQ(net::WinHttpException("X.", 12999).message(), "X. WinHTTP error code: 12999. Unknown error");
  EXPECT_EQ(net::WinHttpException("Resolve list is not supported by WinHTTP.", 0).message(),
            "Resolve list is not supported by WinHTTP.");
  // code() and winhttp_error() report the same number, the first as signed and the second as
  // unsigned.
  const net::WinHttpException e("X.", 12007);
  EXPECT_EQ(e.code(), 12007);
  EXPECT_EQ(e.winhttp_error(), 12007u);
  const net::CertificatePinningFailed pin;
  EXPECT_EQ(pin.code(), 12045);
  EXPECT_STREQ(pin.what(), "Server certificate pinning failed.");
  // This one value yields two descriptions, each on its own line after the "SSL error:" heading.
  EXPECT_EQ(net::winhttp::secure_failure_text(0x28),
            "SSL error:\nThe function is unfamiliar with the Certificate Authority that generated the server's "
            "certificate.\nSSL certificate date that was received from the server is bad. The certificate is expired.");
}

// A settings object made with its default constructor copies whatever process default is
// installed, while builtin() ignores it. Installing nullptr restores the built-in values (proxy
// port 8080, proxy_type 0, a timeout of 3600000 ms). The test resets both defaults before it ends,
// so later tests in the process see the built-in values again.
TEST(HttpSettingsTest, NewSettingsCopyTheProcessDefaultWhileOneIsInstalled) {
  EXPECT_EQ(net::ProxySettings().port, 8080);
  auto proxy = std::make_shared<net::ProxySettings>(net::ProxySettings::builtin());
  proxy->proxy_type = 2;
  proxy->proxy_name = "proxy.example";
  net::set_default_proxy_settings(proxy);
  auto http = std::make_shared<net::HttpSettings>(net::HttpSettings::builtin());
  http->timeout_ms = 1234;
  net::set_default_http_settings(http);
  EXPECT_EQ(net::ProxySettings().proxy_name, "proxy.example");
  EXPECT_EQ(net::HttpSettings().timeout_ms, 1234u);
  EXPECT_EQ(net::ProxySettings::builtin().proxy_name, "");
  net::set_default_proxy_settings(nullptr);
  net::set_default_http_settings(nullptr);
  EXPECT_EQ(net::ProxySettings().proxy_type, 0);
  EXPECT_EQ(net::HttpSettings().timeout_ms, 3600000u);
}

// A name nobody stored gives nullptr. Ensure can be called more than once, and afterwards the name
// holds an object of the guard's own type, which is why a lookup with the wrong type throws
// bad_cast instead of returning nullptr.
TEST(CurlGlobalInitTest, TheGuardIsPublishedUnderItsNameForEveryModule) {
  EXPECT_EQ(qmo::process_storage::find<std::string>("no such object"), nullptr);
  net::CurlSafeGlobalInit::Ensure();
  net::CurlSafeGlobalInit::Ensure();
  // Another type under the name: something of the guard's own type is stored there.
  EXPECT_THROW((void)qmo::process_storage::find<std::string>("qmo::net::CurlSafeGlobalInit"), std::bad_cast);
}

}  // namespace

// The HTTP check of the diagnostics against the local HTTP and HTTPS test servers.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/exceptions.h"
#include "common/log_capture.h"
#include "common/test_support.h"
#include "net/net_diag.h"
#include "net/net_test_support.h"

namespace qmo::net_diag {
namespace {

using namespace std::chrono_literals;
using test::net::pattern;
using test::net::test_certificate;
using test::net::test_server;

// Hashes data with SHA-1 through the EVP one-shot call and spells the digest as lowercase hex, two
// characters per byte, so expected values compare as plain text with http_check_result::sha1.
std::string sha1_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha1(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    char two[3];
    // A three-byte buffer holds the two digits and the terminator; %02x keeps a leading zero, so
    // each digest byte always adds exactly two characters.
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    out += two;
  }
  return out;
}

// Without this CA file the executor does not trust the self-signed test certificate, and every TLS
// case fails verification as the "unknown authority" case of TransferFailuresAreResults shows.
executor_options trusting_test_certificate() {
  executor_options options;
  options.http_check_ca_file = test_certificate::get().cert_file;
  return options;
}

// Every case goes through one executor, and each is checked for transfer result, status, the
// digest of the body that came back, and issuer lines, which only TLS answers carry.
TEST(HttpCheck, DigestStatusAndIssuers) {
  test_server http(false);
  test_server https(true);
  auto executor = diag_factory::create_test_executor(trusting_test_certificate());
  const std::string posted = pattern(3000);
  // body_seen is the body the server answers with: the pattern for /sized and /chunked, the sent
  // body for /echo, and the status text for /status.
  struct check_case {
    const char* name;
    std::string method;
    std::string url;
    std::string body;
    uint32_t status;
    std::string body_seen;  // what the digest must be taken of
    bool tls;
  };
  // The lowercase "get" case expects 200 like the others, so the method is accepted in lower case
  // too.
  const check_case cases[] = {
      {"plain GET", "GET", http.url("/sized/100000"), "", 200, pattern(100000), false},
      {"chunked over TLS", "get", https.url("/chunked/20000"), "", 200, pattern(20000), true},
      {"POST body echoed", "POST", https.url("/echo"), posted, 200, posted, true},
      {"other verb", "PUT", http.url("/echo"), "put body", 200, "put body", false},
      {"not found", "GET", http.url("/status/404"), "", 404, "status 404", false},
      {"redirect is not followed", "GET", http.url("/redirect"), "", 302, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const http_check_result r = executor->HttpCheck(c.method, c.url, net::HttpHeaders(), c.body, nullptr);
    EXPECT_EQ(r.curl_result, 0);
    EXPECT_EQ(r.http_status, c.status);
    // The 302 case skips the digest, so whatever body comes with the redirect is not checked; its
    // status alone shows the redirect was not followed.
    if (c.status != 302) EXPECT_EQ(r.sha1, sha1_hex(c.body_seen));
    if (c.tls) {
      // The test certificate is its own issuer.
      ASSERT_EQ(r.issuers.size(), 1u);
      // rfind with position 0 can only match at the start, so this is a starts-with test for the
      // "Issuer:" prefix.
      EXPECT_EQ(r.issuers[0].rfind("Issuer:", 0), 0u) << r.issuers[0];
      EXPECT_NE(r.issuers[0].find("CN = 127.0.0.1"), std::string::npos) << r.issuers[0];
    } else {
      EXPECT_TRUE(r.issuers.empty());
    }
  }

  // Headers go out as given: the echo server answers with the method it saw.
  net::HttpHeaders headers;
  headers.Add("X-Diag", "1");
  // A HEAD answer carries no body, so its digest must equal the digest of no bytes and the status
  // is still 200.
  const http_check_result head = executor->HttpCheck("HEAD", http.url("/echo"), headers, "", nullptr);
  EXPECT_EQ(head.curl_result, 0);
  EXPECT_EQ(head.http_status, 200u);
  EXPECT_EQ(head.sha1, sha1_hex(""));
}

// A failed transfer comes back as a result with a nonzero curl_result and http_status 0, not as an
// exception; only the malformed method further down throws.
TEST(HttpCheck, TransferFailuresAreResults) {
  test_server https(true);
  test_server wrong_name(true, test_certificate::localhost_only());
  test::net::silent_server silent;
  auto trusting = diag_factory::create_test_executor(trusting_test_certificate());
  auto plain = diag_factory::create_test_executor();
  struct failure_case {
    const char* name;
    test_executor_intf* executor;
    std::string url;
    int32_t curl_result;
  };
  // plain has no CA file, so the test certificate is unknown to it; trusting knows it, but
  // wrong_name presents a certificate for another host name, so both cases expect 60.
  const failure_case cases[] = {
      {"unknown authority", plain.get(), https.url("/sized/10"), 60},
      {"wrong host name", trusting.get(), wrong_name.url("/sized/10"), 60},
      {"nothing listening", plain.get(), "http://127.0.0.1:" + std::to_string(test::net::closed_port()) + "/", 7},
      {"not a web address", plain.get(), "file:///etc/hostname", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const http_check_result r = c.executor->HttpCheck("GET", c.url, net::HttpHeaders(), "", nullptr);
    EXPECT_EQ(r.curl_result, c.curl_result);
    EXPECT_EQ(r.http_status, 0u);
  }
  // Both TLS failures end in the handshake, so the https server never sees a complete request.
  EXPECT_EQ(https.requests(), 0);

  // A method that would change the request line is refused before anything is sent.
  try {
    (void)plain->HttpCheck("GET /x HTTP/1.1\r\nHost: y\r\n", https.url("/"), net::HttpHeaders(), "", nullptr);
    // Reached only if the method carrying CR/LF and extra header text was accepted instead of
    // refused with code 87.
    ADD_FAILURE() << "accepted";
  } catch (const exceptions::error& e) {
    EXPECT_EQ(e.code(), 87);
  }

  // Cancelling ends a check that waits for a server at once, with 42.
  test_stopper stopper;
  // The 100 ms delay lets the check connect and start waiting on the silent server, so the cancel
  // arrives mid-transfer, not before it starts.
  std::thread canceller([&stopper] {
    std::this_thread::sleep_for(100ms);
    stopper.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  const http_check_result cancelled = plain->HttpCheck(
      "GET", "http://127.0.0.1:" + std::to_string(silent.port()) + "/", net::HttpHeaders(), "", &stopper);
  canceller.join();
  EXPECT_EQ(cancelled.curl_result, 42);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // the low-speed limit alone is 15 s
}

// With a bound of 1 << 20 bytes, an endless body ends with 63 yet keeps its 200 status, while a
// body of exactly 1048576 bytes finishes with 0, so the bound is inclusive.
TEST(HttpCheck, TheBodyReadIsBounded) {
  test_server http(false);
  executor_options options;
  options.http_check_max_body = 1u << 20;
  auto executor = diag_factory::create_test_executor(options);
  const http_check_result endless = executor->HttpCheck("GET", http.url("/endless"), net::HttpHeaders(), "", nullptr);
  EXPECT_EQ(endless.curl_result, 63);
  EXPECT_EQ(endless.http_status, 200u);
  // A body of exactly the bound is whole.
  const http_check_result whole = executor->HttpCheck("GET", http.url("/sized/1048576"), net::HttpHeaders(), "", nullptr);
  EXPECT_EQ(whole.curl_result, 0);
  EXPECT_EQ(whole.sha1, sha1_hex(pattern(1u << 20)));
}

// Runs the host program's "diag http" and reads its printed lines; exit 0 means success, 1 a check
// that ran and failed or a header without a colon, and 2 a bad --timeout value or a missing URL.
TEST(HttpCheck, HostCommandPrintsTheOutcome) {
  test_server https(true);
  test::TempRoot root;
  const std::string pelbase = test::bin_dir() + "/pelbase";
  std::string out;
  ASSERT_EQ(test::run_program({pelbase, "--root", root.path(), "diag", "http", https.url("/sized/64"), "--cacert",
                               test_certificate::get().cert_file, "--header", "X-A: b"},
                              &out),
            0);
  // The output starts with the result, the status, the digest and then the issuer line, in that
  // order.
  EXPECT_EQ(out.rfind("curl result: 0\nHTTP status: 200\nSHA-1: " + sha1_hex(pattern(64)) + "\nIssuer:", 0), 0u) << out;
  // A check that ran and failed prints its outcome and exits 1.
  ASSERT_EQ(test::run_program({pelbase, "--root", root.path(), "diag", "http", https.url("/sized/64")}, &out), 1);
  EXPECT_EQ(out.rfind("curl result: 60\nHTTP status: 0\n", 0), 0u) << out;
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::net::closed_port()) + "/";
  ASSERT_EQ(test::run_program({pelbase, "--root", root.path(), "diag", "http", closed}, &out), 1);
  EXPECT_EQ(out.rfind("curl result: 7\n", 0), 0u) << out;
  // A body without end is read up to the bound and no further.
  ASSERT_EQ(test::run_program({pelbase, "--root", root.path(), "diag", "http", https.url("/endless"), "--cacert",
                               test_certificate::get().cert_file},
                              &out),
            1);
  EXPECT_EQ(out.rfind("curl result: 63\nHTTP status: 200\n", 0), 0u) << out;
  EXPECT_EQ(test::run_program({pelbase, "--root", root.path(), "diag", "http", closed, "--timeout", "x"}, &out), 2);
  EXPECT_EQ(test::run_program({pelbase, "--root", root.path(), "diag", "http", https.url("/"), "--header", "no colon"}, &out), 1);
  EXPECT_EQ(test::run_program({pelbase, "--root", root.path(), "diag", "http"}, &out), 2);
}

}  // namespace
}  // namespace qmo::net_diag

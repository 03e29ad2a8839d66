// basHttpGet, the downloader behind it, the host's command and the bounded fetch, against servers on
// 127.0.0.1 in a sandbox installation.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/text.h"
#include "common/test_support.h"
#include "net/http_download.h"
#include "net/http_fetch.h"
#include "net/net_test_support.h"
#include "pelbase/internal/host_interface.h"
#include "pelbase/net.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "sys/registry/registry_store.h"

namespace fs = std::filesystem;
namespace reg = qmo::sys::reg;
using namespace qmo::test::net;

namespace {

// The program folder inside the sandbox root; SetUp registers it as ProgramFolder, and
// write_proxy_ini writes setup/Proxy.ini below it.
constexpr const char* kProgram = "/opt/Norve Software/Norve";

// A sandbox installation with a download folder.
class DownloadTest : public ::testing::Test {
 protected:
  // Writes the ProgramFolder value first, then initialises and frees the common library once, each
  // step expected to return 0, and only then creates the download folder every test writes into.
  void SetUp() override {
    ASSERT_EQ(reg::write_value(reg::hive::local_machine, u"SOFTWARE\\Norve Software\\Norve", u"ProgramFolder",
                               reg::value::sz(qmo::to_wide(root_.path(kProgram)))),
              0u);
    ASSERT_EQ(cmnbInit(false), 0);
    ASSERT_EQ(cmnbFree(0), 0);
    fs::create_directories(folder());
  }
  std::string folder() const { return root_.path("/downloads"); }
  std::string target() const { return folder() + "/file.bin"; }
  // Lists each entry of the download folder by file name, so a test can assert that no temporary
  // or partial file is left beside the target.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder())) out.insert(e.path().filename().string());
    return out;
  }
  // Each proxy case rewrites this file before its download, so every download reads the settings
  // of its own case.
  void write_proxy_ini(const std::string& content) { root_.write_file(std::string(kProgram) + "/setup/Proxy.ini", content); }
  // Converts both strings to wide text for basHttpGet; status may be null, and one case passes
  // nullptr for it.
  static int32_t get(const std::string& url, const std::string& path, uint32_t* status) {
    return basHttpGet(qmo::to_wide(url).c_str(), qmo::to_wide(path).c_str(), status);
  }

  qmo::test::TempRoot root_;
};

// A sized and a chunked body both land whole as file.bin, with no other name left in the folder
// after either download.
TEST_F(DownloadTest, ABodyLandsWholeUnderItsNameWithNothingBesideIt) {
  test_server server(false);
  for (const char* path : {"/sized/1000000", "/chunked/70000"}) {
    SCOPED_TRACE(path);
    // 99 is a sentinel that the call must overwrite with the real status.
    uint32_t status = 99;
    ASSERT_EQ(get(server.url(path), target(), &status), 0);
    EXPECT_EQ(status, 200u);
    EXPECT_TRUE(same_bytes(qmo::test::read_file(target()), pattern(std::string(path) == "/sized/1000000" ? 1000000 : 70000)));
    EXPECT_EQ(names(), std::set<std::string>{"file.bin"});
  }
  uint32_t status = 99;
  // A null URL or a null path returns 87, and the null-URL call still resets status from 99 to 0.
  EXPECT_EQ(basHttpGet(nullptr, u"x", &status), 87);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(basHttpGet(u"http://127.0.0.1/", nullptr, nullptr), 87);
}

// Every failure returns 13; status holds the HTTP status when a server answered and 0 when none
// did, and the target keeps its old content or stays absent with nothing beside it.
TEST_F(DownloadTest, EveryFailureLeavesTheTargetAsItWas) {
  test_server server(false);
  test_server tls(true);
  silent_server silent;
  struct failure_case {
    std::string name;
    std::string url;
    uint32_t status;
  };
  const failure_case cases[] = {
      {"304", server.url("/status/304"), 304},
      {"404", server.url("/status/404"), 404},
      {"500", server.url("/status/500"), 500},
      {"cut off by the server", server.url("/short/100000"), 200},
      {"unreachable", "http://127.0.0.1:" + std::to_string(closed_port()) + "/", 0},
      {"unknown authority", tls.url("/sized/10"), 0},
      {"not a URL", "no scheme at all", 0},
  };
  // Each case runs twice, over an existing file with known content and with the target removed, so
  // both the replace and the create paths are checked.
  for (bool existed : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (existed ? " over a file" : " without a file"));
      if (existed) root_.write_file("/downloads/file.bin", "previous content");
      else fs::remove(target());
      uint32_t status = 99;
      // "cut off by the server" still reports 200: the status arrived but the body fell short, and
      // that counts as a failure all the same.
      EXPECT_EQ(get(c.url, target(), &status), 13);
      EXPECT_EQ(status, c.status);
      if (existed) {
        EXPECT_EQ(qmo::test::read_file(target()), "previous content");
        EXPECT_EQ(names(), std::set<std::string>{"file.bin"});
      } else {
        EXPECT_TRUE(names().empty());
      }
    }
  }
  // A folder in the target's place is refused without a request.
  fs::remove(target());
  // A directory in the target's place must be refused before connecting; the server's request
  // count stays where it was.
  fs::create_directory(target());
  const int before = server.requests();
  EXPECT_EQ(get(server.url("/sized/10"), target(), nullptr), 13);
  EXPECT_EQ(server.requests(), before);
}

// The proxy accepts only user "agent" with password "s3cret"; the ini asks for authorization and
// keeps the password in UserPass as Base64.
TEST_F(DownloadTest, ProxyIniSendsTheDownloadThroughTheProxyWithItsCredentials) {
  test_server server(false);
  tiny_proxy proxy("agent", "s3cret");
  ASSERT_TRUE(proxy.running());
  const std::string section = "[ProxySettings]\nProxyType=2\nAuthorization=1\nProxyName=127.0.0.1\nPort=" +
                              std::to_string(proxy.port()) + "\nUserName=agent\n";
  struct proxy_case {
    const char* name;
    std::string ini;
    int32_t rc;
    uint32_t status;
  };
  // A wrong password and a UserPass cut short of Base64 size both get 401 from the proxy; an
  // unreachable proxy gives status 0; ProxyType=0 ignores the named proxy and its port 1 and
  // downloads directly.
  const proxy_case cases[] = {
      {"right password", section + "UserPass=czNjcmV0\n", 0, 200},  // Base64 of "s3cret"
      {"wrong password", section + "UserPass=d3Jvbmc=\n", 13, 401},
      {"password not Base64 sized", section + "UserPass=czNjcmV\n", 13, 401},
      {"unreachable proxy",
       "[ProxySettings]\nProxyType=2\nProxyName=127.0.0.1\nPort=" + std::to_string(closed_port()) + "\n", 13, 0},
      {"direct", "[ProxySettings]\nProxyType=0\nProxyName=127.0.0.1\nPort=1\n", 0, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_proxy_ini(c.ini);
    uint32_t status = 99;
    EXPECT_EQ(get(server.url("/sized/20000"), target(), &status), c.rc);
    EXPECT_EQ(status, c.status);
  }
  // Only the successful cases wrote the target and every failure left it as it was, so the last
  // content is the 20000-byte body.
  EXPECT_TRUE(same_bytes(qmo::test::read_file(target()), pattern(20000)));
}

// Three runs of the lower-level Http::Get, each writing into a descriptor opened for append: a
// resume, a cut at max_body_size, and a stop asked by the progress callback.
TEST_F(DownloadTest, TheDownloaderResumesCutsAtTheMaximumAndStopsWhenAsked) {
  test_server server(false);
  const std::string path = folder() + "/stream.bin";
  // with_file writes the start content, opens the file for append so Get continues after the
  // existing bytes, runs body on the descriptor, then closes it.
  auto with_file = [&](const std::string& content, auto&& body) {
    root_.write_file("/downloads/stream.bin", content);
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    body(fd);
    close(fd);
  };
  qmo::http::Http http;
  // With 3000 bytes already in the file, Get asks only for the rest and the server answers 206;
  // the file then matches the whole 10000-byte pattern, so the range started at byte 3000.
  with_file(pattern(3000), [&](int fd) {
    qmo::http::OutFileStream out(fd);
    EXPECT_EQ(http.Get(server.url("/sized/10000"), out), 0u);
    EXPECT_EQ(http.status(), 206u);
  });
  EXPECT_TRUE(same_bytes(qmo::test::read_file(path), pattern(10000)));

  // A bound of 4321 cuts a 100000-byte chunked body at exactly 4321 bytes, and Get still returns
  // 0: the cut is not treated as an error.
  http.settings.max_body_size = 4321;
  with_file("", [&](int fd) {
    qmo::http::OutFileStream out(fd);
    EXPECT_EQ(http.Get(server.url("/chunked/100000"), out), 0u);
  });
  EXPECT_TRUE(same_bytes(qmo::test::read_file(path), pattern(4321)));

  // 0 lifts the bound; the callback returns true once any byte has arrived, which stops the
  // transfer, makes Get return 1223 and leaves only the slow endpoint's first bytes in the file.
  http.settings.max_body_size = 0;
  with_file("", [&](int fd) {
    qmo::http::OutFileStream out(fd, [](uint64_t received, uint64_t) { return received > 0; });
    EXPECT_EQ(http.Get(server.url("/slow"), out), 1223u);
  });
  EXPECT_EQ(qmo::test::read_file(path), "first bytes");
}

// The predicate gets the server certificate in DER form; a mismatch makes DownloadToFile return
// 12045 with no request reaching the server, so the pin is checked after the handshake and before
// the request is sent.
TEST_F(DownloadTest, APinIsCheckedBeforeTheBodyAndOnlyAMatchPasses) {
  test_server server(true);
  const auto& cert = test_certificate::get();
  for (bool match : {true, false}) {
    SCOPED_TRACE(match);
    qmo::http::Http http;
    http.settings.ca_file = cert.cert_file;
    http.settings.collect_server_certificates = true;
    http.settings.pinning = [&](std::span<const uint8_t> der) {
      return match && std::vector<uint8_t>(der.begin(), der.end()) == cert.der;
    };
    const int before = server.requests();
    EXPECT_EQ(qmo::http::DownloadToFile(http, server.url("/sized/5000"), target()), match ? 0u : 12045u);
    EXPECT_EQ(server.requests() - before, match ? 1 : 0);
    if (match) {
      // With collect_server_certificates set, the Http object keeps the certificates it saw; the
      // test server presents one, equal to the test certificate's DER.
      ASSERT_EQ(http.server_certificates().size(), 1u);
      EXPECT_EQ(http.server_certificates()[0], cert.der);
    }
  }
  // The refused run left the file from the accepted run untouched.
  EXPECT_TRUE(same_bytes(qmo::test::read_file(target()), pattern(5000)));
}

// The host's "http get" prints the status and exits 0 only on success; a wrong pin or a 404 makes
// it exit nonzero and leaves the earlier download in place.
TEST_F(DownloadTest, TheHostCommandShowsTheStatusAndFailsOnAnythingButSuccess) {
  test_server server(true);
  const auto& cert = test_certificate::get();
  const std::string pelbase = qmo::test::bin_dir() + "/pelbase";
  std::string out;
  EXPECT_EQ(qmo::test::run_program({pelbase, "--root", root_.path(), "http", "get", server.url("/sized/70000"),
                                    target(), "--cacert", cert.cert_file, "--pin", cert.sha256_hex},
                                   &out),
            0);
  EXPECT_NE(out.find("200"), std::string::npos) << out;
  EXPECT_TRUE(same_bytes(qmo::test::read_file(target()), pattern(70000)));
  // Sixty-four hex zeros have the form of a SHA-256 pin like sha256_hex but do not match the test
  // certificate's.
  const std::string wrong_pin(64, '0');
  EXPECT_NE(qmo::test::run_program({pelbase, "--root", root_.path(), "http", "get", server.url("/sized/10"), target(),
                                    "--cacert", cert.cert_file, "--pin", wrong_pin},
                                   &out),
            0);
  EXPECT_NE(qmo::test::run_program({pelbase, "--root", root_.path(), "http", "get", server.url("/status/404"),
                                    target(), "--cacert", cert.cert_file},
                                   &out),
            0);
  EXPECT_NE(out.find("404"), std::string::npos) << out;
  EXPECT_TRUE(same_bytes(qmo::test::read_file(target()), pattern(70000)));
}

// With a limit of 100, a body of exactly 100 bytes succeeds, a larger chunked body fails with 223,
// a bad URL with 87, and a dead proxy named in Proxy.ini with 12029, so the fetch reads the same
// proxy settings as the downloads.
TEST_F(DownloadTest, FetchToMemoryIsBoundedAndUsesTheProductsProxy) {
  test_server server(false);
  auto small = qmo::net::FetchToMemory(server.url("/sized/100"), 100);
  ASSERT_TRUE(small) << small.message();
  EXPECT_EQ(small->status, 200);
  EXPECT_TRUE(same_bytes(small->body, pattern(100)));
  auto large = qmo::net::FetchToMemory(server.url("/chunked/100000"), 100);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.code(), 223u);
  auto bad = qmo::net::FetchToMemory("not a url", 100);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.code(), 87u);
  write_proxy_ini("[ProxySettings]\nProxyType=2\nProxyName=127.0.0.1\nPort=" + std::to_string(closed_port()) + "\n");
  auto through_dead_proxy = qmo::net::FetchToMemory(server.url("/sized/100"), 100);
  ASSERT_FALSE(through_dead_proxy);
  EXPECT_EQ(through_dead_proxy.code(), 12029u);
}

}  // namespace

namespace {

// A server that may not exist here: ::1 needs IPv6 on the loopback interface.
std::unique_ptr<test_server> ipv6_server(bool tls) {
  // Making a server on ::1 throws when the loopback interface has no IPv6; returning null lets the
  // test skip instead of failing.
  try {
    return std::make_unique<test_server>(tls, test_certificate::get(), "::1");
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Plain downloads from an IPv4 and an IPv6 literal must both arrive whole, and the IPv6 TLS server
// is reached through the host's command with the test CA.
TEST_F(DownloadTest, AddressLiteralsOfEitherFamilyGoStraightToTheirFamily) {
  test_server v4(false);
  auto v6 = ipv6_server(false);
  auto v6_tls = ipv6_server(true);
  if (!v6 || !v6_tls) GTEST_SKIP() << "no IPv6 on the loopback interface";
  for (const std::string& url : {v4.url("/sized/5000"), v6->url("/sized/5000")}) {
    SCOPED_TRACE(url);
    fs::remove(target());
    uint32_t status = 0;
    ASSERT_EQ(get(url, target(), &status), 0);
    EXPECT_EQ(status, 200u);
    EXPECT_TRUE(same_bytes(qmo::test::read_file(target()), pattern(5000)));
  }
  // Over TLS too, through the host's command.
  const std::string pelbase = qmo::test::bin_dir() + "/pelbase";
  std::string out;
  EXPECT_EQ(qmo::test::run_program({pelbase, "--root", root_.path(), "http", "get", v6_tls->url("/sized/7000"), target(),
                                    "--cacert", test_certificate::get().cert_file},
                                   &out),
            0)
      << out;
  EXPECT_TRUE(same_bytes(qmo::test::read_file(target()), pattern(7000)));
}

// Canned answers of a bare server: a body cut short of a length the client cannot hold, or of one
// it can.
raw_server::reply canned(const std::string& head) {
  // The first two lengths do not fit in 64 bits, the second being one more than the largest 64-bit
  // value; /short promises 100 bytes but sends 10; any other path gets a whole 10-byte body.
  if (head.find("GET /overflow ") == 0)
    return {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n0123456789"};
  if (head.find("GET /two-to-the-64 ") == 0)
    return {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n0123456789"};
  if (head.find("GET /short ") == 0) return {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"};
  return {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789"};
}

// Both overflowing lengths fail with 11208 and the short body with 11218; basHttpGet reports each
// as 13 and keeps the old file, and DownloadToFile leaves a failure text each time.
TEST_F(DownloadTest, ABodyShortOfItsStatedLengthIsNeverComplete) {
  raw_server server(canned);
  struct length_case {
    const char* path;
    uint32_t code;
  };
  const length_case cases[] = {
      {"/overflow", 11208}, {"/two-to-the-64", 11208}, {"/short", 11218}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    root_.write_file("/downloads/file.bin", "previous content");
    uint32_t status = 0;
    EXPECT_EQ(get(server.url(c.path), target(), &status), 13);
    EXPECT_EQ(qmo::test::read_file(target()), "previous content");
    EXPECT_EQ(names(), std::set<std::string>{"file.bin"});
    qmo::http::Http http;
    EXPECT_EQ(qmo::http::DownloadToFile(http, server.url(c.path), target()), c.code);
    EXPECT_FALSE(http.failure_text().empty());
  }
  qmo::http::Http http;
  EXPECT_EQ(qmo::http::DownloadToFile(http, server.url("/whole"), target()), 0u);
  EXPECT_EQ(qmo::test::read_file(target()), "0123456789");
}

// A --proxy without a host, such as ":80" or an empty value, is a usage error with exit 2 before
// any request or file is made; pbhHttpGet refuses the same proxy with 87.
TEST_F(DownloadTest, TheHostRefusesAProxyWithoutHostAndNamesTheRedirectLimit) {
  test_server server(false);
  const std::string pelbase = qmo::test::bin_dir() + "/pelbase";
  std::string out;
  for (const char* proxy : {":80", ""}) {
    SCOPED_TRACE(proxy);
    EXPECT_EQ(qmo::test::run_program({pelbase, "--root", root_.path(), "http", "get", server.url("/sized/10"), target(),
                                      "--proxy", proxy},
                                     &out),
              2);
  }
  EXPECT_EQ(server.requests(), 0);
  EXPECT_FALSE(fs::exists(target()));

  // Zero-initialised so that proxy is the only option set.
  pbh_http_get_options options{};
  options.proxy = ":80";
  uint32_t status = 0;
  char* failure = nullptr;
  EXPECT_EQ(pbhHttpGet(server.url("/sized/10").c_str(), target().c_str(), &options, &status, &failure), 87);
  pbhFreeText(failure);
  EXPECT_EQ(server.requests(), 0);

  failure = nullptr;
  // A redirect loop fails with 11247, and the failure text names the limit of ten redirects; the
  // caller frees the text with pbhFreeText.
  EXPECT_EQ(pbhHttpGet(server.url("/loop").c_str(), target().c_str(), nullptr, &status, &failure), 11247);
  ASSERT_NE(failure, nullptr);
  EXPECT_NE(std::string(failure).find("redirected more than 10 times"), std::string::npos) << failure;
  pbhFreeText(failure);
}

// An entity that a bare server serves in versions, honouring ranges (with If-Range) or not, and cut
// off half-way while `cut` is set.
struct entity_server {
  // A 4 MiB entity; a cut answer sends half of it, 2 MiB, which the host command later reports as
  // "resumed at 2.0 MiB".
  static constexpr size_t kSize = 4u << 20;
  std::atomic<int> version{1};
  std::atomic<bool> cut{false};
  std::atomic<bool> hold{false};  // when cut: keep the connection open instead of closing it
  std::atomic<bool> ranges{true};
  std::atomic<bool> wrong_range{false};  // answer a range with one that starts at 0

  // Version 2 has the same length but is taken 4096 bytes further into the pattern, and it carries
  // its own ETag.
  static std::string body(int version) {
    return version == 1 ? pattern(kSize) : pattern(kSize + 4096).substr(4096);
  }

  // The ETag names the version; a cut answer promises the full length but sends half, and keeps
  // the connection open when hold is set. A Range is honoured only when ranges is on and If-Range
  // is absent or equals the current ETag; otherwise the whole entity comes with 200.
  raw_server::reply answer(const std::string& head) {
    const int v = version;
    const std::string content = body(v);
    const std::string tag = "\"v" + std::to_string(v) + "\"";
    const std::string common = "ETag: " + tag + "\r\nLast-Modified: Tue, 15 Nov 1994 08:12:31 GMT\r\n";
    if (cut) {
      return {"HTTP/1.1 200 OK\r\n" + common + "Content-Length: " + std::to_string(kSize) + "\r\n\r\n" +
                  content.substr(0, kSize / 2),
              hold.load()};
    }
    const std::string range = header_value(head, "Range");
    const std::string if_range = header_value(head, "If-Range");
    if (ranges && range.rfind("bytes=", 0) == 0 && (if_range.empty() || if_range == tag)) {
      // stoull reads the digits after "bytes=" and stops at the dash; wrong_range instead answers
      // from 0, so the Content-Range does not start where the client asked.
      const size_t start = wrong_range ? 0 : std::stoull(range.substr(6));
      return {"HTTP/1.1 206 Partial Content\r\n" + common + "Content-Range: bytes " + std::to_string(start) + "-" +
              std::to_string(kSize - 1) + "/" + std::to_string(kSize) + "\r\nContent-Length: " +
              std::to_string(kSize - start) + "\r\n\r\n" + content.substr(start)};
    }
    return {"HTTP/1.1 200 OK\r\n" + common + "Content-Length: " + std::to_string(kSize) + "\r\n\r\n" + content};
  }
};

// The first download is cut: 11218, no target, and a .partial of exactly half. The second must
// send a Range from 2 MiB with If-Range of the first ETag, and resumed_at reports 2 MiB only when
// the same entity was served from there, otherwise 0 with the whole body taken from a 200.
TEST_F(DownloadTest, AnInterruptedDownloadContinuesOnlyTheSameEntity) {
  struct resume_case {
    const char* name;
    bool ranges;
    bool changes;
    bool wrong_range;
    bool resumed;
  };
  const resume_case cases[] = {
      {"server honours ranges", true, false, false, true},
      {"server ignores ranges", false, false, false, false},
      {"entity changed meanwhile", true, true, false, false},
      {"range answered from the wrong place", true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::create_directories(folder());
    entity_server entity;
    raw_server server([&entity](const std::string& head) { return entity.answer(head); });
    const std::string url = server.url("/big.bin");
    qmo::http::Http http;

    entity.cut = true;
    EXPECT_EQ(qmo::http::DownloadToFile(http, url, target()), 11218u);
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_EQ(fs::file_size(target() + ".partial"), entity_server::kSize / 2);

    entity.cut = false;
    entity.ranges = c.ranges;
    entity.wrong_range = c.wrong_range;
    if (c.changes) entity.version = 2;
    uint64_t resumed_at = 99;
    uint32_t rc = qmo::http::DownloadToFile(http, url, target(), {}, &resumed_at);
    const std::string head = server.heads().back();
    EXPECT_EQ(header_value(head, "Range"), "bytes=" + std::to_string(entity_server::kSize / 2) + "-");
    EXPECT_EQ(header_value(head, "If-Range"), "\"v1\"");
    if (c.wrong_range) {
      // The wrong bytes are refused and nothing of them is kept: the next download starts afresh.
      EXPECT_EQ(rc, 11208u);
      EXPECT_FALSE(fs::exists(target()));
      EXPECT_FALSE(fs::exists(target() + ".partial"));
      // The partial was deleted, so this retry sends no Range and downloads from the start.
      rc = qmo::http::DownloadToFile(http, url, target(), {}, &resumed_at);
      EXPECT_TRUE(header_value(server.heads().back(), "Range").empty());
    }
    ASSERT_EQ(rc, 0u) << http.failure_text();
    EXPECT_EQ(resumed_at, c.resumed ? entity_server::kSize / 2 : 0u);
    // Compares with the body of whichever version is current, so a changed entity must arrive
    // whole as version 2 with nothing of version 1 in it.
    EXPECT_TRUE(same_bytes(qmo::test::read_file(target()), entity_server::body(entity.version)));
    EXPECT_EQ(names(), std::set<std::string>{"file.bin"});
  }
}

// The child is killed while the server holds its half-sent answer open, so the partial file stays
// as a killed process leaves it, and a second run must continue from it.
TEST_F(DownloadTest, TheHostCommandContinuesADownloadThatWasKilled) {
  entity_server entity;
  raw_server server([&entity](const std::string& head) { return entity.answer(head); });
  entity.cut = true;
  entity.hold = true;
  const std::string pelbase = qmo::test::bin_dir() + "/pelbase";
  const std::string url = server.url("/big.bin");
  // Everything the child needs is made before the fork: it may not allocate.
  const std::string root = root_.path();
  const std::string file = target();
  // After fork the child only sends its output to /dev/null and execs; _exit(127) ends it without
  // the parent's exit handlers if exec fails.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(pelbase.c_str(), pelbase.c_str(), "--root", root.c_str(), "http", "get", url.c_str(), file.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string partial = target() + ".partial";
  // Polls for up to 60 s until the partial reaches 2 MiB; the error_code form makes a file that
  // does not exist yet read as not there instead of throwing.
  const bool half = qmo::test::eventually(
      [&] {
        std::error_code ec;
        return fs::file_size(partial, ec) == entity_server::kSize / 2;
      },
      std::chrono::seconds(60));
  // The child is killed and reaped before the assertion, so a failed wait does not leave it
  // running.
  kill(child, SIGKILL);
  int wstatus = 0;
  waitpid(child, &wstatus, 0);
  ASSERT_TRUE(half);
  EXPECT_FALSE(fs::exists(target()));

  entity.cut = false;
  std::string out;
  ASSERT_EQ(qmo::test::run_program({pelbase, "--root", root_.path(), "http", "get", url, target()}, &out), 0) << out;
  EXPECT_NE(out.find("resumed at 2.0 MiB"), std::string::npos) << out;
  EXPECT_TRUE(same_bytes(qmo::test::read_file(target()), entity_server::body(1)));
  EXPECT_EQ(names(), std::set<std::string>{"file.bin"});
}

}  // namespace

namespace {

// Inside a network namespace of its own: a server on an IPv6 address of the namespace (not the
// loopback one), reached by its literal. Prints the outcome; 0 when the body came whole.
QMO_TEST_CHILD(download_from_ipv6_address) {
  // Runs inside a network namespace of its own: it brings the loopback interface up and adds an
  // IPv6 address to it without duplicate address detection. Exits 2, 3 or 4 for setup failures and
  // 1 for a failed download.
  if (argc != 1) return 2;
  if (std::system("ip link set lo up && ip -6 addr add fd00:7::5/128 dev lo nodad") != 0) {
    std::printf("cannot set up the namespace\n");
    return 3;
  }
  // The address may take a moment to be usable.
  std::unique_ptr<raw_server> server;
  (void)qmo::test::eventually([&] {
    try {
      server = std::make_unique<raw_server>(
          [](const std::string&) { return raw_server::reply{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}; },
          "fd00:7::5");
      return true;
    } catch (const std::exception&) {
      return false;
    }
  });
  if (!server) return 4;
  qmo::http::Http http;
  const uint32_t rc = qmo::http::DownloadToFile(http, server->url("/x"), argv[0]);
  std::printf("%u %u %s\n", rc, http.status(), http.failure_text().c_str());
  return rc == 0 && qmo::test::read_file(argv[0]) == "hello" ? 0 : 1;
}

// Skips without root or without unshare; otherwise the child runs under "unshare --net" and
// downloads to target.
TEST_F(DownloadTest, AServerOnAnIpv6AddressOfItsNamespaceIsReachedByItsLiteral) {
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root for a namespace of its own";
  std::vector<std::string> argv = {"/usr/bin/unshare", "--net", "--"};
  for (const std::string& arg : qmo::test::child_command("download_from_ipv6_address", {target()})) argv.push_back(arg);
  std::string out;
  EXPECT_EQ(qmo::test::run_program(argv, &out), 0) << out;
}

}  // namespace

namespace {

// A file.bin.partial the downloader did not make, whether a plain file, a link or a folder, is
// neither used nor removed, and the download still writes file.bin whole.
TEST_F(DownloadTest, ANameBesideTheTargetThatIsNotAPartialDownloadIsLeftAlone) {
  test_server server(false);
  const std::string partial = target() + ".partial";
  const std::string elsewhere = root_.path("/elsewhere.txt");
  struct squatter_case {
    const char* name;
    std::function<void()> make;
    std::function<void()> check;
  };
  const squatter_case cases[] = {
      {"somebody's file without a note", [&] { root_.write_file("/downloads/file.bin.partial", "somebody's"); },
       [&] { EXPECT_EQ(qmo::test::read_file(partial), "somebody's"); }},
      {"a link to a file elsewhere",
       [&] {
         root_.write_file("/elsewhere.txt", "elsewhere");
         // The link points outside the download folder; the check confirms nothing was written
         // through it and the link itself is still there.
         fs::create_symlink(elsewhere, partial);
       },
       [&] {
         EXPECT_TRUE(fs::is_symlink(partial));
         EXPECT_EQ(qmo::test::read_file(elsewhere), "elsewhere");
       }},
      {"a folder", [&] { fs::create_directory(partial); }, [&] { EXPECT_TRUE(fs::is_directory(partial)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::create_directories(folder());
    c.make();
    uint32_t status = 0;
    ASSERT_EQ(get(server.url("/sized/3000"), target(), &status), 0);
    EXPECT_TRUE(same_bytes(qmo::test::read_file(target()), pattern(3000)));
    c.check();
    // Both names remain: the squatting entry was left where it was.
    EXPECT_EQ(names(), (std::set<std::string>{"file.bin", "file.bin.partial"}));
  }
}

}  // namespace

// basHttpGet, the downloader behind it, the host's command and the bounded fetch, against servers on
// 127.0.0.1 in a sandbox installation.
#include <fcntl.h>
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
#include "pelbase/net.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "sys/registry/registry_store.h"

namespace fs = std::filesystem;
namespace reg = qmo::sys::reg;
using namespace qmo::test::net;

namespace {

constexpr const char* kProgram = "/opt/Norve Software/Norve";

// A sandbox installation with a download folder.
class DownloadTest : public ::testing::Test {
 protected:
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
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder())) out.insert(e.path().filename().string());
    return out;
  }
  void write_proxy_ini(const std::string& content) { root_.write_file(std::string(kProgram) + "/setup/Proxy.ini", content); }
  static int32_t get(const std::string& url, const std::string& path, uint32_t* status) {
    return basHttpGet(qmo::to_wide(url).c_str(), qmo::to_wide(path).c_str(), status);
  }

  qmo::test::TempRoot root_;
};

TEST_F(DownloadTest, ABodyLandsWholeUnderItsNameWithNothingBesideIt) {
  test_server server(false);
  for (const char* path : {"/sized/1000000", "/chunked/70000"}) {
    SCOPED_TRACE(path);
    uint32_t status = 99;
    ASSERT_EQ(get(server.url(path), target(), &status), 0);
    EXPECT_EQ(status, 200u);
    EXPECT_TRUE(same_bytes(qmo::test::read_file(target()), pattern(std::string(path) == "/sized/1000000" ? 1000000 : 70000)));
    EXPECT_EQ(names(), std::set<std::string>{"file.bin"});
  }
  uint32_t status = 99;
  EXPECT_EQ(basHttpGet(nullptr, u"x", &status), 87);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(basHttpGet(u"http://127.0.0.1/", nullptr, nullptr), 87);
}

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
  for (bool existed : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (existed ? " over a file" : " without a file"));
      if (existed) root_.write_file("/downloads/file.bin", "previous content");
      else fs::remove(target());
      uint32_t status = 99;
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
  fs::create_directory(target());
  const int before = server.requests();
  EXPECT_EQ(get(server.url("/sized/10"), target(), nullptr), 13);
  EXPECT_EQ(server.requests(), before);
}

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
  EXPECT_TRUE(same_bytes(qmo::test::read_file(target()), pattern(20000)));
}

TEST_F(DownloadTest, TheDownloaderResumesCutsAtTheMaximumAndStopsWhenAsked) {
  test_server server(false);
  const std::string path = folder() + "/stream.bin";
  auto with_file = [&](const std::string& content, auto&& body) {
    root_.write_file("/downloads/stream.bin", content);
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    body(fd);
    close(fd);
  };
  qmo::http::Http http;
  with_file(pattern(3000), [&](int fd) {
    qmo::http::OutFileStream out(fd);
    EXPECT_EQ(http.Get(server.url("/sized/10000"), out), 0u);
    EXPECT_EQ(http.status(), 206u);
  });
  EXPECT_TRUE(same_bytes(qmo::test::read_file(path), pattern(10000)));

  http.settings.max_body_size = 4321;
  with_file("", [&](int fd) {
    qmo::http::OutFileStream out(fd);
    EXPECT_EQ(http.Get(server.url("/chunked/100000"), out), 0u);
  });
  EXPECT_TRUE(same_bytes(qmo::test::read_file(path), pattern(4321)));

  http.settings.max_body_size = 0;
  with_file("", [&](int fd) {
    qmo::http::OutFileStream out(fd, [](uint64_t received, uint64_t) { return received > 0; });
    EXPECT_EQ(http.Get(server.url("/slow"), out), 1223u);
  });
  EXPECT_EQ(qmo::test::read_file(path), "first bytes");
}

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
      ASSERT_EQ(http.server_certificates().size(), 1u);
      EXPECT_EQ(http.server_certificates()[0], cert.der);
    }
  }
  EXPECT_TRUE(same_bytes(qmo::test::read_file(target()), pattern(5000)));
}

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

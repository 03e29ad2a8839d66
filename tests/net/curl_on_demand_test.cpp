// libcurl is loaded at the first transfer, not when a process loads or starts the library; when it
// cannot be loaded, every kind of transfer fails with the loader's code instead of crashing.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/exceptions.h"
#include "common/test_support.h"
#include "net/curl_library.h"
#include "net/http_download.h"
#include "net/http_handlers.h"
#include "net/net_diag.h"
#include "net/net_test_support.h"
#include "net/url_cracker.h"

namespace fs = std::filesystem;
namespace net = qmo::net;
using namespace qmo::test::net;

namespace {

// The code of a request that could not be transferred (the handler may refuse to be made), or -1
// when nothing threw.
template <typename Handler>
int32_t send_failure(const std::string& url) {
  auto request = std::make_shared<net::HttpRequest>();
  net::SetRequestUrl(*request, url);
  request->output = std::make_shared<net::ContainerOutputStream>();
  try {
    Handler handler;
    handler.SetSettings(std::make_shared<net::HttpSettings>());
    handler.SetProxySettings(std::make_shared<net::ProxySettings>());
    (void)handler.Send(request);
  } catch (const qmo::exceptions::detail::base& e) {
    return e.code();
  }
  return -1;
}

}  // namespace

// Arguments: the file to load as libcurl, a URL, a target file. Prints what each client returned.
QMO_TEST_CHILD(transfers_without_curl) {
  if (argc != 3) return 2;
  net::detail::set_curl_file_for_tests(argv[0]);
  std::printf("sync %d\n", send_failure<net::WinHttpSyncMessageHandler>(argv[1]));
  std::printf("async %d\n", send_failure<net::WinHttpMessageHandler>(argv[1]));
  try {
    (void)qmo::net_diag::make_curl_wrapper()->HttpCheck("GET", argv[1], net::HttpHeaders(), "", nullptr);
    std::printf("check -1\n");
  } catch (const qmo::exceptions::detail::base& e) {
    std::printf("check %d\n", e.code());
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    qmo::http::Http http;
    const uint32_t rc = qmo::http::DownloadToFile(http, argv[1], argv[2]);
    std::printf("download %u %s\n", rc, http.failure_text().find(argv[0]) != std::string::npos ? "named" : "unnamed");
  }
  std::printf("target %s\n", fs::exists(argv[2]) ? "exists" : "absent");
  return 0;
}

TEST(CurlOnDemand, StartingTheLibraryMapsNeitherCurlNorFreetypeAndTheFirstDownloadLoadsCurl) {
  qmo::test::TempRoot root;
  ASSERT_EQ(qmo::test::run_program({qmo::test::bin_dir() + "/pelbase", "setup", "--root", root.path(), "--local-services"}), 0);
  test_server server(false);
  const std::string target = root.path("/downloaded.bin");
  std::string out;
  EXPECT_EQ(qmo::test::run_program({qmo::test::bin_dir() + "/curl_on_demand_probe", server.url("/sized/1000"), target},
                                   &out),
            0)
      << out;
  EXPECT_EQ(out,
            "loaded curl=0 freetype=0\n"
            "started curl=0 freetype=0\n"
            "downloaded curl=1 freetype=0\n"
            "download 0 status 200\n");
  EXPECT_TRUE(same_bytes(qmo::test::read_file(target), pattern(1000)));
}

TEST(CurlOnDemand, EveryClientFailsWithTheLoadersCodeWhenCurlCannotBeLoaded) {
  qmo::test::TempRoot root;
  root.write_file("/not_a_library.so", "plain text\n");
  struct case_t {
    std::string file;
    int code;  // 126 not found, 193 found but not loadable
  };
  for (const case_t& c : {case_t{"libcurl-absent.so.4", 126}, case_t{root.path("/not_a_library.so"), 193}}) {
    SCOPED_TRACE(c.file);
    std::string out;
    ASSERT_EQ(qmo::test::run_program(qmo::test::child_command("transfers_without_curl",
                                                              {c.file, "http://127.0.0.1:9/x", root.path("/x.bin")}),
                                     &out),
              0)
        << out;
    const std::string code = std::to_string(c.code);
    EXPECT_EQ(out, "sync " + code + "\nasync " + code + "\ncheck " + code + "\ndownload " + code +
                       " named\ndownload " + code + " named\ntarget absent\n");
  }
}

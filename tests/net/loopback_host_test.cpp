// The host's ping and route reports for both loopback addresses, as the run command's main job
// prints them.
#include <gtest/gtest.h>

#include <string>

#include "common/test_support.h"
#include "net/net_diag.h"

namespace qmo::net_diag {
namespace {

// Sends a single ICMPv6 echo to ::1 with a 1000 ms wait. It returns true only when the call
// reports 0 and that one request got a reply, so a host without a working IPv6 loopback skips the
// ::1 checks instead of failing them.
bool ipv6_loopback_answers() {
  auto executor = diag_factory::create_test_executor();
  const ping_result p = executor->PingAddress({kFamilyIpv6, "::1"}, 1000, 1, nullptr);
  return p.result == 0 && p.received == 1;
}

TEST(NetDiagHostLoopback, PingAndTraceBothLoopbackAddresses) {
  test::TempRoot root;
  const std::string pelbase = test::bin_dir() + "/pelbase";
  // Each address runs in the same temporary root through the built pelbase binary. The ping and
  // trace checks below are identical for both address families.
  for (const std::string address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    if (address == "::1" && !ipv6_loopback_answers()) {
      std::printf("::1 does not answer ICMPv6 echo here; its reports are not checked\n");
      continue;
    }
    std::string out;
    ASSERT_EQ(test::run_program({pelbase, "--root", root.path(), "diag", "ping", address, "--count", "2", "--timeout", "2000"}, &out), 0);
    // rfind at position 0 checks a prefix: the report opens with the UTF-8 byte-order mark and
    // CRLF line ends, and a numeric target appears both as the name and in brackets.
    EXPECT_EQ(out.rfind("\xEF\xBB\xBFPinging " + address + " [" + address + "]:\r\nReply from " + address + ": time=", 0), 0u) << out;
    EXPECT_NE(out.find("    Packets: Sent = 2, Received = 2, Lost = 0 (0% loss),\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    Minimum = "), std::string::npos) << out;

    ASSERT_EQ(test::run_program({pelbase, "--root", root.path(), "diag", "trace", address, "--timeout", "2000"}, &out), 0);
    // Loopback is reached directly, so the header must count exactly one hop.
    EXPECT_EQ(out.rfind("\xEF\xBB\xBFTracing route to " + address + " over a 1 hops:\r\n\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("\r\n  1 "), std::string::npos) << out;
    EXPECT_NE(out.find(" ms  " + address + "\r\n\r\nTrace complete."), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace qmo::net_diag

// Network diagnostics against this machine: the resolver on /etc/hosts names, ICMP echo to the
// loopback addresses, cancellation and time-outs, and the exact text of the reports.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/exceptions.h"
#include "common/log_capture.h"
#include "common/test_support.h"
#include "net/net_diag.h"

namespace qmo::net_diag {
namespace {

// The IPv6 checks below are gated on this. It requires both a successful numeric resolve of ::1
// and one answered echo, so hosts without IPv6 skip those parts rather than fail them.
bool loopback_v6() {
  auto executor = diag_factory::create_test_executor();
  const resolution r = executor->Resolve("::1", 1000, kFamilyIpv6, nullptr);
  if (r.result != 0) return false;
  const ping_result p = executor->PingAddress({kFamilyIpv6, "::1"}, 1000, 1, nullptr);
  return p.result == 0 && p.received == 1;
}

TEST(NetDiagStopper, CallbacksRunOnceOnCancelAndNotAfterUnregister) {
  test_stopper stopper;
  int kept = 0;
  int dropped = 0;
  const uint64_t keep = stopper.register_callback([&] { ++kept; });
  const uint64_t drop = stopper.register_callback([&] { ++dropped; });
  stopper.unregister(drop);
  EXPECT_FALSE(stopper.cancel_requested());
  stopper.cancel();
  // A second cancel must not run the callbacks again, which the count of 1 below confirms.
  stopper.cancel();
  EXPECT_TRUE(stopper.cancel_requested());
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  // Unregistering after the cancel is accepted. The stopper stays cancelled for the registration
  // that follows.
  stopper.unregister(keep);
  // A test that starts after the cancel sees it at once through its own callback.
  int late = 0;
  { stopper_registration registration(&stopper, [&] { ++late; }); }
  // The count is exactly 1, so leaving the scope does not run the callback a second time.
  EXPECT_EQ(late, 1);
}

TEST(NetDiagResolve, LocalNamesTimeOutAndCancel) {
  test::LogCapture log;
  auto executor = diag_factory::create_test_executor();
  // Asking for kFamilyIpv4 must filter out any IPv6 entries the resolver also returns for
  // localhost.
  const resolution v4 = executor->Resolve("localhost", 2000, kFamilyIpv4, nullptr);
  ASSERT_EQ(v4.result, 0u);
  ASSERT_FALSE(v4.addresses.empty());
  for (const auto& a : v4.addresses) EXPECT_EQ(a.family, kFamilyIpv4) << a.text;
  EXPECT_EQ(v4.addresses.front(), (address{kFamilyIpv4, "127.0.0.1"}));
  EXPECT_TRUE(log.contains(kCategory, "Resolving host: localhost"));
  // The exact log texts are part of the contract, quoted host and ip included.
  EXPECT_TRUE(log.contains(kCategory, "host 'localhost' resolved to ip '127.0.0.1'."));

  // Numeric IPv6 keeps its family and comes back in the shortened text form.
  const resolution v6 = executor->Resolve("0:0:0:0:0:0:0:1", 2000, kFamilyOther, nullptr);
  ASSERT_EQ(v6.result, 0u);
  ASSERT_EQ(v6.addresses.size(), 1u);
  EXPECT_EQ(v6.addresses.front(), (address{kFamilyIpv6, "::1"}));

  // A lookup that has no time left ends with 1460 and leaves nothing behind (the sanitizer's leak
  // check sees a lookup that finishes in the background).
  const resolution late = executor->Resolve("localhost", 0, kFamilyOther, nullptr);
  // A zero time budget fails with this code even for a name that resolves at once.
  EXPECT_EQ(late.result, 1460u);
  EXPECT_TRUE(late.addresses.empty());

  test_stopper stopper;
  // The stopper is already cancelled before Resolve starts, so the call must end with 1223 despite
  // its 5000 ms budget.
  stopper.cancel();
  const resolution cancelled = executor->Resolve("localhost", 5000, kFamilyOther, &stopper);
  EXPECT_EQ(cancelled.result, 1223u);
  EXPECT_TRUE(cancelled.addresses.empty());
}

TEST(NetDiagPing, LoopbackAnswersEveryRequest) {
  test::LogCapture log;
  auto executor = diag_factory::create_test_executor();
  // Ping takes a host text and resolves it first. PingAddress, used below, takes an already typed
  // address.
  const ping_result v4 = executor->Ping("127.0.0.1", 2000, 3, nullptr);
  ASSERT_EQ(v4.result, 0u);
  EXPECT_EQ(v4.target, "127.0.0.1");
  EXPECT_EQ(v4.sent, 3u);
  EXPECT_EQ(v4.received, 3u);
  ASSERT_EQ(v4.replies.size(), 3u);
  for (const auto& reply : v4.replies) {
    EXPECT_EQ(reply.address, "127.0.0.1");
    EXPECT_EQ(reply.status, 0u);
    // Every reply must come back within the 2000 ms per-request timeout.
    EXPECT_LT(reply.round_trip_ms, 2000u);
  }
  EXPECT_TRUE(log.contains(kCategory, "Sending 3 ICMP requests to address 127.0.0.1"));
  // Packet loss is logged as a fraction with two decimals: 0 of 3 lost gives 0.00.
  EXPECT_TRUE(log.contains(kCategory, "ICMP requests sent (3), packet loss (0.00)"));

  // The skip comes after the IPv4 checks, so those still count on hosts without IPv6.
  if (!loopback_v6()) GTEST_SKIP() << "no IPv6 loopback here";
  const ping_result v6 = executor->PingAddress({kFamilyIpv6, "::1"}, 2000, 2, nullptr);
  ASSERT_EQ(v6.result, 0u);
  EXPECT_EQ(v6.received, 2u);
  ASSERT_EQ(v6.replies.size(), 2u);
  EXPECT_EQ(v6.replies.front().address, "::1");
}

TEST(NetDiagPing, FailuresBeforeTheFirstRequest) {
  auto executor = diag_factory::create_test_executor();
  // An unresolvable host gives the resolver's code and sends nothing.
  const ping_result unknown = executor->Ping("no-such-host.invalid", 500, 3, nullptr);
  EXPECT_NE(unknown.result, 0u);
  EXPECT_EQ(unknown.sent, 0u);
  EXPECT_TRUE(unknown.replies.empty());

  test_stopper stopper;
  stopper.cancel();
  // A pre-cancelled stopper gives Ping the same 1223 code that Resolve returned above.
  EXPECT_EQ(executor->Ping("127.0.0.1", 500, 3, &stopper).result, 1223u);

  // Three malformed inputs cover a family that is neither IPv4 nor IPv6, a family that does not
  // match the text, and text that does not parse. Each one must throw rather than return a result
  // code.
  for (const address& bad : {address{kFamilyOther, "127.0.0.1"}, address{kFamilyIpv4, "::1"},
                             address{kFamilyIpv4, "not an address"}}) {
    EXPECT_THROW((void)executor->PingAddress(bad, 500, 1, nullptr), exceptions::error) << bad.text;
  }
}

TEST(NetDiagTrace, LoopbackIsOneHop) {
  test::LogCapture log;
  auto executor = diag_factory::create_test_executor();
  const trace_option quick{30, 3, 2000};
  const std::vector<route_hop> v4 = executor->TraceRouteV4("127.0.0.1", quick);
  ASSERT_EQ(v4.size(), 1u);
  EXPECT_EQ(v4[0].hop, 1u);
  EXPECT_EQ(v4[0].error, 0u);
  EXPECT_EQ(v4[0].address, "127.0.0.1");
  // The summary must keep min <= avg <= max.
  EXPECT_LE(v4[0].min_ms, v4[0].avg_ms);
  EXPECT_LE(v4[0].avg_ms, v4[0].max_ms);

  // A tracer whose hop notification says stop keeps no hop; one whose probe notification says stop
  // ends after the first probe.
  struct stop_at_hop : CTraceRoute {
    int hops = 0;
    // The comma operator counts the call and then returns false, asking the tracer to stop.
    bool OnHop(const route_hop&) override { return ++hops, false; }
  } at_hop;
  std::vector<route_hop> kept;
  // Stopping from OnHop still returns 0, and the hop it was offered is not appended to kept.
  EXPECT_EQ(at_hop.Trace({kFamilyIpv4, "127.0.0.1"}, quick, kept), 0u);
  EXPECT_EQ(at_hop.hops, 1);
  EXPECT_TRUE(kept.empty());
  struct stop_at_probe : CTraceRoute {
    int probes = 0;
    bool OnProbe(const route_hop& hop, uint32_t) override {
      EXPECT_EQ(hop.address, "127.0.0.1");
      return ++probes, false;
    }
  } at_probe;
  // The kept vector is reused from the previous trace and is still empty. One call to OnProbe
  // proves no further probes were sent after it returned false.
  EXPECT_EQ(at_probe.Trace({kFamilyIpv4, "127.0.0.1"}, quick, kept), 0u);
  EXPECT_EQ(at_probe.probes, 1);

  // try/catch is used instead of EXPECT_THROW so the code and exact message can be checked.
  try {
    (void)executor->TraceRouteV4("no-such-host.invalid", {30, 3, 300});
    ADD_FAILURE() << "a trace to an unknown host must throw";
  } catch (const exceptions::error& e) {
    EXPECT_NE(e.code(), 0);
    // The exception text ends at the quoted host. Only the log line checked next carries a further
    // " (" detail.
    EXPECT_STREQ(e.what(), "Failed to trace route for ipv4 host: 'no-such-host.invalid'");
  }
  EXPECT_TRUE(log.contains(kCategory, "Failed to trace route for ipv4 host: 'no-such-host.invalid' ("));

  if (!loopback_v6()) GTEST_SKIP() << "no IPv6 loopback here";
  std::string text;
  const std::vector<route_hop> v6 =
      executor->TraceRouteAddress({kFamilyIpv6, "0:0:0:0:0:0:0:1"}, text, quick);
  EXPECT_EQ(text, "::1");
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_EQ(v6[0].address, "::1");
  EXPECT_EQ(v6[0].error, 0u);
}

TEST(NetDiagHost, CommandsPrintTheReports) {
  test::TempRoot root;
  const std::string pelbase = test::bin_dir() + "/pelbase";
  std::string out;
  // The command's exit code is 0 on success and 2 for a failed lookup, an unknown subcommand or a
  // missing argument, as the calls below check.
  ASSERT_EQ(test::run_program({pelbase, "--root", root.path(), "diag", "ping", "127.0.0.1", "--count", "2"}, &out), 0);
  EXPECT_EQ(out.rfind("\xEF\xBB\xBFPinging 127.0.0.1 [127.0.0.1]:\r\nReply from 127.0.0.1: time=", 0), 0u) << out;
  EXPECT_NE(out.find("Sent = 2, Received = 2, Lost = 0 (0% loss)"), std::string::npos) << out;
  ASSERT_EQ(test::run_program({pelbase, "--root", root.path(), "diag", "trace", "127.0.0.1", "--timeout", "2000"}, &out), 0);
  EXPECT_NE(out.find(" ms  127.0.0.1\r\n\r\nTrace complete."), std::string::npos) << out;
  ASSERT_EQ(test::run_program({pelbase, "--root", root.path(), "diag", "resolve", "127.0.0.1"}, &out), 0);
  // Resolve prints the family and the address with a plain "\n", unlike the CRLF reports of ping
  // and trace.
  EXPECT_EQ(out, "IPv4 127.0.0.1\n");
  // With --timeout 0, even localhost fails to resolve, as Resolve did above with a zero budget,
  // and the command exits with 2.
  EXPECT_EQ(test::run_program({pelbase, "--root", root.path(), "diag", "resolve", "localhost", "--timeout", "0"}, &out), 2);
  EXPECT_EQ(test::run_program({pelbase, "--root", root.path(), "diag", "bogus", "x"}, &out), 2);
  EXPECT_EQ(test::run_program({pelbase, "--root", root.path(), "diag", "ping"}, &out), 2);
}

TEST(NetDiagReports, PingText) {
  ping_result result;
  result.target = "10.0.0.1";
  result.sent = 5;
  result.received = 4;
  // Four replies of 3, 1, 9 and 4 ms give minimum 1, maximum 9, and an average of 17/4 = 4.25,
  // shown as 4ms. Sent 5 with 4 received gives Lost 1, which is 20%.
  for (uint32_t ms : {3u, 1u, 9u, 4u}) result.replies.push_back({"10.0.0.1", ms, 0});
  // The name passed in heads the report, and the result's numeric target follows it in brackets.
  EXPECT_EQ(ping_report("example.test", result),
            "\xEF\xBB\xBFPinging example.test [10.0.0.1]:\r\n"
            "Reply from 10.0.0.1: time=3ms status=0\r\n"
            "Reply from 10.0.0.1: time=1ms status=0\r\n"
            "Reply from 10.0.0.1: time=9ms status=0\r\n"
            "Reply from 10.0.0.1: time=4ms status=0\r\n"
            "\r\nPing statistics:\r\n"
            "    Packets: Sent = 5, Received = 4, Lost = 1 (20% loss),\r\n"
            "Approximate round trip times in milli-seconds:\r\n"
            "    Minimum = 1ms, Maximum = 9ms, Average = 4ms");

  // Nothing received (or nothing sent): no round-trip section, no division by zero.
  ping_result none;
  // With no target set, the header has no bracketed address. With no replies, both the reply lines
  // and the round-trip section are absent, and the text ends after the packets line.
  none.sent = 3;
  EXPECT_EQ(ping_report("h", none),
            "\xEF\xBB\xBFPinging h:\r\n\r\nPing statistics:\r\n"
            "    Packets: Sent = 3, Received = 0, Lost = 3 (100% loss),\r\n");
  // A default result has sent 0, yet the loss percentage prints 0% instead of dividing by zero.
  EXPECT_NE(ping_report("h", ping_result{}).find("Lost = 0 (0% loss)"), std::string::npos);
}

TEST(NetDiagReports, RouteText) {
  // The fields of each hop are hop number, error, address, min, avg and max. The report prints its
  // columns in the order min, max, avg, each value right-aligned to width 6 before " ms". Hop 2
  // carries error 11010 and an empty address, yet it prints as zeros with no error text. The
  // header count comes from the vector size, 3.
  const std::vector<route_hop> hops = {{1, 0, "192.168.1.1", 1, 2, 3},
                                       {2, 11010, "", 0, 0, 0},
                                       {3, 0, "10.20.30.40", 12, 345, 1234}};
  EXPECT_EQ(route_report("target.test", hops),
            "\xEF\xBB\xBFTracing route to target.test over a 3 hops:\r\n"
            "\r\n      min      max      avg\r\n"
            "  1     1 ms     3 ms     2 ms  192.168.1.1\r\n"
            "  2     0 ms     0 ms     0 ms  \r\n"
            "  3    12 ms  1234 ms   345 ms  10.20.30.40\r\n"
            "\r\nTrace complete.");
}

}  // namespace
}  // namespace qmo::net_diag

/*
 * Formats the support collectors' ping and route reports and runs the tests behind them.
 * collect_ping_report and collect_route_report each build a fresh executor, run the test on the
 * calling thread with no stopper, and pass the result to ping_report or route_report, which only
 * format it. The route collector tries IPv6 first and falls back to IPv4 when the IPv6 trace
 * throws or finds no hop, so an error can only come from the IPv4 trace.
 */
#include <algorithm>
#include <cstdio>
#include <string>

#include "net/net_diag.h"

namespace qmo::net_diag {

namespace {

constexpr const char* kBom = "\xEF\xBB\xBF";

// Pads on the left only; text at or beyond `width` comes back whole, so right("1234", 3) is "1234"
// and the columns after it shift.
std::string right(const std::string& text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

}  // namespace

std::string ping_report(const std::string& host, const ping_result& result) {
  std::string out = kBom;
  out += "Pinging " + host;
  out += result.target.empty() ? std::string(":\r\n") : " [" + result.target + "]:\r\n";
  uint64_t sum = 0;
  uint32_t min = 0;
  uint32_t max = 0;
  for (size_t i = 0; i < result.replies.size(); ++i) {
    const ping_reply& reply = result.replies[i];
    out += "Reply from " + reply.address + ": time=" + std::to_string(reply.round_trip_ms) +
           "ms status=" + std::to_string(reply.status) + "\r\n";
    sum += reply.round_trip_ms;
    // The minimum is seeded from the first reply, because a start value of 0 would always win; the
    // maximum can start at 0 since times are unsigned.
    min = i == 0 ? reply.round_trip_ms : std::min(min, reply.round_trip_ms);
    max = std::max(max, reply.round_trip_ms);
  }
  // More received than sent counts as 0 lost instead of wrapping around.
  const uint32_t lost = result.sent > result.received ? result.sent - result.received : 0;
  // Truncated, not rounded: 3 sent and 1 lost gives 100.0 / 3 * 1 = 33.3, reported as 33; nothing
  // sent gives 0 and avoids dividing by zero.
  const int loss = result.sent == 0 ? 0 : static_cast<int>(100.0 / result.sent * lost);
  out += "\r\nPing statistics:\r\n";
  out += "    Packets: Sent = " + std::to_string(result.sent) + ", Received = " +
         std::to_string(result.received) + ", Lost = " + std::to_string(lost) + " (" +
         std::to_string(loss) + "% loss),\r\n";
  // The average divides by the number of replies, not by `received`; the empty check keeps that
  // division away from zero. The report ends without a line break.
  if (result.received > 0 && !result.replies.empty()) {
    out += "Approximate round trip times in milli-seconds:\r\n";
    out += "    Minimum = " + std::to_string(min) + "ms, Maximum = " + std::to_string(max) +
           "ms, Average = " + std::to_string(sum / result.replies.size()) + "ms";
  }
  return out;
}

std::string collect_ping_report(const std::string& host) {
  auto executor = diag_factory::create_test_executor();
  return ping_report(host, executor->Ping(host, 5000, 5, nullptr));
}

std::string collect_route_report(const std::string& host, const trace_option& option) {
  auto executor = diag_factory::create_test_executor();
  std::vector<route_hop> hops;
  try {
    hops = executor->TraceRouteV6(host, option);
  } catch (const std::exception&) {
    // Hosts without an IPv6 route are the common case; the IPv4 trace below answers for them.
  }
  if (hops.empty()) hops = executor->TraceRouteV4(host, option);
  return route_report(host, hops);
}

std::string route_report(const std::string& host, const std::vector<route_hop>& hops) {
  std::string out = kBom;
  out += "Tracing route to " + host + " over a " + std::to_string(hops.size()) + " hops:\r\n";
  out += "\r\n" + right("min", 9) + right("max", 9) + right("avg", 9) + "\r\n";
  for (size_t i = 0; i < hops.size(); ++i) {
    const route_hop& hop = hops[i];
    // The first column is the hop's position in the list plus one, not its `hop` field; a 6-wide
    // time plus " ms" fills the 9-wide header columns.
    out += right(std::to_string(i + 1), 3) + right(std::to_string(hop.min_ms), 6) + " ms" +
           right(std::to_string(hop.max_ms), 6) + " ms" + right(std::to_string(hop.avg_ms), 6) +
           " ms  " + hop.address + "\r\n";
  }
  out += "\r\nTrace complete.";
  return out;
}

}  // namespace qmo::net_diag

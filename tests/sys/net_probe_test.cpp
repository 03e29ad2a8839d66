// The resolver configuration reader of the network probes.
#include <gtest/gtest.h>

#include <string>

#include "common/test_support.h"
#include "sys/net/net_probe.h"

namespace qmo::sys {
namespace {

// Turns each parsed address into its text, in order, so a result list compares against plain
// strings.
std::vector<std::string> texts(const std::vector<ip_address>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(ip_address_text(a));
  return out;
}

TEST(NetProbe, DnsServersFromResolverConfiguration) {
  test::TempRoot root;
  root.write_file("/resolv.conf",
                  "# comment nameserver 1.1.1.1\n"
                  "search example.test\n"
                  "nameserver 192.0.2.53\n"
                  "  nameserver\t2001:db8::1  \r\n"
                  "nameserver fe80::1%eth0\n"
                  "nameserver not-an-address\n"
                  "nameservers 192.0.2.99\n"
                  "nameserver ::ffff:192.0.2.7\n"
                  "nameserver 127.0.0.53");
  // Only lines whose first word is exactly nameserver count, with blanks, a tab and a CR around it
  // ignored. The zone after % is dropped, an unparsable address is skipped and file order is kept.
  EXPECT_EQ(texts(dns_servers(root.path("/resolv.conf"))),
            (std::vector<std::string>{"192.0.2.53", "2001:db8::1", "fe80::1", "::ffff:192.0.2.7",
                                      "127.0.0.53"}));
  // A file that cannot be read gives an empty list rather than an error.
  EXPECT_TRUE(dns_servers(root.path("/missing.conf")).empty());
}

TEST(NetProbe, AddressText) {
  for (const char* text : {"127.0.0.1", "::1", "2001:db8::1:0:0:1", "::ffff:10.1.2.3", "::"}) {
    ip_address a;
    ASSERT_TRUE(parse_ip_address(text, a)) << text;
    EXPECT_EQ(ip_address_text(a), text);
  }
  ip_address a;
  EXPECT_FALSE(parse_ip_address("localhost", a));
  // A default-constructed address prints as empty text.
  EXPECT_TRUE(ip_address_text(ip_address{}).empty());
}

}  // namespace
}  // namespace qmo::sys

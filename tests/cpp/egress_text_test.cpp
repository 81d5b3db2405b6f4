// Address parsing, the not-globally-reachable table, line splitting and the
// capture adjudication below the Python layer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/embeddings/bench.hpp"
#include "core/embeddings/sealed_network_check.hpp"
#include "core/embeddings/traffic_log_parser.hpp"
#include "vt/ip.hpp"
#include "vt/pytext.hpp"

namespace {

using vt::ip::parse_address;
using vt::ip::parse_network;

TEST(IpAddress, StrictForms) {
  // A dotted tail counts as two groups, so six groups before it make eight; with seven, as in the
  // refused list, there would be nine. "::" may also stand for a single group.
  for (const char* ok : {"0.0.0.0", "255.255.255.255", "10.0.0.1", "::", "::1", "1::", "fe80::1%eth0",
                         "2001:db8::8:800:200c:417a", "::ffff:192.0.2.1", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:1.2.3.4",
                         "::1:2:3:4:5:6:7", "1:2:3:4:5:6:7::"})
    EXPECT_TRUE(parse_address(ok).has_value()) << ok;
  // Octets with a leading zero, brackets, ports, prefixes and surrounding spaces are refused, as
  // are digits outside ASCII: the last entry starts with an Arabic-Indic one.
  for (const char* bad : {"", "010.0.0.1", "256.0.0.1", "1.2.3", "1.2.3.4.5", "[::1]", "10.0.0.1:443", "localhost",
                          "10.0.0.0/8", " 10.0.0.1", "1:2:3:4:5:6:7:8:9", "1::2::3", ":1::", "1:::2", "12345::",
                          "fe80::1%", "::1.2.3", "1:2:3:4:5:6:7:1.2.3.4", "\xd9\xa1.0.0.1"})
    EXPECT_FALSE(parse_address(bad).has_value()) << bad;
}

TEST(IpNetwork, LenientWithPrefixNetmaskOrHostmask) {
  struct Case {
    const char* text;
    const char* inside;
    const char* outside;
  } cases[] = {
      {"10.1.2.3/8", "10.200.0.1", "11.0.0.1"},
      {"10.0.0.0/255.0.0.0", "10.9.9.9", "11.0.0.0"},
      {"10.0.0.0/0.255.255.255", "10.9.9.9", "11.0.0.0"},
      {"192.168.1.7", "192.168.1.7", "192.168.1.8"},
      {"fd00::1/8", "fd12::9", "fe00::1"},
      {"0.0.0.0/0", "8.8.8.8", "::1"},
      {"10.0.0.0/008", "10.1.1.1", "9.1.1.1"},
  };
  for (const auto& c : cases) {
    auto n = parse_network(c.text);
    ASSERT_TRUE(n.has_value()) << c.text;
    EXPECT_TRUE(n->contains(*parse_address(c.inside))) << c.text;
    EXPECT_FALSE(n->contains(*parse_address(c.outside))) << c.text;
  }
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/255.0.255.0", "fd00::/ffff::", "10.0.0.0/8/8",
                          "10.0.0.0/", "10.0.0.0/-1", " 10.0.0.0/8", "garbage"})
    EXPECT_FALSE(parse_network(bad).has_value()) << bad;
}

TEST(IpClass, PrivateTableLessSharedSpace) {
  for (const char* priv : {"10.1.1.1", "172.16.0.1", "192.168.1.1", "169.254.1.1", "127.0.0.1", "0.1.2.3",
                           "192.0.2.5", "198.18.0.1", "240.0.0.1", "255.255.255.255", "192.0.0.8", "fd00::1",
                           "fe80::1", "::1", "::", "2001:db8::1", "::ffff:10.0.0.1"})
    EXPECT_TRUE(vt::ip::is_private(*parse_address(priv))) << priv;
  for (const char* pub : {"100.64.0.1", "1.2.3.4", "8.8.8.8", "192.0.0.9", "192.0.0.10", "2001:4860::8888",
                          "2001:1::1", "2001:20::1", "::ffff:8.8.8.8"})
    EXPECT_FALSE(vt::ip::is_private(*parse_address(pub))) << pub;
  EXPECT_TRUE(vt::ip::is_loopback(*parse_address("127.8.9.10")));
  EXPECT_TRUE(vt::ip::is_loopback(*parse_address("::ffff:127.0.0.1")));
  EXPECT_FALSE(vt::ip::is_loopback(*parse_address("::2")));
}

TEST(PyText, SplitlinesBoundaries) {
  using V = std::vector<std::string_view>;
  // Empty text has no lines, and a final break adds no empty line after it.
  EXPECT_EQ(vt::text::splitlines(""), V{});
  EXPECT_EQ(vt::text::splitlines("a\nb\r\nc\rd"), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(vt::text::splitlines("a\n"), V{"a"});
  EXPECT_EQ(vt::text::splitlines("a\n\nb"), (V{"a", "", "b"}));
  // The literals are split because a hex escape takes in all hex digits that follow: "\x0bb" would
  // be read as one escape.
  EXPECT_EQ(vt::text::splitlines("a\x0b" "b\x0c" "c\x1c" "d\x1d" "e\x1e" "f"), (V{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(vt::text::splitlines("a\xc2\x85" "b\xe2\x80\xa8" "c\xe2\x80\xa9" "d"), (V{"a", "b", "c", "d"}));
  // Not boundaries: U+0085's neighbours, U+2027, a lone C2.
  EXPECT_EQ(vt::text::splitlines("a\xc2\x86" "b\xe2\x80\xa7" "c\x1f" "d").size(), 1u);
  EXPECT_EQ(vt::text::splitlines("\r\n\r\n"), (V{"", ""}));
  // Every break at every place of an eight-byte word, and a CR LF split across two.
  for (std::string_view brk : {"\n", "\r", "\r\n", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\xc2\x85", "\xe2\x80\xa8",
                               "\xe2\x80\xa9"}) {
    // For k = 7 a CR LF has its CR in the last byte of the first word and its LF in the next. When
    // k is a multiple of 5 nothing follows the break, so only one line is expected.
    for (std::size_t k = 0; k <= 17; ++k) {
      const std::string before(k, 'x'), after(k % 5, 'y');
      const std::string text = before + std::string(brk) + after;
      const V want = after.empty() ? V{before} : V{before, after};
      EXPECT_EQ(vt::text::splitlines(text), want) << k;
    }
  }
  // Bytes beyond ASCII that start no break keep the line whole.
  EXPECT_EQ(vt::text::splitlines("abcdefg\xc3\xa9hijklmnop\xe2\x82\xac").size(), 1u);
}

TEST(ProxyHost, SplitsUrlsHostPortsAndBrackets) {
  using vt::embeddings::proxy_host;
  // User details, port and path are dropped and the host keeps its case. Without a scheme a path
  // is refused, as "host/path" shows below.
  EXPECT_EQ(proxy_host("http://user:pw@Proxy.Corp:3128/path?q"), "Proxy.Corp");
  EXPECT_EQ(proxy_host("proxy.corp:3128"), "proxy.corp");
  EXPECT_EQ(proxy_host("proxy.corp"), "proxy.corp");
  EXPECT_EQ(proxy_host("[fd00::5]:3128"), "fd00::5");
  EXPECT_EQ(proxy_host("http://[fd00::5]:8080"), "fd00::5");
  // A bare IPv6 address is taken whole, though "a:b:c", which also has several colons, is refused.
  EXPECT_EQ(proxy_host("fd00::5"), "fd00::5");
  for (const char* bad : {"", "http://", "proxy.corp:80x", ":3128", "a:b:c", "[fd00::5", "proxy\r\n.corp",
                          "pro xy", "1http://x", "host/path"})
    EXPECT_FALSE(proxy_host(bad).has_value()) << bad;
  // The explicit length of 11 carries the NUL and what follows it into the view.
  EXPECT_FALSE(proxy_host(std::string_view("proxy\0.corp", 11)).has_value());
}

TEST(Bench, RssConversionAndNotes) {
  using namespace vt::embeddings::bench;
  EXPECT_EQ(rss_mb_from_kb(204800), 200.0);
  // 123456 / 1024 = 120.5625, rounded to one decimal.
  EXPECT_EQ(rss_mb_from_kb(123456), 120.6);
  EXPECT_EQ(laptop_note(500.0), "meets p95 target");
  // Halves round to the even number, as in Python: 812.5 gives 812 and 813.5 gives 814.
  EXPECT_EQ(laptop_note(812.5), "EXCEPTION: warm p95 812ms > 500ms");
  EXPECT_EQ(laptop_note(813.5), "EXCEPTION: warm p95 814ms > 500ms");
  // The limit is tested on the unrounded value, so 500.4 is an exception even though it prints as
  // 500.
  EXPECT_EQ(laptop_note(500.4), "EXCEPTION: warm p95 500ms > 500ms");
  EXPECT_GE(thread_count(), 1);
}

}  // namespace

// Packet and DNS capture-log adjudication: which outbound destinations and
// which queried names of a capture fall outside an egress allowlist.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vt/ip.hpp"
#include "vt/re.hpp"

namespace vt::embeddings {

inline constexpr std::string_view kHostPattern = R"((?:\[[^\]]+\]|[^\s:]+))";

struct CapturePatterns {
  re::Pattern out;      // the normalised "OUT src:port -> dst:port" summary line
  re::Pattern tcpdump;  // a classic tcpdump IPv4/IPv6 packet line
  re::Pattern dns;      // a dnsmasq query line
  // Beyond those three: what else a packet log holds.
  re::Pattern out_any;      // "OUT src -> dst", ports or none
  re::Pattern ip_any;       // a tcpdump IP/IP6 line (with -e too), ports or none (ICMP, other protocols)
  re::Pattern icmp6_local;  // neighbour discovery and multicast listener messages, after the addresses
  re::Pattern not_egress;   // ARP and tcpdump's own status lines
  re::Pattern dnsmasq_tag;  // "dnsmasq[812]:", the tag of dnsmasq's own log lines
  re::Pattern any_query;    // dnsmasq's query line, any record type ("query[type=65]")
  re::Pattern ip_header;    // where a packet's outer header starts: the first "IP"/"IP6" or link-header ethertype
};
// Compiled once, on first use; shared by every thread.
const CapturePatterns& capture_patterns();

// The internal-only destinations a deployment may reach. Immutable: the
// networks of `cidrs` are read once, at construction.
class EgressAllowlist {
 public:
  EgressAllowlist(std::vector<std::string> cidrs, std::vector<std::string> dns_suffixes, bool allow_loopback,
                  bool allow_private);

  const std::vector<std::string>& cidrs() const { return cidrs_; }
  const std::vector<std::string>& dns_suffixes() const { return dns_suffixes_; }
  bool allow_loopback() const { return allow_loopback_; }
  bool allow_private() const { return allow_private_; }
  // The parseable entries of cidrs, in order.
  const std::vector<ip::Network>& networks() const { return networks_; }

  bool permits_ip(std::string_view ip_text) const;
  // The name (trailing dots dropped, lower-cased) is "localhost", or equals
  // an entry (leading dots dropped, lower-cased) or lies below it on a label
  // boundary. An empty entry admits nothing.
  bool permits_host(std::string_view host) const;

 private:
  std::vector<std::string> cidrs_, dns_suffixes_;
  std::vector<std::string> suffixes_lower_;
  bool allow_loopback_, allow_private_;
  std::vector<ip::Network> networks_;
};

struct CaptureVerdict {
  bool clean = true;
  std::vector<std::string> offending_destinations;
  std::vector<std::string> offending_dns;
  std::int64_t inspected_packets = 0;
  std::int64_t inspected_queries = 0;
  std::string detail;
  // Packet-log lines (numbered from 1, every line counted) that no rule could
  // read: the capture then proves nothing, so the verdict is not clean.
  std::vector<std::int64_t> unclassified_lines;
};

bool is_meaningful(std::string_view line);
std::string_view strip_brackets(std::string_view host);

// Every outbound packet line counts, with ports or without (ICMP, other
// protocols); a tcpdump line counts when its source is one of the allowlist's
// (others are inbound or replies from outside). ICMPv6 neighbour discovery
// and multicast listener messages to link-scoped addresses stay on the link
// and are no offence. ARP and tcpdump's status lines count nowhere; any other
// line, or an endpoint written as a name, is unclassified. A dnsmasq log line
// (tagged "dnsmasq[pid]:") counts only when it is a query; an untagged DNS
// line is judged as a bare name, its first word.
CaptureVerdict parse_capture(std::string_view packet_log, std::string_view dns_log, const EgressAllowlist& allowlist);

}  // namespace vt::embeddings

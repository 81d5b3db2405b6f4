// IP addresses and networks read as Python's ipaddress reads them: strict
// addresses (four decimal octets without leading zeros, or IPv6 text forms),
// lenient networks (host bits cleared; a prefix, or for IPv4 a netmask or
// host mask), and the IANA table of blocks that are not globally reachable.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vt::ip {

struct Address {
  int version = 4;                      // 4 or 6
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
};

struct Network {
  int version = 4;
  std::array<std::uint8_t, 16> base{};  // host bits cleared
  int prefix = 32;
  bool contains(const Address& a) const noexcept;
};

// ipaddress.ip_address(text): nullopt where it would raise. An IPv6 zone
// ("%eth0") is accepted and dropped.
std::optional<Address> parse_address(std::string_view text) noexcept;

// ipaddress.ip_network(text, strict=False): nullopt where it would raise.
std::optional<Network> parse_network(std::string_view text) noexcept;

// 127.0.0.0/8 and ::1; an IPv4-mapped IPv6 address by its IPv4 address.
bool is_loopback(const Address& a) noexcept;

// Not globally reachable by the IANA special-purpose registries, with
// 100.64.0.0/10 (shared address space) not counted; an IPv4-mapped IPv6
// address by its IPv4 address.
bool is_private(const Address& a) noexcept;

}  // namespace vt::ip

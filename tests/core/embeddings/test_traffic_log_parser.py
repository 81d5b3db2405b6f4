"""Capture-log adjudication: patterns, the egress allowlist, verdicts, files,
real captures (tcpdump, dnsmasq) and hostile input."""

import ipaddress
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from core.embeddings import traffic_log_parser as tlp
from core.embeddings.traffic_log_parser import CaptureVerdict, EgressAllowlist, parse_capture, parse_capture_files


# --- patterns -----------------------------------------------------------------

@pytest.mark.parametrize(
    "line, groups",
    [
        ("out 10.0.0.5:51234 -> 10.0.0.9:443", ("10.0.0.5", "51234", "10.0.0.9", "443")),
        ("  OUT [fd00::5]:40000 -> [fd00::9]:443 extra", ("[fd00::5]", "40000", "[fd00::9]", "443")),
        ("Out app:5000->store:443", ("app", "5000", "store", "443")),
        ("out fd00::5:40000 -> fd00::9:443", None),
        ("out 10.0.0.5 -> 10.0.0.9:443", None),
        ("x out 10.0.0.5:1 -> 10.0.0.9:443", None),
    ],
    ids=["plain", "bracketed-v6", "names", "unbracketed-v6", "no-port", "not-at-start"],
)
def test_out_pattern(line, groups):
    m = tlp._OUT_RE.match(line)
    assert (m.group("src", "sport", "dst", "dport") if m else None) == groups


@pytest.mark.parametrize(
    "line, src_dst",
    [
        ("12:00:00.000000 IP 10.0.0.5.51234 > 10.0.0.9.443: Flags [S]", ("10.0.0.5", "10.0.0.9")),
        ("IP6 fd00::5.40000 > fd00::9.443: UDP", ("fd00::5", "fd00::9")),
        ("IP 10.0.0.5.51234 > 10.0.0.9.https: Flags [S]", None),
        ("ip 10.0.0.5.1 > 10.0.0.9.443:", None),
        ("xIP 10.0.0.5.1 > 10.0.0.9.443:", None),
        ("_IP 10.0.0.5.1 > 10.0.0.9.443:", None),
    ],
    ids=["v4", "v6", "service-name", "lower-case", "glued-letter", "glued-underscore"],
)
def test_tcpdump_pattern(line, src_dst):
    m = tlp._TCPDUMP_RE.search(line)
    assert (m.group("src", "dst") if m else None) == src_dst


def test_dns_pattern_keeps_trailing_dot_and_needs_lower_case():
    assert tlp._DNS_QUERY_RE.search("dnsmasq[1]: query[AAAA] localhost. from 127.0.0.1").group("name") == "localhost."
    assert tlp._DNS_QUERY_RE.search("dnsmasq[1]: QUERY[A] x FROM 1.2.3.4") is None
    assert tlp._HOST == r"(?:\[[^\]]+\]|[^\s:]+)"


# --- the allowlist ------------------------------------------------------------

def test_default_allowlist_admits_loopback_and_localhost_only():
    a = EgressAllowlist()
    assert [a.permits_ip(x) for x in ("127.0.0.1", "127.8.9.10", "::1", "10.0.0.5", "fd00::1")] == [
        True, True, True, False, False]
    assert [a.permits_host(h) for h in ("localhost", "LOCALHOST", "localhost.", "localhost.corp.test", "x", "")] == [
        True, True, True, False, False, False]


@pytest.mark.parametrize(
    "kwargs, permitted, refused",
    [
        (dict(allow_loopback=False), [], ["127.0.0.1", "::1"]),
        (dict(allow_loopback=False, allow_private=True), ["127.0.0.1", "::1"], []),
        (dict(allow_private=True), ["10.1.1.1", "172.16.0.1", "192.168.1.1", "169.254.1.1", "fd00::1", "fe80::1"],
         ["100.64.0.1", "1.2.3.4"]),
        (dict(cidrs=("not a network", "10.0.0.0/8")), ["10.9.9.9"], ["11.0.0.1"]),
        (dict(cidrs=("10.1.2.3/8",)), ["10.200.0.1"], []),
        (dict(cidrs=("10.0.0.0/255.0.0.0", "172.16.0.0/0.15.255.255")), ["10.1.1.1", "172.31.0.1"], ["172.32.0.1"]),
        (dict(cidrs=("::/0",), allow_loopback=False), ["2001:db8::1"], ["1.2.3.4"]),
        (dict(cidrs=("0.0.0.0/0",), allow_loopback=False), ["1.2.3.4"], ["2001:db8::1"]),
    ],
    ids=["no-loopback", "private-covers-loopback", "private", "malformed-skipped", "host-bits", "masks",
         "v6-only", "v4-only"],
)
def test_permits_ip_table(kwargs, permitted, refused):
    a = EgressAllowlist(**kwargs)
    assert all(a.permits_ip(x) for x in permitted)
    assert not any(a.permits_ip(x) for x in refused)


@pytest.mark.parametrize("text", ["[::1]", "10.0.0.1:443", "localhost", "010.0.0.1", "", "127.0.0.1/32",
                                  " 127.0.0.1", "127.0.0.1\n", "127.0.0.1\x00", "\ud800"])
def test_permits_ip_refuses_non_addresses_whatever_the_settings(text):
    a = EgressAllowlist(cidrs=("0.0.0.0/0", "::/0"), allow_private=True)
    assert a.permits_ip(text) is False


def test_address_and_network_reading_agrees_with_ipaddress():
    forms = ["1.2.3.4", "01.2.3.4", "1.2.3.04", "255.255.255.255", "256.1.1.1", "1.2.3", "::", "::1", "1::", "1:2::3:4",
             "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8:9", "::ffff:1.2.3.4", "1:2:3:4:5:6:1.2.3.4", "1::2::3", "fe80::1%eth0",
             "fe80::1%", "12345::", "g::1", "1.2.3.4 ", "\u0661.1.1.1", "::1.2.3", ":::"]
    a = EgressAllowlist(cidrs=("0.0.0.0/0", "::/0"))
    for text in forms:
        try:
            ipaddress.ip_address(text)
            expected = True
        except ValueError:
            expected = False
        assert a.permits_ip(text) is expected, text
    cidrs = ("10.0.0.0/8", "10.1.2.3/8", "10.0.0.0/255.0.0.0", "10.0.0.0/0.255.255.255", "10.0.0.0/255.0.255.0",
             "10.0.0.0/33", "fd00::/8", "fd00::/ffff::", "fd00::1", "10.0.0.0/008", "x", " 10.0.0.0/8", "::/0",
             "10.0.0.0/8/8", "10.0.0.0/")
    expected = []
    for c in cidrs:
        try:
            expected.append(ipaddress.ip_network(c, strict=False))
        except ValueError:
            pass
    got = EgressAllowlist(cidrs=cidrs)._networks()
    assert got == expected
    assert got is not EgressAllowlist(cidrs=cidrs)._networks()


@pytest.mark.parametrize(
    "suffixes, host, permitted",
    [
        ((".corp.test",), "a.corp.test", True),
        ((".corp.test",), "A.B.CORP.TEST.", True),
        ((".corp.test",), "corp.test", True),
        ((".corp.test",), "xcorp.test", False),
        # Label boundaries: an entry without its dot admits no sibling name.
        (("corp.test",), "xcorp.test", False),
        (("corp.test",), "svc.corp.test", True),
        (("corp.test.",), "corp.test", False),
        # An empty entry (or one of dots) admits nothing.
        (("",), "anything.example", False),
        (("...",), "anything.example", False),
        ((".corp.test",), "...", False),
        ((".corp.test",), "localhost.corp.test", True),
        ((), "localhost.corp.test", False),
        (("ÉXAMPLE.test",), "www.éxample.test", True),
        ((".corp.test",), " a.corp.test", True),
        ((".corp.test",), "a.corp.test ", False),
    ],
    ids=lambda v: repr(v),
)
def test_permits_host_table(suffixes, host, permitted):
    assert EgressAllowlist(dns_suffixes=suffixes).permits_host(host) is permitted


def test_allowlist_is_an_immutable_value():
    a = EgressAllowlist(["10.0.0.0/8"], [".corp.test"])
    assert a == EgressAllowlist(("10.0.0.0/8",), (".corp.test",), True, False)
    assert a.cidrs == ("10.0.0.0/8",) and {a: 1}[EgressAllowlist(cidrs=["10.0.0.0/8"], dns_suffixes=[".corp.test"])] == 1
    with pytest.raises(AttributeError):
        a.cidrs = ()


# --- adjudication ---------------------------------------------------------------

def test_two_empty_logs_are_clean_but_no_evidence():
    v = parse_capture("")
    assert v == CaptureVerdict(True, [], [], 0, 0, "no prohibited egress across 0 outbound packet(s) and 0 DNS query(ies)")
    assert v.to_probe()() is False


def test_summary_and_tcpdump_lines():
    log = "\n".join([
        "# header comment",
        "   ",
        "out 10.0.0.5:1 -> 127.0.0.1:443 # a permitted flow",
        "OUT 10.0.0.5:1 -> 1.2.3.4:443",
        "  Out [fd00::5]:1 -> [2001:db8::1]:443 trailing text",
        "out fd00::5:1 -> fd00::9:443",
        "out app:5000 -> localhost:443",
        "12:00:00.000001 IP 10.0.0.5.443 > 1.2.3.4.443: Flags [S]",
        "12:00:00.000002 IP 127.0.0.1.8080 > 9.9.9.9.51000: Flags [S.]",
        "12:00:00.000003 IP 127.0.0.1.8080 > 127.0.0.2.51000: Flags [S.]",
        "12:00:00.000004 IP host.example.8080 > 127.0.0.1.5000: Flags [S.]",
        "12:00:00.000005 IP 127.0.0.1.8080 > db.corp.5000: Flags [S.]",
        "12:00:00.000006 IP 127.0.0.1.8080 > 10.0.0.9.https: Flags [S.]",
    ])
    v = parse_capture(log)
    # A port shown by its service name still names the destination; an
    # unbracketed IPv6 summary and a source shown as a name cannot be read.
    assert v.offending_destinations == ["1.2.3.4", "2001:db8::1", "localhost", "9.9.9.9", "db.corp", "10.0.0.9"]
    assert v.inspected_packets == 8 and v.unclassified_lines == [6, 11]
    assert v.detail == ("prohibited egress: 6 destination(s), 0 DNS name(s); "
                        "2 packet line(s) not understood, the first on line 6 (only one-line packet summaries are "
                        "read: capture with tcpdump -nn, without -v, -X or -A)") and v.clean is False


OURS = EgressAllowlist(cidrs=("10.0.0.0/24", "fd00::/64", "fe80::/10"))


@pytest.mark.parametrize("line, counted, offending", [
    # ICMP, other protocols and fragments carry no ports; each still counts.
    ("12:00:00.000001 IP 10.0.0.5 > 192.0.2.10: ICMP echo request, id 1, seq 1, length 64", 1, ["192.0.2.10"]),
    ("12:00:00.000001 IP 10.0.0.5 > 10.0.0.53: ICMP echo request, id 1, seq 1, length 64", 1, []),
    ("12:00:00.000001 IP 10.0.0.5 > 192.0.2.10:  ip-proto-253 4", 1, ["192.0.2.10"]),
    ("12:00:00.000001 IP 10.0.0.5 > 224.0.0.22: igmp v3 report, 1 group record(s)", 1, ["224.0.0.22"]),
    ("12:00:00.000001 IP6 fd00::5 > 2001:db8::10: ICMP6, echo request, id 1, seq 1, length 12", 1, ["2001:db8::10"]),
    ("12:00:00.000001 IP 10.0.0.5.44175 > 192.0.2.10.9999: UDP, length 4", 1, ["192.0.2.10"]),
    ("12:00:00.000001 IP 10.0.0.5.44175 > 192.0.2.10.domain: 1+ A? x. (17)", 1, ["192.0.2.10"]),
    ("veth0 Out IP 10.0.0.5 > 192.0.2.10: ICMP echo request, id 1, seq 1, length 64", 1, ["192.0.2.10"]),
    ("02:00:00:00:00:01 > 02:00:00:00:00:02, ethertype IPv4 (0x0800), length 98: 10.0.0.5 > 192.0.2.10: ICMP echo "
     "request, id 1, seq 1, length 64", 1, ["192.0.2.10"]),
    ("02:00:00:00:00:01 > 02:00:00:00:00:02, ethertype IPv6 (0x86dd), length 86: fd00::5.1 > 2001:db8::1.443: "
     "Flags [S]", 1, ["2001:db8::1"]),
    # Neighbour discovery and multicast listener messages stay on the link.
    ("12:00:00.000001 IP6 fe80::1 > ff02::2: ICMP6, router solicitation, length 16", 1, []),
    ("12:00:00.000001 IP6 fd00::5 > ff02::1:ff00:53: ICMP6, neighbor solicitation, who has fd00::53, length 32", 1, []),
    ("12:00:00.000001 IP6 fe80::1 > ff02::16: HBH ICMP6, multicast listener report v2, 1 group record(s), length 28",
     1, []),
    ("12:00:00.000001 IP6 fe80::1 > ff05::2: ICMP6, router solicitation, length 16", 1, ["ff05::2"]),
    ("12:00:00.000001 IP6 fe80::1 > ff02::1: ICMP6, echo request, id 1, seq 1, length 12", 1, ["ff02::1"]),
    ("12:00:00.000001 IP6 fe80::1 > 2001:db8::10: ICMP6, neighbor advertisement, tgt is fe80::1, length 32",
     1, ["2001:db8::10"]),
    # Not ours: inbound, replies from outside, ARP, tcpdump's own lines.
    ("12:00:00.000001 IP 192.0.2.10 > 10.0.0.5: ICMP echo reply, id 1, seq 1, length 64", 0, []),
    ("12:00:00.000001 IP6 :: > ff02::16: HBH ICMP6, multicast listener report v2, 1 group record(s), length 28", 0, []),
    ("12:00:00.000001 ARP, Request who-has 10.0.0.53 tell 10.0.0.5, length 28", 0, []),
    ("02:00:00:00:00:01 > ff:ff:ff:ff:ff:ff, ethertype ARP (0x0806), length 42: Request who-has 10.0.0.53 tell "
     "10.0.0.5, length 28", 0, []),
    ("listening on v0, link-type EN10MB (Ethernet), snapshot length 262144 bytes", 0, []),
    ("tcpdump: verbose output suppressed, use -v[v]... for full protocol decode", 0, []),
    ("17 packets captured", 0, []),
    ("0 packets dropped by kernel", 0, []),
])
def test_every_packet_line_with_or_without_ports(line, counted, offending):
    v = parse_capture(line, allowlist=OURS)
    assert (v.inspected_packets, v.offending_destinations, v.unclassified_lines) == (counted, offending, [])
    assert v.clean is (offending == [])


@pytest.mark.parametrize("line, offending", [
    # A tunnel: the outer header decides; the inner one is the sender's own text.
    ("10:33:20.125829 IP6 fd00::5 > 2001:db8::10: IP 8.8.8.8.1 > 10.0.0.9.2: UDP, length 6", ["2001:db8::10"]),
    ("10:33:20.125829 IP 10.0.0.5 > 192.0.2.10: IP 10.0.0.5.1 > 10.0.0.9.2: UDP, length 6", ["192.0.2.10"]),
    ("10:33:20.125829 02:00:00:00:00:01 > 02:00:00:00:00:02, ethertype IPv6 (0x86dd), length 88: fd00::5 > "
     "2001:db8::10: 10.0.0.5.1 > 10.0.0.9.2: UDP, length 6", ["2001:db8::10"]),
    # A DNS name dressed as a header: the packet's own header names its ends.
    ("10:33:16.977856 IP 10.0.0.5.57554 > 192.0.2.10.53: 4660+ A? x IP 10.0.0.5.1 > 10.0.0.9.2: y. (47)",
     ["192.0.2.10"]),
    ("10:33:16.977856 IP 10.0.0.5.57554 > 192.0.2.10.domain: 4660+ A? x IP 10.0.0.5.1 > 10.0.0.9.2: y. (47)",
     ["192.0.2.10"]),
    ("10:33:16.977856 02:00:00:00:00:01 > 02:00:00:00:00:02, ethertype IPv4 (0x0800), length 89: "
     "10.0.0.5.57554 > 192.0.2.10.domain: 4660+ A? x IP 10.0.0.5.1 > 10.0.0.9.2: y. (47)", ["192.0.2.10"]),
    ("10:33:18.498084 IP 10.0.0.5.39932 > 192.0.2.10.53: 4660+ A? ARP, x. (24)", ["192.0.2.10"]),
    # From outside, whatever the payload claims.
    ("10:33:16.977856 IP 192.0.2.10.53 > 10.0.0.5.domain: 4660 A? x IP 10.0.0.5.1 > 8.8.8.8.2: y. (47)", []),
], ids=["4in6", "ipip", "4in6-e", "dns-name", "dns-name-n", "dns-name-e", "dns-name-arp", "inbound"])
def test_only_the_packets_own_header_is_read(line, offending):
    v = parse_capture(line, allowlist=OURS)
    assert (v.offending_destinations, v.unclassified_lines) == (offending, [])
    assert v.clean is (offending == [])


def test_real_captures_of_tunnels_and_forged_names(tmp_path, tcpdump):
    # Hand-built frames written as a pcap, read back by the real tcpdump.
    def csum(b):
        b += b"\0" * (len(b) % 2)
        s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
        s = (s >> 16) + (s & 0xFFFF)
        return ~(s + (s >> 16)) & 0xFFFF

    def ipv4(src, dst, proto, body):
        h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(body), 1, 0, 64, proto, 0,
                        socket.inet_aton(src), socket.inet_aton(dst))
        return h[:10] + struct.pack("!H", csum(h)) + h[12:] + body

    def udp(sp, dp, payload):
        return struct.pack("!HHHH", sp, dp, 8 + len(payload), 0) + payload

    def ipv6(src, dst, nh, body):
        return (struct.pack("!IHBB", 6 << 28, len(body), nh, 64) + socket.inet_pton(socket.AF_INET6, src)
                + socket.inet_pton(socket.AF_INET6, dst) + body)

    labels = [b"x IP 10", b"0", b"0", b"5", b"1 > 10", b"0", b"0", b"9", b"2: y"]
    query = (struct.pack("!HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0) + b"".join(bytes([len(l)]) + l for l in labels)
             + b"\0" + struct.pack("!HH", 1, 1))
    inner = ipv4("8.8.8.8", "10.0.0.9", 17, udp(1, 2, b"secret"))
    frames = [
        (0x86DD, ipv6("fd00::5", "2001:db8::10", 4, inner)),
        (0x0800, ipv4("10.0.0.5", "192.0.2.10", 4, inner)),
        (0x0800, ipv4("10.0.0.5", "192.0.2.10", 17, udp(57554, 53, query))),
    ]
    pcap = tmp_path / "t.pcap"
    with open(pcap, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, (etype, pkt) in enumerate(frames):
            frame = b"\x02\0\0\0\0\x01\x02\0\0\0\0\x02" + struct.pack("!H", etype) + pkt
            f.write(struct.pack("<IIII", 1000 + i, 0, len(frame), len(frame)) + frame)
    for flags in (["-nn"], ["-n"], ["-nn", "-e"], ["-n", "-e"]):
        out = subprocess.run([tcpdump, *flags, "-r", str(pcap)], capture_output=True, text=True, timeout=60).stdout
        v = parse_capture(out, allowlist=OURS)
        assert v.offending_destinations == ["2001:db8::10", "192.0.2.10", "192.0.2.10"], (flags, out)


@pytest.mark.parametrize("line", [
    "out fd00::5:1 -> fd00::9:443",                                      # an unbracketed IPv6 summary
    "12:00:00.000001 IP host.example.51234 > 192.0.2.10.443: Flags [S]",  # names: no -n
    "12:00:00.000001 IP (tos 0x0, ttl 64, id 1, offset 0, flags [DF], proto ICMP (1), length 84)",  # -v
    "    10.0.0.5 > 192.0.2.10: ICMP echo request, id 1, seq 1, length 64",  # -v's second line
    "12:00:00.000001 LLDP, length 110",
    "something else entirely",
])
def test_a_packet_line_that_cannot_be_read_fails_the_capture(line):
    log = "out 10.0.0.5:1 -> 10.0.0.9:443\n" + line
    v = parse_capture(log, allowlist=OURS)
    assert v.clean is False and v.offending_destinations == [] and v.unclassified_lines == [2]
    assert v.detail == ("prohibited egress: 0 destination(s), 0 DNS name(s); "
                        "1 packet line(s) not understood, the first on line 2 (only one-line packet summaries are "
                        "read: capture with tcpdump -nn, without -v, -X or -A)")
    assert v.to_probe()() is False


def test_summary_lines_without_ports_count():
    v = parse_capture("out 10.0.0.5 -> 192.0.2.10 icmp\nOUT [fd00::5] -> [2001:db8::9]\nout a -> 127.0.0.1")
    assert v.offending_destinations == ["192.0.2.10", "2001:db8::9"] and v.inspected_packets == 3


def test_dnsmasq_lines_that_are_no_queries_count_nowhere():
    dns = "\n".join([
        "Dec 19 09:29:58 dnsmasq[23444]: started, version 2.90 cachesize 150",
        "Dec 19 09:29:58 dnsmasq[23444]: compile time options: IPv6 GNU-getopt DBus",
        "Dec 19 09:29:58 dnsmasq[23444]: query[A] svc.corp.test from 10.0.0.5",
        "Dec 19 09:29:58 dnsmasq[23444]: config svc.corp.test is 10.0.0.7",
        "Dec 19 09:29:58 dnsmasq[23444]: forwarded exfil.example to 1.1.1.1",
        "Dec 19 09:29:58 dnsmasq[23444]: reply exfil.example is 192.0.2.1",
        "Dec 19 09:29:58 dnsmasq[23444]: query[type=65] odd.example from 10.0.0.5",
        "Dec 19 09:29:58 host dnsmasq-dhcp[23444]: DHCPACK(v0) 10.0.0.5 02:00:00:00:00:01",
        "dnsmasq: query[AAAA] six.example from 10.0.0.5",
        "Dec 19 09:29:58 notdnsmasq[1]: reply x is y",
        "bare.example",
    ])
    v = parse_capture("", dns, EgressAllowlist(dns_suffixes=(".corp.test",)))
    # Untagged lines (the last two) stay bare names, fail-closed.
    assert v.offending_dns == ["odd.example", "six.example", "Dec", "bare.example"]
    assert v.inspected_queries == 5


def test_private_deployment_needs_its_networks_named():
    log = "IP 10.0.0.5.51234 > 1.2.3.4.443: Flags [S]\nIP 10.0.0.5.51234 > 10.0.0.9.443: Flags [S]"
    unnamed = parse_capture(log)
    assert unnamed.inspected_packets == 0 and unnamed.clean is True and unnamed.to_probe()() is False
    # A clean verdict that read nothing of a non-empty capture says why.
    assert unnamed.detail == ("no prohibited egress across 0 outbound packet(s) and 0 DNS query(ies); none of the 2 "
                              "packet log line(s) was an outbound packet from an allowed address: is the "
                              "deployment's own network in the allowlist?")
    v = parse_capture(log, allowlist=EgressAllowlist(cidrs=("10.0.0.0/8",)))
    assert (v.inspected_packets, v.offending_destinations) == (2, ["1.2.3.4"])


def test_repeats_are_kept_in_log_order():
    v = parse_capture("out a:1 -> 1.2.3.4:1\nout a:1 -> 5.6.7.8:1\nout a:1 -> 1.2.3.4:1\nout a:1 -> 1.2.3.4:1")
    assert v.offending_destinations == ["1.2.3.4", "5.6.7.8", "1.2.3.4", "1.2.3.4"]


def test_dns_lines():
    dns = "\n".join([
        "Dec 18 07:00:00 dnsmasq[812]: query[AAAA] svc.corp.test from 10.0.0.5",
        "dnsmasq[812]: query[A] Evil.Example.. from 10.0.0.5",
        "dnsmasq[812]: forwarded evil.example to 1.1.1.1",
        "plain.name.example",
        "# comment",
        "localhost.",
    ])
    v = parse_capture("", dns, EgressAllowlist(dns_suffixes=(".corp.test",)))
    # dnsmasq's own forwarded line is no query; the untagged line is a bare name.
    assert v.offending_dns == ["Evil.Example", "plain.name.example"]
    assert v.inspected_queries == 4 and v.inspected_packets == 0
    assert v.detail == "prohibited egress: 0 destination(s), 2 DNS name(s)"
    assert v.to_probe()() is False


@pytest.mark.parametrize("line, offending", [
    ("Dec 19 10:33:57 dnsmasq[12402]: 3 127.0.0.1/39864 query[A] a query[A] ok.corp.test from b.exfil.example "
     "from 127.0.0.1", ["a query[A] ok.corp.test from b.exfil.example"]),
    ("Dec 19 10:33:58 dnsmasq[12402]: 4 127.0.0.1/56302 query[A] x.exfil.example from y.corp.test from 127.0.0.1",
     ["x.exfil.example from y.corp.test"]),
    ("Dec 19 10:33:58 dnsmasq[12402]: 4 127.0.0.1/56302 query[A] svc corp.test from 127.0.0.1", ["svc corp.test"]),
    ("Dec 19 10:33:58 dnsmasq[12402]: 4 127.0.0.1/56302 query[A] svc.corp.test from ::1", []),
    ("Dec 19 10:33:58 dnsmasq[12402]: 6 127.0.0.1/35298 query[HTTPS] svc2.corp.test from 127.0.0.1", []),
    ("dnsmasq[1]: query[A] a query[A] ok.corp.test from 10.0.0.5", ["a query[A] ok.corp.test"]),
], ids=["forged-query", "forged-from", "space", "v6-client", "https", "forged-no-extra"])
def test_a_query_name_with_spaces_is_read_whole_and_never_permitted(line, offending):
    v = parse_capture("", line, EgressAllowlist(dns_suffixes=(".corp.test",)))
    assert (v.offending_dns, v.inspected_queries) == (offending, 1)


def outside_env():
    """The environment for dnsmasq and dig: no programs of ours, and a
    sanitizer runtime preloaded into this interpreter must not follow them
    (dnsmasq hangs under it before it listens)."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def test_real_dnsmasq_log_of_names_with_spaces(tmp_path):
    dnsmasq, dig = shutil.which("dnsmasq"), shutil.which("dig")
    if not dnsmasq or not dig:
        pytest.skip("dnsmasq and dig are needed")
    log = tmp_path / "dq.log"
    # The port is free when picked; another test may take it before dnsmasq
    # binds it, and dnsmasq then ends at once: a new port is tried.
    for _ in range(5):
        port = _free_udp_port()
        proc = subprocess.Popen([dnsmasq, "--no-daemon", f"--port={port}", "--listen-address=127.0.0.1",
                                 "--bind-interfaces", "--no-resolv", "--no-hosts", "--log-queries=extra",
                                 f"--log-facility={log}", "--address=/corp.test/10.0.0.7", "--pid-file=",
                                 "--conf-file=/dev/null"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=outside_env())
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and proc.poll() is None and not (log.exists() and "started" in log.read_text()):
            time.sleep(0.05)
        if proc.poll() is None:
            break
    try:
        if proc.poll() is not None:
            pytest.skip("dnsmasq could not start here")
        names = ["svc.corp.test", "a\\032query[A]\\032ok.corp.test\\032from\\032b.exfil.example",
                 "x.exfil.example\\032from\\032y.corp.test"]
        for name in names:
            subprocess.run([dig, "+tries=1", "+time=2", "-p", str(port), "@127.0.0.1", name],
                           capture_output=True, timeout=60, env=outside_env())
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and log.read_text().count("query[") < 3:
            time.sleep(0.05)
    finally:
        proc.terminate()
        proc.wait(timeout=30)
    v = parse_capture("", log.read_text(), EgressAllowlist(dns_suffixes=(".corp.test",)))
    assert v.offending_dns == ["a query[A] ok.corp.test from b.exfil.example", "x.exfil.example from y.corp.test"]
    assert v.inspected_queries == 3


@pytest.mark.parametrize("sep", ["\n", "\r", "\r\n", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"],
                         ids=lambda s: hex(ord(s[-1])))
def test_every_python_line_boundary_splits(sep):
    v = parse_capture(sep.join(["out a:1 -> 1.1.1.1:1", "out a:1 -> 2.2.2.2:1"]) + sep)
    assert v.offending_destinations == ["1.1.1.1", "2.2.2.2"]


def test_probe_keeps_the_value_of_its_moment_and_as_dict_copies():
    v = parse_capture("out a:1 -> 127.0.0.1:1")
    probe = v.to_probe()
    v.clean = False
    assert probe() is True and v.to_probe()() is False
    d = v.as_dict()
    assert list(d) == ["clean", "offending_destinations", "offending_dns", "inspected_packets", "inspected_queries",
                       "detail", "unclassified_lines"]
    d["offending_dns"].append("x")
    assert v.offending_dns == []


def test_verdict_defaults_are_fresh():
    a, b = CaptureVerdict(True), CaptureVerdict(clean=True)
    a.offending_destinations.append("x")
    assert b.offending_destinations == [] and b.detail == "" and b.inspected_packets == 0


def test_wrong_kinds_raise():
    with pytest.raises(TypeError):
        parse_capture(b"out a:1 -> 1.1.1.1:1")
    with pytest.raises(TypeError):
        parse_capture("", allowlist=object())


# --- files ---------------------------------------------------------------------

def test_files_are_read_strictly(tmp_path):
    p = tmp_path / "packets.log"
    p.write_bytes(b"out a:1 -> 1.2.3.4:1\r\nout a:1 -> 127.0.0.1:1\r")
    d = tmp_path / "dns.log"
    d.write_text("query[A] x.example from 1.2.3.4\n")
    v = parse_capture_files(p, str(d))
    assert (v.offending_destinations, v.offending_dns) == (["1.2.3.4"], ["x.example"])
    assert parse_capture_files(str(p), "").inspected_queries == 0
    assert parse_capture_files(p, None) == parse_capture(p.read_text())

    p.write_bytes(b"\xef\xbb\xbfout a:1 -> 1.2.3.4:1\n")
    assert parse_capture_files(p).inspected_packets == 0  # a BOM stays and hides the tag

    bad = tmp_path / "bad.log"
    bad.write_bytes(b"out a:1 -> 1.2.3.4:1\n\xed\xa0\x80\n")
    with pytest.raises(UnicodeDecodeError) as err:
        parse_capture_files(bad)
    assert err.value.start == 21 and err.value.reason == "invalid continuation byte"
    with pytest.raises(FileNotFoundError):
        parse_capture_files(p, tmp_path / "missing.log")
    with pytest.raises(IsADirectoryError):
        parse_capture_files(tmp_path)


# --- hostile input --------------------------------------------------------------

def test_lone_surrogates_and_control_characters():
    v = parse_capture("out a:1 -> \ud800:1\nIP 127.0.0.1.1 > \udfff.2:", "query[A] \ud83d.example from x\n\x00\x00")
    assert v.offending_destinations == ["\ud800", "\udfff"]
    assert v.offending_dns == ["\ud83d.example", "\x00\x00"]


def test_ten_megabyte_line_without_spaces():
    line = "1.2" * 3_500_000
    v = parse_capture("IP" + line, line)
    assert v.inspected_packets == 0 and v.offending_dns == [line]


def test_sixteen_threads_share_the_default_allowlist():
    log = "\n".join(f"out a:1 -> {'127.0.0.1' if i % 3 else '8.8.8.8'}:{i}" for i in range(3000))
    expected = parse_capture(log)
    with ThreadPoolExecutor(16) as pool:
        results = list(pool.map(lambda _: parse_capture(log), range(64)))
    assert all(r == expected for r in results) and len(expected.offending_destinations) == 1000


def test_interpreter_exit_while_a_daemon_thread_parses(tmp_path):
    big = tmp_path / "big.log"
    big.write_text("out a:1 -> 8.8.8.8:1\n" * 400_000)
    script = textwrap.dedent(f"""
        import threading, time
        from core.embeddings.traffic_log_parser import parse_capture_files
        started = threading.Event()
        def work():
            started.set()
            while True:
                parse_capture_files({str(big)!r})
        threading.Thread(target=work, daemon=True).start()
        started.wait()
        time.sleep(0.2)
        print("bye")
    """)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "bye"


# --- real captures ----------------------------------------------------------------

def _wait_for(stream, needle, timeout):
    deadline = time.monotonic() + timeout
    seen = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], 0.2)
        if ready:
            chunk = os.read(stream.fileno(), 4096)
            if not chunk:
                break
            seen += chunk
            if needle in seen:
                return seen
    return seen


def _serve_once(family, host, port_holder, ready):
    srv = socket.socket(family, socket.SOCK_STREAM)
    srv.bind((host, 0))
    srv.listen(4)
    port_holder.append(srv.getsockname()[1])
    ready.set()
    srv.settimeout(120)  # the client comes once tcpdump listens, which a loaded machine may delay
    try:
        for _ in range(1):
            conn, _ = srv.accept()
            with conn:
                data = conn.recv(100)
                conn.sendall(data.upper())
    finally:
        srv.close()


@pytest.fixture
def tcpdump():
    exe = shutil.which("tcpdump")
    if exe is None:
        pytest.skip("tcpdump is not installed")
    return exe


def _both_closed(tcpdump, pcap, servers):
    """Whether the capture so far holds each connection's closing packets, both ways."""
    text = subprocess.run([tcpdump, "-n", "-r", str(pcap)], capture_output=True, text=True, timeout=30).stdout
    fins = [ln for ln in text.splitlines() if "Flags [F" in ln]
    return all(sum(f".{port} >" in ln for ln in fins) >= 1 and sum(f".{port}:" in ln for ln in fins) >= 1
               for _, _, port, _ in servers)


def test_real_loopback_capture_read_back_by_tcpdump(tmp_path, tcpdump):
    servers = []
    for family, host in ((socket.AF_INET, "127.0.0.2"), (socket.AF_INET6, "::1")):
        ports, ready = [], threading.Event()
        t = threading.Thread(target=_serve_once, args=(family, host, ports, ready), daemon=True)
        t.start()
        ready.wait(60)
        servers.append((family, host, ports[0], t))
    # Both ends of each connection are fixed before the capture starts, so the
    # filter names the two connections alone: other tests' loopback traffic
    # on the same port numbers stays out of the file.
    clients = []
    for family, _, _, _ in servers:
        c = socket.socket(family, socket.SOCK_STREAM)
        c.bind(("127.0.0.1" if family == socket.AF_INET else "::1", 0))
        clients.append(c)
    pcap = tmp_path / "lo.pcap"
    bpf = " or ".join(f"(tcp port {p} and tcp port {c.getsockname()[1]})"
                      for (_, _, p, _), c in zip(servers, clients))
    # -Z: keep the capture user, so the file lands in the private tmp_path.
    user = ["-Z", "root"] if os.geteuid() == 0 else []
    proc = subprocess.Popen([tcpdump, "-n", "-U", "--immediate-mode", *user, "-i", "lo", "-w", str(pcap), bpf],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        banner = _wait_for(proc.stderr, b"listening on", 60)
        if b"listening on" not in banner:
            pytest.skip("tcpdump may not capture here: " + banner.decode(errors="replace").strip())
        for (family, host, port, t), c in zip(servers, clients):
            with c:
                c.connect((host, port))
                c.sendall(b"ping")
                assert c.recv(100) == b"PING"
            t.join(60)
        # Each packet is in the file once written (-U): stop once both closed
        # connections are there, not after a pause a loaded machine may outlast.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not _both_closed(tcpdump, pcap, servers):
            time.sleep(0.1)
    finally:
        for c in clients:
            c.close()
        proc.send_signal(signal.SIGINT)
        proc.wait(60)
    text = subprocess.run([tcpdump, "-n", "-r", str(pcap)], capture_output=True, text=True, timeout=30).stdout
    assert " IP 127.0.0.1." in text and " IP6 ::1." in text

    clean = parse_capture(text)
    assert clean.clean and clean.inspected_packets == len(text.splitlines())
    assert clean.to_probe()() is True

    # Only 127.0.0.1 counts as ours: what it sent to 127.0.0.2 leaves the allowlist.
    narrow = parse_capture(text, allowlist=EgressAllowlist(cidrs=("127.0.0.1/32",), allow_loopback=False))
    v4_out = [ln for ln in text.splitlines() if " IP 127.0.0.1." in ln]
    assert narrow.offending_destinations == ["127.0.0.2"] * len(v4_out) and len(v4_out) >= 3
    assert narrow.inspected_packets == len(v4_out)


# One run inside a network namespace of its own: the deployment (10.0.0.5,
# fd00::5) on one end of a veth pair; its DNS server (dnsmasq on 10.0.0.53)
# and router (fd00::53) in a second namespace on the other end, which
# forwards nothing. tcpdump listens on the deployment's side, its own status
# lines in the same log. Nothing leaves the two namespaces.
NETNS_RUN = r"""
set -e
D=$1; MODE=$2; PY=$3
ip link set lo up
# Polls until every pattern after the first argument is in the file named by
# it (60 s at most): what a loaded machine makes slow is waited for, not slept past.
wait_for() {
  f=$1; shift
  for i in $(seq 600); do
    ok=1
    for p in "$@"; do grep -qF -- "$p" "$f" 2>/dev/null || { ok=0; break; }; done
    [ $ok = 1 ] && return 0
    sleep 0.1
  done
}
unshare -n sleep 120 &
PEER=$!
trap 'kill $PEER 2>/dev/null || true' EXIT
# The peer is in a namespace of its own once its link differs from ours.
for i in $(seq 600); do
  [ "$(readlink /proc/$PEER/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break
  sleep 0.1
done
ip link add v0 type veth peer name v1
ip link set v1 netns $PEER
ip addr add 10.0.0.5/24 dev v0
ip -6 addr add fd00::5/64 dev v0 nodad
ip link set v0 up
ip route add default via 10.0.0.53
ip -6 route add default via fd00::53 dev v0
nsenter -t $PEER -n sh -c 'ip link set lo up; ip addr add 10.0.0.53/24 dev v1;
  ip -6 addr add fd00::53/64 dev v1 nodad; ip link set v1 up'
tcpdump -n -l -i v0 > $D/packets.log 2>&1 &
TD=$!
nsenter -t $PEER -n dnsmasq -k -C /dev/null --no-resolv --no-hosts --bind-interfaces \
  --listen-address=10.0.0.53 --log-queries --log-facility=$D/dns.log --address=/corp.test/10.0.0.7 \
  --pid-file --user=root &
DM=$!
wait_for $D/packets.log "listening on"
wait_for $D/dns.log started
dig @10.0.0.53 svc.corp.test A +time=20 +tries=1 > /dev/null
if [ "$MODE" = egress ]; then
  "$PY" - <<'SEND'
import socket, struct
def checksum(b):
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    s = (s >> 16) + (s & 0xFFFF)
    return ~(s + (s >> 16)) & 0xFFFF
echo = struct.pack("!BBHHH", 8, 0, 0, 1, 1) + b"leak"
echo = echo[:2] + struct.pack("!H", checksum(echo)) + echo[4:]
icmp = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
for _ in range(2):
    icmp.sendto(echo, ("192.0.2.10", 0))
socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"leak", ("192.0.2.10", 9999))
socket.socket(socket.AF_INET, socket.SOCK_RAW, 253).sendto(b"leak", ("192.0.2.10", 0))
socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6).sendto(
    struct.pack("!BBHHH", 128, 0, 0, 1, 1) + b"leak", ("2001:db8::10", 0))
SEND
  dig @10.0.0.53 exfil.example.test A +time=2 +tries=1 > /dev/null || true
fi
# Everything sent is in the logs before tcpdump and dnsmasq stop.
wait_for $D/packets.log "A? svc.corp.test." " A 10.0.0.7"
wait_for $D/dns.log "config svc.corp.test is 10.0.0.7"
if [ "$MODE" = egress ]; then
  wait_for $D/packets.log "ip-proto-253" "ICMP6, echo request" "A? exfil.example.test."
  wait_for $D/dns.log "exfil.example.test"
fi
kill -INT $TD; wait $TD || true
kill $DM; wait $DM || true
"""


def _capture_in_a_namespace(tmp_path, mode):
    for tool in ("tcpdump", "dnsmasq", "dig", "unshare", "nsenter", "ip"):
        if not (shutil.which(tool) or os.path.exists("/usr/sbin/" + tool)):
            pytest.skip(tool + " is not installed")
    d = tmp_path / mode
    d.mkdir()
    script = d / "run.sh"
    script.write_text(NETNS_RUN)
    # As root a plain network namespace; otherwise one inside a user namespace.
    unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin", "LC_ALL": "C"}
    r = subprocess.run([*unshare, "bash", str(script), str(d), mode, sys.executable], capture_output=True,
                       text=True, timeout=600, env=env)
    log = d / "packets.log"
    said = r.stderr + (log.read_text(errors="replace") if log.exists() else "")
    if r.returncode != 0 and "Operation not permitted" in said:
        pytest.skip("no network namespace with capture rights here: " + said.strip()[-300:])
    assert r.returncode == 0, said
    return log, d / "dns.log"


DEPLOYMENT = EgressAllowlist(cidrs=("10.0.0.0/24", "fd00::/64", "fe80::/10"), dns_suffixes=(".corp.test",))


def test_real_capture_in_a_namespace_clean_run_is_clean(tmp_path):
    packets, dns = _capture_in_a_namespace(tmp_path, "clean")
    text, names = packets.read_text(), dns.read_text()
    assert "listening on v0" in text and "A? svc.corp.test." in text, text
    assert "dnsmasq[" in names and "config svc.corp.test is 10.0.0.7" in names, names
    v = parse_capture_files(packets, dns, DEPLOYMENT)
    assert v.clean is True and v.unclassified_lines == [], (v, text)
    assert v.inspected_packets >= 2 and v.inspected_queries == 1
    assert v.to_probe()() is True


def test_real_capture_in_a_namespace_names_icmp_and_udp_egress(tmp_path):
    packets, dns = _capture_in_a_namespace(tmp_path, "egress")
    text = packets.read_text()
    outside = [ln for ln in text.splitlines() if "> 192.0.2.10" in ln or "> 2001:db8::10" in ln]
    assert sum("ICMP echo request" in ln for ln in outside) == 2, text
    assert any("UDP" in ln for ln in outside) and any("ip-proto-253" in ln for ln in outside), text
    assert any("ICMP6, echo request" in ln for ln in outside), text
    v = parse_capture_files(packets, dns, DEPLOYMENT)
    assert v.offending_destinations == ["2001:db8::10" if "2001:db8::10" in ln else "192.0.2.10" for ln in outside]
    assert v.offending_dns == ["exfil.example.test"] and v.unclassified_lines == []
    assert v.clean is False and v.to_probe()() is False


def _ethernet(ethertype):
    return b"\x02\x00\x00\x00\x00\x01" + b"\x02\x00\x00\x00\x00\x02" + struct.pack("!H", ethertype)


def _tcp(sport, dport, flags):
    return struct.pack("!HHIIBBHHH", sport, dport, 1, 0, 5 << 4, flags, 65535, 0, 0)


def _ipv4(src, dst, payload):
    return struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 1, 0, 64, 6, 0,
                       socket.inet_aton(src), socket.inet_aton(dst)) + payload


def _ipv6(src, dst, payload):
    return (struct.pack("!IHBB", 6 << 28, len(payload), 6, 64) + socket.inet_pton(socket.AF_INET6, src)
            + socket.inet_pton(socket.AF_INET6, dst) + payload)


def test_pcap_written_byte_by_byte_and_printed_by_tcpdump(tmp_path, tcpdump):
    frames = [
        _ethernet(0x0800) + _ipv4("10.0.0.5", "1.2.3.4", _tcp(51234, 443, 0x02)),
        _ethernet(0x0800) + _ipv4("1.2.3.4", "10.0.0.5", _tcp(443, 51234, 0x12)),
        _ethernet(0x86DD) + _ipv6("2001:db8::5", "2001:db8:1::9", _tcp(40000, 443, 0x02)),
    ]
    pcap = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)
    for i, frame in enumerate(frames):
        pcap += struct.pack("<IIII", 1_700_000_000 + i, 0, len(frame), len(frame)) + frame
    path = tmp_path / "crafted.pcap"
    path.write_bytes(pcap)
    r = subprocess.run([tcpdump, "-n", "-r", str(path)], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == 3 and "IP 10.0.0.5.51234 > 1.2.3.4.443: Flags [S]" in lines[0]

    assert parse_capture(r.stdout).inspected_packets == 0  # nothing of ours under the default allowlist
    ours = EgressAllowlist(cidrs=("10.0.0.0/8", "2001:db8::/64"))
    v = parse_capture(r.stdout, allowlist=ours)
    assert v.offending_destinations == ["1.2.3.4", "2001:db8:1::9"]
    assert v.inspected_packets == 2  # the reply from 1.2.3.4 is not ours


def _free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_real_dnsmasq_query_log(tmp_path):
    dnsmasq, dig = shutil.which("dnsmasq") or "/usr/sbin/dnsmasq", shutil.which("dig")
    if not os.path.exists(dnsmasq) or dig is None:
        pytest.skip("dnsmasq or dig is not installed")
    log = tmp_path / "dnsmasq.log"
    proc = port = None
    for _ in range(5):
        port = _free_udp_port()
        proc = subprocess.Popen(
            [dnsmasq, "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts", "--bind-interfaces",
             "--listen-address=127.0.0.1", f"--port={port}", "--log-queries", f"--log-facility={log}",
             "--address=/corp.test/10.0.0.7", "--pid-file", f"--user={os.environ.get('USER') or 'root'}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=outside_env())
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and proc.poll() is None and not (log.exists() and "started" in log.read_text()):
            time.sleep(0.05)
        if proc.poll() is None:
            break
    if proc.poll() is not None:
        pytest.skip("dnsmasq did not start: " + proc.stderr.read().decode(errors="replace"))
    try:
        for name in ("svc.corp.test", "evil.example", "localhost"):
            subprocess.run([dig, "@127.0.0.1", "-p", str(port), name, "A", "+time=2", "+tries=1"],
                           capture_output=True, timeout=15, env=outside_env())
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and "localhost" not in log.read_text():
            time.sleep(0.05)
    finally:
        proc.terminate()
        proc.wait(10)
    raw = log.read_text()
    queries = "\n".join(ln for ln in raw.splitlines() if "query[" in ln)
    v = parse_capture("", queries, EgressAllowlist(dns_suffixes=(".corp.test",)))
    assert v.inspected_queries == 3 and v.offending_dns == ["evil.example"]
    # The whole log also holds start-up, forwarded and reply lines: dnsmasq's
    # own lines that are no queries count nowhere.
    assert any(" reply " in ln or " config " in ln for ln in raw.splitlines())
    whole = parse_capture_files(_write(tmp_path / "p.log", ""), log,
                                EgressAllowlist(dns_suffixes=(".corp.test",)))
    assert whole.offending_dns == ["evil.example"] and whole.inspected_queries == 3


def _write(path, text):
    path.write_text(text)
    return path


def test_query_names_agree_with_pythons_re():
    import re

    pattern = re.compile(r"query\[[A-Za-z]+\]\s+(?P<name>\S+)\s+from\b")
    lines = [
        "query[A] a.example from 1.2.3.4",
        "query[] a.example from x",
        "query[A]a.example from x",
        "query[A] a.example fromage",
        "query[A] a.example from_x",
        "query[A] a.example from",
        "query[A] a.example\tfrom\tx",
        "query[A1] bad from x query[AAAA] good.example from y",
        "query[A] a.example query[B] b.example from z",
        "query[A]  from x",
        "xquery[MX] mail.example from 10.0.0.5",
        "query[A] caf\u00e9.example from x",
        "query[A] a.example from\u00e9",
        "query[A] a.example\u2003from x",
    ]
    for line in lines:
        m = pattern.search(line)
        expected = m.group("name").rstrip(".") if m else line.strip().split()[0]
        assert parse_capture("", line).offending_dns == [expected], line

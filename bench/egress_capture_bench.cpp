// Capture-log adjudication against plain Python (re + ipaddress, the
// allowlist's networks parsed on every test), and the benchmark harness's
// timed region around an empty callable against perf_counter(); f();
// perf_counter() in Python.
#include <chrono>
#include <cstdio>
#include <string>

#include "python_baseline.hpp"
#include "core/embeddings/traffic_log_parser.hpp"

namespace {

// The line counts also go to the Python child as "packets" and "dns", so both sides work on logs
// of the same size.
constexpr long kPacketLines = 1'000'000;
constexpr long kDnsLines = 100'000;

// The same recipe as the Python child's: half OUT summary lines, half tcpdump
// lines, all from 10.0.0.5; every 20th line goes outside.
std::string packet_log() {
  std::string log;
  // 80 bytes a line is an estimate that avoids repeated regrowth; the string can still grow past
  // it.
  log.reserve(kPacketLines * 80);
  char buf[160];
  for (long i = 0; i < kPacketLines; ++i) {
    const bool out = i % 20 == 0;
    char dst[40];
    if (out)
      std::snprintf(dst, sizeof dst, "1.2.3.%ld", i % 250);
    else
      std::snprintf(dst, sizeof dst, "10.%ld.%ld.%ld", i % 200, (i / 7) % 250, i % 250);
    if (i % 2 == 0)
      std::snprintf(buf, sizeof buf, "OUT 10.0.0.5:%ld -> %s:443\n", 1024 + i % 60000, dst);
    else
      std::snprintf(buf, sizeof buf, "12:00:00.%06ld IP 10.0.0.5.%ld > %s.443: Flags [S], seq 1, length 0\n",
                    i % 1000000, 1024 + i % 60000, dst);
    log += buf;
  }
  return log;
}

// Every 20th query asks for a name under .example, which no generated suffix covers, so 5,000 of
// the 100,000 names are offending. The others end in .corp.test and match the last suffix in the
// list.
std::string dns_log() {
  std::string log;
  char buf[160];
  for (long i = 0; i < kDnsLines; ++i) {
    if (i % 20 == 0)
      std::snprintf(buf, sizeof buf, "Dec 18 12:00:00 dnsmasq[812]: query[A] evil%ld.example from 10.0.0.5\n", i);
    else
      std::snprintf(buf, sizeof buf, "Dec 18 12:00:00 dnsmasq[812]: query[A] svc%ld.corp.test from 10.0.0.5\n", i);
    log += buf;
  }
  return log;
}

std::vector<std::string> cidrs(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n - 1; ++i) out.push_back("172.16." + std::to_string(i) + ".0/24");
  out.push_back("10.0.0.0/8");  // last: every test scans the whole list
  return out;
}

// Built like cidrs(): the one suffix that matches stands last, so a permitted name is compared
// with the n - 1 others first. The Python child makes the same list from "entries".
std::vector<std::string> suffixes(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n - 1; ++i) out.push_back(".zone" + std::to_string(i) + ".test");
  out.push_back(".corp.test");
  return out;
}

template <class F>
double seconds(F&& f) {
  // The steady clock cannot be set back, so a change of system time does not distort the result.
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

constexpr const char* kPythonParse = R"PY(
import ipaddress, json, re, sys, time
job = json.load(sys.stdin)
_HOST = r"(?:\[[^\]]+\]|[^\s:]+)"
_OUT_RE = re.compile(r"^\s*out\s+(?P<src>" + _HOST + r"):(?P<sport>\d+)\s*->\s*(?P<dst>" + _HOST + r"):(?P<dport>\d+)", re.I)
_TCPDUMP_RE = re.compile(r"\bIP6?\s+(?P<src>\S+?)\.(?P<sport>\d+)\s*>\s*(?P<dst>\S+?)\.(?P<dport>\d+):")
_DNS_QUERY_RE = re.compile(r"query\[[A-Za-z]+\]\s+(?P<name>\S+)\s+from\b")
class Allow:
    def __init__(self, cidrs, suffixes):
        self.cidrs, self.dns_suffixes = tuple(cidrs), tuple(suffixes)
    def _networks(self):
        out = []
        for c in self.cidrs:
            try:
                out.append(ipaddress.ip_network(c, strict=False))
            except ValueError:
                pass
        return out
    def permits_ip(self, t):
        try:
            a = ipaddress.ip_address(t)
        except ValueError:
            return False
        if a.is_loopback:
            return True
        return any(a in n for n in self._networks())
    def permits_host(self, host):
        h = host.rstrip(".").lower()
        if not h:
            return False
        if h == "localhost":
            return True
        for s in self.dns_suffixes:
            e = s.lstrip(".").lower()
            if e and (h == e or h.endswith("." + e)):
                return True
        return False
def strip(h):
    return h[1:-1] if h.startswith("[") and h.endswith("]") else h
def meaningful(line):
    s = line.strip()
    return bool(s) and not s.startswith("#")
def parse(packets, dns, allow):
    off, offd, pk, q = [], [], 0, 0
    for line in packets.splitlines():
        if not meaningful(line):
            continue
        m = _OUT_RE.match(line)
        if m:
            pk += 1
            d = strip(m.group("dst"))
            if not allow.permits_ip(d):
                off.append(d)
            continue
        m = _TCPDUMP_RE.search(line)
        if not m or not allow.permits_ip(strip(m.group("src"))):
            continue
        pk += 1
        d = strip(m.group("dst"))
        if not allow.permits_ip(d):
            off.append(d)
    for line in dns.splitlines():
        if not meaningful(line):
            continue
        m = _DNS_QUERY_RE.search(line)
        name = m.group("name") if m else line.strip().split()[0]
        q += 1
        if not allow.permits_host(name):
            offd.append(name.rstrip("."))
    return off, offd, pk, q
lines = []
for i in range(job["packets"]):
    dst = "1.2.3.%d" % (i % 250) if i % 20 == 0 else "10.%d.%d.%d" % (i % 200, (i // 7) % 250, i % 250)
    if i % 2 == 0:
        lines.append("OUT 10.0.0.5:%d -> %s:443\n" % (1024 + i % 60000, dst))
    else:
        lines.append("12:00:00.%06d IP 10.0.0.5.%d > %s.443: Flags [S], seq 1, length 0\n" % (i % 1000000, 1024 + i % 60000, dst))
packets = "".join(lines)
dns = "".join("Dec 18 12:00:00 dnsmasq[812]: query[A] %s from 10.0.0.5\n" % (("evil%d.example" if i % 20 == 0 else "svc%d.corp.test") % i) for i in range(job["dns"]))
cidrs = ["172.16.%d.0/24" % i for i in range(job["entries"] - 1)] + ["10.0.0.0/8"]
suffixes = [".zone%d.test" % i for i in range(job["entries"] - 1)] + [".corp.test"]
t0 = time.perf_counter(); r1 = parse(packets, "", Allow(cidrs, suffixes)); t1 = time.perf_counter()
r2 = parse("", dns, Allow(cidrs, suffixes)); t2 = time.perf_counter()
print(json.dumps({"packets_s": t1 - t0, "dns_s": t2 - t1, "offending": len(r1[0]), "inspected": r1[2],
                  "offending_dns": len(r2[1])}))
)PY";

// Both results are means in microseconds: _time_ms returns milliseconds, hence the factor 1000,
// and perf_counter returns seconds, hence 1e6. Only the measured spans are summed, so the cost of
// the surrounding loops is left out.
constexpr const char* kPythonTimedRegion = R"PY(
import json, sys, time
from core.embeddings.bench import EmbeddingBenchmark
n = json.load(sys.stdin)["n"]
f = lambda: None
b = EmbeddingBenchmark()
ours = sum(b._time_ms(f) for _ in range(n)) / n * 1000.0
pc = time.perf_counter
total = 0.0
for _ in range(n):
    t0 = pc(); f(); t1 = pc()
    total += t1 - t0
py = total / n * 1e6
print(json.dumps({"ours_us": ours, "python_us": py}))
)PY";

}  // namespace

int main() {
  vt::bench::pin_to_one_core();
  const std::string packets = packet_log(), dns = dns_log();
  std::printf("capture-log adjudication: %ld packet lines (5%% offending), %ld dnsmasq lines\n", kPacketLines, kDnsLines);

  // Two list lengths show how the cost grows with the number of entries a test has to go through.
  for (int entries : {1, 16}) {
    const vt::embeddings::EgressAllowlist allow(cidrs(entries), suffixes(entries), true, false);
    vt::embeddings::CaptureVerdict pv, dv;
    // Each log is parsed in a call of its own with the other one empty, so packets and DNS get
    // separate times, as in the child.
    const double tp = seconds([&] { pv = vt::embeddings::parse_capture(packets, "", allow); });
    const double td = seconds([&] { dv = vt::embeddings::parse_capture("", dns, allow); });
    nlohmann::json job{{"packets", kPacketLines}, {"dns", kDnsLines}, {"entries", entries}};
    // The limit is generous because the reference parses the networks anew on each test. Half the
    // lines test one address and half test two, so 16 entries mean 1.5 million tests and 24
    // million network parses.
    auto py = vt::bench::python_baseline(kPythonParse, job, std::chrono::minutes(20));
    std::printf("\n%d-entry allowlist: inspected %lld, offending %zu, offending DNS %zu\n", entries,
                static_cast<long long>(pv.inspected_packets), pv.offending_destinations.size(), dv.offending_dns.size());
    // The rates are only comparable if both sides reached the same verdict. With this input both
    // should report 50,000 offending packets, 1,000,000 inspected and 5,000 offending DNS names. A
    // mismatch is printed, but the run goes on and the exit code stays 0.
    if (py && ((*py)["offending"] != pv.offending_destinations.size() ||
               (*py)["offending_dns"] != dv.offending_dns.size() || (*py)["inspected"] != pv.inspected_packets))
      std::printf("  MISMATCH with the Python reference: %s\n", py->dump().c_str());
    vt::bench::section(std::to_string(entries) + "-entry allowlist");
    vt::bench::header(30);
    // Without a Python result the row still shows our rate, with an empty optional in place of the
    // reference.
    vt::bench::row(30, "packet lines/s", kPacketLines / tp,
                   py ? std::optional<double>(kPacketLines / (*py)["packets_s"].get<double>()) : std::nullopt);
    vt::bench::row(30, "dnsmasq lines/s", kDnsLines / td,
                   py ? std::optional<double>(kDnsLines / (*py)["dns_s"].get<double>()) : std::nullopt);
  }

  vt::subprocess::Options opts;
  opts.timeout = std::chrono::minutes(5);
  opts.stdin_data = R"({"n": 200000})";
  // The child gets a copy of the whole environment in which only PYTHONPATH is replaced, since the
  // script has to import core.embeddings.bench.
  opts.env = vt::bench::environment_copy();
  (*opts.env)["PYTHONPATH"] = std::string(VT_SOURCE_DIR) + "/build/python";
  // Takes precedence over the build directory whenever the variable exists, even if it is empty.
  if (const char* pp = std::getenv("VT_BENCH_PYTHONPATH")) (*opts.env)["PYTHONPATH"] = pp;
  auto r = vt::subprocess::run({VT_PYTHON, "-c", kPythonTimedRegion}, opts);
  // This comparison is optional: if the child fails, its error text goes to stderr and the program
  // still ends with 0.
  if (r.exit_code == 0) {
    // The child's stdout must hold nothing but the JSON object, because parse throws on other
    // text.
    auto j = nlohmann::json::parse(r.out);
    std::printf("\ntimed region around an empty Python callable (mean of 200k)\n");
    std::printf("  EmbeddingBenchmark._time_ms     %8.3f us\n", j["ours_us"].get<double>());
    std::printf("  perf_counter(); f(); perf_counter() %8.3f us\n", j["python_us"].get<double>());
  } else {
    std::fprintf(stderr, "timed-region comparison unavailable: %s\n", r.err.c_str());
  }
  return 0;
}

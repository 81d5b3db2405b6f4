// The prompt-privacy service's detect (every lane, then the merge into
// disjoint spans) on a 4 KB prompt and a 200 KB document holding 0, 10 and
// 200 sensitive spans, beside the same detection patterns run by CPython
// 3.12's `re` over the same texts in the same run (a child process; no merge
// and no records there, so the comparison favours Python).
//
// Then the cost per span by the shape of the value (e-mail, SSN, ..., JWT).
//
//   build/bench/detection_bench [--python_seconds=S] [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/privacy/service.hpp"
#include "vt/fileio.hpp"
#include "vt/subprocess.hpp"
#include "python_baseline.hpp"

namespace {

// Ordinary prose: no lane reports anything in it.
constexpr const char* kFiller[] = {
    "the", "quarterly", "review", "covers", "staffing", "budget", "and", "delivery", "milestones", "for",
    "program", "office,", "with", "notes", "on", "risks.", "Teams", "agreed", "to", "revisit",
    "naïve", "estimates", "before", "the", "next", "déjà", "vu", "planning", "session;", "東京",
};

// One sensitive span each (some are reported by several lanes and merged).
constexpr const char* kTokens[] = {
    "SSN: 123-45-6789", "4111 1111 1111 1111", "bob.smith@example.com", "(202) 555-0100",
    "10.20.30.40", "AKIAABCDEFGHIJKLMNOP", "Authorization: Bearer aB3dE5gH7jK9mN1pQ3sT", "password=hunter2",
    "TOP SECRET//SI//NOFORN", "(U//FOUO)", "2024-01-31", "12 Oak Street",
};

// `bytes` of prose holding `spans` tokens, spread evenly: the filler between
// tokens shrinks to a single blank when they fill the text.
std::string make_text(std::size_t bytes, int spans) {
  std::size_t token_bytes = 0;
  for (int s = 0; s < spans; ++s) token_bytes += std::string_view(kTokens[s % std::size(kTokens)]).size() + 1;
  const std::size_t filler_bytes = bytes > token_bytes ? bytes - token_bytes : 0;
  const std::size_t gap = filler_bytes / static_cast<std::size_t>(spans + 1);
  std::string out;
  std::size_t word = 0;
  auto fill = [&](std::size_t amount) {
    const std::size_t target = out.size() + amount;
    while (out.size() < target) {
      out += kFiller[(word++ * 7) % std::size(kFiller)];
      out += ' ';
    }
  };
  for (int s = 0; s < spans; ++s) {
    fill(gap);
    if (!out.empty() && out.back() != ' ') out += ' ';
    out += kTokens[s % std::size(kTokens)];
    out += ' ';
  }
  fill(bytes > out.size() ? bytes - out.size() : 0);
  return out;
}

// One value of a given shape, distinct for each i.
std::string shaped(const std::string& shape, int i) {
  char buf[200];
  const int v = 10000 + i * 37;
  if (shape == "email") std::snprintf(buf, sizeof buf, "user%d.name@example%d.com", v, i);
  else if (shape == "ssn") std::snprintf(buf, sizeof buf, "%03d-%02d-%04d", 100 + i % 800, 10 + i % 89, 1000 + i);
  else if (shape == "ipv4") std::snprintf(buf, sizeof buf, "10.%d.%d.%d", i % 250, (i / 7) % 250, 1 + i % 200);
  else if (shape == "phone") std::snprintf(buf, sizeof buf, "(202) 555-%04d", i % 10000);
  else if (shape == "aws key") std::snprintf(buf, sizeof buf, "AKIA%016d", v);
  else if (shape == "password") std::snprintf(buf, sizeof buf, "password=Pw%dzQ!", v);
  else if (shape == "bearer") std::snprintf(buf, sizeof buf, "Authorization: Bearer aB3dE5gH7jK9mN1p%d", v);
  else if (shape == "jwt")
    std::snprintf(buf, sizeof buf, "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIx%08dIn0.c2lnbmF0dXJlX3Yx%dQ", v, i);
  else std::snprintf(buf, sizeof buf, "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIx%08dIn0.c2lnbmF0dXJlX3Yx%dQ", v, i);
  return buf;
}

// 4 KB of prose holding `spans` values of one shape, spread evenly.
std::string make_shaped_text(const std::string& shape, int spans) {
  std::string out;
  std::size_t word = 0;
  const std::size_t gap = 4096 / static_cast<std::size_t>(spans + 1);
  for (int s = 0; s <= spans; ++s) {
    const std::size_t target = std::min<std::size_t>(4096, out.size() + gap);
    while (out.size() < target) {
      out += kFiller[(word++ * 7) % std::size(kFiller)];
      out += ' ';
    }
    if (s < spans) out += shaped(shape, s) + ' ';
  }
  return out;
}

struct Case {
  std::string name;
  std::string text;
  int spans;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  for (auto [label, bytes] : {std::pair{"4KB", std::size_t{4096}}, std::pair{"200KB", std::size_t{200 * 1024}}})
    for (int spans : {0, 10, 200}) out.push_back({std::string(label) + "/" + std::to_string(spans) + "spans",
                                                  make_text(bytes, spans), spans});
  return out;
}

constexpr const char* kPythonScript = R"PY(
import math, re, sys, time
from collections import Counter
def entropy(t):
    n = len(t)
    return -sum((c / n) * math.log2(c / n) for c in Counter(t).values())
def luhn_ok(digits):
    nums = [int(ch) for ch in digits if ch.isdecimal()]
    if not 13 <= len(nums) <= 19: return False
    parity = len(nums) % 2; total = 0
    for i, d in enumerate(nums):
        if i % 2 == parity:
            d *= 2
            if d > 9: d -= 9
        total += d
    return total % 10 == 0
C = re.compile
PLAIN = [C(p) for p in [
    r"\b(AKIA|ASIA)[A-Z0-9]{16}\b", r"\b\d{3}-\d{2}-\d{4}\b",
    r"\b(?:TOP\s+SECRET|SECRET|CONFIDENTIAL)\s*//[A-Z][A-Z0-9/, -]*", r"\bCUI\s*//[A-Z][A-Z0-9/, -]*",
    r"\((?:U|C|S|TS)//[A-Z/,-]+\)", r"\b(?:CUI|FOUO|NOFORN|SBU|LES)\b",
    r"\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b", r"\b(?:\+?1[\s.-]?)?\(?\d{3}\)?[\s.-]\d{3}[\s.-]\d{4}\b",
    r"\b(?:(?:25[0-5]|2[0-4]\d|1?\d?\d)\.){3}(?:25[0-5]|2[0-4]\d|1?\d?\d)\b",
    r"(?i)\b(?:ssn|social\s+security)\D{0,12}(\d{3}[\s-]?\d{2}[\s-]?\d{4})\b",
    r"(?i)\bBearer\s+([A-Za-z0-9._\-]{8,})", r"(?i)\bAuthorization\s*[:=]\s*([^\s,]{8,})",
    r"(?i)\b(password|passwd|pwd|secret|api[_-]?key|token)\b\s*[:=]\s*\"?([^\s\",]+)",
    r"\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b",
    r"\b(?:\d{1,2}[/-]\d{1,2}[/-]\d{2,4}|\d{4}-\d{2}-\d{2})\b",
    r"\b\d{1,5}\s+[A-Z][A-Za-z]+(?:\s+[A-Z][A-Za-z]+)*\s+(?:Street|St|Avenue|Ave|Road|Rd|Boulevard|Blvd|Lane|Ln|Drive|Dr|Court|Ct)\b"]]
PAN = C(r"\b(?:\d[ -]?){13,19}\b")
OPAQUE = C(r"\b[A-Za-z0-9+/=_\-]{20,}\b")
def detect(text):
    hits = []
    for p in PLAIN:
        hits += [m.span() for m in p.finditer(text)]
    hits += [m.span() for m in PAN.finditer(text) if luhn_ok(m.group(0))]
    hits += [m.span() for m in OPAQUE.finditer(text) if entropy(m.group(0)) >= 3.5]
    return hits
seconds = float(sys.argv[1])
for path in sys.argv[2:]:
    text = open(path, encoding="utf-8").read()
    detect(text)
    n = 0; start = time.perf_counter()
    while True:
        detect(text); n += 1
        elapsed = time.perf_counter() - start
        if elapsed >= seconds: break
    print(n / elapsed, len(detect(text)))
)PY";

// Prompts per second of the Python baseline, by case name.
std::map<std::string, double> python_baseline(const std::vector<Case>& all, double seconds) {
  const auto dir = std::filesystem::temp_directory_path() / ("vt-detection-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::string> argv{VT_PYTHON, "-c", kPythonScript, std::to_string(seconds)};
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto path = dir / ("text" + std::to_string(i) + ".txt");
    vt::fileio::atomic_write(path, all[i].text);
    argv.push_back(path.string());
  }
  vt::subprocess::Options opts;
  opts.timeout = std::chrono::milliseconds(static_cast<long>(seconds * 1000 * all.size()) + 60000);
  const auto r = vt::subprocess::run(argv, opts);
  std::filesystem::remove_all(dir);
  std::map<std::string, double> out;
  if (r.exit_code != 0) {
    std::fprintf(stderr, "python baseline failed: %s\n", r.err.c_str());
    return out;
  }
  std::istringstream lines(r.out);
  for (const auto& c : all) {
    double rate = 0;
    long hits = 0;
    lines >> rate >> hits;
    out[c.name] = rate;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  double python_seconds = 1.0;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--python_seconds=", 0) == 0)
      python_seconds = std::stod(a.substr(17));
    else
      args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());

  static const std::vector<Case> all = cases();
  static const vt::privacy::PromptPrivacyService service;
  static const std::map<std::string, double> python = python_baseline(all, python_seconds);

  for (const Case& c : all) {
    benchmark::RegisterBenchmark(("service.detect/" + c.name).c_str(), [&c](benchmark::State& state) {
      std::size_t hits = 0;
      for (auto _ : state) {
        auto found = service.detect(c.text);
        hits = found.size();
        benchmark::DoNotOptimize(found);
      }
      state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
      state.counters["prompts/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
      state.counters["hits"] = static_cast<double>(hits);
      state.counters["bytes"] = static_cast<double>(c.text.size());
      const auto py = python.find(c.name);
      if (py != python.end() && py->second > 0) state.counters["python_prompts/s"] = py->second;
    })->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Speed-up over Python, from the figures above (one core each).
  std::printf("\n%-24s %14s %14s %9s\n", "case", "ours/s", "python/s", "speedup");
  for (const Case& c : all) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t runs = 0;
    double elapsed = 0;
    do {
      benchmark::DoNotOptimize(service.detect(c.text));
      ++runs;
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < python_seconds);
    const double ours = static_cast<double>(runs) / elapsed;
    const auto py = python.find(c.name);
    const double theirs = py == python.end() ? 0.0 : py->second;
    std::printf("%-24s %14.1f %14.1f %8.1fx\n", c.name.c_str(), ours, theirs, theirs > 0 ? ours / theirs : 0.0);
    vt::bench::result("detect " + c.name, ours, theirs > 0 ? std::optional<double>(theirs) : std::nullopt);
  }

  // Detection cost per span by the value's shape: 4 KB holding 50 values of
  // one shape against the same prose without them, best of five runs each.
  auto best_us = [](const std::string& text) {
    double best = 1e300;
    for (int run = 0; run < 5; ++run) {
      const auto start = std::chrono::steady_clock::now();
      std::size_t n = 0;
      double elapsed = 0;
      do {
        benchmark::DoNotOptimize(service.detect(text));
        ++n;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      } while (elapsed < 0.1);
      best = std::min(best, elapsed / static_cast<double>(n) * 1e6);
    }
    return best;
  };
  constexpr int kShapedSpans = 50;
  const double plain = best_us(make_shaped_text("none", 0));
  std::printf("\n%-24s %14s %14s\n", "shape (4 KB, 50 spans)", "detect us", "us per span");
  for (const char* shape : {"email", "ssn", "ipv4", "phone", "aws key", "password", "bearer", "jwt", "bearer jwt"}) {
    const std::string text = make_shaped_text(shape, kShapedSpans);
    const double us = best_us(text);
    std::printf("%-24s %14.1f %14.2f\n", shape, us, (us - plain) / kShapedSpans);
  }
  return 0;
}

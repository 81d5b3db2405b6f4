// The model-boundary redactor: PrivacyRedactor.redact and inject on a 4 KB
// prompt and a 200 KB document holding 0, 10 and 200 sensitive spans (each
// value distinct, so every span is sealed), beside the same detection
// patterns run by CPython 3.12's `re` over the same texts in the same run.
//
// Figures, all on one core:
//   detect        the platform service's detection alone (every lane, merge)
//   redact        detect + anonymize (one HMAC and one seal per value) + record
//   inject        restore the redacted text from the kept records (256 of them)
//   python re     the lanes' patterns by `re`, no merge, no sealing (baseline)
//   python host   PrivacyRedactor.redact / inject called from Python on the
//                 platform service (what a host sees, call overhead included)
//
//   build/bench/redaction_bench [--python_seconds=S] [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/crypto/cipher_policy.hpp"
#include "core/crypto/key_locker.hpp"
#include "core/privacy/boundary.hpp"
#include "core/privacy/service.hpp"
#include "vt/fileio.hpp"
#include "vt/subprocess.hpp"
#include "python_baseline.hpp"

namespace {

// Used on both sides: make_redactor() builds the C++ keys from it, and python_figures() hands it
// to the child in its environment.
constexpr const char* kMasterHex = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

// Ordinary prose that no lane reports.
constexpr const char* kFiller[] = {
    "the",   "quarterly", "review",   "covers",  "staffing", "budget",  "and",      "delivery", "milestones",
    "for",   "program",   "office,",  "with",    "notes",    "on",      "risks.",   "Teams",    "agreed",
    "to",    "revisit",   "naïve",    "estimates", "before", "the",     "next",     "déjà",     "vu",
    "planning", "session;", "東京",
};

// A Luhn-valid 16-digit card number that differs with i.
std::string card(int i) {
  // Builds 15 digits, a 4 and the first 14 of a 15-digit number, and then adds the check digit.
  // Dropping the last digit keeps values distinct, as neighbouring i are 7919 apart. For i = 4 the
  // number is 100000000031676, which gives 410000000003167.
  std::string digits = "4" + std::to_string(100000000000000LL + i * 7919LL).substr(0, 14);
  int total = 0;
  for (std::size_t k = 0; k < digits.size(); ++k) {
    int d = digits[digits.size() - 1 - k] - '0';
    // Counted from the right, the even places are doubled, because the check digit still to be
    // appended will shift each of them by one.
    if (k % 2 == 0) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    total += d;
  }
  // The outer % 10 turns a 10 into 0 when the total is already a multiple of ten. For i = 4 the
  // total is 25, the check digit 5 and the result "4100 0000 0003 1675".
  digits += static_cast<char>('0' + (10 - total % 10) % 10);
  return digits.substr(0, 4) + " " + digits.substr(4, 4) + " " + digits.substr(8, 4) + " " + digits.substr(12, 4);
}

// One sensitive span with a value of its own.
std::string sensitive(int i) {
  char buf[96];
  switch (i % 7) {
    case 0: std::snprintf(buf, sizeof buf, "u%d@ex.io", i); break;
    case 1: std::snprintf(buf, sizeof buf, "%03d-%02d-%04d", 100 + i % 800, 10 + i % 89, 1000 + i); break;
    case 2: std::snprintf(buf, sizeof buf, "10.%d.%d.%d", i % 250, (i / 250) % 250, 1 + i % 200); break;
    case 3: std::snprintf(buf, sizeof buf, "(202) 555-%04d", i % 10000); break;
    case 4: return card(i);
    case 5: std::snprintf(buf, sizeof buf, "Bearer tk%dQx7Lm2Zp", i); break;
    default: std::snprintf(buf, sizeof buf, "pwd=Pw%dz!", i); break;
  }
  return buf;
}

// Builds a text of about `bytes` bytes with `spans` sensitive values spread evenly through it. The
// result depends only on the arguments, so each run measures the same texts.
std::string make_text(std::size_t bytes, int spans) {
  std::string filler;
  for (std::size_t i = 0; filler.size() < bytes; ++i) {
    // A step of 7 shares no factor with the 30 filler words, so all of them are used before the
    // order repeats.
    filler += kFiller[(i * 7) % std::size(kFiller)];
    filler += ' ';
  }
  std::string out;
  // This string is needed only for its length, which tells how much room the values leave for
  // filler.
  for (int s = 0; s < spans; ++s) out += sensitive(s) + " ";
  // Spread: the spans alternate with filler up to the size.
  std::string mixed;
  // The sizes are unsigned, so without this test values longer than `bytes` would wrap round to a
  // huge room.
  const std::size_t room = bytes > out.size() ? bytes - out.size() : 0;
  // With no spans there is nothing to divide by; the loop below is then skipped and the final
  // top-up supplies the whole text.
  const std::size_t piece = spans ? room / static_cast<std::size_t>(spans) : room;
  std::size_t at = 0;
  for (int s = 0; s < spans; ++s) {
    // The cut moves on to the next space, so a value doesn't land inside a word, where the \b
    // anchors of the patterns could fail. Multi-byte characters stay whole here as well, since no
    // byte of one equals a space in UTF-8.
    std::size_t next = std::min(filler.size(), at + piece);
    while (next < filler.size() && filler[next] != ' ') ++next;
    mixed.append(filler, at, next - at);
    mixed += ' ' + sensitive(s) + ' ';
    at = next;
  }
  while (mixed.size() < bytes && at < filler.size()) mixed += filler[at++];
  return mixed;
}

// One input. The name is part of the benchmark names and is the key under which python_figures()
// files the child's rates.
struct Case {
  std::string name;
  std::string text;
};

// Two sizes by three span counts give six cases, named like "4KB/10spans".
std::vector<Case> cases() {
  std::vector<Case> out;
  for (auto [label, bytes] : {std::pair{"4KB", std::size_t{4096}}, std::pair{"200KB", std::size_t{200 * 1024}}})
    for (int spans : {0, 10, 200})
      out.push_back({std::string(label) + "/" + std::to_string(spans) + "spans", make_text(bytes, spans)});
  return out;
}

// For each file named after the seconds, prints one line of three rates: detection by `re`,
// redact, inject. detect() keeps a card-like run only if its Luhn sum holds, and a long opaque run
// only from 3.5 bits of entropy per character: one repeated letter gives 0, sixteen equally
// frequent ones give 4. The assert on the round trip ends the child with an error, so no figures
// are taken from a redactor that doesn't restore its text.
constexpr const char* kPythonScript = R"PY(
import math, os, re, sys, time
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
def rate(f, seconds):
    f()
    n = 0; start = time.perf_counter()
    while True:
        f(); n += 1
        elapsed = time.perf_counter() - start
        if elapsed >= seconds: return n / elapsed
seconds = float(sys.argv[1])
from core.privacy.boundary import PrivacyRedactor
from core.privacy.service import ZellPromptPrivacyService
redactor = PrivacyRedactor(ZellPromptPrivacyService())
for path in sys.argv[2:]:
    text = open(path, encoding="utf-8").read()
    baseline = rate(lambda: detect(text), seconds)
    out = redactor.redact(text)
    assert redactor.inject(out) == text
    host_redact = rate(lambda: redactor.redact(text), seconds)
    host_inject = rate(lambda: redactor.inject(out), seconds)
    print(baseline, host_redact, host_inject)
)PY";

// Zero means not measured; main tests `re` for it before dividing.
struct PythonRates {
  double re = 0, host_redact = 0, host_inject = 0;
};

// Runs the script once over all the texts and returns its rates by case name, or an empty map if
// the child fails.
std::map<std::string, PythonRates> python_figures(const std::vector<Case>& all, double seconds) {
  // The process id keeps two runs at the same time from sharing a directory.
  const auto dir = std::filesystem::temp_directory_path() / ("vt-redaction-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::string> argv{VT_PYTHON, "-c", kPythonScript, std::to_string(seconds)};
  // The texts go through files because Linux limits a single argument to 128 KB with 4 KB pages,
  // less than the larger text. The order of the paths matters: the output lines are matched to the
  // cases by position.
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto path = dir / ("text" + std::to_string(i) + ".txt");
    vt::fileio::atomic_write(path, all[i].text);
    argv.push_back(path.string());
  }
  // The modules of this build: <build>/bench/redaction_bench -> <build>/python.
  const auto build = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
  vt::subprocess::Options opts;
  opts.env = {{"PYTHONPATH", (build / "python").string()}, {"VT_PROMPT_PRIVACY_MASTER_KEY", kMasterHex}};
  // Three rates are timed per text; the limit allows four, plus a minute for start-up. With six
  // cases at 1 s that is 24 + 60 = 84 s.
  opts.timeout = std::chrono::milliseconds(static_cast<long>(seconds * 1000 * 4 * all.size()) + 60000);
  const auto r = vt::subprocess::run(argv, opts);
  // Done before the exit code is looked at, so the texts are also removed when the script fails.
  std::filesystem::remove_all(dir);
  std::map<std::string, PythonRates> out;
  if (r.exit_code != 0) {
    std::fprintf(stderr, "python figures failed: %s\n", r.err.c_str());
    return out;
  }
  std::istringstream lines(r.out);
  for (const auto& c : all) {
    PythonRates p;
    // If the output ends early the reads fail and the remaining rates stay 0, which main treats as
    // missing.
    lines >> p.re >> p.host_redact >> p.host_inject;
    out[c.name] = p;
  }
  return out;
}

// Calls per second, with one untimed call first. The clock is read after every call, and the test
// at the end guarantees at least one timed run however small `seconds` is.
template <class F>
double per_second(F&& op, double seconds) {
  op();
  const auto start = std::chrono::steady_clock::now();
  std::size_t runs = 0;
  double elapsed = 0;
  do {
    op();
    ++runs;
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (elapsed < seconds);
  return static_cast<double>(runs) / elapsed;
}

// Builds the chain from the inside out: hex key, key locker, cipher policy, then an adapter
// joining that policy to the service's detection, and the redactor on top. The adapter's lambda
// holds `service` by reference, so the service must outlive the redactor.
std::shared_ptr<vt::privacy::PrivacyRedactor> make_redactor(const vt::privacy::PromptPrivacyService& service) {
  auto keys = std::make_shared<const vt::crypto::ClientKeyLocker>(
      vt::crypto::ClientKeyLocker::from_master(vt::crypto::key_locker::from_hex(kMasterHex)));
  auto engine = std::make_shared<const vt::crypto::CipherPolicy>(std::move(keys));
  auto adapter = std::make_shared<vt::privacy::EngineService>(
      [&service](const std::string& text) { return service.detect(text); }, std::move(engine));
  return std::make_shared<vt::privacy::PrivacyRedactor>(std::move(adapter));
}

void set_counters(benchmark::State& state, const Case& c) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
  state.counters["prompts/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
  double python_seconds = 1.0;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    // Our own flag is taken out here, so Google Benchmark gets only the rest. The prefix is 17
    // characters long, and what follows it must be a number, as std::stod throws otherwise.
    if (a.rfind("--python_seconds=", 0) == 0)
      python_seconds = std::stod(a.substr(17));
    else
      args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());

  // The benchmarks registered below run later and keep references to these cases, so the vector
  // must not change after registration. Being static, the service and redactor can be used in the
  // lambdas without a capture, and the redactor, made last, is destroyed before the service it
  // refers to.
  static const std::vector<Case> all = cases();
  static const vt::privacy::PromptPrivacyService service;
  static const auto redactor = make_redactor(service);

  for (const Case& c : all) {
    benchmark::RegisterBenchmark(("detect/" + c.name).c_str(), [&c](benchmark::State& state) {
      for (auto _ : state) benchmark::DoNotOptimize(service.detect(c.text));
      set_counters(state, c);
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("redact/" + c.name).c_str(), [&c](benchmark::State& state) {
      std::size_t spans = 0;
      for (auto _ : state) {
        const std::string out = redactor->redact(c.text);
        benchmark::DoNotOptimize(out);
      }
      // Read once after the loop, so the lookup isn't timed. It shows how many hits the redactor
      // recorded, for comparison with the number of spans put into the text.
      spans = redactor->records().back().record->hit_count;
      set_counters(state, c);
      state.counters["spans"] = static_cast<double>(spans);
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("inject/" + c.name).c_str(), [&c](benchmark::State& state) {
      const std::string reply = redactor->redact(c.text);
      // The round trip is checked once before timing. After SkipWithError the loop below runs no
      // iterations, and the case is reported as an error instead of a rate.
      if (redactor->inject(reply) != c.text) state.SkipWithError("inject did not restore the prompt");
      for (auto _ : state) benchmark::DoNotOptimize(redactor->inject(reply));
      set_counters(state, c);
    })->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // One table, one core each: redactor throughput against Python's `re`
  // running the detection patterns alone.
  const auto python = python_figures(all, python_seconds);
  std::printf("\n%-15s %9s %10s %9s %10s %9s %10s %8s %11s %11s\n", "case", "detect/s", "redact/s", "MB/s",
              "inject/s", "MB/s", "python re/s", "x re", "host red/s", "host inj/s");
  for (const Case& c : all) {
    const double mb = static_cast<double>(c.text.size()) / 1e6;
    // Timed again here with the same kind of loop as the Python side, so that the table doesn't
    // depend on which benchmarks the command line selected. Each of the three rates gets half the
    // time a Python figure gets.
    const double d = per_second([&] { benchmark::DoNotOptimize(service.detect(c.text)); }, python_seconds / 2);
    const double r = per_second([&] { benchmark::DoNotOptimize(redactor->redact(c.text)); }, python_seconds / 2);
    // Made after the redact loop, not before: that loop adds a record per call and could push out
    // the one this reply needs, as only a limited number is kept.
    const std::string reply = redactor->redact(c.text);
    const double i = per_second([&] { benchmark::DoNotOptimize(redactor->inject(reply)); }, python_seconds / 2);
    // If the child failed the map is empty, and the zero rates make the ratio print as 0.0 and the
    // collected baseline as "-".
    const auto py = python.count(c.name) ? python.at(c.name) : PythonRates{};
    // The "x re" column divides our full redact, sealing included, by Python's detection alone. MB
    // means 10^6 bytes: the 200KB texts of 204,800 bytes or a little more, at 100 calls per
    // second, show as about 20.5.
    std::printf("%-15s %9.0f %10.0f %9.1f %10.0f %9.1f %10.1f %7.1fx %11.0f %11.0f\n", c.name.c_str(), d, r, r * mb, i,
                i * mb, py.re, py.re > 0 ? r / py.re : 0.0, py.host_redact, py.host_inject);
    vt::bench::result("PrivacyRedactor.redact " + c.name, r, py.re > 0 ? std::optional<double>(py.re) : std::nullopt);
  }
  return 0;
}

// Our JSON writer and regex search against Python's json.dumps and re, on the
// same inputs in one run. Prints operations per second for both and the ratio.
//
//   build/bench/compat_bench [seconds-per-figure]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "vt/fileio.hpp"
#include "vt/json.hpp"
#include "vt/re.hpp"
#include "vt/subprocess.hpp"
#include "python_baseline.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A row like the audit trail writes, nested, with non-ASCII text and floats.
vt::json::Value sample_document() {
  // The scores cover the cases where float output is delicate: small and very large values that
  // need an exponent, long fractions such as 0.1 * i, and a negative zero whose sign must survive.
  vt::json::Value rows = vt::json::Value::array();
  for (int i = 0; i < 200; ++i) {
    vt::json::Value detail = {{"path", "/v1/orgs/acme/items/" + std::to_string(i)},
                              {"note", "Résumé für Zoë — 東京 ✓"},
                              {"scores", {0.1 * i, 1e-05 * i, 1e16 + i, -0.0}},
                              {"ok", i % 2 == 0},
                              {"none", nullptr}};
    rows.push_back({{"tenant", "acme"}, {"seq", i}, {"actor", "engine:ops"}, {"detail", detail}});
  }
  return rows;
}

// Each of the 400 lines holds one mail address and one phone number, so kPattern finds 800
// matches. The accented letters and the wide space make both engines work on non-ASCII text.
std::string sample_text() {
  std::string text;
  for (int i = 0; i < 400; ++i)
    text += "Line " + std::to_string(i) +
            ": the proxy at https://svc.example/v1 answered in 12 ms; naïve café Straße\u2003done. "
            "contact ops" + std::to_string(i) + "@example.org or call +1 202 555 0" + std::to_string(100 + i % 900) + "\n";
  return text;
}

// One pattern string goes to both engines. In "+1 202 555 0100" the second branch takes the plus
// and the 1, then 12 digits and spaces, then the final 0.
const char* kPattern = R"((?i)\b[\w.+-]+@[\w-]+\.[\w.]+\b|\+\d[\d\s]{9,14}\d)";

// Calls op until the time is up and divides by the time really spent, so a last call that overruns
// does not inflate the rate. The clock is read on every pass, as in the script's rate(), so both
// sides carry that cost.
template <class F>
double per_second(F&& op, double seconds) {
  long n = 0;
  auto start = Clock::now();
  auto deadline = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    op();
    ++n;
  }
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 1.0;
  const vt::json::Value doc = sample_document();
  const std::string text = sample_text();
  const auto dir = std::filesystem::temp_directory_path() / "vt-compat-bench";
  // The directory must exist before the inputs are written. Python reads them from these files, so
  // both sides work on the same data.
  std::filesystem::create_directories(dir);
  vt::fileio::atomic_write(dir / "doc.json", vt::json::dumps(doc));
  vt::fileio::atomic_write(dir / "text.txt", text);

  // Collects the result sizes so the timed calls have a visible use; the exit code depends on it
  // at the end.
  std::size_t sink = 0;
  vt::json::DumpOptions sorted;
  sorted.sort_keys = true;
  const double ours_dumps = per_second([&] { sink += vt::json::dumps(doc).size(); }, seconds);
  const double ours_sorted = per_second([&] { sink += vt::json::dumps(doc, sorted).size(); }, seconds);
  // Compiled outside the timed loop, as the script does with re.compile, so only searching is
  // measured.
  const vt::re::Pattern pattern(kPattern);
  const double ours_re = per_second([&] { sink += pattern.finditer(text).size(); }, seconds);

  const std::string script =
      "import json, re, sys, time\n"
      "d = json.load(open(sys.argv[1])); t = open(sys.argv[2], encoding='utf-8').read(); s = float(sys.argv[3])\n"
      "p = re.compile(sys.argv[4])\n"
      "def rate(f):\n"
      "    n = 0; start = time.perf_counter(); end = start + s\n"
      "    while time.perf_counter() < end:\n"
      "        f(); n += 1\n"
      "    return n / (time.perf_counter() - start)\n"
      "print(rate(lambda: json.dumps(d)), rate(lambda: json.dumps(d, sort_keys=True)),\n"
      "      rate(lambda: list(p.finditer(t))), len(list(p.finditer(t))))\n";
  vt::subprocess::Options opts;
  // The script times three figures; at one second each the limit is 40 s, which leaves room for
  // start-up and the untimed match count.
  opts.timeout = std::chrono::milliseconds(static_cast<long>(seconds * 10000) + 30000);
  auto r = vt::subprocess::run({VT_PYTHON, "-c", script, (dir / "doc.json").string(), (dir / "text.txt").string(),
                                std::to_string(seconds), kPattern},
                               opts);
  double py_dumps = 0, py_sorted = 0, py_re = 0;
  long py_matches = 0;
  // Zero exit status alone is not enough: all four numbers must be read, or there is nothing to
  // compare with.
  if (r.exit_code != 0 ||
      std::sscanf(r.out.c_str(), "%lf %lf %lf %ld", &py_dumps, &py_sorted, &py_re, &py_matches) != 4) {
    std::fprintf(stderr, "python baseline failed: %s\n", r.err.c_str());
    return 1;
  }
  // Printed beside Python's count, because the speed ratio means little if the engines find
  // different matches.
  const std::size_t our_matches = pattern.finditer(text).size();
  std::printf("inputs: JSON document %zu bytes; text %zu bytes, %zu matches (Python: %ld)\n",
              vt::json::dumps(doc).size(), text.size(), our_matches, py_matches);
  std::printf("%-28s %14s %14s %8s\n", "operation", "ours/s", "python/s", "ratio");
  // A Python rate of zero is passed on as no baseline rather than as a number to divide by.
  auto row = [](const char* name, double ours, double py) {
    std::printf("%-28s %14.1f %14.1f %7.1fx\n", name, ours, py, ours / py);
    vt::bench::result(name, ours, py > 0 ? std::optional<double>(py) : std::nullopt);
  };
  row("json.dumps", ours_dumps, py_dumps);
  row("json.dumps(sort_keys=True)", ours_sorted, py_sorted);
  row("re finditer", ours_re, py_re);
  return sink == 0 ? 1 : 0;
}

// What the benchmarks that set a figure against plain Python share: one core
// for the run, the Python child fed a JSON job, and the comparison row (on
// screen, and as a line scripts/bench collects: see result()).
#pragma once

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vt/subprocess.hpp"

extern char** environ;

namespace vt::bench {

// Pins us, and the child that inherits the mask, to the core we run on.
inline void pin_to_one_core() {
  if (const int cpu = sched_getcpu(); cpu >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
  }
}

// Our whole environment, for a child that needs one entry changed.
inline std::map<std::string, std::string> environment_copy() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

// Our environment with this build's package tree (build/python) as the
// Python path, for a child that times the modules themselves.
inline std::map<std::string, std::string> build_package_env() {
  auto env = environment_copy();
  env["PYTHONPATH"] = (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "python").string();
  return env;
}

// Runs `script` under `python` with the job on its stdin and parses the JSON it prints;
// nullopt (and the reason on stderr) when Python is not there or fails.
inline std::optional<nlohmann::json> python_baseline(
    const char* script, const nlohmann::json& job, std::chrono::milliseconds timeout, const char* python = VT_PYTHON,
    std::optional<std::map<std::string, std::string>> env = std::nullopt) {
  vt::subprocess::Options opts;
  opts.timeout = timeout;
  opts.env = std::move(env);
  opts.stdin_data = job.dump();
  try {
    auto r = vt::subprocess::run({python, "-c", script}, opts);
    if (r.exit_code != 0) {
      std::fprintf(stderr, "python baseline unavailable: %s\n", r.err.c_str());
      return std::nullopt;
    }
    return nlohmann::json::parse(r.out);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "python baseline unavailable: %s\n", e.what());
    return std::nullopt;
  }
}

// The table the next result()s belong to, when one bench prints the same
// figures twice (say, the library and then the module from Python).
inline std::string& section() {
  static std::string name;
  return name;
}
inline void section(const std::string& name) { section() = name; }

// One figure for scripts/bench, which names a file in VT_BENCH_ROWS and reads
// one line per figure, tab-separated:
//
//   path  ours  baseline  unit
//
// `unit` is "/s" for a rate (more is better) or "s", "ms", "us" or "ns" for a
// time (less is better); `baseline` is "-" when there is none. Nothing is
// written when VT_BENCH_ROWS is unset, so a bench run by hand prints as before.
// bench/bench_rows.py writes the same line from Python.
inline void result(std::string path, double ours, std::optional<double> baseline, const char* unit = "/s") {
  const char* target = std::getenv("VT_BENCH_ROWS");
  if (!target || !*target) return;
  if (!section().empty()) path = section() + ": " + path;
  for (char& c : path)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  if (std::FILE* f = std::fopen(target, "a")) {
    if (baseline)
      std::fprintf(f, "%s\t%.9g\t%.9g\t%s\n", path.c_str(), ours, *baseline, unit);
    else
      std::fprintf(f, "%s\t%.9g\t-\t%s\n", path.c_str(), ours, unit);
    std::fclose(f);
  }
}

// The column headings for row(), the label column `width` wide.
inline void header(int width) { std::printf("%-*s %12s %12s %10s\n", width, "", "C++", "Python", "ratio"); }

// One figure: ours, Python's and the ratio; dashes where Python gave none.
inline void row(int width, const char* what, double ours, std::optional<double> python) {
  result(what, ours, python && *python > 0 ? python : std::nullopt);
  if (python && *python > 0)
    std::printf("%-*s %12.0f %12.0f %9.1fx\n", width, what, ours, *python, ours / *python);
  else
    std::printf("%-*s %12.0f %12s %10s\n", width, what, ours, "-", "-");
}

}  // namespace vt::bench

// CPython as a test oracle: tests run the same inputs through the host
// interpreter and through our code, and compare. Three ways to ask it:
//   run_python_program  a whole program, its standard output back;
//   run_python_json     a script that maps a JSON file of cases to a JSON answer;
//   python_oracle       a function f(arg: bytes) -> str over many inputs, each
//                       answer a returned text or a raised exception (Outcome).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vt/errors.hpp"

namespace vt_test {

// Lower-case hex, two digits a byte.
inline std::string hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Inverse of hex(); spaces between digits are skipped, so published
// vectors can be pasted in groups.
inline std::string unhex(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c != ' ') digits.push_back(c);
  std::string out;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// A fresh directory under /tmp for one run's files, removed with the object.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/vt_python_oracle_XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::filesystem::path operator/(const char* name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs `python script args...`; the wait status (as pclose gives it) and
// everything the program wrote to standard output.
inline std::pair<int, std::string> run_script(const std::string& python, const std::filesystem::path& script,
                                              const std::vector<std::filesystem::path>& args = {}) {
  std::string cmd = python;
  cmd.append(" ").append(script.string());
  for (const auto& a : args) cmd.append(" ").append(a.string());
  FILE* pipe = popen(cmd.c_str(), "r");
  std::string out;
  char buf[65536];
  for (std::size_t n; pipe && (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  const int status = pipe ? pclose(pipe) : -1;
  return {status, std::move(out)};
}

// A program's output as lines, newlines removed.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// Runs a whole program under `python` and returns its standard output;
// nullopt when the interpreter, or a module the program needs, is missing
// (the program exits 77 then). Any other failure fails the test.
inline std::optional<std::string> run_python_program(const std::string& python, const std::string& program) {
  if (!std::filesystem::exists(python)) return std::nullopt;
  const ScratchDir dir;
  std::ofstream(dir / "program.py") << program;
  auto [status, out] = run_script(python, dir / "program.py");
  if (exited_with(status, 77)) return std::nullopt;
  EXPECT_TRUE(exited_with(status, 0)) << "oracle failed:\n" << out;
  return out;
}

// Runs `script` under the host CPython with the cases as a JSON file
// (sys.argv[1]); the script writes its JSON answer to sys.argv[2].
inline nlohmann::json run_python_json(const char* script, const nlohmann::json& cases) {
  const ScratchDir dir;
  std::ofstream(dir / "oracle.py") << script;
  std::ofstream(dir / "in.json") << cases.dump();
  const auto [status, out] = run_script(VT_PYTHON, dir / "oracle.py", {dir / "in.json", dir / "out.json"});
  if (!exited_with(status, 0)) throw std::runtime_error("python oracle failed:\n" + out);
  return nlohmann::json::parse(std::ifstream(dir / "out.json"));
}

// What a call did: returned text, or raised the Python exception class we
// model (ValueError, TypeError, OverflowError, RuntimeError) with a message.
struct Outcome {
  bool ok = false;
  std::string type;
  std::string text;
  bool operator==(const Outcome&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << (o.ok ? "returned " : "raised " + o.type + ": ") << '[' << o.text << ']';
}

// Runs the Python function `f(arg: bytes) -> str`, defined by `f_def`, over
// every input in one interpreter process.
inline std::vector<Outcome> python_oracle(const std::string& f_def, const std::vector<std::string>& inputs) {
  const ScratchDir dir;
  std::ofstream(dir / "oracle.py") << "import sys, json, math, struct\n"
                                   << f_def << "\n"
                                   << R"PY(
MODELLED = ('ValueError', 'TypeError', 'OverflowError', 'RuntimeError')
for raw in open(sys.argv[1]):
    arg = bytes.fromhex(raw.strip())
    try:
        out = f(arg)
        print('ok', out.encode('utf-8', 'surrogatepass').hex())
    except Exception as e:
        name = next(c.__name__ for c in type(e).__mro__ if c.__name__ in MODELLED or c is Exception)
        print('err', name, str(e).encode('utf-8', 'surrogatepass').hex())
)PY";
  {
    std::ofstream in(dir / "inputs.txt");
    for (const auto& s : inputs) in << hex(s) << '\n';
  }
  const auto [status, text] = run_script(VT_PYTHON, dir / "oracle.py", {dir / "inputs.txt"});
  EXPECT_EQ(status, 0) << "oracle failed";
  std::vector<Outcome> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::string line = text.substr(pos, nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (line.rfind("ok ", 0) == 0) {
      out.push_back({true, "", unhex(line.substr(3))});
    } else {
      const std::size_t sp = line.find(' ', 4);
      out.push_back({false, line.substr(4, sp - 4), unhex(line.substr(sp + 1))});
    }
  }
  EXPECT_EQ(out.size(), inputs.size()) << "oracle output:\n" << text;
  out.resize(inputs.size());
  return out;
}

// Our side of python_oracle: what `f` returned, or the modelled exception it raised.
inline Outcome outcome(const std::function<std::string()>& f) {
  try {
    return {true, "", f()};
  } catch (const vt::ValueError& e) {
    return {false, "ValueError", e.what()};
  } catch (const vt::TypeError& e) {
    return {false, "TypeError", e.what()};
  } catch (const vt::OverflowError& e) {
    return {false, "OverflowError", e.what()};
  } catch (const vt::RuntimeError& e) {
    return {false, "RuntimeError", e.what()};
  }
}

}  // namespace vt_test

#include "vt/tool_run.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vt/errors.hpp"
#include "vt/subprocess.hpp"

namespace {

// Python's own answers for a batch of inputs (one JSON job in, one out).
nlohmann::json python(const char* script, const nlohmann::json& job) {
  vt::subprocess::Options opts;
  opts.stdin_data = job.dump();
  opts.timeout = std::chrono::milliseconds(60000);
  auto r = vt::subprocess::run({VT_PYTHON, "-c", script}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return nlohmann::json::parse(r.out);
}

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(ToolRun, DecodingMatchesPythonsReplaceAndUniversalNewlines) {
  std::mt19937 rng(7);
  const std::string pool[] = {"\xe2", "\x82", "\xac", "\xed", "\xa0", "\x80", "\xf0", "\x9f", "\x98", "\x80",
                              "\xc0", "\xaf", "\xff", "\xf4", "\x90", "\r", "\n", "a", "\xc3", "\xa9", "\xef", "\xbf"};
  std::vector<std::string> inputs;
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    const int n = static_cast<int>(rng() % 9);
    for (int k = 0; k < n; ++k) s += pool[rng() % std::size(pool)];
    inputs.push_back(s);
  }
  nlohmann::json job = nlohmann::json::array();
  for (const auto& s : inputs) job.push_back(hex(s));
  auto expected = python(
      "import sys, json, io\n"
      "out = []\n"
      "for h in json.load(sys.stdin):\n"
      "    t = io.TextIOWrapper(io.BytesIO(bytes.fromhex(h)), encoding='utf-8', errors='replace').read()\n"
      "    out.append(t.encode('utf-8').hex())\n"
      "print(json.dumps(out))\n",
      job);
  for (std::size_t i = 0; i < inputs.size(); ++i)
    ASSERT_EQ(hex(vt::tool::decode_text(inputs[i])), expected[i].get<std::string>()) << hex(inputs[i]);
}

TEST(ToolRun, SplittingMatchesShlex) {
  std::mt19937 rng(11);
  const char pool[] = {'a', 'b', ' ', '\t', '\n', '\'', '"', '\\', '#', '$', '*'};
  std::vector<std::string> inputs;
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    const int n = static_cast<int>(rng() % 10);
    for (int k = 0; k < n; ++k) s += pool[rng() % sizeof pool];
    inputs.push_back(s);
  }
  auto expected = python(
      "import sys, json, shlex\n"
      "out = []\n"
      "for s in json.load(sys.stdin):\n"
      "    try:\n"
      "        out.append(shlex.split(s))\n"
      "    except ValueError as e:\n"
      "        out.append(str(e))\n"
      "print(json.dumps(out))\n",
      inputs);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    nlohmann::json got;
    try {
      got = vt::tool::shlex_split(inputs[i]);
    } catch (const vt::ValueError& e) {
      got = e.what();
    }
    ASSERT_EQ(got, expected[i]) << inputs[i];
  }
}

TEST(ToolRun, WhichFollowsShutilWhich) {
  char tmpl[] = "/tmp/vt-which-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string exe = dir + "/tool", plain = dir + "/plain";
  std::ofstream(exe) << "#!/bin/sh\n";
  std::ofstream(plain) << "x";
  ::chmod(exe.c_str(), 0755);
  ::mkdir((dir + "/sub").c_str(), 0755);
  ::chmod((dir + "/sub").c_str(), 0755);
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", ("/nonexistent:" + dir).c_str(), 1);
  EXPECT_EQ(vt::tool::which("tool"), exe);
  EXPECT_EQ(vt::tool::which("plain"), std::nullopt);  // not executable
  EXPECT_EQ(vt::tool::which("sub"), std::nullopt);    // a directory
  EXPECT_EQ(vt::tool::which(exe), exe);
  EXPECT_EQ(vt::tool::which(dir + "/missing"), std::nullopt);
  EXPECT_EQ(vt::tool::which(std::string("to\0ol", 5)), std::nullopt);
  EXPECT_EQ(vt::tool::which(""), std::nullopt);
  ::setenv("PATH", saved.c_str(), 1);
  std::remove(exe.c_str());
  std::remove(plain.c_str());
  ::rmdir((dir + "/sub").c_str());
  ::rmdir(dir.c_str());
}

TEST(ToolRun, RunsBoundedWithoutSecrets) {
  ::setenv("OPENAI_API_KEY", "s3cret", 1);
  ::setenv("MS_CLIENT_SECRET", "s3cret", 1);
  auto env = vt::tool::run({"env"}, "/", 10);
  EXPECT_EQ(env.returncode, 0);
  EXPECT_EQ(env.out.find("s3cret"), std::string::npos);
  EXPECT_NE(env.out.find("PATH="), std::string::npos);
  ::unsetenv("OPENAI_API_KEY");
  ::unsetenv("MS_CLIENT_SECRET");

  auto slow = vt::tool::run({"sleep", "30"}, "/", 0.3);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.returncode, -9);
  EXPECT_EQ(slow.err, "timed out after 0.3 s\n");

  auto big = vt::tool::run({"sh", "-c", "head -c 20000000 /dev/zero"}, "/", 60);
  EXPECT_EQ(big.returncode, 0);
  EXPECT_EQ(big.out.size(), vt::tool::kOutputCap + std::string("\n[output truncated at 16 MiB]\n").size());
  EXPECT_THROW(vt::tool::run({"/nonexistent/prog"}, "/", 5), vt::FileNotFoundError);
}

}  // namespace

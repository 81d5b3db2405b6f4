/*
 * Runs git log as a child process and turns its output into commit records. run_git_log sets up
 * the arguments, environment, time limit and output cap and returns the raw result; the caller
 * checks it and passes the text to parse_log, which filters subjects through is_meaningful_commit.
 * The two halves share one contract, five NUL-separated fields per commit in a fixed order, so the
 * format string and parse_log must change together.
 */
#include "core/integrations/repo_history_service.hpp"

#include <chrono>
#include <cmath>

#include "vt/child_env.hpp"
#include "vt/env.hpp"
#include "vt/errors.hpp"
#include "vt/git_guard.hpp"
#include "vt/pytext.hpp"

namespace vt::devtools {

double git_timeout_seconds() {
  auto v = vt::env::get("VT_GIT_TIMEOUT_S");
  if (!v || v->empty()) return 600.0;
  double s = 0.0;
  try {
    s = vt::text::parse_float(*v);
  } catch (const vt::ValueError&) {
    // Sends unparsable text into the range check below, so it raises the same error as zero, a
    // negative number or infinity.
    s = -1.0;
  }
  if (!std::isfinite(s) || s <= 0.0) throw vt::ValueError("VT_GIT_TIMEOUT_S must be a positive number of seconds");
  return s;
}

vt::subprocess::Result run_git_log(const std::string& repo_path, const std::optional<std::string>& since) {
  // Bodies span several lines, so NUL separates the fields. With "format:" and -z git also puts a
  // NUL between commits and none after the last, so two commits give exactly ten fields.
  std::vector<std::string> argv{
      "git", "-C", repo_path, "log", "--no-merges", "-z", "--pretty=format:%H%x00%aI%x00%an%x00%s%x00%b"};
  if (since) {
    argv.push_back("--since=" + *since);  // one word: the value is never read as an option
  }
  vt::subprocess::Options opts;
  // The repository may be anyone's: its configuration names no program that
  // runs (a signature check, a fetch of a missing object).
  opts.env = vt::child_env::build();
  // Written after the base environment is built, so these settings replace inherited variables of
  // the same name.
  for (const auto& [name, value] : vt::git_guard::environment(vt::git_guard::base_config())) (*opts.env)[name] = value;
  opts.timeout = std::chrono::milliseconds(static_cast<long long>(git_timeout_seconds() * 1000.0));
  opts.output_cap = kGitOutputCap;
  return vt::subprocess::run(argv, opts);
}

// Compares lower-cased prefixes with no word boundary: "Docs(api): typo" is dropped, and so is
// "testing the parser". The version phrase counts anywhere in the message.
bool is_meaningful_commit(std::string_view message) {
  const std::string low = vt::text::lower(message);
  auto starts = [&](std::string_view p) { return low.compare(0, p.size(), p) == 0; };
  return !(starts("chore") || starts("docs") || starts("test") || low.find("bump version") != std::string::npos);
}

std::vector<Commit> parse_log(std::string_view text) {
  std::vector<std::string_view> fields;
  if (!text.empty()) {
    std::size_t start = 0;
    for (;;) {
      auto nul = text.find('\0', start);
      fields.push_back(text.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
      if (nul == std::string_view::npos) break;
      start = nul + 1;
    }
  }
  std::vector<Commit> out;
  for (std::size_t i = 0; i + 5 <= fields.size(); i += 5) {
    std::string_view subject = fields[i + 3];
    if (!is_meaningful_commit(subject)) continue;
    Commit c;
    c.hash = fields[i];
    c.date = fields[i + 1];
    c.author = fields[i + 2];
    c.subject = vt::text::strip(subject);
    c.body = vt::text::strip(fields[i + 4]);
    // The short prefix is matched as written, the longer word in any case and position: "feat:
    // login" and "Add Feature flags" are both marked.
    c.is_feature = subject.substr(0, 4) == "feat" || vt::text::lower(subject).find("feature") != std::string::npos;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace vt::devtools

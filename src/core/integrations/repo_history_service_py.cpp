// core.integrations.repo_history_service: RepoHistoryService lists the
// meaningful commits of a local git repository.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/annotated.hpp"
#include "core/integrations/repo_history_service.hpp"

namespace py = pybind11;
namespace dv = vt::devtools;
using namespace pybind11::literals;

namespace {

// Keeps the path as the Python object it was given, so a pathlib.Path works too. It is turned into
// text on each call, and an assignment to repo_path takes effect on the next one.
struct Service {
  py::object repo_path;
};

// The host locale's preferred encoding, strictly, with universal newlines:
// what a text-mode subprocess gives.
py::str decode(const std::string& raw) {
  py::object encoding = py::module_::import("locale").attr("getpreferredencoding")(false);
  // Strict decoding raises UnicodeDecodeError on a byte the encoding does not know, rather than
  // replacing it.
  py::str text = py::bytes(raw).attr("decode")(encoding, "strict");
  // The pair must be replaced first. In the other order "\r\n" would become two line breaks.
  return text.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n");
}

}  // namespace

PYBIND11_MODULE(repo_history_service, m) {
  vt::bind::install_common(m);
  m.doc() = "The meaningful commits of a local git repository.";
  py::object logger = py::module_::import("logging").attr("getLogger")("core.integrations.repo_history_service");

  py::class_<Service>(m, "RepoHistoryService", py::dynamic_attr(), "Lists a repository's commits through git log.")
      .def(py::init([](py::object repo_path) { return Service{std::move(repo_path)}; }), py::arg("repo_path") = ".")
      .def_readwrite("repo_path", &Service::repo_path)
      .def(
          "get_commits_since",
          [logger](const Service& s, py::object since_date) {
            std::optional<std::string> since;
            if (!since_date.is_none()) {
              // A str goes to git as it stands; anything else must offer isoformat, as date and
              // datetime do.
              py::object text = PyUnicode_Check(since_date.ptr()) ? since_date : since_date.attr("isoformat")();
              std::string t = vt::bind::utf8_lossy(text, "since_date");
              // An empty string means no lower limit, the same as None.
              if (!t.empty()) since = std::move(t);
            }
            py::object path = py::module_::import("os").attr("fspath")(s.repo_path);
            std::string repo = vt::bind::utf8_lossy(path, "repo_path");
            // All Python objects were turned into C++ strings above, because the lambda runs
            // without the GIL and must not touch them. An invalid time limit or a failed start
            // leaves here as an exception, not as an empty list.
            auto run = vt::bind::without_gil([&] { return dv::run_git_log(repo, since); });
            // A run that timed out, hit the output cap or exited non-zero is logged and answered
            // with an empty list. Its partial output is never parsed, so a cut-off history is not
            // mistaken for a full one.
            if (run.timed_out || run.truncated || run.exit_code != 0) {
              py::object reason;
              // The time limit and the cap are tested first because they have messages of their
              // own; only a plain non-zero exit is explained by git's error output.
              if (run.timed_out)
                reason = py::str("git log did not finish within " +
                                 std::to_string(static_cast<long long>(dv::git_timeout_seconds())) + " seconds");
              else if (run.truncated)
                reason = py::str("git log output is larger than " + std::to_string(dv::kGitOutputCap) + " bytes");
              else
                reason = decode(run.err);
              logger.attr("error")("Git log failed: %s", reason);
              return py::list();
            }
            // Passes through Python's str to turn locale-encoded bytes into UTF-8, which the
            // strings put into the dicts below need. The NUL separators survive the round trip.
            std::string text = vt::bind::utf8_lossy(decode(run.out));
            auto commits = dv::parse_log(text);
            py::list out;
            for (const auto& c : commits)
              out.append(py::dict("hash"_a = c.hash, "date"_a = c.date, "author"_a = c.author, "subject"_a = c.subject,
                                  "body"_a = c.body, "is_feature"_a = c.is_feature));
            return out;
          },
          py::arg("since_date") = py::none(),
          "The meaningful commits, newest first; housekeeping commits and merges left out.")
      .def(
          "_is_meaningful_commit",
          [](const Service&, vt::bind::As<"str"> message) {
            return dv::is_meaningful_commit(vt::bind::utf8_lossy(message, "message"));
          },
          py::arg("message"));
}

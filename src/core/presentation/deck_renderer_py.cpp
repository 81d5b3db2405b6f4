// core.presentation.deck_renderer: lays out a deck's files, writes the deck
// specification the outside renderer reads, checks the renderer's
// environment and runs it. Requests and slides are the host's own objects.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bind/annotated.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/copies.hpp"
#include "bind/lazy.hpp"
#include "bind/module.hpp"
#include "bind/pylog.hpp"
#include "bind/records.hpp"
#include "bind/text.hpp"
#include "bind/tool_call.hpp"
#include "vt/env.hpp"
#include "vt/fileio.hpp"
#include "vt/tool_run.hpp"

namespace py = pybind11;
namespace tc = vt::bind::tool;

namespace {

// Produces a deck by writing a JSON specification and running an outside script on it. render()
// drives the steps: it inspects the environment, lays out the paths, takes a lock for the deck,
// writes the specification, runs the script and compares the output file before and after.
// Diagnostics gathered in the inspection decide whether the script is run at all, and their
// messages become the result's warnings. The first three steps and the specification write are
// reached through the Python object, so a subclass may replace them.
constexpr const char* kModule = "core.presentation.deck_renderer";
const vt::bind::PyLogger& log() {
  // Allocated once and never deleted, so it remains usable while static objects are destroyed at
  // process exit.
  static const auto* l = new vt::bind::PyLogger(kModule);
  return *l;
}

constexpr const char* kNotReady =
    "Presentation renderer is not ready; wrote the normalized spec but did not generate a .pptx file.";
constexpr const char* kFailed = "Renderer invocation failed or did not produce the expected .pptx output.";
constexpr const char* kThumbs =
    "Thumbnail dependencies not fully available; install LibreOffice and poppler-utils for previews.";

// Finds the directory of the shared library that holds this very function: "/a/b/x.so" gives
// "/a/b". A path without a slash, or a failed lookup, gives the current directory.
std::string module_dir() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&module_dir), &info) || !info.dli_fname) return ".";
  std::string file = info.dli_fname;
  auto slash = file.rfind('/');
  return slash == std::string::npos ? "." : file.substr(0, slash);
}

py::object path_cls() {
  static vt::bind::Lazy<py::object> p;
  return p.get([] { return py::module_::import("pathlib").attr("Path"); });
}

// The module's own function as a Python object. Comparing a runner with it by identity tells the
// built-in runner from one the host supplied.
py::object default_runner_obj() {
  static vt::bind::Lazy<py::object> f;
  return f.get([] { return py::module_::import(kModule).attr("_default_runner"); });
}

// Asks the configuration module at each call and keeps no copy here.
py::object get_config() { return py::module_::import("core.config").attr("get_module_config_or_load")(); }

// A missing attribute and None both give the default, while an explicit 0 is kept as 0.
double setting(py::handle section, const char* name, double dflt) {
  py::object v = py::getattr(section, name, py::none());
  return v.is_none() ? dflt : v.cast<double>();
}

// The fields are Python objects; build_render_paths fills them with pathlib paths.
struct RenderPaths {
  py::object output_dir, spec_dir, thumbnail_dir, pptx_path, spec_path;
};

// The settings of one renderer, read from the configuration once at construction. Later changes to
// the timeouts in the configuration do not reach an existing object.
struct DeckRenderer {
  py::object config, project_root, runner, node_binary, renderer_script;
  py::object pass_env = py::none();  // presentation.pass_env: the names the host lets the renderer see
  double render_timeout = 600, probe_timeout = 30;
};

// One render per base name at a time: a mutex within the process and flock
// on a sidecar beside the deck's request file for other processes.
struct DeckLock {
  // Set only after the mutex has been locked, so a non-null pointer means "held". The shared
  // pointer also keeps the mutex alive until it is unlocked.
  std::shared_ptr<std::timed_mutex> mutex;
  // -1 means no lock file was opened, and the destructor then skips it.
  int fd = -1;
  DeckLock() = default;
  // A copy would unlock the mutex and close the descriptor a second time.
  DeckLock(const DeckLock&) = delete;
  ~DeckLock() {
    // Releases in the reverse order of acquire(). It also copes with a half-finished acquire:
    // unlocking a file whose flock was never obtained does nothing, and the descriptor is still
    // closed.
    if (fd >= 0) {
      ::flock(fd, LOCK_UN);
      ::close(fd);
    }
    if (mutex) mutex->unlock();
  }
};

// Gives the same mutex for the same key throughout the process. Entries are never removed, so the
// table grows by one for each distinct specification path.
std::shared_ptr<std::timed_mutex> mutex_for(const std::string& key) {
  static std::mutex guard;
  static auto* table = new std::map<std::string, std::shared_ptr<std::timed_mutex>>();
  // Lookup and creation happen under one guard; otherwise two threads could each create a mutex
  // for the same deck and both go ahead.
  std::lock_guard<std::mutex> lock(guard);
  auto& slot = (*table)[key];
  if (!slot) slot = std::make_shared<std::timed_mutex>();
  return slot;
}

// Fills `lock` step by step, so that when a later step throws, the caller's DeckLock gives back
// what was already taken.
void acquire(DeckLock& lock, const std::string& key, const std::string& sidecar) {
  auto m = mutex_for(key);
  while (true) {
    bool got;
    {
      // The GIL must be free during the wait: the thread that holds the mutex needs it to finish
      // its render, and neither would move on otherwise.
      vt::bind::GilRelease release;
      got = m->try_lock_for(std::chrono::milliseconds(100));
    }
    if (got) break;
    // Waiting in slices of 100 ms lets Ctrl-C end the wait; the handler's exception is passed on.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
  // Recorded before the file is opened, so a failed open still unlocks the mutex through the
  // destructor.
  lock.mutex = m;
  // The sidecar is created when missing and stays on disk afterwards. Close-on-exec keeps the
  // descriptor, and with it the lock, from passing to programs started later.
  const int fd = ::open(sidecar.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);  // never create through a link
  if (fd < 0) throw vt::OSError("cannot open lock file: '" + sidecar + "'");
  lock.fd = fd;
  while (true) {
    // Tried without blocking and repeated every 50 ms, because a blocking flock would leave no
    // chance to check for signals in between.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    {
      // The GIL is held again before the signal check that follows the sleep.
      vt::bind::GilRelease release;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

// Runs a command from the project root with whichever runner the renderer was given.
py::object call_runner(const DeckRenderer& r, const py::list& command, double timeout) {
  py::object cwd = py::str(r.project_root);
  // The built-in runner also gets the timeout and the environment settings. A host's runner is
  // called with the command and directory alone, so it has to apply limits of its own.
  if (r.runner.is(default_runner_obj()))
    return tc::run_default(command, cwd, timeout, tc::settings_for(r.config, r.pass_env, kModule));
  return vt::bind::call_python(r.runner, py::make_tuple(command, cwd));
}

py::object models() { return py::module_::import("core.presentation.models"); }

// Variables the renderer's runtime reads to find its packages.
constexpr const char* kRuntimeVariables[] = {"NODE_PATH"};

// What the default runner kept from the renderer that the host has set: a
// renderer that cannot find its packages then names the setting to change.
// A host's own runner builds the child's environment itself.
std::vector<std::string> withheld_from_renderer(const DeckRenderer& r) {
  std::vector<std::string> out;
  // With a host's runner nothing was withheld by this module, so there is nothing to report.
  if (!r.runner.is(default_runner_obj())) return out;
  const std::vector<std::string> listed = tc::names_of(r.pass_env, "presentation.pass_env");
  for (const char* name : kRuntimeVariables) {
    const auto value = vt::env::get(name);
    // No note is made for a variable that is unset, empty or already listed. With NODE_PATH set to
    // a directory and missing from the list, one note results.
    if (!value || value->empty() || std::find(listed.begin(), listed.end(), name) != listed.end()) continue;
    out.push_back(std::string(name) +
                  " is set in the host's environment but not in presentation.pass_env, so the renderer did not see "
                  "it; list it there if the renderer needs it.");
  }
  return out;
}

// Adds each note on a withheld variable that `messages` does not hold yet.
void add_withheld_notes(const DeckRenderer& r, py::list& messages) {
  for (const auto& note : withheld_from_renderer(r)) {
    // Duplicates are found by exact text, so repeated calls on the same list add a note once.
    py::str text(note);
    if (!messages.contains(text)) messages.append(text);
  }
}

py::object value_of(py::handle e) { return py::hasattr(e, "value") ? e.attr("value") : py::reinterpret_borrow<py::object>(e); }

// Collects findings in a diagnostics object instead of raising for a missing runtime or script.
// The probes build on each other: the dependency check runs only when both the runtime and the
// script were found.
py::object inspect_environment(py::object self) {
  auto& r = self.cast<DeckRenderer&>();
  py::object d = models().attr("PresentationDiagnostics")();
  // A list attribute is taken by reference, so the appends below show up in the diagnostics object
  // itself.
  py::list messages = d.attr("messages");
  log().log(vt::bind::PyLogger::kInfo,
            "Inspecting presentation renderer environment node_binary=%s renderer_script=%s", py::handle(),
            r.node_binary, r.renderer_script);
  const std::string node = vt::bind::text_in(r.node_binary, "node_binary");
  // It runs from the project root: a path-named runtime ("bin/node") is
  // the one there.
  std::optional<std::string> node_path = vt::tool::which_in(node, tc::path_text(py::str(r.project_root), "project_root"));
  d.attr("node_available") = py::bool_(node_path.has_value());
  if (node_path) {
    py::object probe = call_runner(r, py::list(py::make_tuple(r.node_binary, "--version")), r.probe_timeout);
    py::object out = tc::out_text(probe, "stdout"), err = tc::out_text(probe, "stderr");
    py::object version = out.attr("strip")();
    // Taken from the probe's standard output with surrounding whitespace removed; blank output is
    // recorded as None.
    d.attr("node_version") = tc::non_empty(version) ? version : py::object(py::none());
    d.attr("stdout") = out;
    d.attr("stderr") = err;
    log().log(vt::bind::PyLogger::kDebug, "Presentation renderer node probe succeeded node_path=%s version=%s",
              py::handle(), vt::bind::text_out(*node_path), d.attr("node_version"));
  } else {
    messages.append(py::str("Node binary ") + py::repr(r.node_binary) + py::str(" is not available."));
    log().log(vt::bind::PyLogger::kWarning, "Presentation renderer node binary missing node_binary=%s", py::handle(),
              r.node_binary);
  }
  // Uses the path object's own exists(), so a relative script path is tested against the process's
  // current directory.
  const bool script_exists = r.renderer_script.attr("exists")().cast<bool>();
  d.attr("renderer_script_exists") = py::bool_(script_exists);
  if (!script_exists) {
    messages.append(py::str("Renderer script not found: ") + py::str(r.renderer_script));
    log().log(vt::bind::PyLogger::kWarning, "Presentation renderer script missing path=%s", py::handle(),
              r.renderer_script);
  }
  if (node_path && script_exists) {
    // The script itself reports on its packages: called with --check, an exit code of 0 means they
    // are usable.
    py::object probe = call_runner(
        r, py::list(py::make_tuple(r.node_binary, tc::path_argument(r.renderer_script), "--check")), r.probe_timeout);
    py::object rc = py::getattr(probe, "returncode");
    const bool ok = rc.equal(py::int_(0));
    d.attr("dependency_installed") = py::bool_(ok);
    py::object out = tc::out_text(probe, "stdout"), err = tc::out_text(probe, "stderr");
    // Replaced only by non-empty text, so a silent check leaves the output of the version probe in
    // place.
    if (tc::non_empty(out)) d.attr("stdout") = out;
    if (tc::non_empty(err)) d.attr("stderr") = err;
    // Standard output is preferred and standard error used when that is empty. The text is
    // appended even when the check passes, so a notice from the script reaches the result's
    // warnings.
    py::object message = (tc::non_empty(out) ? out : tc::non_empty(err) ? err : py::str("")).attr("strip")();
    if (tc::non_empty(message)) messages.append(message);
    // Added only on failure, where a withheld variable may explain why packages were not found.
    if (!ok) add_withheld_notes(r, messages);
    if (ok)
      log().log(vt::bind::PyLogger::kInfo, "Presentation renderer dependency check passed renderer_script=%s",
                py::handle(), r.renderer_script);
    else
      log().log(vt::bind::PyLogger::kWarning,
                "Presentation renderer dependency check failed returncode=%s message=%r", py::handle(), rc, message);
  } else {
    // Without a runtime or a script nothing could be checked, and render() reads this as not
    // ready.
    d.attr("dependency_installed") = py::bool_(false);
  }
  // Both tools are needed for previews. Their absence adds a message but does not stop the deck
  // from being rendered.
  bool thumbs = vt::tool::which("soffice").has_value() && vt::tool::which("pdftoppm").has_value();
  d.attr("thumbnail_dependencies_available") = py::bool_(thumbs);
  if (!thumbs) {
    messages.append(py::str(kThumbs));
    log().log(vt::bind::PyLogger::kInfo, "Presentation thumbnail dependencies unavailable.", py::handle());
  }
  return d;
}

// Derives the locations from the configuration and the request's base name. For a base name "q3"
// the deck is q3.pptx, the specification q3.json, and thumbnails get a directory q3 of their own.
vt::bind::As<"core.presentation.deck_renderer.RenderPaths"> build_render_paths(
    py::object self, vt::bind::As<"core.presentation.models.PresentationRequest"> request) {
  auto& r = self.cast<DeckRenderer&>();
  py::object out_dir = path_cls()(r.config.attr("presentation_output_dir"));
  py::object spec_dir = path_cls()(r.config.attr("presentation_spec_dir"));
  py::object thumb_root = path_cls()(r.config.attr("presentation_thumbnail_dir"));
  py::object thumb_dir = thumb_root.attr("__truediv__")(request.attr("normalized_basename")());
  // Existing directories are accepted and missing parents created, so repeated renders of one deck
  // work. The thumbnail directory is made even when no thumbnails are requested.
  for (py::object dir : {out_dir, spec_dir, thumb_dir})
    dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  py::str stem = request.attr("normalized_basename")();
  py::object pptx = out_dir.attr("__truediv__")(stem + py::str(".pptx"));
  py::object spec = spec_dir.attr("__truediv__")(stem + py::str(".json"));
  // Built through the Python class so that callers receive an ordinary record object.
  py::object paths = py::module_::import(kModule).attr("RenderPaths")(out_dir, spec_dir, thumb_dir, pptx, spec);
  log().log(vt::bind::PyLogger::kDebug, "Built presentation render paths %s", py::handle(), paths);
  return paths;
}

// Gathers the request's fields and the slides in one JSON document with a "meta" and a "slides"
// part. Keys are sorted while the values are built, not at the final dump.
py::object write_spec(py::object self, vt::bind::As<"core.presentation.models.PresentationRequest"> request,
                      vt::bind::As<"list[core.presentation.models.SlideSpec]"> slides,
                      vt::bind::As<"core.presentation.deck_renderer.RenderPaths"> paths) {
  (void)self;
  py::list slide_list(slides);
  py::dict meta;
  meta["audience"] = value_of(request.attr("audience"));
  meta["author"] = request.attr("author");
  meta["company"] = request.attr("company");
  meta["deck_type"] = value_of(request.attr("deck_type"));
  meta["footer_text"] = request.attr("footer_text");
  meta["metadata"] = vt::bind::dict_copy(request.attr("metadata"));
  // The script's command line does not carry the output path, so this entry is where the script
  // can learn which file to write.
  meta["output_path"] = py::str(paths.attr("pptx_path"));
  meta["scope"] = request.attr("log_scope")();
  meta["source_artifact_ids"] = vt::bind::list_copy(request.attr("source_artifact_ids"));
  meta["source_paths"] = vt::bind::list_copy(request.attr("source_paths"));
  meta["subtitle"] = request.attr("subtitle");
  meta["theme"] = request.attr("theme");
  meta["title"] = request.attr("title");
  vt::bind::ToJsonOptions conv;
  conv.sort_keys = true;  // Python's order of a map's keys, whatever their type
  conv.keep_colliding_keys = true;
  vt::json::Value slide_values = vt::json::Value::array();
  static vt::bind::Lazy<py::object> slide_spec;
  const py::object& slide_cls = slide_spec.get([] { return models().attr("SlideSpec"); });
  for (py::handle s : slide_list) {
    // The test is for the exact class. A subclass may define its own as_dict, so it takes the
    // general way below.
    if (py::type::handle_of(s).is(slide_cls)) {
      // Our own slide record: its as_dict map, read field by field, keys sorted.
      vt::json::Value v = vt::json::Value::object();
      // The names are in alphabetical order because the dump does not sort; a new field has to be
      // inserted at its sorted place.
      for (const char* field : {"bullets", "metadata", "notes", "slide_type", "subtitle", "title"})
        v[field] = vt::bind::to_json(s.attr(field), conv);
      slide_values.push_back(std::move(v));
    } else {
      slide_values.push_back(vt::bind::to_json(s.attr("as_dict")(), conv));
    }
  }
  vt::json::Value spec = vt::json::Value::object();
  // "meta" goes in before "slides", which keeps the top level in sorted order too.
  spec["meta"] = vt::bind::to_json(meta, conv);
  spec["slides"] = std::move(slide_values);
  py::object spec_path = paths.attr("spec_path");
  log().log(vt::bind::PyLogger::kInfo, "Writing presentation spec path=%s slide_count=%d title=%r", py::handle(),
            spec_path, py::len(slide_list), request.attr("title"));
  vt::json::DumpOptions opts;
  opts.indent = 2;
  opts.sort_keys = false;  // already in Python's sorted order
  opts.ensure_ascii = true;
  const std::string text = vt::json::dumps(spec, opts);
  // Converted while the GIL is held; the write below then uses plain strings and no Python object.
  const std::string where = tc::path_text(spec_path, "spec_path");
  {
    vt::bind::GilRelease release;
    vt::fileio::atomic_write(where, text, std::nullopt, false);
  }
  return spec_path;
}

// (inode, mtime_ns, size) of what is at the path, or None.
py::object file_state(py::handle path) {
  try {
    py::object st = py::module_::import("os").attr("stat")(path);
    return py::make_tuple(st.attr("st_ino"), st.attr("st_mtime_ns"), st.attr("st_size"));
  } catch (py::error_already_set& e) {
    // A missing or unreadable file gives None; errors of other kinds are not hidden.
    if (e.matches(PyExc_OSError)) return py::none();
    throw;
  }
}

// An unready environment or a failed run gives a result with ok false, not an exception. The
// specification is written in either case, so it is available even when no deck comes out.
vt::bind::As<"core.presentation.models.PresentationResult"> render(
    py::object self, vt::bind::As<"core.presentation.models.PresentationRequest"> request,
    vt::bind::As<"list[core.presentation.models.SlideSpec]"> slides) {
  auto& r = self.cast<DeckRenderer&>();
  py::list slide_list(slides);
  const auto count = py::len(slide_list);
  py::object deck_type = request.attr("deck_type");
  py::object title = request.attr("title");
  const bool thumbs = tc::non_empty(request.attr("include_thumbnails"));
  log().log(vt::bind::PyLogger::kInfo, "Rendering presentation title=%r deck_type=%s include_thumbnails=%s", py::handle(),
            title, value_of(deck_type), request.attr("include_thumbnails"));
  // Done before the lock is taken, so the probes of one render do not hold up another render of
  // the same deck.
  py::object diag = self.attr("inspect_environment")();
  py::object paths = self.attr("build_render_paths")(request);
  py::object spec_path = paths.attr("spec_path"), pptx_path = paths.attr("pptx_path");
  // Held until render() returns. It covers the specification write, the run and both file checks,
  // so a second render of this deck can neither replace the specification in use nor change the
  // file being compared.
  DeckLock lock;
  {
    const std::string spec_text = tc::path_text(spec_path, "spec_path");
    const std::string stem = tc::path_text(spec_path.attr("stem"), "stem");
    const std::string dir = tc::path_text(paths.attr("spec_dir"), "spec_dir");
    // The specification's path is the key within the process. With directory "specs" and stem "q3"
    // the sidecar is "specs/.q3.lock".
    acquire(lock, spec_text, dir + "/." + stem + ".lock");
  }
  self.attr("write_spec")(request, slide_list, paths);
  auto m = models();
  py::dict spec_meta;
  spec_meta["slide_count"] = count;
  spec_meta["deck_type"] = value_of(deck_type);
  py::list artifacts;
  artifacts.append(m.attr("PresentationArtifact")(py::arg("artifact_type") = "presentation_spec",
                                                  py::arg("path") = spec_path, py::arg("metadata") = spec_meta));
  // None when no thumbnails were requested, although the directory itself exists by now.
  py::object thumb_dir = thumbs ? py::object(paths.attr("thumbnail_dir")) : py::object(py::none());
  // A copy, so that warnings added for the result do not change the diagnostics' own messages.
  py::list warnings = vt::bind::list_copy(diag.attr("messages"));
  // Thumbnail tools are left out of this test on purpose of the result: a deck without previews
  // still counts as renderable.
  const bool ready = tc::non_empty(diag.attr("node_available")) && tc::non_empty(diag.attr("renderer_script_exists")) &&
                     tc::non_empty(diag.attr("dependency_installed"));
  if (!ready) {
    warnings.append(py::str(kNotReady));
    log().log(vt::bind::PyLogger::kWarning, "Presentation render skipped title=%r warnings=%s", py::handle(), title,
              warnings);
    // The artifacts list holds just the specification here, and the caller can still use that
    // file.
    return m.attr("PresentationResult")(
        py::arg("ok") = false, py::arg("deck_type") = deck_type, py::arg("request_title") = title,
        py::arg("spec_path") = spec_path, py::arg("thumbnail_dir") = thumb_dir, py::arg("slide_count") = count,
        py::arg("artifacts") = artifacts, py::arg("warnings") = warnings, py::arg("diagnostics") = diag,
        py::arg("summary") = "Presentation spec created; renderer dependencies missing.");
  }
  py::list command;
  command.append(r.node_binary);
  // Paths are never taken for the runtime's or the script's options.
  command.append(tc::path_argument(r.renderer_script));
  command.append(tc::path_argument(spec_path));
  // The directory is passed only together with the flag, and the flag only on request.
  if (thumbs) {
    command.append(py::str("--thumbnails"));
    command.append(tc::path_argument(paths.attr("thumbnail_dir")));
  }
  log().log(vt::bind::PyLogger::kInfo, "Invoking presentation renderer command=%s", py::handle(), command);
  // Has to be read before the run and under the lock; otherwise a change made by this run could
  // not be told from an earlier one.
  py::object before = file_state(pptx_path);
  // Gets the longer render timeout, while the probes use the short one.
  py::object run = call_runner(r, command, r.render_timeout);
  py::object rc = py::getattr(run, "returncode");
  py::object out = tc::out_text(run, "stdout"), err = tc::out_text(run, "stderr");
  log().log(vt::bind::PyLogger::kDebug, "Presentation renderer completed returncode=%s stdout_len=%d stderr_len=%d",
            py::handle(), rc, py::len(out), py::len(err));
  // Empty output leaves what the inspection stored, so earlier probe text is not lost.
  if (tc::non_empty(out)) diag.attr("stdout") = out;
  if (tc::non_empty(err)) diag.attr("stderr") = err;
  // Starts again from the diagnostics' messages, and failure notes are added to this copy below.
  warnings = vt::bind::list_copy(diag.attr("messages"));
  // A file this run did not write (an earlier deck left in place) is no success.
  py::object after = file_state(pptx_path);
  // True when the file is new or its inode, modification time or size differs. For example, a deck
  // of 40000 bytes left untouched compares equal and counts as not written.
  const bool wrote = !after.is_none() && (before.is_none() || !after.equal(before));
  // Both conditions are required: a clean exit without a new file is a failure, and so is a new
  // file with a non-zero exit code.
  const bool ok = rc.equal(py::int_(0)) && wrote;
  py::object summary;
  if (ok) {
    py::dict deck_meta;
    deck_meta["deck_type"] = value_of(deck_type);
    deck_meta["title"] = title;
    // The deck is listed as an artifact only after a successful run; on failure the list keeps the
    // specification alone.
    artifacts.append(m.attr("PresentationArtifact")(py::arg("artifact_type") = "presentation_deck",
                                                    py::arg("path") = pptx_path, py::arg("metadata") = deck_meta));
    if (thumbs) {
      py::dict t;
      t["requested"] = true;
      artifacts.append(m.attr("PresentationArtifact")(py::arg("artifact_type") = "presentation_thumbnails",
                                                      py::arg("path") = paths.attr("thumbnail_dir"),
                                                      py::arg("metadata") = t));
    }
    summary = py::str("Generated presentation deck with " + std::to_string(count) + " slide(s).");
    log().log(vt::bind::PyLogger::kInfo, "Presentation generated successfully path=%s", py::handle(), pptx_path);
  } else {
    // Placed before the general failure text, so the likely setting to change is read first.
    add_withheld_notes(r, warnings);
    warnings.append(py::str(kFailed));
    summary = py::str("Presentation generation failed after renderer invocation.");
    log().log(vt::bind::PyLogger::kError, "Presentation renderer failed returncode=%s expected_output=%s", py::handle(),
              rc, pptx_path);
  }
  // Checked apart from success: after a failed run an earlier deck may still be there, and its
  // path is then reported with ok false.
  const bool exists = pptx_path.attr("exists")().cast<bool>();
  return m.attr("PresentationResult")(
      py::arg("ok") = ok, py::arg("deck_type") = deck_type, py::arg("request_title") = title,
      py::arg("spec_path") = spec_path, py::arg("thumbnail_dir") = thumb_dir, py::arg("slide_count") = count,
      py::arg("artifacts") = artifacts, py::arg("warnings") = warnings, py::arg("diagnostics") = diag,
      py::arg("summary") = summary, py::arg("pptx_path") = exists ? pptx_path : py::object(py::none()),
      py::arg("renderer_stdout") = out, py::arg("renderer_stderr") = err);
}

// None and empty values both mean "not given", so an empty string selects the default as well.
bool given(py::handle v) { return !v.is_none() && tc::non_empty(v); }

}  // namespace

// Registers the path record, the default runner and the renderer class. The runner is a module
// attribute because default_runner_obj() fetches it by name.
PYBIND11_MODULE(deck_renderer, m) {
  vt::bind::install_common(m);
  m.doc() = "The deck renderer: deck specification files and runs of the outside renderer script.";
  py::module_::import("core.presentation.models");

  py::class_<RenderPaths> paths(m, "RenderPaths", "Where one deck's files go.");
  paths.def(py::init([](py::object a, py::object b, py::object c, py::object d, py::object e) {
              return RenderPaths{a, b, c, d, e};
            }),
            py::arg("output_dir"), py::arg("spec_dir"), py::arg("thumbnail_dir"), py::arg("pptx_path"),
            py::arg("spec_path"));
  // Not frozen, so callers may change a path after build_render_paths has returned the record.
  vt::bind::def_record(paths, {.frozen = false}, vt::bind::field("output_dir", &RenderPaths::output_dir),
                       vt::bind::field("spec_dir", &RenderPaths::spec_dir),
                       vt::bind::field("thumbnail_dir", &RenderPaths::thumbnail_dir),
                       vt::bind::field("pptx_path", &RenderPaths::pptx_path),
                       vt::bind::field("spec_path", &RenderPaths::spec_path));

  m.def(
      "_default_runner",
      [](py::object command, py::object cwd, py::object timeout_s, py::object pass_env) {
        // Called directly, the function has no renderer configuration to consult: None is passed
        // for it, and a missing timeout becomes 600 seconds.
        return tc::run_default(command, cwd, timeout_s.is_none() ? 600.0 : timeout_s.cast<double>(),
                               tc::settings_for(py::none(), pass_env, kModule));
      },
      py::arg("command"), py::arg("cwd"), py::arg("timeout_s") = py::none(), py::kw_only(),
      py::arg("pass_env") = py::none(),
      "Runs one program (argv, no shell) in cwd with a time-out (600 s by default), an empty stdin and only "
      "PATH, HOME, LANG, LC_*, TZ, TMPDIR, TERM and the pass_env names of the environment (never a secret "
      "one); output capped at 16 MiB per stream; nothing it started is left running.");
  // Located relative to this library's directory, so it does not depend on where the process was
  // started.
  m.attr("DEFAULT_RENDERER_SCRIPT") = path_cls()(module_dir() + "/renderer/render_deck.js");

  py::class_<DeckRenderer> cls(m, "DeckRenderer", "Writes deck specifications and runs the outside renderer.");
  cls.def(py::init([](py::object config, py::object project_root, py::object runner, py::object node_binary) {
            DeckRenderer r;
            // An explicit configuration wins, and the configuration module is consulted only when
            // none is given.
            r.config = config.is_none() ? get_config() : config;
            py::object root = given(project_root) ? project_root : py::module_::import("os").attr("getcwd")();
            // Resolved to an absolute path at once, so a later change of the working directory
            // does not move the directory commands run in.
            r.project_root = path_cls()(root).attr("resolve")();
            r.runner = runner.is_none() ? default_runner_obj() : runner;
            py::object section = r.config.attr("presentation");
            // The argument goes before the configured name, and an empty argument falls back to
            // the configuration.
            r.node_binary = given(node_binary) ? node_binary : section.attr("node_binary");
            // A C string ends at a null byte, so the system would see a shorter program name than
            // the one given; such a name is refused at construction.
            if (vt::bind::text_in(r.node_binary, "node_binary").find('\0') != std::string::npos)
              throw py::value_error("node_binary: embedded null byte");
            py::object script = py::getattr(r.config, "presentation_renderer_script_path", py::none());
            // Read from the module at each construction, so a host that replaces the attribute
            // affects renderers made afterwards.
            if (script.is_none()) script = py::module_::import(kModule).attr("DEFAULT_RENDERER_SCRIPT");
            // Expands a leading "~" to the home directory. Existence is not tested here but in
            // inspect_environment.
            r.renderer_script = path_cls()(script).attr("expanduser")();
            r.pass_env = tc::pass_env_setting(py::getattr(section, "pass_env", py::none()), "presentation.pass_env", kModule);
            // In seconds. The render limit covers the real run, the probe limit each of the two
            // short checks.
            r.render_timeout = setting(section, "render_timeout_s", 600);
            r.probe_timeout = setting(section, "probe_timeout_s", 30);
            log().log(vt::bind::PyLogger::kDebug,
                      "Initialized DeckRenderer project_root=%s node_binary=%s renderer_script=%s", py::handle(),
                      r.project_root, r.node_binary, r.renderer_script);
            return r;
          }),
          py::arg("config") = py::none(), py::kw_only(), py::arg("project_root") = py::none(),
          py::arg("runner") = py::none(), py::arg("node_binary") = py::none());
  // Read-only from Python: the attributes cannot be rebound, so the runner and paths chosen at
  // construction stay in force.
  cls.def_readonly("config", &DeckRenderer::config);
  cls.def_readonly("project_root", &DeckRenderer::project_root);
  cls.def_readonly("_runner", &DeckRenderer::runner);
  cls.def_readonly("node_binary", &DeckRenderer::node_binary);
  cls.def_readonly("renderer_script", &DeckRenderer::renderer_script);
  cls.def("inspect_environment", [](py::object self) { return inspect_environment(self); },
          "Probes the runtime, the renderer script's dependencies and the thumbnail tools.");
  cls.def("build_render_paths", &build_render_paths, py::arg("request"),
          "Lays out the deck's files and creates their directories.");
  cls.def("write_spec", &write_spec, py::arg("request"), py::arg("slides"), py::arg("paths"),
          "Writes the deck specification (sorted keys, indent 2, ASCII) and returns its path.");
  cls.def("render", &render, py::arg("request"), py::arg("slides"),
          "Checks the environment, writes the deck's request file and runs the renderer: a PresentationResult.");
}

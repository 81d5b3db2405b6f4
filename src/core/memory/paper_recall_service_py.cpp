// core.memory.paper_recall_service: the organisation-scoped facade over the
// framework's document memory, and the process-wide accessor.
//
// The framework classes and the configuration accessors are bound as module
// attributes at load (_TLDocumentMemory, _TLDocument, get_module_config_or_none,
// VTConfig) and looked up there on every use, so a host or a test can put its
// own in their place.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <filesystem>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "bind/annotated.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/lazy.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/memory/paper_recall_service.hpp"
#include "vt/log.hpp"
#include "vt/pytext.hpp"

namespace py = pybind11;
namespace pr = vt::memory::paper_recall;

namespace {

// The function-local static builds the logger on first call, so loading the module constructs
// nothing here.
const vt::log::Logger& log() {
  static const vt::log::Logger logger("core.memory.paper_recall_service");
  return logger;
}

// One organisation's state. Saves and reads go through memory, a Python object that needs the GIL;
// listing, deleting and the health check go through shelf, plain C++ work that runs without it.
// Both are made from the same root and org, and that agreement is what lets them see the same
// documents.
struct Service {
  std::shared_ptr<const pr::DocumentShelf> shelf;
  py::object config;
  py::object memory;
  py::object audit;  // an object with record(event), or None
};

// _CACHE is a dict guarded by the GIL. A service is built with no lock held
// (building runs host code), while other first callers for the same key wait
// for it, so each key is built once.
class Builds {
 public:
  // Waits, without the GIL, until the build running elsewhere may have ended.
  void wait(std::uint64_t seen) {
    // The GIL must be released here because the thread being waited for needs it to run its build;
    // holding it would block both.
    vt::bind::without_gil([&] {
      std::unique_lock lock(mu_);
      // A waiter leaves as soon as the generation differs from the one it saw, or after 100 ms at
      // the latest. Either way the caller goes round its loop and looks at the cache again, so
      // waking early or by timeout does no harm.
      cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return generation_ != seen; });
    });
  }
  std::uint64_t generation() {
    std::lock_guard lock(mu_);
    return generation_;
  }
  void ended() {
    {
      std::lock_guard lock(mu_);
      // The number changes under the mutex, so a waiter cannot test the old value and then fall
      // asleep after the notification has gone out.
      ++generation_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
};

// Returns the cached service for key, or builds it once. The first caller marks the key with its
// thread ident, builds, stores the result and drops the marker; others loop between checking the
// cache and waiting. When a build throws, nothing is cached and the marker still goes, so the next
// waiter to wake finds neither entry nor marker and becomes the builder itself.
template <class Build>
py::object cached_or_built(const py::module_& m, const py::tuple& key, Build&& build) {
  static auto* builds = new Builds;                // never freed: waiters may outlive the interpreter's teardown
  static vt::bind::Lazy<py::dict> building_keys;   // key -> ident of the thread building it
  py::dict* building = &building_keys.get([] { return py::dict(); });
  const py::object me = py::int_(PyThread_get_thread_ident());
  for (;;) {
    // Read before the cache and the marker are looked at. If the build ends between those checks
    // and the wait, the number no longer matches and the wait returns at once.
    std::uint64_t seen = builds->generation();
    py::object cached = py::dict(m.attr("_CACHE")).attr("get")(key);
    if (!cached.is_none()) return cached;
    py::object builder = building->attr("get")(key);
    if (builder.is_none()) break;
    // A build runs host code, which may ask for the same key again on this thread. Waiting would
    // then mean waiting for itself for good, so it raises instead.
    if (builder.equal(me)) throw std::runtime_error("get_paper_recall_service called while building that same service");
    builds->wait(seen);
  }
  (*building)[key] = me;
  // Runs on success and on a throw alike. On success the service is already in _CACHE by then, so
  // a woken waiter finds it there.
  struct Done {
    const py::tuple& key;
    Builds* builds;
    py::dict* building;
    ~Done() {
      PyObject* type, *value, *trace;
      PyErr_Fetch(&type, &value, &trace);  // dropping the marker must not lose a pending error
      // A destructor must not leave a new Python error behind, so a failed removal is cleared.
      if (PyDict_DelItem(building->ptr(), key.ptr()) != 0) PyErr_Clear();
      PyErr_Restore(type, value, trace);
      // Comes after the marker is gone: a waiter woken earlier could still find the key marked and
      // go back to waiting.
      builds->ended();
    }
  } done{key, builds, building};
  py::object built = build();
  // py::dict around an object that is already a dict takes a new reference to it, not a copy, so
  // this writes into the module's own _CACHE.
  py::dict(m.attr("_CACHE"))[key] = built;
  return built;
}

// True for a str of length 0 and false for other types, so construct can answer "" with ValueError
// and a number such as 5 with TypeError.
bool is_empty_text(py::handle obj) { return PyUnicode_Check(obj.ptr()) && PyUnicode_GetLength(obj.ptr()) == 0; }

// `config` when given; else the published configuration; else a default VTConfig.
py::object resolve_config(const py::module_& m, py::object config) {
  if (!config.is_none()) return config;
  py::object published = m.attr("get_module_config_or_none")();
  if (!published.is_none()) return published;
  return m.attr("VTConfig")();
}

// os.fspath takes a str or a path object and raises TypeError for the rest. It also lets bytes
// through, which is why the result is checked again.
std::string fs_text(py::handle path) {
  py::object text = py::module_::import("os").attr("fspath")(path);
  if (!PyUnicode_Check(text.ptr())) throw py::type_error("data_dir must be a str path");
  return text.cast<std::string>();
}

// The data root's text: data_dir when given and non-empty, else the
// configuration's cag_data_dir_path; "~" expanded, lexically normalised.
std::string resolve_root_text(py::handle data_dir, const py::object& config) {
  // None is handled apart because os.fspath would reject it; an empty path text is treated the
  // same as None.
  std::string given = data_dir.is_none() ? std::string() : fs_text(data_dir);
  // The configuration's path is read only in this case, so a given data_dir never touches that
  // attribute.
  if (given.empty()) given = fs_text(config.attr("cag_data_dir_path"));
  return pr::resolve_path_text(given);
}

py::object path_of(const std::filesystem::path& p) { return py::module_::import("pathlib").attr("Path")(p.string()); }

// Builds a service in a fixed order: check the organisation, settle the configuration, derive the
// root, create the directory, then open the shelf and the framework memory on it. An early failure
// therefore leaves no directory behind, and the framework is handed a root that exists.
Service construct(const py::module_& m, py::object org_id, py::object config, py::object data_dir,
                  py::object audit = py::none()) {
  if (org_id.is_none() || is_empty_text(org_id)) throw py::value_error(std::string(pr::kEmptyOrgMessage));
  if (!PyUnicode_Check(org_id.ptr())) throw py::type_error("org_id must be a str");
  const std::string org = org_id.cast<std::string>();
  pr::check_org_id(org);  // before anything is read or created
  Service s;
  s.audit = std::move(audit);
  s.config = resolve_config(m, std::move(config));
  const std::string root = resolve_root_text(data_dir, s.config);
  // Directory creation may block on the disk, so other Python threads run meanwhile. The lambda
  // touches only C++ strings, as it must without the GIL.
  vt::bind::without_gil([&] {
    std::error_code ec;
    // With the error_code form an already existing directory is no error, so opening the same root
    // again succeeds.
    std::filesystem::create_directories(root, ec);
    if (ec) {
      // Lack of permission gets its own exception type, so callers can tell it from other file
      // system errors.
      if (ec == std::errc::permission_denied) throw vt::PermissionError("Cannot create " + root + ": " + ec.message());
      throw vt::OSError("Cannot create " + root + ": " + ec.message());
    }
  });
  s.shelf = std::make_shared<const pr::DocumentShelf>(root, org);
  // The memory receives the same normalised root text and org as the shelf. Changing one without
  // the other would make list and delete look in a different place from save and get.
  s.memory = m.attr("_TLDocumentMemory")(py::arg("data_dir") = root, py::arg("org_id") = org);
  log().info("PaperRecallService initialized org_id=%s data_dir=%s", org, root);
  return s;
}

// A save refused for another tenant's tag is a "deny" row in the
// organisation's chain (the foreign tag itself is not written).
void audit_foreign_tag(const Service& s) {
  // Without an audit object the refusal leaves no row, but save still raises.
  if (s.audit.is_none()) return;
  const std::string& org = s.shelf->org_id();
  py::dict detail;
  detail["reason"] = "metadata org_id of another tenant";
  // Imported when a refusal has to be recorded, so loading this module does not need the audit
  // module.
  py::object event = py::module_::import("core.audit.sealed_audit_log")
                         .attr("AuditEvent")(py::arg("tenant") = org, py::arg("scope") = "org",
                                             py::arg("actor") = "org:" + org,
                                             py::arg("action") = "paper_recall_service.save",
                                             py::arg("decision") = "deny", py::arg("resource") = "",
                                             py::arg("detail") = detail);
  // An exception from record leaves save in place of its ValueError. The document is not stored in
  // that case either, since the store call comes later.
  s.audit.attr("record")(event);
}

// Settles the content type, copies the metadata, makes sure the copy carries this organisation's
// tag, and only then hands over to the framework memory. Each check that can refuse the call comes
// before anything is stored.
py::object save(const Service& s, py::object content, vt::bind::As<"str"> content_type, vt::bind::As<"Optional[dict[str, Any]]"> metadata) {
  std::optional<std::string> type;
  // Falsy values, None included, are normalised as the empty text. A truthy value that is not a
  // str leaves type unset and ends in the ValueError below.
  if (!py::bool_(content_type)) type = pr::normalise_content_type("");
  else if (PyUnicode_Check(content_type.ptr())) type = pr::normalise_content_type(content_type.cast<std::string>());
  if (!type) throw py::value_error(pr::unsupported_content_type_message(py::repr(content_type).cast<std::string>()));

  py::dict copy;
  // dict() copies: the caller's mapping is never changed.
  if (!metadata.is_none() && py::bool_(metadata)) copy = py::module_::import("builtins").attr("dict")(metadata);
  const std::string& org = s.shelf->org_id();
  py::str tag_key(pr::kOrgIdKey.data(), pr::kOrgIdKey.size());
  // A tag that is present must equal this organisation. For org "acme", "acme" passes, while
  // "other" or None is audited and refused; a None tag is not treated as missing and filled in.
  if (copy.contains(tag_key)) {
    if (!py::object(copy[tag_key]).equal(py::str(org))) {
      audit_foreign_tag(s);
      throw py::value_error(std::string(pr::kForeignTagMessage));
    }
  } else {
    // An untagged document gets the tag here, so the framework receives metadata naming the
    // organisation in both branches.
    copy[tag_key] = py::str(org);
  }
  py::object key = s.memory.attr("save_document")(py::arg("content") = content, py::arg("content_type") = *type,
                                                  py::arg("metadata") = copy);
  log().info("PaperRecallService.save org_id=%s content_type=%s doc_key=%s", org, *type,
             pr::short_key(py::str(key).cast<std::string>()));
  return key;
}

// Asks the memory for the document and drops the result; a KeyError is the sign that there is
// none.
bool exists(const Service& s, vt::bind::As<"str"> doc_key) {
  try {
    s.memory.attr("get_document")(doc_key);
    return true;
  } catch (py::error_already_set& e) {
    // Other errors are passed on, so a failed read is not reported as an absent document.
    if (e.matches(PyExc_KeyError)) return false;
    throw;
  }
}

}  // namespace

PYBIND11_MODULE(paper_recall_service, m) {
  vt::bind::install_common(m);
  m.doc() = "Organisation-scoped document memory over the framework's content-addressed store.";

  py::module_ framework = py::module_::import("taskloom.agents.memory.document_memory");
  m.attr("_TLDocumentMemory") = framework.attr("DocumentMemory");
  m.attr("_TLDocument") = framework.attr("Document");
  py::module_ config = py::module_::import("core.config");
  m.attr("get_module_config_or_none") = config.attr("get_module_config_or_none");
  m.attr("VTConfig") = config.attr("VTConfig");

  // Built from the C++ constant, so the Python set needs no second list kept in step.
  py::list types;
  for (auto t : pr::kValidContentTypes) types.append(py::str(t.data(), t.size()));
  m.attr("_VALID_CONTENT_TYPES") = py::module_::import("builtins").attr("frozenset")(types);
  // Looked up again on each use, so a replacement takes effect at once. It must be a real dict:
  // py::dict would turn another mapping into a temporary copy, and the stored services would be
  // lost with it.
  m.attr("_CACHE") = py::dict();

  // A record that is not UTF-8 raises what Python's own decoding raises.
  py::register_exception_translator([](std::exception_ptr p) {
    // Exceptions of other types leave this function again, and pybind11 then offers them to the
    // next translator.
    try {
      std::rethrow_exception(p);
    } catch (const pr::RecordDecodeError& e) {
      py::bytes raw(e.bytes());
      // Decoding the bytes is expected to fail. The null result leaves Python's UnicodeDecodeError
      // pending, with its position and reason, and that is the error the caller sees.
      PyObject* decoded = PyObject_CallMethod(raw.ptr(), "decode", "s", "utf-8");
      if (decoded) {  // not reached: the bytes were found invalid
        Py_DECREF(decoded);
        PyErr_SetString(PyExc_ValueError, e.what());
      }
    }
  });

  py::class_<pr::DocumentSummary> summary(m, "ZellDocumentSummary", "The JSON-friendly summary of one stored document.");
  summary.def(py::init([](std::string doc_key, std::string extractor_name, std::string extractor_version,
                          std::int64_t page_count, bool cacheable, vt::json::Value metadata,
                          std::int64_t canonical_text_chars) {
                // A JSON value may also be a list, a number or null, so the shape is checked
                // before the record is made.
                if (!metadata.is_object()) throw py::type_error("metadata must be a mapping");
                return pr::DocumentSummary{std::move(doc_key), std::move(extractor_name), std::move(extractor_version),
                                           page_count,         cacheable,                 std::move(metadata),
                                           canonical_text_chars};
              }),
              py::arg("doc_key"), py::arg("extractor_name"), py::arg("extractor_version"), py::arg("page_count"),
              py::arg("cacheable"), py::arg("metadata"), py::arg("canonical_text_chars"));
  vt::bind::def_record(summary, {.frozen = true, .dict_methods = {}},
                       vt::bind::field("doc_key", &pr::DocumentSummary::doc_key),
                       vt::bind::field("extractor_name", &pr::DocumentSummary::extractor_name),
                       vt::bind::field("extractor_version", &pr::DocumentSummary::extractor_version),
                       vt::bind::field("page_count", &pr::DocumentSummary::page_count),
                       vt::bind::field("cacheable", &pr::DocumentSummary::cacheable),
                       vt::bind::field("metadata", &pr::DocumentSummary::metadata),
                       vt::bind::field("canonical_text_chars", &pr::DocumentSummary::canonical_text_chars));
  summary.def("to_dict", [](const pr::DocumentSummary& s) { return s.to_dict(); },
              "The seven fields as a new dict; metadata is a new dict too.");

  // The lambdas below capture this copy by value. It keeps the module referenced and lets them
  // read its attributes at call time.
  py::module_ mod = m;
  py::class_<Service> service(m, "PaperRecallService", "The document memory of one organisation under one data root.");
  service.def(py::init([mod](vt::bind::As<"str"> org_id, py::object config, py::object data_dir, py::object audit) {
                return construct(mod, std::move(org_id), std::move(config), std::move(data_dir), std::move(audit));
              }),
              py::kw_only(), py::arg("org_id"), py::arg("config") = py::none(), py::arg("data_dir") = py::none(),
              py::arg("audit") = py::none());
  service.def_property_readonly("_audit", [](const Service& s) { return s.audit; });
  service.def_property_readonly("org_id", [](const Service& s) { return s.shelf->org_id(); });
  service.def_property_readonly("_config", [](const Service& s) { return s.config; });
  service.def_property_readonly("_memory", [](const Service& s) { return s.memory; });
  service.def_property_readonly("_data_dir", [](const Service& s) { return path_of(s.shelf->data_dir()); });
  service.def_property_readonly("data_dir", [](const Service& s) { return path_of(s.shelf->data_dir()); });
  service.def_property_readonly("org_root", [](const Service& s) { return path_of(s.shelf->org_root()); });
  service.def("save", &save, py::arg("content"), py::kw_only(), py::arg("content_type"),
              py::arg("metadata") = py::none(), "Stores a document for this organisation; returns its key.");
  service.def(
      "get", [](const Service& s, vt::bind::As<"str"> doc_key) { return s.memory.attr("get_document")(doc_key); },
      py::arg("doc_key"), "The stored document; KeyError when this organisation holds none under the key.");
  service.def("exists", &exists, py::arg("doc_key"),
  "Whether the organisation holds a document under doc_key.");
  service.def(
      "delete",
      [](const Service& s, const std::string& doc_key) {
        // The key is already a C++ string when the lambda starts, so the removal can run without
        // the GIL.
        return vt::bind::without_gil([&] { return s.shelf->remove(doc_key); });
      },
      py::arg("doc_key"), "Removes the document's record: True when one was removed.");
  service.def(
      "list",
      [](const Service& s) {
        // The rows are collected as C++ values without the GIL; turning them into Python objects
        // waits until it is held again.
        auto rows = vt::bind::without_gil([&] { return s.shelf->list(); });
        py::list out;
        for (auto& row : rows) out.append(py::cast(std::move(row)));
        return out;
      },
      "Summaries of the organisation's documents, in record-file order.");
  service.def(
      "health_check", [](const Service& s) { return vt::bind::without_gil([&] { return s.shelf->health_check(); }); },
      "True when the organisation root could be created, written and cleaned up.");

  py::object cls = service;
  m.def(
      "get_paper_recall_service",
      [mod, cls](vt::bind::As<"str"> org_id, py::object config, py::object data_dir) {
        // Resolved before the key is made, because the root may come from the configuration, and
        // passed on to the constructor so that key and service use the same one.
        py::object resolved = resolve_config(mod, std::move(config));
        // With org "acme" and a configured path "/srv/data", data_dir None and data_dir
        // "/srv/data" give the same key. The configuration itself is not part of the key, so a
        // later caller with another configuration but the same root gets the service already
        // built.
        py::tuple key = py::make_tuple(org_id, resolve_root_text(data_dir, resolved));
        return cached_or_built(mod, key, [&] {
          // The organisation is checked in construct, inside the build. An empty org_id therefore
          // raises there and leaves no cache entry.
          return cls(py::arg("org_id") = org_id, py::arg("config") = resolved, py::arg("data_dir") = data_dir);
        });
      },
      py::kw_only(), py::arg("org_id"), py::arg("config") = py::none(), py::arg("data_dir") = py::none(),
      "The process's service for (org_id, data directory), built on first use.");
  m.def(
      "reset_paper_recall_service",
      [mod]() {
        // Empties the dict in place and leaves the building markers alone, so a build under way
        // still ends normally and stores its service.
        py::dict(mod.attr("_CACHE")).clear();
      },
      "Forgets every cached service; those handed out stay usable.");
}

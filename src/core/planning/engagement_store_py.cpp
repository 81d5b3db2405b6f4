// core.planning.engagement_store: the delivery store (EngagementStore and
// its in-memory variant), the provider registry and the store accessor.
// The SQL and the transaction are vt::planning::EngagementStore; this file
// applies Python's rules to the host's values (truthiness, str(), dict
// copies, json.dumps(sort_keys=True, default=str)) and raises the sqlite3
// module's own error classes.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sqlite3.h>

#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bind/exceptions.hpp"
#include "bind/annotated.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/text.hpp"
#include "core/planning/engagement_store.hpp"
#include "vt/clock.hpp"
#include "vt/json.hpp"

namespace py = pybind11;
namespace pl = vt::planning;

namespace {

constexpr const char* kLogger = "core.planning.engagement_store";

// Exception classes set during module init. translate() and the bound methods read them when they
// raise.
PyObject* g_store_error = nullptr;
PyObject* g_conflict = nullptr;
PyObject* g_not_registered = nullptr;

py::object logger() { return py::module_::import("logging").attr("getLogger")(kLogger); }

// Runs Python's own truth test, which may call the object's __bool__ and fail. A negative result
// is passed on as that Python error and not taken as true.
bool truthy(py::handle v) {
  const int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t == 1;
}

// Empty-like values become "", anything else str(value).strip().
py::str clean_text(py::handle v) {
  // None, 0 and "" all give "". A text of spaces is true in Python but strips down to "" as well,
  // so callers need just one length check.
  if (!truthy(v)) return py::str("");
  return py::str(v).attr("strip")();
}

// The result owns its bytes, so it can be used after the GIL is released, when the Python string
// must not be touched.
std::string utf8(py::handle s) { return std::string(vt::bind::utf8_of(s)); }

[[noreturn]] void value_error(const char* message) { throw py::value_error(message); }

// Both values are cleaned before either is checked, and the organisation is reported first when
// both are empty. The cleaned texts are what the methods bind, so " a " and "a" address the same
// rows.
std::pair<py::str, py::str> clean_scope(py::handle org_id, py::handle project_id) {
  py::str org = clean_text(org_id);
  py::str project = clean_text(project_id);
  if (py::len(org) == 0) value_error("org_id is required for delivery store access.");
  if (py::len(project) == 0) value_error("project_id is required for delivery store access.");
  return {org, project};
}

// json.dumps(record, sort_keys=True, default=str): sorted at every depth,
// ", " and ": ", ASCII escapes.
std::string dump(py::handle record) {
  vt::json::DumpOptions opts;
  opts.sort_keys = true;
  vt::bind::ToJsonOptions conv;
  conv.default_str = true;
  conv.sort_keys = true;
  return vt::bind::dumps(record, opts, conv);
}

// A JSON list or number gives an empty dict, so callers can set keys on the result without
// checking its type. The release hands the one reference over to the dict.
py::dict load(const std::string& raw) {
  vt::json::Value v = vt::json::loads(raw);
  if (!v.is_object()) return py::dict();
  return py::reinterpret_steal<py::dict>(vt::bind::to_py(v).release());
}

py::dict copy_map(py::handle record) { return py::dict(py::reinterpret_borrow<py::object>(record)); }

// Store handle: the C++ store and the host's clock.
struct Store {
  std::shared_ptr<pl::EngagementStore> core;
  py::object time_source;
};

// May call host Python code, so it has to run with the GIL held, before nogil() and outside the
// store's lock.
double now_of(Store& s) {
  if (s.time_source.is_none()) return vt::clock::now_epoch();
  py::object v = s.time_source();
  const double d = PyFloat_AsDouble(v.ptr());
  // -1.0 is both a legal time and the error mark of PyFloat_AsDouble, so the error flag decides.
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

// A handle without a store is reported in the same way as a closed one. The reference stays good
// during a call because the handle keeps the shared pointer.
pl::EngagementStore& core(Store& s) {
  if (!s.core) throw pl::ClosedDatabaseError();
  return *s.core;
}

// Runs f without the GIL, so other Python threads go on while this one waits for the lock or for
// another process. f must not touch Python objects: callers convert arguments before and results
// after. The guard takes the GIL back on an exception too, before the error is translated.
template <class F>
auto nogil(F&& f) {
  vt::bind::GilRelease release;
  return f();
}

// Builds Python objects, so it runs on results that nogil() has already returned. The order of the
// rows is kept.
py::list load_all(const std::vector<std::string>& texts) {
  py::list out;
  for (const auto& t : texts) out.append(load(t));
  return out;
}

// The columns overrule the JSON: status is replaced by its column, and version, which
// wave_document leaves out of the stored text, is put back.
py::dict wave_from_row(const pl::WaveRow& row) {
  py::dict wave = load(row.record);
  wave["version"] = py::int_(row.version);
  wave["status"] = vt::bind::text_out(row.status);
  return wave;
}

// The wave document: the caller's copy with the id, the project and the status set and
// "version" left out (it lives in its column).
py::dict wave_document(py::dict doc, const py::str& wave_id, const py::str& project, const py::str& status) {
  doc["wave_id"] = wave_id;
  doc["project_id"] = project;
  doc["status"] = status;
  // The delete raises KeyError for a missing key, hence the test first.
  if (doc.contains("version")) PyDict_DelItemString(doc.ptr(), "version");
  return doc;
}

// The record's "status" as text, "ready" when empty; `record` is a dict copy.
py::str wave_status(const py::dict& record) {
  // The pointer is borrowed and is null when the key is missing, so it is tested before use and
  // not released. The text is not trimmed.
  PyObject* s = PyDict_GetItemString(record.ptr(), "status");
  return s && truthy(s) ? py::str(s) : py::str("ready");
}

// ---- the sqlite3 module's error classes ---------------------------------------

const char* sqlite3_class(int code) {
  // Works on the basic code in the low byte: 1555, a primary key clash, gives 19 and so
  // IntegrityError. Codes not listed fall back to DatabaseError.
  switch (code & 0xff) {
    case SQLITE_INTERNAL:
    case SQLITE_NOTFOUND:
      return "InternalError";
    case SQLITE_NOMEM:
      return nullptr;  // MemoryError
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA:
      return "OperationalError";
    case SQLITE_CORRUPT:
      return "DatabaseError";
    case SQLITE_TOOBIG:
      return "DataError";
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
      return "IntegrityError";
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
      return "InterfaceError";
    default:
      return "DatabaseError";
  }
}

// The full code is tried first so that the listed extended names survive. Otherwise the low byte
// decides: 266, a read error, is not listed, and 266 & 0xff = 10 gives SQLITE_IOERR. Anything
// still unknown is named SQLITE_ERROR.
const char* sqlite3_error_name(int code) {
  switch (code) {
    case SQLITE_CONSTRAINT_PRIMARYKEY: return "SQLITE_CONSTRAINT_PRIMARYKEY";
    case SQLITE_CONSTRAINT_UNIQUE: return "SQLITE_CONSTRAINT_UNIQUE";
    case SQLITE_CONSTRAINT_NOTNULL: return "SQLITE_CONSTRAINT_NOTNULL";
    case SQLITE_BUSY_SNAPSHOT: return "SQLITE_BUSY_SNAPSHOT";
    case SQLITE_BUSY_RECOVERY: return "SQLITE_BUSY_RECOVERY";
    default: break;
  }
  switch (code & 0xff) {
    case SQLITE_ERROR: return "SQLITE_ERROR";
    case SQLITE_BUSY: return "SQLITE_BUSY";
    case SQLITE_LOCKED: return "SQLITE_LOCKED";
    case SQLITE_READONLY: return "SQLITE_READONLY";
    case SQLITE_IOERR: return "SQLITE_IOERR";
    case SQLITE_CORRUPT: return "SQLITE_CORRUPT";
    case SQLITE_FULL: return "SQLITE_FULL";
    case SQLITE_CANTOPEN: return "SQLITE_CANTOPEN";
    case SQLITE_CONSTRAINT: return "SQLITE_CONSTRAINT";
    case SQLITE_MISMATCH: return "SQLITE_MISMATCH";
    case SQLITE_NOTADB: return "SQLITE_NOTADB";
    default: return "SQLITE_ERROR";
  }
}

// Builds the exception object without raising it, so translate() can either raise it or attach it
// as the cause of a conflict. The two sqlite_ attributes match what Python's sqlite3 module puts
// on its own errors.
py::object sqlite3_exception(const pl::SqliteError& e) {
  const char* cls = sqlite3_class(e.code());
  // Out of memory has no sqlite3 class here and becomes a MemoryError without the two attributes.
  if (!cls) return py::reinterpret_borrow<py::object>(PyExc_MemoryError)(e.message());
  py::object exc = py::module_::import("sqlite3").attr(cls)(e.message());
  exc.attr("sqlite_errorcode") = py::int_(e.code());
  exc.attr("sqlite_errorname") = py::str(sqlite3_error_name(e.code()));
  return exc;
}

// pybind11 calls this with the GIL held when a bound function throws. Exceptions of other types
// leave through the rethrow, which tells pybind11 to try the next translator.
void translate(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const pl::WaveExistsError& e) {
    py::object cause = sqlite3_exception(e.cause());
    py::object exc = py::reinterpret_borrow<py::object>(g_conflict)(e.what());
    // PyException_SetCause takes over the reference it is given, hence the release. The conflict
    // then shows the database's IntegrityError as its __cause__.
    PyException_SetCause(exc.ptr(), cause.release().ptr());
    PyErr_SetObject(g_conflict, exc.ptr());
  } catch (const pl::SqliteError& e) {
    py::object exc = sqlite3_exception(e);
    // The class is read back from the object, since sqlite3_exception chose it from the code.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  } catch (const pl::ClosedDatabaseError& e) {
    py::object cls = py::module_::import("sqlite3").attr("ProgrammingError");
    PyErr_SetObject(cls.ptr(), cls(e.what()).ptr());
  }
}

// ---- the provider registry -----------------------------------------------------

std::mutex g_providers_mu;
// Never destroyed on purpose: tearing the map down at process exit would drop Python references
// after the interpreter has gone. The values are pointers, so an entry can be swapped under the
// mutex and deleted later.
std::map<std::string, py::object*>& providers() {
  static auto* m = new std::map<std::string, py::object*>();  // lives for the process
  return *m;
}

// The one place that forms a registry key, used for registering, removing and looking up. " SQLite
// " and "sqlite" name the same entry.
std::string provider_name(py::handle name) {
  return vt::bind::text_in(py::str(name).attr("strip")().attr("lower")());
}

py::tuple registered_names() {
  // Names are copied under the mutex and turned into Python strings after it is freed. Allocating
  // Python objects can run other Python code, which might call back into the registry and wait on
  // the same mutex.
  std::vector<std::string> names;
  {
    std::lock_guard lock(g_providers_mu);
    for (const auto& [k, v] : providers()) names.push_back(k);
  }
  py::tuple out(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) out[i] = vt::bind::text_out(names[i]);
  return out;
}

void register_provider(vt::bind::As<"str"> name, vt::bind::As<"Callable[..., core.planning.engagement_store.EngagementStore]"> factory) {
  const std::string key = provider_name(name);
  // Moved to the heap before the mutex is taken, which keeps the locked part to a pointer swap.
  auto* held = new py::object(std::move(factory));
  py::object* old = nullptr;
  {
    std::lock_guard lock(g_providers_mu);
    // A new key starts with a null pointer, so old is null on first registration and deleting it
    // does nothing.
    auto& slot = providers()[key];
    old = slot;
    slot = held;
  }
  delete old;  // outside the mutex: dropping a factory may run Python code
}

void unregister_provider(vt::bind::As<"str"> name) {
  const std::string key = provider_name(name);
  py::object* old = nullptr;
  {
    std::lock_guard lock(g_providers_mu);
    auto it = providers().find(key);
    if (it == providers().end()) return;
    // The pointer is taken out before the erase, so the factory is dropped only after the mutex is
    // free.
    old = it->second;
    providers().erase(it);
  }
  delete old;
}

// The copied object keeps the factory alive even if another thread unregisters it before the
// caller has finished with it.
std::optional<py::object> lookup_provider(const std::string& key) {
  std::lock_guard lock(g_providers_mu);
  auto it = providers().find(key);
  if (it == providers().end()) return std::nullopt;
  return *it->second;  // a new reference, taken under the GIL
}

}  // namespace

// Order matters here. The error classes come before the methods that raise them, the __init__
// wrapper needs the finished constructor, and the in-memory subclass is derived from the store
// class with that wrapper in place.
PYBIND11_MODULE(engagement_store, m) {
  vt::bind::install_common(m);
  m.doc() = "The delivery store: projects, repositories, requirement and decision logs, plans and waves per "
            "organisation and project, in one SQLite file shared by worker processes.";
  // Local registration: the translation applies to functions bound by this module, so other
  // extension modules keep their own handling.
  py::register_local_exception_translator(&translate);

  g_store_error = vt::bind::new_error("core.planning.engagement_store.DeliveryStoreError",
                                      "The delivery store cannot complete an operation.", PyExc_RuntimeError);
  // Derives from DeliveryStoreError, so a handler for the general error catches conflicts too. The
  // unregistered-provider error below derives from RuntimeError directly and is not caught that
  // way.
  g_conflict = vt::bind::new_error("core.planning.engagement_store.DeliveryStoreConflict",
                                   "A write lost an optimistic-concurrency or uniqueness race.", g_store_error);
  g_not_registered = vt::bind::new_error("core.planning.engagement_store.DeliveryStoreProviderNotRegistered",
                                         "delivery.store_provider names a provider that no host registered.",
                                         PyExc_RuntimeError);
  m.add_object("DeliveryStoreError", py::reinterpret_borrow<py::object>(g_store_error));
  m.add_object("DeliveryStoreConflict", py::reinterpret_borrow<py::object>(g_conflict));
  m.add_object("DeliveryStoreProviderNotRegistered", py::reinterpret_borrow<py::object>(g_not_registered));
  m.attr("_MEMORY_PATH") = py::str(pl::kMemoryPath);
  m.attr("logger") = logger();
  m.attr("DeliveryStoreFactory") = py::module_::import("typing").attr("Callable");

  m.def("_clean_scope", [](py::handle org, py::handle project) {
          auto [o, p] = clean_scope(org, project);
          return py::make_tuple(o, p);
        },
        py::arg("org_id"), py::arg("project_id"),
        "(org_id, project_id) as trimmed text; ValueError when either is empty.");
  m.def("_dump", [](py::handle record) { return vt::bind::text_out(dump(record)); }, py::arg("record"),
        "A record's JSON text: keys sorted at every depth, ASCII escapes, str() for other values.");
  m.def("_load", [](py::handle raw) { return load(vt::bind::text_in(raw, "raw")); }, py::arg("raw"),
        "A record from its JSON text; any JSON value but an object gives an empty dict.");

  // dynamic_attr gives instances a __dict__. Without it the wrapper below could not set path,
  // _is_memory and _time_source.
  py::class_<Store, std::shared_ptr<Store>> store(m, "EngagementStore", py::dynamic_attr(),
                                                 "The delivery store on one SQLite file (or ':memory:').");
  // A class attribute, so the subclass can replace it and the ready line, which reads it through
  // self, shows the right label.
  store.attr("provider") = "sqlite";
  store.def(py::init([](py::handle path, py::object time_source) {
              auto s = std::make_shared<Store>();
              // os.fspath raises TypeError for objects that are not paths, before anything is
              // created on disk.
              py::object fspath = py::module_::import("os").attr("fspath");
              py::str text = py::str(fspath(path));
              // The whole text must equal ":memory:"; any other spelling is taken as a file name.
              const bool memory = text.equal(py::str(pl::kMemoryPath));
              std::optional<std::string> file;
              if (!memory) {
                py::object p = py::module_::import("pathlib").attr("Path")(path);
                // os.makedirs's own errors (PermissionError, NotADirectoryError, ...).
                p.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
                // Taken from the Path object, so the file opened is the one that the path
                // attribute will show.
                file = utf8(py::str(p));
              }
              s->time_source = std::move(time_source);
              // Opening may wait for other processes while the schema is created, so the GIL is
              // released. No store is returned if this throws.
              s->core = nogil([&] { return std::make_shared<pl::EngagementStore>(file); });
              return s;
            }),
            py::arg("path"), py::arg("time_source") = py::none());
  // The attributes a host reads, and the ready line (after the schema is in place).
  py::object init = store.attr("__init__");
  py::cpp_function wrapped(
      [init](py::handle self, py::handle path, py::object time_source) {
        // Runs first: it builds the C++ object behind self. If it throws, no attribute is set and
        // no ready line is logged.
        init(self, path, time_source);
        py::object fspath = py::module_::import("os").attr("fspath");
        const bool memory = py::str(fspath(path)).equal(py::str(pl::kMemoryPath));
        py::object p = memory ? py::object(py::none()) : py::module_::import("pathlib").attr("Path")(path);
        // None for an in-memory store, a Path otherwise.
        py::setattr(self, "path", p);
        py::setattr(self, "_is_memory", py::bool_(memory));
        // Informational: the methods take their time from the clock held in Store, so assigning to
        // this attribute later does not change the timestamps.
        py::setattr(self, "_time_source",
                    time_source.is_none() ? py::module_::import("time").attr("time") : time_source);
        logger().attr("info")("Delivery store ready: provider=%s path=%s", self.attr("provider"),
                              memory ? py::object(py::str(pl::kMemoryPath)) : p);
      },
      py::name("__init__"), py::is_method(store), py::arg("path"), py::arg("time_source") = py::none());
  py::setattr(store, "__init__", wrapped);

  store.def("close", [](Store& s) {
    // The core object stays in place after closing. Closing again is harmless, and later
    // operations reach its closed check, which becomes sqlite3.ProgrammingError.
    if (!s.core) return;
    nogil([&] { s.core->close(); });
  },
  "Closes the store's database; later calls fail.");
  // core() runs before the GIL is released, and the lambda then uses only the C++ reference.
  store.def("clear_all", [](Store& s) { auto& c = core(s); nogil([&] { c.clear_all(); }); },
            "Empties all six tables in one transaction (meant for tests and development).");

  // Projects and repositories.
  store.def(
      "put_project",
      [](Store& s, vt::bind::As<"str"> org_id, vt::bind::As<"dict[str, Any]"> record) {
        py::dict stored = copy_map(record);
        // The project id comes from the record, unlike in the other methods. A missing key gives
        // None, which cleans to "" and raises ValueError.
        auto [org, project] = clean_scope(org_id, stored.attr("get")("project_id"));
        // The trimmed id goes back into the record, so the JSON and the key column agree.
        stored["project_id"] = project;
        const std::string text = dump(stored), o = utf8(org), p = utf8(project);
        // The clock is called after the record has been checked and encoded, and before the GIL is
        // released.
        const double now = now_of(s);
        auto& c = core(s);
        nogil([&] { c.put_project(o, p, text, now); });
        return copy_map(stored);
      },
      py::arg("org_id"), py::arg("record"),
      "Stores the project record (replacing one with its id) and returns the stored copy.");
  store.def(
      "get_project",
      [](Store& s, vt::bind::As<"str"> org_id, vt::bind::As<"str"> project_id) -> py::object {
        auto [org, project] = clean_scope(org_id, project_id);
        const std::string o = utf8(org), p = utf8(project);
        auto& c = core(s);
        auto row = nogil([&] { return c.get_project(o, p); });
        // No row becomes None, while a stored value that is not an object becomes an empty dict.
        return row ? py::object(load(*row)) : py::object(py::none());
      },
      py::arg("org_id"), py::arg("project_id"),
      "The tenant's project record, or None.");
  store.def(
      "list_projects",
      [](Store& s, vt::bind::As<"str"> org_id) {
        // Needs the organisation alone, so it repeats that one check instead of calling
        // clean_scope.
        py::str org = clean_text(org_id);
        if (py::len(org) == 0) value_error("org_id is required for delivery store access.");
        const std::string o = utf8(org);
        auto& c = core(s);
        return load_all(nogil([&] { return c.list_projects(o); }));
      },
      py::arg("org_id"),
      "The tenant's project records.");
  // Kept as a named lambda because upsert_repositories calls it for its return value.
  auto list_repositories = [](Store& s, vt::bind::As<"str"> org_id, vt::bind::As<"str"> project_id) {
    auto [org, project] = clean_scope(org_id, project_id);
    const std::string o = utf8(org), p = utf8(project);
    auto& c = core(s);
    return load_all(nogil([&] { return c.list_repositories(o, p); }));
  };
  store.def(
      "upsert_repositories",
      [list_repositories](Store& s, vt::bind::As<"str"> org_id, vt::bind::As<"str"> project_id, vt::bind::As<"list[dict[str, Any]]"> records) {
        auto [org, project] = clean_scope(org_id, project_id);
        const double now = now_of(s);
        std::vector<pl::EngagementStore::Repo> repos;
        // The whole input is checked and encoded before the write starts, so one record without a
        // repo_id leaves the database untouched. Any Python iterable will do.
        for (py::handle r : py::iter(records)) {
          py::dict copy = copy_map(r);
          py::str rid = clean_text(copy.attr("get")("repo_id"));
          if (py::len(rid) == 0) value_error("Repository records require a non-empty 'repo_id'.");
          // Ids are compared after trimming: " r1" and "r1" in one batch hit the same row, and the
          // later one stays.
          copy["repo_id"] = rid;
          repos.push_back({utf8(rid), dump(copy)});
        }
        const std::string o = utf8(org), p = utf8(project);
        auto& c = core(s);
        nogil([&] { c.upsert_repositories(o, p, repos, now); });
        // A separate read after the commit. It returns all the project's repositories, not just
        // the batch, and can include what another process wrote in between.
        return list_repositories(s, org, project);
      },
      py::arg("org_id"), py::arg("project_id"), py::arg("records"),
      "Stores the project's repository records (replacing those with the same id); the project's repositories after.");
  store.def("list_repositories", list_repositories, py::arg("org_id"), py::arg("project_id"),
  "The project's repository records.");
  // Bound twice below, as clear_project and delete_project, so both names do exactly the same.
  auto clear_project = [](Store& s, vt::bind::As<"str"> org_id, vt::bind::As<"str"> project_id) {
    auto [org, project] = clean_scope(org_id, project_id);
    const std::string o = utf8(org), p = utf8(project);
    auto& c = core(s);
    nogil([&] { c.clear_project(o, p); });
  };
  store.def("clear_project", clear_project, py::arg("org_id"), py::arg("project_id"),
  "Removes the project and everything stored under it.");
  store.def("delete_project", clear_project, py::arg("org_id"), py::arg("project_id"),
  "Removes the project and everything stored under it.");

  // Requirement and decision logs.
  auto append = [](pl::IntakeLog log) {
    return [log](Store& s, vt::bind::As<"str"> org_id, vt::bind::As<"str"> project_id, vt::bind::As<"list[dict[str, Any]]"> records) {
      auto [org, project] = clean_scope(org_id, project_id);
      // Read once, so all records of a batch share one created_at.
      const double now = now_of(s);
      std::vector<std::string> texts;
      // Encoding finishes before the transaction opens, so a record that cannot be converted
      // stores none of the batch.
      for (py::handle r : py::iter(records)) texts.push_back(dump(copy_map(r)));
      const std::string o = utf8(org), p = utf8(project);
      auto& c = core(s);
      nogil([&] { c.append_intake(log, o, p, texts, now); });
    };
  };
  auto list = [](pl::IntakeLog log) {
    return [log](Store& s, vt::bind::As<"str"> org_id, vt::bind::As<"str"> project_id) {
      auto [org, project] = clean_scope(org_id, project_id);
      const std::string o = utf8(org), p = utf8(project);
      auto& c = core(s);
      return load_all(nogil([&] { return c.list_intake(log, o, p); }));
    };
  };
  store.def("append_requirements", append(pl::IntakeLog::Requirements), py::arg("org_id"), py::arg("project_id"),
            py::arg("records"),
            "Appends requirement records to the project's intake log.");
  store.def("list_requirements", list(pl::IntakeLog::Requirements), py::arg("org_id"), py::arg("project_id"),
  "The project's requirement records, in append order.");
  store.def("append_decisions", append(pl::IntakeLog::Decisions), py::arg("org_id"), py::arg("project_id"),
            py::arg("records"),
            "Appends decision records to the project's intake log.");
  store.def("list_decisions", list(pl::IntakeLog::Decisions), py::arg("org_id"), py::arg("project_id"),
  "The project's decision records, in append order.");

  // Plans.
  store.def(
      "allocate_plan_id",
      [](Store& s, vt::bind::As<"str"> org_id, vt::bind::As<"str"> project_id) {
        auto [org, project] = clean_scope(org_id, project_id);
        const std::string o = utf8(org), p = utf8(project);
        const double now = now_of(s);
        auto& c = core(s);
        // The id is already saved as a placeholder plan when it is returned; put_plan with this id
        // fills it in.
        return vt::bind::text_out(nogil([&] { return c.allocate_plan_id(o, p, now); }));
      },
      py::arg("org_id"), py::arg("project_id"),
      "A new plan id for the project, unique within it.");
  store.def(
      "put_plan",
      [](Store& s, vt::bind::As<"str"> org_id, vt::bind::As<"str"> project_id, vt::bind::As<"dict[str, Any]"> record) {
        auto [org, project] = clean_scope(org_id, project_id);
        py::dict stored = copy_map(record);
        py::str plan_id = clean_text(stored.attr("get")("plan_id"));
        if (py::len(plan_id) == 0) value_error("Plan records require a non-empty 'plan_id'.");
        // Both ids are written back, so a project_id in the record gives way to the argument, and
        // the JSON matches the key columns.
        stored["plan_id"] = plan_id;
        stored["project_id"] = project;
        const std::string text = dump(stored), o = utf8(org), p = utf8(project), id = utf8(plan_id);
        const double now = now_of(s);
        auto& c = core(s);
        nogil([&] { c.put_plan(o, p, id, text, now); });
        return copy_map(stored);
      },
      py::arg("org_id"), py::arg("project_id"), py::arg("record"),
      "Stores the plan record (replacing one with its id) and returns the stored copy.");
  store.def(
      "get_plan",
      [](Store& s, vt::bind::As<"str"> org_id, vt::bind::As<"str"> project_id, vt::bind::As<"str"> plan_id) -> py::object {
        auto [org, project] = clean_scope(org_id, project_id);
        // An empty plan id is not refused here. put_plan does not accept one, so the lookup finds
        // nothing and returns None.
        const std::string o = utf8(org), p = utf8(project), id = utf8(clean_text(plan_id));
        auto& c = core(s);
        auto row = nogil([&] { return c.get_plan(o, p, id); });
        return row ? py::object(load(*row)) : py::object(py::none());
      },
      py::arg("org_id"), py::arg("project_id"), py::arg("plan_id"),
      "The project's plan record, or None.");
  store.def(
      "list_plans",
      [](Store& s, vt::bind::As<"str"> org_id, vt::bind::As<"str"> project_id) {
        auto [org, project] = clean_scope(org_id, project_id);
        const std::string o = utf8(org), p = utf8(project);
        auto& c = core(s);
        return load_all(nogil([&] { return c.list_plans(o, p); }));
      },
      py::arg("org_id"), py::arg("project_id"),
      "The project's plan records.");
  store.def(
      "delete_plan",
      [](Store& s, vt::bind::As<"str"> org_id, vt::bind::As<"str"> project_id, vt::bind::As<"str"> plan_id) {
        auto [org, project] = clean_scope(org_id, project_id);
        // Bound as given: not trimmed.
        const std::string o = utf8(org), p = utf8(project), id = utf8(py::str(plan_id));
        auto& c = core(s);
        nogil([&] { c.delete_plan(o, p, id); });
      },
      py::arg("org_id"), py::arg("project_id"), py::arg("plan_id"),
      "Removes the plan and its waves.");

  // Waves.
  store.def(
      "put_wave",
      [](Store& s, vt::bind::As<"str"> org_id, vt::bind::As<"str"> project_id, vt::bind::As<"dict[str, Any]"> record) {
        auto [org, project] = clean_scope(org_id, project_id);
        py::dict rec = copy_map(record);
        py::str wave_id = clean_text(rec.attr("get")("wave_id"));
        if (py::len(wave_id) == 0) value_error("Wave records require a non-empty 'wave_id'.");
        // Worked out before wave_document, which writes the result into the record. The JSON and
        // the status column thus hold the same text.
        py::str status = wave_status(rec);
        py::dict doc = wave_document(rec, wave_id, project, status);
        const double now = now_of(s);
        py::object plan = rec.attr("get")("plan_id");
        // A missing or empty plan id is stored as "". Otherwise the text is kept untrimmed, as
        // list_waves also compares it.
        const std::string plan_text = truthy(plan) ? utf8(py::str(plan)) : std::string();
        const std::string text = dump(doc), o = utf8(org), p = utf8(project), w = utf8(wave_id), st = utf8(status);
        auto& c = core(s);
        nogil([&] { c.put_wave(o, p, w, plan_text, st, text, now); });
        // Added after the record was encoded, so the version stays out of the stored JSON. The 1
        // matches the constant in the INSERT.
        doc["version"] = py::int_(1);
        return doc;
      },
      py::arg("org_id"), py::arg("project_id"), py::arg("record"),
      "Insert a new wave at version 1; an existing wave id is a conflict.");
  store.def(
      "update_wave",
      [](Store& s, vt::bind::As<"str"> org_id, vt::bind::As<"str"> project_id, vt::bind::As<"str"> wave_id, vt::bind::As<"dict[str, Any]"> record,
         vt::bind::As<"int"> expected_version) {
        auto [org, project] = clean_scope(org_id, project_id);
        py::str key = clean_text(wave_id);
        py::dict rec = copy_map(record);
        py::str status = wave_status(rec);
        py::dict doc = wave_document(rec, key, project, status);
        // Converts as int() does. A failed conversion leaves the Python error set, and that error
        // is thrown.
        py::int_ expected = py::reinterpret_steal<py::int_>(PyNumber_Long(expected_version.ptr()));
        if (!expected) throw py::error_already_set();
        // Added as Python integers, which do not overflow, and so done before the range check.
        py::int_ next_version = py::reinterpret_steal<py::int_>(PyNumber_Add(expected.ptr(), py::int_(1).ptr()));
        int overflow = 0;
        const long long exp_ll = PyLong_AsLongLongAndOverflow(expected.ptr(), &overflow);
        // The largest 64-bit value, 9223372036854775807, is refused too, because the store binds
        // the expected version plus one. The error text is the one sqlite3 gives for such a
        // number.
        if (overflow || exp_ll == LLONG_MAX) {
          PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to SQLite INTEGER");
          throw py::error_already_set();
        }
        // -1 can be a real version or the error mark, so the error flag is asked as well.
        if (exp_ll == -1 && PyErr_Occurred()) throw py::error_already_set();
        const std::int64_t exp = exp_ll;
        const double now = now_of(s);
        const std::string text = dump(doc), o = utf8(org), p = utf8(project), w = utf8(key), st = utf8(status);
        auto& c = core(s);
        const bool applied = nogil([&] { return c.update_wave(o, p, w, text, st, exp, now); });
        // Nothing was written. This also covers a wave id that does not exist, since the store
        // reports both cases as no matching row.
        if (!applied) {
          logger().attr("debug")("Wave CAS conflict: org=%s project=%s wave=%s expected_version=%s", org, project,
                                 key, expected_version);
          const std::string message = "Wave '" + utf8(key) + "' changed concurrently (expected version " +
                                      std::to_string(exp) + "); re-read it and retry.";
          // Only the message is set; Python builds the exception from it when it is caught. There
          // is no SQLite error behind this conflict, so no cause is attached.
          PyErr_SetObject(g_conflict, vt::bind::text_out(message).ptr());
          throw py::error_already_set();
        }
        // The new version is handed back so that the caller can pass it as expected_version next
        // time. After a match on 3 the record shows 4.
        doc["version"] = next_version;
        return doc;
      },
      py::arg("org_id"), py::arg("project_id"), py::arg("wave_id"), py::arg("record"), py::kw_only(),
      py::arg("expected_version"), "Compare-and-set a wave: apply only if the stored version matches.");
  store.def(
      "get_wave",
      [](Store& s, vt::bind::As<"str"> org_id, vt::bind::As<"str"> project_id, vt::bind::As<"str"> wave_id) -> py::object {
        auto [org, project] = clean_scope(org_id, project_id);
        // An empty wave id is looked up as it is and gives None, since put_wave stores none.
        const std::string o = utf8(org), p = utf8(project), w = utf8(clean_text(wave_id));
        auto& c = core(s);
        auto row = nogil([&] { return c.get_wave(o, p, w); });
        return row ? py::object(wave_from_row(*row)) : py::object(py::none());
      },
      py::arg("org_id"), py::arg("project_id"), py::arg("wave_id"),
      "The project's wave record, or None.");
  store.def(
      "list_waves",
      [](Store& s, vt::bind::As<"str"> org_id, vt::bind::As<"str"> project_id, vt::bind::As<"Optional[str]"> plan_id) {
        auto [org, project] = clean_scope(org_id, project_id);
        std::optional<std::string> plan;
        // None and "" both mean no filter, so waves stored without a plan are reached by listing
        // the whole project.
        if (truthy(plan_id)) plan = utf8(py::str(plan_id));
        const std::string o = utf8(org), p = utf8(project);
        auto& c = core(s);
        auto rows = nogil([&] { return c.list_waves(o, p, plan); });
        py::list out;
        for (const auto& r : rows) out.append(wave_from_row(r));
        return out;
      },
      py::arg("org_id"), py::arg("project_id"), py::arg("plan_id") = py::none(),
      "The project's wave records, those of one plan when plan_id is given.");
  // Accepts any object that answers to the three column names, such as a sqlite3.Row or a dict,
  // and builds the record in the same way as get_wave.
  store.def_static("_wave_from_row", [](py::handle row) {
    pl::WaveRow r{vt::bind::text_in(row["record"]), vt::bind::text_in(py::str(row["status"])),
                  py::int_(row["version"]).cast<std::int64_t>()};
    return wave_from_row(r);
  });

  // The in-memory store: a subclass with its own constructor and label only.
  py::object base_init = store.attr("__init__");
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__doc__"] = "The process-local delivery store on a private ':memory:' database (tests and development).";
  ns["provider"] = "memory";
  // Calling type() with the bound class as base lets Python pick that class's own metaclass, so
  // the result behaves like an ordinary Python subclass.
  py::object mem = py::module_::import("builtins").attr("type")("ZellInMemoryDeliveryStore", py::make_tuple(store), ns);
  py::setattr(mem, "__init__",
              py::cpp_function([base_init](py::handle self, py::object time_source) {
                // The path is fixed here, which is why the constructor offers time_source alone.
                // Each instance opens its own private database.
                base_init(self, py::str(pl::kMemoryPath), time_source);
              },
                               py::name("__init__"), py::is_method(mem), py::kw_only(),
                               py::arg("time_source") = py::none()));
  m.attr("ZellInMemoryDeliveryStore") = mem;

  // _PROVIDERS reads as a snapshot of the registry (a read-only mapping).
  m.def("__getattr__", [m](py::str name) -> py::object {
    // Python calls a module's __getattr__ only for names it did not find in the usual way. Any
    // other name must raise AttributeError, or hasattr would report it as present.
    if (name.equal(py::str("_PROVIDERS"))) {
      py::dict snapshot;
      std::vector<std::pair<std::string, py::object>> items;
      {
        std::lock_guard lock(g_providers_mu);
        // References are copied under the mutex and the dict is filled outside it, as in
        // registered_names. A mapping fetched earlier does not show later registrations.
        for (const auto& [k, v] : providers()) items.emplace_back(k, *v);
      }
      for (auto& [k, v] : items) snapshot[vt::bind::text_out(k)] = v;
      return py::module_::import("types").attr("MappingProxyType")(snapshot);
    }
    throw py::attribute_error("module 'core.planning.engagement_store' has no attribute " +
                              vt::bind::text_in(py::repr(name)));
  });

  m.def("register_delivery_store_provider", &register_provider, py::arg("name"), py::arg("factory"),
        "Files a store factory under the name (trimmed, lower case), replacing any earlier one.");
  m.def("unregister_delivery_store_provider", &unregister_provider, py::arg("name"),
        "Removes the factory filed under the name; an unknown name is ignored.");
  m.def("registered_delivery_store_providers", &registered_names,
        "The registered provider names, sorted by code point.");
  m.def(
      "get_engagement_store",
      [mem](py::handle config) -> vt::bind::As<"core.planning.engagement_store.EngagementStore"> {
        py::object raw = config.attr("delivery").attr("store_provider");
        // None or an empty setting means "sqlite". The text is then cleaned like a registered
        // name.
        py::object chosen = truthy(raw) ? raw : py::str("sqlite");
        const std::string name = provider_name(chosen);
        // Tested before the registry, so a factory registered as "memory" is not reached from
        // here. "sqlite" has no such branch and needs a registered factory.
        if (name == "memory") {
          logger().attr("info")("Delivery store provider 'memory' selected (test/dev only).");
          return mem();
        }
        auto factory = lookup_provider(name);
        // The message lists the names known at this moment. Both parts use repr, so stray quotes
        // or control characters in the setting stay visible.
        if (!factory) {
          const std::string message = "delivery.store_provider=" + vt::bind::text_in(py::repr(vt::bind::text_out(name))) +
                                      " has no registered factory; registered: " +
                                      vt::bind::text_in(py::repr(registered_names()));
          PyErr_SetObject(g_not_registered, vt::bind::text_out(message).ptr());
          throw py::error_already_set();
        }
        // Called with the mutex free, so a factory may itself use the registry. It receives the
        // whole config, and its result is returned without being cached.
        return (*factory)(config);
      },
      py::arg("config"), "A new store of the provider that delivery.store_provider names ('sqlite' when unset).");
}

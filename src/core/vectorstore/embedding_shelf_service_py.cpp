// core.vectorstore.embedding_shelf_service: the process-wide facade over the
// framework's vector store provider.
//
// The provider is the host-visible object the framework factory returns (a
// built-in store or a host's own object), so every call on it goes through
// Python by name with keyword arguments; the connect checks, expressions and
// texts live in core/vectorstore/embedding_shelf.
//
// Re-ingest (allow_update) inserts first and only then removes the rows of
// the same logical ids that existed before the insert: a failed insert
// leaves the old rows in place. Log lines carry the query's length, never
// the query.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bind/annotated.hpp"
#include "bind/convert.hpp"
#include "bind/exceptions.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/lazy.hpp"
#include "bind/module.hpp"
#include "bind/pylog.hpp"
#include "bind/records.hpp"
#include "core/vectorstore/embedding_shelf.hpp"
#include "vt/json.hpp"

namespace py = pybind11;
namespace es = vt::vectorstore;
using vt::bind::PyLogger;

namespace {

const char* const kModule = "core.vectorstore.embedding_shelf_service";
const char* const kComponent = "EmbeddingShelfService";

py::module_& module() {
  static vt::bind::Lazy<py::module_> m;
  return m.get([] { return py::module_::import(kModule); });
}
const PyLogger& logger() {
  // Allocated and not freed on purpose of lifetime: a static object's destructor would run at
  // process exit, when the interpreter that owns the logger may be gone.
  static const auto* l = new PyLogger(kModule);
  return *l;
}
// Module attributes are read at each use so a test or host may replace them.
py::object attr(const char* name) { return module().attr(name); }
// Goes through Python's float(), so an int put in place of the default float works too; a value
// float() refuses raises at the point of use.
double seconds_attr(const char* name) { return py::float_(attr(name)).cast<double>(); }

py::object tenancy(const char* name) { return py::module_::import("core.tenancy_scope").attr(name); }

using vt::bind::truthy;

// None stands for an absent object here: none of its attributes are read.
py::object getattr_none(py::handle obj, const char* name) {
  // Lets lookups be chained: a config without vector_store yields None there, and the lookups
  // below it yield None as well instead of raising.
  return obj.is_none() ? py::object(py::none()) : vt::bind::attr_or_none(obj, name);
}

// Raises a Python exception object (keeps its traceback and cause).
[[noreturn]] void raise_object(py::handle exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

// Builds the error without raising it; callers hand the result to raise_object. A null handle and
// None both mean that there is no cause.
py::object initialization_error(const std::string& message, py::handle cause) {
  py::object cls = attr("InitializationError");
  return cls(kComponent, message, cause ? py::reinterpret_borrow<py::object>(cause) : py::none());
}

// False for KeyboardInterrupt and SystemExit, which derive from BaseException directly. The
// handlers below use it to pass those on where they would log or wrap an ordinary failure.
bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// ---- the preflight target ----

py::object preflight_target(py::handle config) {
  // Returns a (host, port) tuple for a Milvus configuration that names both, and None otherwise.
  // None is not an error: connect_provider then skips the probe and the unreachable window and
  // goes straight to the bounded connect.
  py::object section = getattr_none(config, "vector_store");
  if (section.is_none()) return py::none();
  py::object provider = getattr_none(section, "provider");
  if (!PyUnicode_Check(provider.ptr()) || vt::bind::utf8_pass(provider) != "milvus") return py::none();
  py::object milvus = getattr_none(section, "milvus");
  if (milvus.is_none()) return py::none();
  // A missing or false value becomes the empty string, and other values are taken by their text
  // without surrounding blanks, so a setting of blanks alone counts as not set.
  auto text_of = [&](const char* name) {
    py::object v = getattr_none(milvus, name);
    if (!truthy(v)) return std::string();
    return vt::bind::utf8_pass(py::str(v).attr("strip")());
  };
  std::string uri = text_of("uri"), host = text_of("host");
  py::object port = getattr_none(milvus, "port");
  // The URI overrides the separate host and port settings, but only in the parts it names. A URI
  // that gives host "box" and no port, next to port=19530, yields ("box", 19530). Port 0 in the
  // URI counts as not given.
  if (!uri.empty()) {
    es::UriHostPort parts;
    try {
      parts = es::uri_host_port(uri);
    } catch (const vt::ValueError&) {
      return py::none();  // a port urlsplit refuses: no endpoint to probe
    }
    if (parts.host) host = *parts.host;
    if (parts.port && *parts.port != 0) port = py::int_(*parts.port);
  }
  if (host.empty() || !truthy(port)) return py::none();
  py::object number;
  try {
    // Calls Python's int(), so a port configured as the text "19530" becomes the number 19530.
    // Both spellings then give equal tuples, which matters because the tuple is the key into
    // _unreachable_until. A port that int() refuses means no endpoint to probe; other errors are
    // passed on.
    number = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type))(port);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return py::none();
    throw;
  }
  return py::make_tuple(py::str(host), number);
}

// ---- the bounded run ----

// Shared by the waiting caller and the worker; the worker may outlive the wait.
// The worker is a daemon thread that may still run when the interpreter
// exits: it runs Python only through call_python and lets the GIL go only
// through without_gil, which park it (never unwind it) should CPython end it.
struct Box {
  // Guards done and abandoned. It is locked only inside without_gil, so no thread waits for it
  // while holding the GIL; a thread that did could block the very one it waits for.
  std::mutex mu;
  std::condition_variable cv;
  // Set after value and error have been stored, so a waiter that sees it true can read both.
  bool done = false;
  // Set when the caller stops waiting, by time-out or by a signal. The worker reads it once the
  // function has returned, to choose between closing the provider and delivering it.
  bool abandoned = false;
  py::object value;  // touched only with the GIL held
  // The exception the function raised, carried over to be raised again in the waiting thread; null
  // when there was none.
  py::object error;
};

// Runs fn in a thread of its own and waits for it up to the time-out. The result is fn's value,
// fn's own exception raised here, or a TimeoutError. A thread cannot be stopped from outside, so
// after a time-out the worker carries on by itself; the shared pointer keeps the box alive for
// whichever side finishes last.
py::object run_bounded(py::object fn, double timeout_seconds) {
  auto box = std::make_shared<Box>();
  py::cpp_function worker([box, fn]() {
    // The outcome stays in locals until the worker knows whether the caller still waits for it.
    py::object value, error;
    try {
      value = vt::bind::call_python(fn, py::tuple());
    } catch (py::error_already_set& e) {
      // Interrupts and exit requests are carried over as well: no is_exception test is made here,
      // and the waiting side decides what to do with them.
      error = py::reinterpret_borrow<py::object>(e.value());
    }
    const bool abandoned = vt::bind::without_gil([&] {
      std::lock_guard lock(box->mu);
      return box->abandoned;
    });
    if (abandoned) {
      // Nobody reads this provider any more: give its connection back.
      if (value && !value.is_none()) {
        // A provider need not have a close method, and an ordinary failure of close() is dropped
        // because no caller is left to hear of it.
        try {
          py::object close = vt::bind::call_python(py::module_::import("builtins").attr("getattr"),
                                                   py::make_tuple(value, "close", py::none()));
          if (!close.is_none() && PyCallable_Check(close.ptr())) vt::bind::call_python(close, py::tuple());
        } catch (py::error_already_set& e) {
          if (!is_exception(e)) throw;
        }
      }
      return;
    }
    // Stored before done is set, with the GIL held. After a failure value is a null object, so
    // None takes its place and the box does not hand out a null.
    box->value = value ? value : py::none();
    box->error = error;
    vt::bind::without_gil([&] {
      std::lock_guard lock(box->mu);
      box->done = true;
    });
    box->cv.notify_all();
  });
  py::object thread = py::module_::import("threading")
                          .attr("Thread")(py::arg("target") = worker, py::arg("name") = "vt-vectorstore-connect",
                                          py::arg("daemon") = true);
  thread.attr("start")();

  // A time-out past a century is no limit at all; beyond the clock's range it would wrap to the past.
  const double bounded_seconds = std::min(std::max(0.0, timeout_seconds), 100.0 * 365 * 86400);
  // The cap comes to 3,153,600,000 seconds, about 3.15e18 nanoseconds, which still fits a signed
  // 64-bit tick count with room for the clock's present value. A negative time-out becomes 0.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::microseconds(static_cast<long long>(bounded_seconds * 1e6));
  bool done = false;
  for (;;) {
    // Sleeps for at most 100 ms with the GIL released, so the worker can run Python and the loop
    // regularly gets back to the signal check. The deadline is judged under the same lock that
    // reads done: a result that made it in time is returned, and abandoned is not set for it here.
    done = vt::bind::without_gil([&] {
      std::unique_lock lock(box->mu);
      auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
      box->cv.wait_until(lock, slice, [&] { return box->done; });
      if (!box->done && std::chrono::steady_clock::now() >= deadline) box->abandoned = true;
      return box->done;
    });
    if (done) break;
    {
      // Tells the two reasons for waking without a result apart: the end of a 100 ms slice, after
      // which the loop goes on, and the deadline, which ends it.
      bool gave_up = vt::bind::without_gil([&] {
        std::lock_guard lock(box->mu);
        return box->abandoned;
      });
      if (gave_up) break;
    }
    // Gives Ctrl-C a chance during a long connect. Python handles signals in its main thread
    // alone, so in other threads this finds nothing to do. It needs the GIL, which is why it
    // stands outside without_gil.
    if (PyErr_CheckSignals() != 0) {
      // Marked before leaving, so that a worker which finishes later finds that its provider is no
      // longer wanted.
      vt::bind::without_gil([&] {
        std::lock_guard lock(box->mu);
        box->abandoned = true;
      });
      throw py::error_already_set();
    }
  }
  if (!done) {
    // With the default of 15 seconds the text reads "vector store connect exceeded 15s". The
    // time-out is shown as it was passed in, not as capped above.
    PyErr_SetString(PyExc_TimeoutError, es::connect_timeout_text(timeout_seconds).c_str());
    throw py::error_already_set();
  }
  // Raises the worker's own exception object, so the caller can match its type as if fn had run in
  // this thread.
  if (box->error && !box->error.is_none()) raise_object(box->error);
  return box->value;
}

// ---- connect ----

py::object connect_provider(py::object config) {
  // Connects in stages, from cheap to costly: refuse at once inside an unreachable window, then
  // probe the port, then run the real connect under a time limit. A failure of either of the last
  // two opens a window for the endpoint, and a success removes it.
  py::object target = preflight_target(config);
  // Maps a (host, port) tuple to the _monotonic reading until which that endpoint is refused. It
  // is the module's own dict and not a copy, so entries written here are seen by later calls.
  py::dict windows = attr("_unreachable_until");
  std::optional<es::Endpoint> endpoint;
  if (!target.is_none()) {
    endpoint = es::Endpoint{vt::bind::utf8_pass(target[py::int_(0)]), target[py::int_(1)].cast<std::int64_t>()};
    double now = py::float_(attr("_monotonic")()).cast<double>();
    py::object until = windows.attr("get")(target);
    // With a window of 10 seconds opened at reading 100, a call at 109.9 is refused without
    // touching the network, and a call at 110 probes again, because the comparison is strict.
    if (!until.is_none() && now < py::float_(until).cast<double>())
      raise_object(initialization_error(es::blocked_message(*endpoint, seconds_attr("_UNREACHABLE_TTL_SECONDS")),
                                        py::none()));
    double timeout = seconds_attr("_PREFLIGHT_TIMEOUT_SECONDS");
    std::optional<std::string> failure;
    // Name lookup and connect can both block, so other Python threads are let run meanwhile.
    // Python exceptions cannot be built without the GIL; the reason is therefore carried out as
    // plain text and raised afterwards.
    vt::bind::without_gil([&] {
      try {
        es::tcp_probe(endpoint->first, endpoint->second, timeout);
      } catch (const es::ProbeError& e) {
        failure = e.what();
      }
    });
    if (failure) {
      // Counts from the clock reading taken before the probe, so the time the probe took is part
      // of the window.
      windows[target] = py::float_(now + seconds_attr("_UNREACHABLE_TTL_SECONDS"));
      // The comparison relies on the exact text tcp_probe throws for an elapsed time-out. Changing
      // that text there would turn the cause from a TimeoutError into a plain OSError.
      py::handle cause = (*failure == "timed out" ? py::handle(PyExc_TimeoutError) : py::handle(PyExc_OSError));
      py::object cause_exc = py::reinterpret_borrow<py::object>(cause)(*failure);
      raise_object(initialization_error(es::unreachable_message(*endpoint, *failure), cause_exc));
    }
  }
  py::object factory = attr("VectorStoreFactory");
  // Holds its own references to the factory and the configuration, since the worker may still use
  // them after connect_provider has returned.
  py::cpp_function connect([factory, config]() {
    py::dict kwargs;
    kwargs["config"] = config;
    return vt::bind::call_python(factory.attr("get_provider"), py::tuple(), kwargs);
  });
  py::object provider;
  try {
    // Needed even after a good probe: a port that accepts a TCP connection can still leave the
    // provider's own connect hanging.
    provider = run_bounded(connect, seconds_attr("_CONNECT_TIMEOUT_SECONDS"));
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    // The clock is read again here. A connect that ran into its 15 second limit has outlasted a 10
    // second window counted from the earlier reading, and the entry would have expired before it
    // was written.
    if (endpoint)
      windows[target] = py::float_(py::float_(attr("_monotonic")()).cast<double>() + seconds_attr("_UNREACHABLE_TTL_SECONDS"));
    // An InitializationError from the framework already has the type callers expect and goes out
    // unchanged. Other failures, the TimeoutError of run_bounded among them, are wrapped with the
    // original as their cause.
    if (e.matches(attr("InitializationError"))) throw;
    py::object err = py::reinterpret_borrow<py::object>(e.value());
    std::string text = vt::bind::utf8_pass(py::str(err));
    raise_object(initialization_error(es::connect_failed_message(text), err));
  }
  // A good connect ends the window early. The None default covers the usual case, in which there
  // is no entry to remove.
  if (endpoint) windows.attr("pop")(target, py::none());
  return provider;
}

// ---- the service ----

struct QueryResult {
  py::object doc;
  double score = 0.0;
};

// config is what framework_config returned, which may be a section of the object the caller
// passed; provider is the object that was connected from it.
struct Service {
  py::object config;
  py::object provider;
};

// The store is the framework's: given the whole platform configuration, the
// service takes its framework section, so every caller opens the same store
// below paths.state_dir (the platform's data_dir is another directory).
py::object framework_config(py::object config) {
  py::object platform;
  try {
    // A missing platform package means that the caller can only have passed a framework
    // configuration, so it is used as given. Errors other than a failed import are passed on.
    platform = py::module_::import("core.config").attr("VTConfig");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    return config;
  }
  if (py::isinstance(config, platform)) return config.attr("taskloom");
  return config;
}

py::object len_of_query(py::handle query) {
  // Counts code points, not bytes. A query that is not text gives None, which the %s in the log
  // line accepts as readily as a number.
  if (PyUnicode_Check(query.ptr())) return py::int_(PyUnicode_GetLength(query.ptr()));
  return py::none();
}

py::dict scoped_filter(py::handle filter, const py::object& project_id, const py::object& repo_id,
                       const py::object& bounded_context, const py::object& environment) {
  return tenancy("scope_filter")(filter, py::arg("project_id") = project_id, py::arg("repo_id") = repo_id,
                                 py::arg("bounded_context") = bounded_context,
                                 py::arg("environment") = environment);
}

// Logical ids: false items dropped, texts kept, anything else as its text.
py::list normalise_ids(py::handle ids) {
  // From ["a", "", None, 7] this makes ["a", "7"]. Order and duplicates are kept. Since 0 is false
  // it is dropped like an empty text, and None in place of the list gives an empty list.
  py::list out;
  if (ids.is_none() || !truthy(ids)) return out;
  for (py::handle item : ids) {
    if (!truthy(item)) continue;
    out.append(PyUnicode_Check(item.ptr()) ? py::reinterpret_borrow<py::object>(item) : py::str(item));
  }
  return out;
}

std::vector<std::string> texts_of(const py::list& ids, std::size_t start, std::size_t count) {
  std::vector<std::string> out;
  // The range must lie within ids; the caller takes start and count from slices over the same
  // list, which ensures it.
  for (std::size_t i = start; i < start + count; ++i) out.push_back(vt::bind::utf8_pass(ids[i]));
  return out;
}

// The collection under the tenant's store, or None (no collection: native
// delete is the way). `failed` tells a store lookup error from "no col".
py::object collection_of(const Service& s, py::handle org_id) {
  py::object store;
  try {
    py::object get_store = s.provider.attr("get_store");
    // Without a tenant the argument is left out altogether rather than passed as None, so the
    // provider's own default applies.
    store = org_id.is_none() ? get_store() : get_store(py::arg("org_id") = org_id);
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    logger().log(PyLogger::kWarning, "EmbeddingShelfService._purge_logical_ids: store unavailable; skipping",
                 e.value());
    return py::none();
  }
  py::object col = getattr_none(store, "col");
  if (col.is_none()) return col;
  try {
    // Milvus answers queries only on a loaded collection. A failure here is not final: the
    // collection is returned all the same, and a query that then fails is reported by
    // resolve_keys.
    col.attr("load")();
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    logger().log(PyLogger::kDebug, "EmbeddingShelfService._purge_logical_ids: load() warning", e.value());
  }
  return col;
}

// The primary keys of the rows that carry these logical ids, one list per
// slice of _PURGE_BATCH ids; a slice whose query failed is left out.
std::vector<py::list> resolve_keys(py::handle col, const py::list& ids) {
  std::vector<py::list> out;
  // A setting of 0 or less is raised to 1 before the cast, which would turn a negative number into
  // a huge batch.
  std::size_t batch = static_cast<std::size_t>(std::max<long long>(1, attr("_PURGE_BATCH").cast<long long>()));
  for (auto [start, count] : es::slices(py::len(ids), batch)) {
    std::string expr = es::logical_id_filter(texts_of(ids, start, count));
    py::object rows;
    try {
      // Asks for the primary key alone, as that is what delete_keys needs to remove the row.
      rows = col.attr("query")(py::arg("expr") = expr, py::arg("output_fields") = py::list(py::make_tuple("id")));
    } catch (py::error_already_set& e) {
      if (!is_exception(e)) throw;
      // The slice is given up but the others go on. Rows under its ids stay in the store, and
      // neither the key lists nor the final count include them.
      logger().log(PyLogger::kWarning, "EmbeddingShelfService._purge_logical_ids: query failed for %d ids",
                   e.value(), count);
      continue;
    }
    py::list keys;
    for (py::handle row : rows) {
      py::object key = row.attr("get")("id");
      if (!key.is_none()) keys.append(key);
    }
    if (py::len(keys)) out.push_back(keys);
  }
  return out;
}

// Deletes each slice's keys; returns how many keys were deleted.
std::size_t delete_keys(py::handle col, const std::vector<py::list>& slices) {
  std::size_t deleted = 0;
  for (const auto& keys : slices) {
    // A slice can be empty by now, since supersede_after strikes out the keys that belong to new
    // rows.
    if (!py::len(keys)) continue;
    try {
      // The keys are written through JSON so that numeric and text primary keys both come out as
      // fitting literals, for example id in [12, 13] or id in ["a", "b"].
      std::string expr = "id in " + vt::json::dumps(vt::bind::to_json(keys));
      col.attr("delete")(py::arg("expr") = expr);
      // Counted after the delete call has returned, so a failed slice adds nothing. The figure is
      // the number of keys sent, not a number reported by the store.
      deleted += py::len(keys);
    } catch (py::error_already_set& e) {
      if (!is_exception(e)) throw;
      logger().log(PyLogger::kWarning, "EmbeddingShelfService._purge_logical_ids: delete failed for %d rows",
                   e.value(), py::len(keys));
    } catch (const std::exception& e) {
      // Reached when the failure comes from C++, as from the JSON step. The logger takes a Python
      // exception object, so the message is put into one. This handler has to follow the one for
      // Python errors, which also derive from std::exception.
      py::object err = py::reinterpret_borrow<py::object>(PyExc_TypeError)(e.what());
      logger().log(PyLogger::kWarning, "EmbeddingShelfService._purge_logical_ids: delete failed for %d rows",
                   err, py::len(keys));
    }
  }
  return deleted;
}

void finish_purge(py::handle col, std::size_t deleted, std::size_t ids, py::handle org_id) {
  // Without a deletion there is nothing to flush, and no log line claims that rows were
  // superseded.
  if (deleted == 0) return;
  try {
    // Asks the store to persist the deletions now. A failed flush is logged at debug level and
    // does not undo or hide them, so the summary below is written either way.
    col.attr("flush")();
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    logger().log(PyLogger::kDebug, "EmbeddingShelfService._purge_logical_ids: flush warning", e.value());
  }
  logger().log(PyLogger::kInfo, "EmbeddingShelfService: superseded %d stale rows for %d logical ids org_id=%s",
               py::none(), deleted, ids, org_id);
}

// Has three kinds of result, which delete_ids tells apart: 0 when there was nothing to delete or
// nothing was found, a positive count of deleted keys, and None when the provider offers no
// collection to query.
py::object purge_logical_ids(const Service& s, py::handle logical_ids, py::handle org_id) {
  py::list ids = normalise_ids(logical_ids);
  if (!py::len(ids)) return py::int_(0);
  py::object col = collection_of(s, org_id);
  if (col.is_none()) return py::none();
  std::size_t deleted = delete_keys(col, resolve_keys(col, ids));
  finish_purge(col, deleted, py::len(ids), org_id);
  return py::int_(deleted);
}

// Supersede in two halves around the insert: before, the rows that hold the
// logical ids now; after, those rows go, never the ones just written.
struct Supersede {
  // The normalised ids, kept for the fallback delete and for the count in the log line.
  py::list ids;
  py::object col;               // None: no collection, native delete afterwards
  std::vector<py::list> keys;   // old primary keys by slice
};

// The keys have to be read before the insert. The same query run afterwards would also match the
// rows just written, as they carry the same logical ids. No result means that no usable id was
// given and nothing is to be removed.
std::optional<Supersede> supersede_before(const Service& s, py::handle ids, py::handle org_id) {
  Supersede plan;
  plan.ids = normalise_ids(ids);
  if (!py::len(plan.ids)) return std::nullopt;
  plan.col = collection_of(s, org_id);
  if (!plan.col.is_none()) plan.keys = resolve_keys(plan.col, plan.ids);
  return plan;
}

void supersede_after(const Service& s, Supersede& plan, py::handle inserted, py::handle given_ids,
                     py::handle org_id) {
  // Collects the keys of the rows just written; whatever is in this set must survive the clean-up.
  py::set fresh;
  auto add_all = [&](py::handle seq) {
    // A str is a sequence too, and iterating over it would add its single characters as keys.
    if (seq.is_none() || PyUnicode_Check(seq.ptr()) || !PySequence_Check(seq.ptr())) return;
    for (py::handle k : seq)
      if (!k.is_none()) {
        // Added both as it is and as text, because one side may use the number 7 where the other
        // uses "7".
        fresh.add(k);
        fresh.add(py::str(k));
      }
  };
  add_all(inserted);
  if (plan.col.is_none()) {
    // The insert went in under the given ids; rows under those keys are the
    // new ones already.
    add_all(given_ids);
    py::list stale;
    for (py::handle id : plan.ids)
      if (!fresh.contains(id)) stale.append(id);
    if (!py::len(stale)) return;
    try {
      // By this time the new rows are stored, so an ordinary failure to remove old ones is logged
      // and not raised; raising would make a finished insert look failed.
      s.provider.attr("delete")(py::arg("ids") = stale, py::arg("org_id") = org_id);
    } catch (py::error_already_set& e) {
      if (!is_exception(e)) throw;
      logger().log(PyLogger::kDebug, "EmbeddingShelfService._supersede_existing: fallback delete failed", e.value());
    }
    return;
  }
  // A provider may write a new row under an old primary key, and deleting that key would remove
  // the new data. With old keys [10, 11] and inserted keys ["11", "12"], the text form of 11 is
  // found in the set and only 10 is left to delete.
  for (auto& keys : plan.keys) {
    py::list left;
    for (py::handle k : keys)
      if (!fresh.contains(k) && !fresh.contains(py::str(k))) left.append(k);
    keys = left;
  }
  std::size_t deleted = delete_keys(plan.col, plan.keys);
  finish_purge(plan.col, deleted, py::len(plan.ids), org_id);
}

py::dict chunk_metadata(py::handle metadata, py::handle content, py::handle logical_id, const py::kwargs& scope) {
  py::object merged = tenancy("merge_scoped_metadata")(metadata, **scope);
  py::dict stamped = tenancy("stamp_ingest_metadata")(merged, py::arg("text") = content);
  // Set last, so it replaces a "__doc_id__" that came with the caller's metadata.
  // logical_id_filter searches for this field, and it compares texts, hence the str(): a number
  // stored here would not match a later update or delete.
  if (!logical_id.is_none()) stamped["__doc_id__"] = py::str(logical_id);
  return stamped;
}

py::object document(py::handle content, py::handle metadata, py::handle id) {
  return py::module_::import("taskloom.schema")
      .attr("Document")(py::arg("page_content") = content, py::arg("metadata") = metadata, py::arg("id") = id);
}

// The tenant and scope fields of one write. Each is a Python object that may be None, passed along
// without being interpreted here.
struct WriteScope {
  py::object org_id, project_id, repo_id, bounded_context, environment, document_type, entity_type, entity_id;
  bool allow_update = false;
  py::kwargs merge_kwargs() const {
    // Leaves out org_id and allow_update on purpose of use: those two go to the provider's
    // add_documents call, while the fields below are merged into the metadata of each chunk.
    py::kwargs k;
    k["project_id"] = project_id;
    k["repo_id"] = repo_id;
    k["bounded_context"] = bounded_context;
    k["environment"] = environment;
    k["document_type"] = document_type;
    k["entity_type"] = entity_type;
    k["entity_id"] = entity_id;
    return k;
  }
};

void insert(const Service& s, py::list docs, py::handle provider_ids, py::handle supersede_ids, const WriteScope& w) {
  std::optional<Supersede> plan;
  // Without allow_update no old rows are looked up, and the plan stays empty, so nothing is
  // removed after the insert either.
  if (w.allow_update) plan = supersede_before(s, supersede_ids, w.org_id);
  py::object inserted = s.provider.attr("add_documents")(docs, py::arg("ids") = provider_ids,
                                                         py::arg("org_id") = w.org_id,
                                                         py::arg("allow_update") = w.allow_update);
  // The provider's return value is needed here: it names the rows just written, which
  // supersede_after must spare.
  if (plan) supersede_after(s, *plan, inserted, provider_ids, w.org_id);
}

void add_texts(const Service& s, py::object texts, py::object metadatas, py::object ids, const WriteScope& w) {
  // Copied into a list first, because the texts may come from a generator and are both counted and
  // iterated below.
  py::list text_list(texts);
  py::object metas = metadatas;
  if (metas.is_none() || !truthy(metas)) {
    py::list empty;
    // Makes a separate dict for each text, so the entries share no state.
    for (std::size_t i = 0; i < py::len(text_list); ++i) empty.append(py::dict());
    metas = empty;
  }
  py::object id_seq = ids;
  if (id_seq.is_none() || !truthy(id_seq)) {
    py::list nones;
    // Gives one None per text to keep the zip below aligned. normalise_ids drops these, so an
    // update without ids finds nothing to supersede.
    for (std::size_t i = 0; i < py::len(text_list); ++i) nones.append(py::none());
    id_seq = nones;
  }
  py::list docs;
  py::kwargs scope = w.merge_kwargs();
  py::object zipped = py::module_::import("builtins").attr("zip")(text_list, metas, id_seq);
  for (py::handle triple : zipped) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(triple);
    // The triple is (text, metadata, id). The id serves twice, as the document's own id and as the
    // logical id stamped into its metadata.
    docs.append(document(t[0], chunk_metadata(t[1], t[0], t[2], scope), t[2]));
  }
  logger().log(PyLogger::kDebug, "EmbeddingShelfService.add_texts: count=%d org_id=%s", py::none(), py::len(docs),
               w.org_id);
  insert(s, docs, id_seq, id_seq, w);
}

void add_documents(const Service& s, py::object documents, py::object ids, const WriteScope& w) {
  // A list copy, so that ids can be read by position alongside the documents.
  py::list given = ids.is_none() ? py::list() : py::list(ids);
  py::list docs;
  py::kwargs scope = w.merge_kwargs();
  std::size_t p = 0;
  for (py::handle src : documents) {
    py::object own_id = src.attr("id");
    py::object content = src.attr("page_content");
    py::object metadata = src.attr("metadata");
    // The id at the same position wins, and documents beyond the end of ids fall back on their own
    // id. A document with id "x1" and a given id "guide" keeps "x1" as its id, while "guide" goes
    // into its metadata as the logical id.
    py::object logical = p < py::len(given) ? py::object(given[p]) : own_id;
    docs.append(document(content, chunk_metadata(metadata, content, logical, scope), own_id));
    ++p;
  }
  logger().log(PyLogger::kDebug, "EmbeddingShelfService.add_documents: count=%d org_id=%s", py::none(),
               py::len(docs), w.org_id);
  // Old rows are looked up for ids passed explicitly, not for the documents' own ids. The provider
  // receives allow_update in either case.
  bool supersede = w.allow_update && !ids.is_none() && truthy(ids);
  std::optional<Supersede> plan;
  if (supersede) plan = supersede_before(s, ids, w.org_id);
  // ids goes to the provider as the caller gave it, None included, and not as the padded list that
  // add_texts makes.
  py::object inserted = s.provider.attr("add_documents")(docs, py::arg("ids") = ids, py::arg("org_id") = w.org_id,
                                                         py::arg("allow_update") = w.allow_update);
  if (plan) supersede_after(s, *plan, inserted, ids, w.org_id);
}

void delete_ids(const Service& s, py::object ids, py::object org_id) {
  if (ids.is_none() || !truthy(ids)) return;
  logger().log(PyLogger::kDebug, "EmbeddingShelfService.delete: ids=%d org_id=%s", py::none(), py::len(ids), org_id);
  // Tried first, because callers normally know the logical ids and not the primary keys the store
  // has given the rows.
  py::object purged = purge_logical_ids(s, py::list(ids), org_id);
  bool native = purged.is_none();
  if (!native && purged.cast<long long>() == 0) {
    // Nothing matched as a logical id, so the ids may be primary keys. They go to the provider's
    // own delete only if each consists of digits: ["451", "452"] is passed on, ["451", "intro"] is
    // not.
    native = true;
    for (py::handle item : ids) {
      py::str text(item);
      if (item.is_none() || !truthy(text) || !text.attr("isdigit")().cast<bool>()) {
        native = false;
        break;
      }
    }
  }
  if (native) s.provider.attr("delete")(py::arg("ids") = ids, py::arg("org_id") = org_id);
}

py::object search(const Service& s, const char* op, py::object query, py::object k, py::object filter,
                  py::object org_id, py::object project_id, py::object repo_id, py::object bounded_context,
                  py::object environment, const py::kwargs& extra) {
  // op is both the name in the log line and the provider method called below, so it has to be
  // spelled exactly as the provider spells it.
  std::string line = std::string("EmbeddingShelfService.") + op + ": query_len=%s k=%d org_id=%s";
  logger().log(PyLogger::kDebug, line.c_str(), py::none(), len_of_query(query), k, org_id);
  py::dict scoped = scoped_filter(filter, project_id, repo_id, bounded_context, environment);
  py::dict kwargs;
  // Copied first, so that k, the scoped filter and the tenant are written over whatever is there.
  // An extra keyword therefore cannot take the place of the scope filter.
  for (auto item : extra) kwargs[item.first] = item.second;
  kwargs["k"] = k;
  kwargs["filter"] = scoped;
  kwargs["org_id"] = org_id;
  return s.provider.attr(op)(query, **kwargs);
}

}  // namespace

PYBIND11_MODULE(embedding_shelf_service, m) {
  vt::bind::install_common(m);
  // Imported while this module loads, so a missing tenancy module shows up at import and not at
  // the first search or write.
  py::module_::import("core.tenancy_scope");
  py::module_ factory = py::module_::import("taskloom.vectorstore.factory");
  m.doc() = "The process-wide vector store facade: bounded connect, scoped search and writes, purge by logical id.";

  // These numbers are defaults. The code reads them from the module for each operation, so a new
  // value set from Python applies to the next connect or purge without a reload.
  m.attr("_PREFLIGHT_TIMEOUT_SECONDS") = 2.0;
  m.attr("_UNREACHABLE_TTL_SECONDS") = 10.0;
  m.attr("_CONNECT_TIMEOUT_SECONDS") = 15.0;
  m.attr("_PURGE_BATCH") = 512;
  m.attr("_unreachable_until") = py::dict();
  m.attr("_service_singleton") = py::none();
  m.attr("_service_lock") = py::module_::import("threading").attr("Lock")();
  // A monotonic clock keeps the unreachable windows right when the system time is changed. Being
  // an attribute, it can be replaced to move time along by hand.
  m.attr("_monotonic") = py::module_::import("time").attr("monotonic");
  m.attr("VectorStoreFactory") = factory.attr("VectorStoreFactory");
  m.attr("InitializationError") = factory.attr("InitializationError");
  m.attr("VectorStoreProvider") = factory.attr("VectorStoreProvider");
  m.attr("logger") = py::module_::import("logging").attr("getLogger")(kModule);

  py::class_<QueryResult> result(m, "VectorStoreQueryResult", "A search hit: the provider's document and its score.");
  result.def(py::init([](py::object doc, double score) { return QueryResult{std::move(doc), score}; }),
             py::arg("doc"), py::arg("score"));
  vt::bind::def_record(result, {.frozen = false}, vt::bind::field("doc", &QueryResult::doc, "taskloom.schema.Document"),
                       vt::bind::field("score", &QueryResult::score));

  py::class_<Service> svc(m, "EmbeddingShelfService", py::dynamic_attr(),
                          "Provider-independent facade over the framework's vector store.");
  svc.def(py::init([](py::object config) {
            // The section is chosen before connecting, so the provider and the stored config
            // agree. The connect happens inside the constructor: when it fails, no service object
            // comes into being.
            config = framework_config(config);
            py::object provider = connect_provider(config);
            logger().log(PyLogger::kInfo, "EmbeddingShelfService initialized with provider=%s", py::none(),
                         provider.get_type().attr("__name__"));
            return Service{config, provider};
          }),
          py::arg("config"))
      .def_readonly("_config", &Service::config)
      .def_readonly("_provider", &Service::provider)
      .def_static("_connect_provider", &connect_provider, py::arg("config"))
      .def_static(
          "from_config", [](py::object cls, py::object config) -> vt::bind::As<"typing.Self"> { return cls(py::arg("config") = config); },
          py::arg("cls"), py::arg("config"),
          "A service built from the configuration.")
      .def(
          "verify_connectivity",
          [](const Service& s, vt::bind::As<"str"> org_id) { s.provider.attr("verify_connectivity")(py::arg("org_id") = org_id); },
          py::arg("org_id") = "global",
          "Checks that the vector store answers for the tenant; raises when it does not.")
      .def(
          "add_texts",
          [](const Service& s, vt::bind::As<"Iterable[str]"> texts, vt::bind::As<"Optional[list[dict[str, Any]]]"> metadatas, vt::bind::As<"Optional[list[str]]"> ids, vt::bind::As<"Optional[str]"> org_id,
             bool allow_update, vt::bind::As<"Optional[str]"> project_id, vt::bind::As<"Optional[str]"> repo_id, vt::bind::As<"Optional[str]"> bounded_context,
             vt::bind::As<"Optional[str]"> environment, vt::bind::As<"Optional[str]"> document_type, vt::bind::As<"Optional[str]"> entity_type, vt::bind::As<"Optional[str]"> entity_id) {
            // The braces fill WriteScope by position, so this list has to follow the order of its
            // fields. Eight of them share one type, and two swapped arguments would still compile.
            add_texts(s, texts, metadatas, ids,
                      WriteScope{org_id, project_id, repo_id, bounded_context, environment, document_type,
                                 entity_type, entity_id, allow_update});
          },
          py::arg("texts"), py::arg("metadatas") = py::none(), py::arg("ids") = py::none(), py::kw_only(),
          py::arg("org_id") = py::none(), py::arg("allow_update") = false, py::arg("project_id") = py::none(),
          py::arg("repo_id") = py::none(), py::arg("bounded_context") = py::none(),
          py::arg("environment") = py::none(), py::arg("document_type") = py::none(),
          py::arg("entity_type") = py::none(), py::arg("entity_id") = py::none(),
          "Embeds and stores the texts under the tenant and scope; allow_update replaces those with the same ids.")
      .def(
          "add_documents",
          [](const Service& s, vt::bind::As<"Iterable[taskloom.schema.Document]"> documents, vt::bind::As<"Optional[list[str]]"> ids, vt::bind::As<"Optional[str]"> org_id, bool allow_update,
             vt::bind::As<"Optional[str]"> project_id, vt::bind::As<"Optional[str]"> repo_id, vt::bind::As<"Optional[str]"> bounded_context, vt::bind::As<"Optional[str]"> environment,
             vt::bind::As<"Optional[str]"> document_type, vt::bind::As<"Optional[str]"> entity_type, vt::bind::As<"Optional[str]"> entity_id) {
            add_documents(s, documents, ids,
                          WriteScope{org_id, project_id, repo_id, bounded_context, environment, document_type,
                                     entity_type, entity_id, allow_update});
          },
          py::arg("documents"), py::arg("ids") = py::none(), py::kw_only(), py::arg("org_id") = py::none(),
          py::arg("allow_update") = false, py::arg("project_id") = py::none(), py::arg("repo_id") = py::none(),
          py::arg("bounded_context") = py::none(), py::arg("environment") = py::none(),
          py::arg("document_type") = py::none(), py::arg("entity_type") = py::none(),
          py::arg("entity_id") = py::none(),
          "Embeds and stores the documents under the tenant and scope; allow_update replaces those with the same ids.")
      .def(
          "similarity_search",
          [](const Service& s, vt::bind::As<"str"> query, vt::bind::As<"int"> k, vt::bind::As<"Optional[dict[str, Any]]"> filter, vt::bind::As<"Optional[str]"> org_id,
             vt::bind::As<"Optional[str]"> project_id, vt::bind::As<"Optional[str]"> repo_id, vt::bind::As<"Optional[str]"> bounded_context, vt::bind::As<"Optional[str]"> environment,
             const py::kwargs& extra) -> vt::bind::As<"list[taskloom.schema.Document]"> {
            return search(s, "similarity_search", query, k, filter, org_id, project_id, repo_id, bounded_context,
                          environment, extra);
          },
          py::arg("query"), py::arg("k") = 4, py::kw_only(), py::arg("filter") = py::none(),
          py::arg("org_id") = py::none(), py::arg("project_id") = py::none(), py::arg("repo_id") = py::none(),
          py::arg("bounded_context") = py::none(), py::arg("environment") = py::none(),
          "The k documents nearest the query, within the tenant and scope.")
      .def(
          "similarity_search_with_score",
          [](const Service& s, vt::bind::As<"str"> query, vt::bind::As<"int"> k, vt::bind::As<"Optional[dict[str, Any]]"> filter, vt::bind::As<"Optional[str]"> org_id,
             vt::bind::As<"Optional[str]"> project_id, vt::bind::As<"Optional[str]"> repo_id, vt::bind::As<"Optional[str]"> bounded_context, vt::bind::As<"Optional[str]"> environment,
             const py::kwargs& extra) -> vt::bind::As<"list[core.vectorstore.embedding_shelf_service.VectorStoreQueryResult]"> {
            py::object hits = search(s, "similarity_search_with_score", query, k, filter, org_id, project_id,
                                     repo_id, bounded_context, environment, extra);
            py::list out;
            py::object cls = attr("VectorStoreQueryResult");
            for (py::handle item : hits) {
              // Accepts any iterable as a hit, not just a tuple, and the length check then gives
              // the messages of Python's own two-name unpacking.
              py::tuple pair(py::reinterpret_borrow<py::object>(item));
              if (py::len(pair) != 2) {
                std::string msg = py::len(pair) > 2 ? "too many values to unpack (expected 2)"
                                                    : "not enough values to unpack (expected 2, got " +
                                                          std::to_string(py::len(pair)) + ")";
                throw py::value_error(msg);
              }
              // Converts as float() does, so number types other than float are accepted too. A
              // null result means that a Python error is already set.
              py::object score = py::reinterpret_steal<py::object>(PyNumber_Float(pair[1].ptr()));
              if (!score) throw py::error_already_set();
              out.append(cls(pair[0], score));
            }
            return out;
          },
          py::arg("query"), py::arg("k") = 4, py::kw_only(), py::arg("filter") = py::none(),
          py::arg("org_id") = py::none(), py::arg("project_id") = py::none(), py::arg("repo_id") = py::none(),
          py::arg("bounded_context") = py::none(), py::arg("environment") = py::none(),
          "The k documents nearest the query with their scores, within the tenant and scope.")
      .def(
          "stats",
          [](const Service& s, const py::kwargs& kwargs) -> vt::bind::As<"dict[str, Any] | None"> {
            py::object f = getattr_none(s.provider, "stats");
            if (f.is_none() || !PyCallable_Check(f.ptr())) return py::none();
            // A tenant's view (org_id=...) goes to our providers, which count per tenant.
            py::object base = attr("VectorStoreProvider");
            // org_id is passed only if the provider's class has not replaced the base class's
            // stats. A provider with its own stats method may not know the argument, so it is
            // called without it and gives its overall figures.
            if (kwargs.contains("org_id") && py::isinstance(s.provider, base) &&
                s.provider.get_type().attr("stats").is(base.attr("stats")))
              return f(py::arg("org_id") = kwargs["org_id"]);
            return f();
          },
          "The provider's statistics (None when it has none); with org_id, only that tenant's rows where the "
          "provider can tell.")
      .def(
          "delete", [](const Service& s, vt::bind::As<"list[str]"> ids, vt::bind::As<"Optional[str]"> org_id) { delete_ids(s, ids, org_id); },
          py::arg("ids"), py::kw_only(), py::arg("org_id") = py::none(),
          "Deletes the tenant's documents with these ids.")
      .def(
          "_purge_logical_ids",
          [](const Service& s, vt::bind::As<"Optional[list[str]]"> ids, vt::bind::As<"Optional[str]"> org_id) { return purge_logical_ids(s, ids, org_id); },
          py::arg("logical_ids"), py::kw_only(), py::arg("org_id") = py::none());
  // from_config is a classmethod: it builds the class it is called on.
  py::object from_config = svc.attr("from_config");
  svc.attr("from_config") = py::reinterpret_steal<py::object>(PyClassMethod_New(from_config.ptr()));

  m.def("_milvus_preflight_target", &preflight_target, py::arg("config"));
  m.def("_run_bounded", &run_bounded, py::arg("fn"), py::arg("timeout_seconds"));
  m.def(
      "get_embedding_shelf_service",
      [](py::object config) -> vt::bind::As<"core.vectorstore.embedding_shelf_service.EmbeddingShelfService"> {
        // One build at a time: a second caller waits and gets the first one's service.
        py::object lock = attr("_service_lock");
        // A Python lock lets the GIL go while it waits, so the thread that is building the service
        // can go on running. The lock is not reentrant: building the service must not call this
        // function again in the same thread.
        lock.attr("acquire")();
        try {
          if (attr("_service_singleton").is_none())
            module().attr("_service_singleton") = attr("EmbeddingShelfService").attr("from_config")(config);
          // Read while the lock is still held, so this is the instance that was found or built
          // under it.
          py::object out = attr("_service_singleton");
          lock.attr("release")();
          return out;
        } catch (...) {
          // Reached when the build fails. The singleton is then still None, so the next caller
          // tries again with its own configuration instead of waiting for a lock that is not given
          // back.
          lock.attr("release")();
          throw;
        }
      },
      py::arg("config"),
      "The process-wide service, built from the first configuration given.");
}

// core.integrations.linked_inquiry_service: questions in plain words about a
// saved connection become read plans; this module holds the records and the
// service's planning.
#include "bind/text.hpp"

#include "core/integrations/linked_inquiry_py.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bind/exceptions.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/integrations/link_registry.hpp"
#include "core/integrations/linked_inquiry/llm_planning.hpp"
#include "core/integrations/linked_inquiry/openapi.hpp"
#include "core/integrations/linked_inquiry/planning.hpp"
#include "core/integrations/linked_inquiry/recipes.hpp"
#include "core/integrations/linked_inquiry/rest_exec.hpp"
#include "core/integrations/linked_inquiry/postgres_exec.hpp"
#include "core/integrations/linked_inquiry/sqlite_exec.hpp"
#include "taskloom/pursuva_db.hpp"
#include "taskloom/store/config_py.hpp"
#include "taskloom/store/paths.hpp"
#include "bind/gil.hpp"
#include "bind/annotated.hpp"
#include <sys/stat.h>
#include "vt/env.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"
#include <algorithm>
#include <cstring>
#include "vt/fileio.hpp"
#include "vt/model.hpp"

#include <filesystem>
#include <climits>
#include <cstdlib>

namespace py = pybind11;
namespace lk = vt::linked;

namespace vt::linked_py {


// Each field holds a Python object, so scripts can assign values to a plan without a C++
// conversion. The record is built by position in to_record and in the module's constructor, so a
// field that is added or moved here has to change in both places, or values land silently in the
// wrong field.
struct PyQueryPlan {
  py::object intent, planner_source, mode, tool_name, method, path, query_params, json_body, sql, esql,
      operation_name, notes;
};

py::object opt_text(const std::optional<std::string>& s) { return s ? py::cast(*s) : py::object(py::none()); }

// Built directly, not through QueryPlan's keyword constructor, which cost
// more than the planning itself.
py::object to_record(const lk::Plan& p) {
  // The surrogatepass handler lets through a lone surrogate stored as three bytes, such as ED A0
  // 80, which a strict decode would reject. Other malformed UTF-8 still raises UnicodeDecodeError,
  // here passed on as a C++ exception.
  auto str = [](std::string_view t) {
    PyObject* o = PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "surrogatepass");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
  };
  // Turns an optional string into str or None, so a setting the planner left out stays distinct
  // from an empty text.
  auto text = [&](const auto& s) { return s ? py::object(str(*s)) : py::object(py::none()); };
  py::list notes;
  for (const auto& n : p.notes) notes.append(vt::bind::py_text(n));
  // A missing query_params becomes a new empty dict, while a missing json_body stays None. The
  // Python constructor of QueryPlan uses the same defaults, so a plan looks alike whichever way it
  // was made.
  return py::cast(PyQueryPlan{str(p.intent), str(p.planner_source), str(p.mode), str(p.tool_name), text(p.method),
                              text(p.path),
                              p.query_params ? vt::bind::to_py(*p.query_params) : py::object(py::dict()),
                              p.json_body ? vt::bind::to_py(*p.json_body) : py::object(py::none()), text(p.sql),
                              text(p.esql), text(p.operation_name), notes});
}

py::object opt_plan(const std::optional<lk::Plan>& p) { return p ? to_record(*p) : py::object(py::none()); }

// Gives nullopt only for None. An empty string remains a present, empty value, and a value that is
// not text goes through Python's str() first.
std::optional<std::string> opt_attr_text(py::handle obj, const char* name) {
  py::object v = vt::bind::attr_or_none(obj, name);
  if (v.is_none()) return std::nullopt;
  return vt::bind::text_in(py::str(v), name);
}

// The settings of a SavedConnection that planning reads (duck-typed).
lk::ConnectionFacts facts_of(py::handle conn) {
  lk::ConnectionFacts f;
  // Fetched without a default, so a connection lacking system_type raises AttributeError instead
  // of being planned as some other kind. The two settings below may be None.
  py::object kind = py::getattr(conn, "system_type");
  // An enum member is replaced by its value. Left alone, str() of a plain Python enum gives text
  // like "Kind.POSTGRES", which would not match a comparison with "postgres".
  if (has_attr(kind, "value")) kind = kind.attr("value");
  f.system_type = vt::bind::text_in(py::str(kind), "system_type");
  f.default_schema = opt_attr_text(conn, "default_schema");
  f.default_index = opt_attr_text(conn, "default_index");
  return f;
}

// The eight settings the planning model may see; a DSN is shown with its
// password masked, since it would otherwise reach the model.
py::dict connection_facts(py::handle conn) {
  py::dict facts;
  py::object kind = py::getattr(conn, "system_type");
  if (has_attr(kind, "value")) kind = kind.attr("value");
  for (const char* name : {"system_type", "base_url", "resource_path", "default_index", "default_database",
                           "default_schema", "openapi_spec_url", "environment"}) {
    py::object v = std::string_view(name) == "system_type" ? kind : vt::bind::attr_or_none(conn, name);
    // A member of an enum that is also a str subclass is kept as it is, because it already behaves
    // as text. Other enum members are swapped for their value so that the facts can be turned into
    // JSON.
    if (has_attr(v, "value") && !py::isinstance<py::str>(v)) v = v.attr("value");
    facts[name] = v;
  }
  // A DSN may stand in either setting (the base URL serves when the resource
  // path is empty), and an address may carry a password or a keyed query.
  const bool postgres = vt::bind::str_text(kind) == "postgres";
  // Only text values are rewritten; None stays None. The masking works on the whole stored text
  // and comes before the URL step, so a DSN in URL form passes through both, while one in keyword
  // form, such as "host=db user=app", has no "://" and gets the masking alone.
  for (const char* name : {"base_url", "resource_path"}) {
    py::object v = facts[name];
    if (!py::isinstance<py::str>(v)) continue;
    std::string text = vt::bind::text_in(v, name);
    if (postgres) text = vt::connections::mask_dsn_password(text);
    if (text.find("://") != std::string::npos) text = vt::linked::prompt_url(text);
    facts[name] = vt::bind::py_text(text);
  }
  return facts;
}

// Looks the logger up on the module at each call, so an attribute replaced from Python takes
// effect at once. It relies on the module setup having stored "logger" there.
py::object logger() {
  return py::module_::import("core.integrations.linked_inquiry_service").attr("logger");
}

// The names trace_dict reads, in the order in which they become dict keys. Each must be an
// attribute of the trace, since a missing one raises AttributeError, and a new PyTrace field stays
// out of as_dict until it is listed here.
const char* const kTraceFields[] = {"connection_id", "connection_name", "system_type", "question", "intent",
                                    "planner_source", "tool_name", "method", "operation_name", "url",
                                    "query_params", "request_headers", "request_body", "sql", "esql",
                                    "status_code", "execution_ms", "outcome", "phase_ms", "remote_request_id",
                                    "response_preview", "response_shape", "row_count", "notes"};

// Seconds as a float from Python's own clock. The reading is meaningful only against another
// reading of the same clock, which is why the start value passed to the meter and the one used for
// execution_ms both come from here.
double perf_counter() { return py::module_::import("time").attr("perf_counter")().cast<double>(); }

// Calling OSError with an errno lets Python choose the subclass: EACCES yields a PermissionError,
// for instance. The error is therefore raised under the type of the object that was made, not
// under plain OSError.
[[noreturn]] void raise_os_error(int err, const std::string& path) {
  py::object e = py::module_::import("builtins").attr("OSError")(err, std::strerror(err), py::cast(path));
  PyErr_SetObject(e.get_type().ptr(), e.ptr());
  throw py::error_already_set();
}

bool under_dir(const std::string& path, const std::filesystem::path& dir) {
  // realpath resolves links and ".." on both sides, so the comparison is between real locations.
  // It returns null for something that does not exist, and the answer is then false: a state
  // directory not yet created contains nothing.
  char* a = ::realpath(path.c_str(), nullptr);
  char* b = ::realpath(dir.c_str(), nullptr);
  bool inside = false;
  if (a && b) {
    // With b as /srv/state, /srv/state/x.db gives "x.db" and counts as inside, and the directory
    // itself gives "." and counts too. /srv/other.db gives "../other.db", and the leading ".."
    // marks it as outside. Comparing whole path parts also keeps /srv/state2 apart from
    // /srv/state.
    auto rel = std::filesystem::path(a).lexically_relative(b);
    inside = !rel.empty() && *rel.begin() != "..";
  }
  // realpath allocated both buffers with malloc, so they go back through free, which accepts null
  // when one of the calls failed.
  std::free(a);
  std::free(b);
  return inside;
}

// The state directories the process configuration names: the framework's
// (paths.state_dir, else its older data_dir) and the platform's data_dir.
// They hold the graph, memory and vector stores of every tenant, whether or
// not another module has set the process default yet. A configuration that
// cannot be loaded leaves its packaged defaults in force.
std::vector<std::filesystem::path> configured_platform_dirs() {
  // These values hold until they are overwritten below. If reading the first setting succeeds and
  // the second raises, the configured state directory is kept and only data_dir falls back to its
  // default.
  std::optional<std::string> state_dir = "~/.corvel/state", data_dir = "~/.corvel";
  try {
    py::object cfg = py::module_::import("core.config").attr("get_module_config_or_load")();
    // As os.fsencode gives them: a name that is not UTF-8 is still guarded.
    state_dir = vt::taskloom::pyb::state_dir_bytes_of(vt::taskloom::pyb::config_member(cfg, "taskloom"));
    data_dir = vt::taskloom::pyb::config_path_bytes(vt::taskloom::pyb::config_member(cfg, "data_dir"));
  } catch (py::error_already_set& e) {
    // Ordinary Python errors are swallowed here, but KeyboardInterrupt and SystemExit do not
    // derive from Exception and must go on to the caller.
    if (!e.matches(PyExc_Exception)) throw;
  }
  std::vector<std::filesystem::path> out;
  for (const auto& dir : {state_dir, data_dir})
    if (dir && !dir->empty()) out.push_back(vt::taskloom::store::expand_user(*dir));
  return out;
}

// The database file of a SQLite connection, which must exist. The
// platform's own state directory is never a connection's database.
std::string sqlite_path(py::handle conn) {
  // Order matters in this function: the path is expanded, shown to exist, compared with the
  // guarded directories and then with the product's database, and only then handed out. The
  // callers open what is returned, so a new rule belongs before the return.
  py::object rp = vt::bind::attr_or_none(conn, "resource_path");
  std::string raw = (rp.is_none() || !truthy(rp)) ? std::string() : vt::bind::text_in(py::str(rp), "resource_path");
  // The system calls below take a C string and would stop at the null byte, so the file that was
  // checked could differ from the name the caller gave.
  if (raw.find('\0') != std::string::npos) throw vt::ValueError("embedded null byte");
  const std::string path = vt::model::expand_user(raw);
  struct stat sb;
  if (::stat(path.empty() ? "." : path.c_str(), &sb) != 0) {
    // errno is copied at once, because building the messages below may make library calls that
    // change it.
    const int err = errno;
    // These codes all mean that the name leads to no usable file, and they share one "not found"
    // error. Others, such as EACCES on a parent directory, keep their own errno through
    // raise_os_error.
    if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == EBADF || err == ENAMETOOLONG)
      throw vt::FileNotFoundError("SQLite file not found: " + path);
    raise_os_error(err, path);
  }
  // Every place the platform keeps its state: the configuration's, the
  // process default, the environment's and the built-in one.
  std::vector<std::filesystem::path> state_dirs = configured_platform_dirs();
  // The sources are added together instead of the first one winning, so a directory named by just
  // one of them is still guarded.
  if (auto configured = vt::taskloom::store::configured_state_dir()) state_dirs.push_back(*configured);
  if (auto env = vt::env::get("TL_STATE_DIR"); env && !env->empty()) state_dirs.push_back(vt::taskloom::store::expand_user(*env));
  state_dirs.push_back(vt::taskloom::store::expand_user("~/.taskloom/state"));
  for (const auto& dir : state_dirs)
    if (under_dir(path.empty() ? "." : path, dir))
      throw vt::PermissionError("SQLite connections may not read the platform's own state directory.");
  // Nor the product's own database, under whatever name or link leads to it.
  struct stat own;
  // Device and inode numbers identify the file itself. A symbolic link is followed by stat and a
  // hard link shares the inode, so both are recognised under another name. When the product's
  // database does not exist, stat fails and there is nothing to compare.
  if (::stat(vt::pursuva::database_path().c_str(), &own) == 0 && own.st_dev == sb.st_dev && own.st_ino == sb.st_ino)
    throw vt::PermissionError("SQLite connections may not read the product's own database.");
  // The empty path is the working directory, never SQLite's temporary database.
  return path.empty() ? std::string(".") : path;
}

// Rows as Python dicts, built straight from the flat cells: one key object
// per column, shared by every row.
py::object rows_to_py(const vt::linked::SqliteRows& rows) {
  using Kind = vt::linked::SqliteRows::Kind;
  std::vector<py::str> keys;
  for (const auto& c : rows.columns) keys.push_back(vt::bind::py_text(c));
  // The cells lie row after row in one flat sequence, so the cell for row r and column c is at r *
  // width + c. With three columns, row 2 and column 1 is cell 7.
  const std::size_t width = keys.size(), n = rows.row_count();
  // The list starts with n empty slots that must not be seen by other Python code until they are
  // filled. If a conversion throws midway, destroying a partly filled list is allowed by CPython.
  py::list out(static_cast<py::ssize_t>(n));
  for (std::size_t r = 0; r < n; ++r) {
    py::dict row;
    for (std::size_t c = 0; c < width; ++c) {
      const auto& cell = rows.cell(r * width + c);
      // Stays null when a conversion fails. The check after the switch then raises the Python
      // error which that conversion has set.
      PyObject* v = nullptr;
      switch (cell.kind) {
        case Kind::Int: v = PyLong_FromLongLong(cell.i); break;
        case Kind::Real: v = PyFloat_FromDouble(cell.d); break;
        case Kind::Text: {
          const std::string_view t = rows.text_of(cell);
          v = PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "surrogatepass");
          break;
        }
        case Kind::Null: v = Py_NewRef(Py_None); break;
      }
      if (!v) throw py::error_already_set();
      // PyDict_SetItem takes its own reference, so ours is dropped straight after it and before
      // the result is examined; otherwise a failed insert would leak the value. Two columns of the
      // same name share a key, so for two columns called "id" the dict keeps the value of the
      // later one.
      const int rc = PyDict_SetItem(row.ptr(), keys[c].ptr(), v);
      Py_DECREF(v);
      if (rc != 0) throw py::error_already_set();
    }
    // PyList_SET_ITEM takes over the reference without adding one, which is why the row is
    // released from its wrapper. A normal assignment would also try to drop an old item that was
    // never there.
    PyList_SET_ITEM(out.ptr(), static_cast<py::ssize_t>(r), row.release().ptr());
  }
  return out;
}

// Overload for queries whose rows come back as JSON. run_sqlite calls rows_to_py on whatever type
// its work function returned, and the compiler picks the matching version.
py::object rows_to_py(const vt::json::Value& rows) { return vt::bind::to_py(rows); }

// Runs work(path) without the GIL, turns its rows into Python objects and reports one metric,
// either a success or an error. The start reading goes back to the caller, who uses it to compute
// execution_ms. On success the trace is left for the caller to fill; on failure only its outcome
// is set here.
template <class Fn>
py::object run_sqlite(const char* operation, py::handle trace, const std::string& path, Fn&& work, double& start) {
  py::object meter = py::module_::import("core.observability.outbound_call_meter");
  py::object dep = py::module_::import("core.observability.metrics").attr("DependencySystem").attr("SQLITE");
  start = perf_counter();
  // Declared outside the block that releases the GIL, so the rows and the failure survive it and
  // are turned into Python objects only once the GIL is held again.
  decltype(work(path)) rows;
  std::optional<vt::linked::SqliteError> failure;
  {
    vt::bind::GilRelease nogil;  // parks rather than aborts should the interpreter finalise meanwhile
    // Python exceptions cannot be created without the GIL, so the SQLite error is copied into a
    // plain C++ value and raised further down. For the same reason work must not touch a Python
    // object.
    try {
      rows = work(path);
    } catch (const vt::linked::SqliteError& e) {
      failure.emplace(e);
    }
  }
  py::object out;
  if (!failure) {
    try {
      // Conversion can fail as well, for example on text that is not UTF-8. That counts as a
      // failed call in the metric and the trace, and the original exception is then raised again.
      out = rows_to_py(rows);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      meter.attr("record_db_call")(dep, operation, start, py::arg("error") = e.value());
      trace.attr("outcome") = "error";
      throw;
    }
  } else {
    py::object sqlite3 = py::module_::import("sqlite3");
    // The error is raised as Python's own sqlite3 class, so callers that catch sqlite3.Error keep
    // working. One instance is created and used for both the metric and the raise.
    py::object exc = sqlite3.attr(failure->programming() ? "ProgrammingError" : "OperationalError")(failure->what());
    meter.attr("record_db_call")(dep, operation, start, py::arg("error") = exc);
    trace.attr("outcome") = "error";
    PyErr_SetObject(exc.get_type().ptr(), exc.ptr());
    throw py::error_already_set();
  }
  // Reached only when both the query and the conversion succeeded, so a call is not counted once
  // as an error and again as a success.
  meter.attr("record_db_call")(dep, operation, start);
  return out;
}

py::dict rows_result(py::object rows);
py::list first_n(py::handle list, std::size_t n);

// The shared frame of the PostgreSQL executors: DSN, timing, metric, trace.
py::dict run_postgres(Service& s, py::handle conn, py::handle trace, const std::string& sql,
                      const std::vector<std::string>& params, const char* operation, const char* shape) {
  // The null byte test sits beside the empty test because a DSN passed on as a C string would end
  // at that byte and name a different target.
  const std::string dsn = vt::bind::text_in(s.connections.attr("_postgres_dsn")(conn), "dsn");
  if (dsn.empty() || dsn.find('\0') != std::string::npos) throw vt::ValueError("No Postgres DSN configured.");
  // The password saved apart from the DSN comes back from the credential
  // store, exactly as the connection test takes it.
  vt::json::Value credentials = vt::json::Value::object();
  // A connection service without this method is accepted: the lookup falls back to None and the
  // credentials stay an empty object. The same happens when the method returns something that is
  // not a dict.
  py::object resolve = py::getattr(s.connections, "resolve_credentials", py::none());
  if (!resolve.is_none()) {
    py::object payload = resolve(conn);
    if (PyDict_Check(payload.ptr())) credentials = vt::bind::to_json(payload);
  }
  py::object meter = py::module_::import("core.observability.outbound_call_meter");
  py::object dep = py::module_::import("core.observability.metrics").attr("DependencySystem").attr("POSTGRES");
  // Taken after the DSN and credentials are resolved, so the time reported covers the database
  // work and the conversion of the rows, not the credential lookup.
  const double start = perf_counter();
  vt::json::Value rows_json;
  std::optional<std::string> failure;
  bool superuser = false;
  {
    vt::bind::GilRelease nogil;  // parks rather than aborts should the interpreter finalise meanwhile
    try {
      // Runs without the GIL, so its arguments are C++ values prepared beforehand and the result
      // is kept as JSON until Python objects may be made again.
      rows_json = vt::linked::postgres_rows(dsn, sql, params, credentials);
    } catch (const vt::linked::PostgresSuperuserRefused& e) {
      // This handler has to stay ahead of the general one. The flag set here is what turns the
      // refusal into a PermissionError, where other PostgreSQL failures become a RuntimeError.
      failure = e.what();
      superuser = true;
    } catch (const vt::linked::PostgresError& e) {
      failure = e.what();
    }
  }
  if (failure) {
    py::object exc =
        py::module_::import("builtins").attr(superuser ? "PermissionError" : "RuntimeError")(py::cast(*failure));
    meter.attr("record_db_call")(dep, operation, start, py::arg("error") = exc);
    trace.attr("outcome") = "error";
    PyErr_SetObject(exc.get_type().ptr(), exc.ptr());
    throw py::error_already_set();
  }
  py::object rows = vt::bind::to_py(rows_json);
  meter.attr("record_db_call")(dep, operation, start);
  // The remaining trace fields are written only on this path. After a failure the trace carries
  // the outcome "error" and keeps whatever values its other fields had before.
  trace.attr("outcome") = "success";
  trace.attr("sql") = py::cast(sql);
  // The cast drops the fraction, so 0.0127 seconds is 12.7 ms and is stored as 12. A call shorter
  // than a millisecond is stored as 0.
  trace.attr("execution_ms") = py::int_(static_cast<long long>((perf_counter() - start) * 1000));
  // No HTTP exchange takes place here; the fixed 200 fills the trace's status field for a query
  // that succeeded.
  trace.attr("status_code") = 200;
  trace.attr("row_count") = py::len(rows);
  trace.attr("response_shape") = shape;
  trace.attr("response_preview") = first_n(rows, 10);
  return rows_result(rows);
}

// Returns a new list holding the same item objects. A preview in the trace therefore shares its
// row dicts with the full result, and editing a row in one shows up in the other. Fewer than n
// items gives all of them.
py::list first_n(py::handle list, std::size_t n) {
  py::list out;
  std::size_t i = 0;
  for (py::handle h : list) {
    if (i++ >= n) break;
    out.append(h);
  }
  return out;
}

// Wraps the rows without copying them. The count is that of the rows returned, so it agrees with
// the row_count the executors put in the trace.
py::dict rows_result(py::object rows) {
  py::dict d;
  d["rows"] = rows;
  d["row_count"] = py::len(rows);
  return d;
}

// The members follow the order of the constructor's arguments, which fills this struct by
// position. Holding Python objects lets the executors set fields later through attributes,
// starting from the None defaults of a newly made trace.
struct PyTrace {
  py::object connection_id, connection_name, system_type, question, intent, planner_source, tool_name, method,
      operation_name, url, query_params, request_headers, request_body, sql, esql, status_code, execution_ms, outcome,
      phase_ms, remote_request_id, response_preview, response_shape, row_count, notes;
};

struct PyResultRecord {
  py::object ok, answer, trace, result, error;
};

// The trace may be None here, unlike in a query result, and as_dict allows for that.
struct PyDiscovery {
  py::object ok, indices, error, trace;
};

// Reads through Python attributes rather than the C++ struct, so an object with the same
// attributes works too. Only the four containers named below are copied; request_body and
// response_preview go into the dict as the same objects the trace holds.
py::dict trace_dict(py::handle trace) {
  py::dict d;
  for (const char* f : kTraceFields) {
    py::object v = trace.attr(f);
    // dict(None) and list(None) raise TypeError, so these four fields must not be set to None
    // after construction. The constructor already replaces None by an empty container.
    const std::string_view name(f);
    // New containers: pybind11's py::dict(x)/py::list(x) would hand back x itself.
    if (name == "query_params" || name == "request_headers" || name == "phase_ms")
      v = py::module_::import("builtins").attr("dict")(v);
    else if (name == "notes")
      v = py::module_::import("builtins").attr("list")(v);
    d[f] = v;
  }
  return d;
}

std::string kind_text(py::handle conn) {
  py::object kind = py::getattr(conn, "system_type");
  if (has_attr(kind, "value")) kind = kind.attr("value");
  return vt::bind::str_text(kind);
}

// A local specification is read only under the roots the operator names
// (none by default), so a connection setting cannot read any file.
std::string checked_spec_path(const std::string& location) {
  namespace fs = std::filesystem;
  const std::string expanded = vt::model::expand_user(location);
  // Links and ".." are resolved before the roots are consulted, so a link placed under an allowed
  // root but pointing elsewhere is judged by its target.
  char* real = ::realpath(expanded.c_str(), nullptr);
  if (!real) {
    const int err = errno;
    throw vt::FileNotFoundError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + ::vt::py::repr_str(expanded));
  }
  const fs::path path(real);
  std::free(real);
  // A colon-separated list of directories. When the variable is unset the loop is skipped and the
  // function ends in the PermissionError below.
  auto roots = vt::env::get("ZELL_OPENAPI_SPEC_ROOTS");
  if (roots) {
    std::size_t start = 0;
    // The <= lets the last piece be handled and still ends the loop. For "/a:/b", of length 5, the
    // first pass takes "/a" and sets start to 3, the second takes "/b" and sets it to 6, and the
    // loop stops. A trailing colon gives one empty piece, which is skipped.
    while (start <= roots->size()) {
      std::size_t end = roots->find(':', start);
      if (end == std::string::npos) end = roots->size();
      const std::string root = roots->substr(start, end - start);
      start = end + 1;
      if (root.empty()) continue;
      char* rr = ::realpath(vt::model::expand_user(root).c_str(), nullptr);
      // A root that does not exist is passed over, so one stale entry does not block the others.
      if (!rr) continue;
      const fs::path r(rr);
      std::free(rr);
      auto rel = path.lexically_relative(r);
      // With the root /etc/specs, the file /etc/specs/v1/api.json gives "v1/api.json" and is
      // accepted, while /etc/specs2/a.json gives "../specs2/a.json" and is not, though a plain
      // prefix test would take it. The resolved path is returned, so the caller opens the file
      // that was judged.
      if (!rel.empty() && *rel.begin() != "..") return path.string();
    }
  }
  throw vt::PermissionError("OpenAPI spec path is outside the allowed specification roots.");
}

bool same_origin_http(py::handle parse, const py::object& a, const py::object& b) {
  py::object pa = parse(a), pb = parse(b);
  py::str sb = pb.attr("scheme");
  const std::string scheme = sb.cast<std::string>();
  return (scheme == "http" || scheme == "https") && pa.attr("netloc").equal(pb.attr("netloc"));
}

py::object fetch_spec_text(const std::string& url) {
  py::object meter = py::module_::import("core.observability.outbound_call_meter");
  py::object dep = py::module_::import("core.observability.metrics").attr("DependencySystem").attr("GENERIC_REST");
  py::object parse = py::module_::import("urllib.parse");
  py::object current = py::cast(url);
  // Redirects are followed only on the same host: the fetch carries no
  // credentials, but it must not be turned to another server.
  for (int hop = 0; hop < 6; ++hop) {
    // The HTTP library must not follow redirects by itself, or it would have contacted the next
    // server before the host check below. The loop makes at most six requests, the first one and
    // up to five redirects.
    py::object result = meter.attr("instrumented_request")(dep, "openapi_spec", "GET", current, py::arg("timeout") = 20,
                                                            py::arg("allow_redirects") = false);
    py::object response = result.attr("response");
    const int status = response.attr("status_code").cast<int>();
    // 304 lies in the redirect range but names no new address, so it is treated as an ordinary
    // reply.
    if (status >= 300 && status < 400 && status != 304) {
      py::object location = response.attr("headers").attr("get")("Location");
      if (location.is_none()) break;
      py::object next = parse.attr("urljoin")(current, location);
      if (!same_origin_http(parse.attr("urlsplit"), current, next))
        throw vt::ValueError("OpenAPI spec address redirected to another host; the redirect was not followed.");
      current = next;
      continue;
    }
    if (status >= 400 && status < 600) {
      // requests' failed-status error, with the address shown without its query string.
      py::object parts = parse.attr("urlsplit")(current);
      py::object shown = parse.attr("urlunsplit")(
          py::make_tuple(parts.attr("scheme"), parts.attr("netloc"), parts.attr("path"), "", ""));
      std::string kind = status < 500 ? " Client Error: " : " Server Error: ";
      py::object reason = response.attr("reason");
      std::string text = std::to_string(status) + kind + (reason.is_none() ? std::string() : vt::bind::text_in(py::str(reason))) +
                         " for url: " + vt::bind::text_in(shown);
      // Python makes the exception from the class and this text when it is raised. Using the class
      // exposed by the meter module means that code catching its RequestException also catches a
      // failed status.
      PyErr_SetObject(meter.attr("RequestException").ptr(), py::cast(text).ptr());
      throw py::error_already_set();
    }
    return response.attr("text");
  }
  throw vt::ValueError("OpenAPI spec address redirected too many times.");
}

py::object load_openapi_spec(py::handle location_obj) {
  const std::string location = vt::bind::text_in(location_obj, "location");
  std::string text;
  // Only these two prefixes, in lower case, lead to a network fetch. Anything else is taken as a
  // local path and has to pass checked_spec_path.
  if (location.starts_with("http://") || location.starts_with("https://")) {
    text = vt::bind::text_in(fetch_spec_text(location), "text");
  } else {
    const std::string path = checked_spec_path(location);
    std::string raw;
    {
      vt::bind::GilRelease nogil;  // parks rather than aborts should the interpreter finalise meanwhile
      // The file is read without the GIL so that other Python threads can run; raw is a C++ string
      // and is turned into Python bytes only after the block.
      raw = vt::fileio::read_file(path);
    }
    // Read as UTF-8 text: undecodable bytes raise the decoding error.
    text = vt::bind::text_in(py::bytes(raw).attr("decode")("utf-8"), "text");
  }
  // Returned as Python objects because the service also exposes this step as _load_openapi_spec.
  // load_openapi_operations calls this function directly, so overriding that method in Python does
  // not change how operations are loaded.
  return vt::bind::to_py(vt::linked::parse_openapi_text(text));
}

// Unlike the other records, this one holds C++ strings. That lets ops_of copy the fields and
// same_text compare them without calling into Python for each value.
struct PyOperation {
  std::string operation_id, method, path, summary, description;
  std::vector<std::string> tags;
};

// Gives the operation records of a connection, loading the specification on first use. A failed
// load throws before anything is cached, so the next call tries again, while a successful one is
// reused for as long as its entry stays in the service's dict.
py::object load_openapi_operations(Service& s, py::handle conn) {
  py::object loc = vt::bind::attr_or_none(conn, "openapi_spec_url");
  std::string location = loc.is_none() ? std::string() : vt::text::strip(vt::bind::text_in(py::str(loc)));
  // Other system types and a blank address get a new empty list that is not cached, so setting an
  // address later takes effect at once.
  if (kind_text(conn) != "generic_rest" || location.empty()) return py::list();
  py::str key(py::str(conn.attr("connection_id")) + py::str(":") + vt::bind::py_text(location));
  py::dict cache = s.openapi_cache;
  // Hands out the cached list itself, not a copy. index_of recognises a list by its identity, so
  // returning a copy here would make it build a new index for each question.
  if (cache.contains(key)) return cache[key];
  py::object doc = load_openapi_spec(vt::bind::py_text(location));
  vt::json::Value json = vt::bind::to_json(doc);
  py::list out;
  for (auto& op : vt::linked::openapi_catalogue(json))
    out.append(py::cast(PyOperation{op.operation_id, op.method, op.path, op.summary, op.description, op.tags}));
  // Loading may let other threads run, so two of them can both miss and load the same
  // specification. The later one replaces the entry, and the earlier caller simply keeps its own
  // list.
  cache[key] = out;
  return out;
}

std::vector<vt::linked::OpenApiOperation> ops_of(py::handle list) {
  std::vector<vt::linked::OpenApiOperation> ops;
  // The borrow does not check the type, so callers must pass a real list. An item that is not an
  // operation record makes the cast throw.
  for (py::handle h : py::reinterpret_borrow<py::list>(list)) {
    const PyOperation& o = h.cast<const PyOperation&>();
    // The strings are copied, so an index built from them keeps the text as it was at that moment.
    // same_text depends on this to notice later edits.
    ops.push_back({o.operation_id, o.method, o.path, o.summary, o.description, o.tags});
  }
  return ops;
}

// Bumped by every write to an OpenAPIOperation field, so a prepared index
// whose records are the same objects is known unchanged without reading them.
static std::uint64_t g_operation_edits = 0;  // GIL-guarded

// An index prepared from one list of the cache, kept while that list holds
// the same record objects and no record was edited (or the edited ones still
// read as the indexed ones). Holding the list and its items keeps their
// identities from being reused. Touched only with the GIL held and no Python
// running in between; dropped references go out after the last touch.
struct OpenApiIndexCache {
  // Counts lists, not operations. Each entry keeps its records and index alive, so this bounds the
  // memory held for lists that are no longer in use.
  static constexpr std::size_t kCapacity = 16;
  struct Entry {
    py::object list;
    std::vector<py::object> items;
    // The value of the global edit counter when the records were last known to match the index.
    std::uint64_t edits = 0;
    std::shared_ptr<const vt::linked::OpenApiIndex> index;
  };
  std::vector<Entry> entries;  // least recently used first
};

namespace {

// Compares by object identity, position by position, so appending, removing, replacing or
// reordering records makes the entry stale even when the texts are equal.
bool same_items(const OpenApiIndexCache::Entry& e, PyObject* list) {
  const Py_ssize_t n = PyList_GET_SIZE(list);
  if (static_cast<std::size_t>(n) != e.items.size()) return false;
  for (Py_ssize_t i = 0; i < n; ++i)
    if (PyList_GET_ITEM(list, i) != e.items[static_cast<std::size_t>(i)].ptr()) return false;
  return true;
}

// Must follow a successful same_items, since it pairs item i with operation i of the index. It
// compares all six fields, and a field added to the record has to be added here as well, or an
// edit to it would go unnoticed.
bool same_text(const OpenApiIndexCache::Entry& e) {
  const auto& ops = e.index->operations();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const PyOperation& o = e.items[i].cast<const PyOperation&>();
    const auto& c = ops[i];
    if (o.operation_id != c.operation_id || o.method != c.method || o.path != c.path || o.summary != c.summary ||
        o.description != c.description || o.tags != c.tags)
      return false;
  }
  return true;
}

// The prepared index of a cached list of operation records.
std::shared_ptr<const vt::linked::OpenApiIndex> index_of(Service& s, const py::list& list,
                                                         std::vector<OpenApiIndexCache::Entry>& dropped) {
  // Created on first use, so a service that never plans from a specification has no cache object.
  if (!s.openapi_index) s.openapi_index = std::make_shared<OpenApiIndexCache>();
  auto& entries = s.openapi_index->entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto& e = entries[i];
    if (e.list.ptr() != list.ptr()) continue;
    // The counter is shared by all records, so an edit to one connection's operation also makes
    // the other entries look doubtful. If an entry stored 4 and the counter is now 5, its texts
    // are compared once; when they match, 5 is stored and the next lookup skips the comparison.
    if (same_items(e, list.ptr()) && (e.edits == g_operation_edits || same_text(e))) {
      e.edits = g_operation_edits;
      // Moves the entry that was hit to the end, which marks it as the latest used. With A, B, C
      // and a hit on A, the order becomes B, C, A, so B would be the next to go.
      std::rotate(entries.begin() + static_cast<std::ptrdiff_t>(i), entries.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                  entries.end());
      return entries.back().index;
    }
    // A stale entry is moved into the caller's vector instead of being destroyed here. Dropping
    // Python references can run finalisers, and these might enter the service again while the
    // entries are being changed.
    dropped.push_back(std::move(e));
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
    break;
  }
  OpenApiIndexCache::Entry e;
  e.list = list;
  e.items.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list.ptr())));
  for (py::handle h : list) e.items.push_back(py::reinterpret_borrow<py::object>(h));
  e.edits = g_operation_edits;
  // Built from the same list and under the same counter value recorded just above, with no Python
  // code in between, so the items, texts and counter of the entry agree.
  e.index = std::make_shared<const vt::linked::OpenApiIndex>(ops_of(list));
  // Copied before the entry is moved into the cache. The caller thus shares ownership and can
  // finish planning even if the entry is evicted meanwhile.
  auto index = e.index;
  // When full, the front entry goes, being the least recently used. Removing it before the push
  // keeps the vector at sixteen entries or fewer.
  if (entries.size() == OpenApiIndexCache::kCapacity) {
    dropped.push_back(std::move(entries.front()));
    entries.erase(entries.begin());
  }
  entries.push_back(std::move(e));
  return index;
}

// Defines a read and write property whose setter also bumps the edit counter. The write and the
// count happen under the GIL without Python code between them, so a lookup cannot see a new text
// together with an old count.
template <class M>
void def_counted_field(py::class_<PyOperation>& cls, const char* name, M PyOperation::*pm) {
  cls.def_property(
      name, [pm](const PyOperation& o) -> const M& { return o.*pm; },
      [pm](PyOperation& o, const M& v) {
        o.*pm = v;
        ++g_operation_edits;
      });
}

}  // namespace

}  // namespace vt::linked_py

namespace vt::linked_py { void bind_business(py::module_& m, py::class_<Service>& svc); }

using namespace vt::linked_py;
using vt::bind::truthy;

namespace vt::linked_py { void bind_rest(py::module_& m, py::class_<Service>& svc); }

PYBIND11_MODULE(linked_inquiry_service, m) {
  vt::bind::install_common(m);
  m.doc() = "Interpret and execute natural-language questions against saved connections.";
  m.attr("logger") = py::module_::import("logging").attr("getLogger")("core.integrations.linked_inquiry_service");

  py::class_<PyQueryPlan> plan(m, "QueryPlan", "One read plan for one question.");
  // None for query_params or notes is replaced by a container made for this call, so two plans do
  // not share one. Containers that are passed in are stored as given, and later changes by the
  // caller show in the plan.
  plan.def(py::init([](vt::bind::As<"str"> intent, vt::bind::As<"str"> planner_source, vt::bind::As<"str"> mode, vt::bind::As<"str"> tool_name,
                       vt::bind::As<"str | None"> method, vt::bind::As<"str | None"> path, vt::bind::As<"dict[str, Any] | None"> query_params, vt::bind::As<"dict[str, Any] | None"> json_body,
                       vt::bind::As<"str | None"> sql, vt::bind::As<"str | None"> esql, vt::bind::As<"str | None"> operation_name, vt::bind::As<"list[str] | None"> notes) {
             return PyQueryPlan{intent, planner_source, mode, tool_name, method, path,
                                query_params.is_none() ? py::object(py::dict()) : query_params, json_body, sql, esql,
                                operation_name, notes.is_none() ? py::object(py::list()) : notes};
           }),
           py::arg("intent"), py::arg("planner_source"), py::arg("mode"), py::arg("tool_name"),
           py::arg("method") = py::none(), py::arg("path") = py::none(), py::arg("query_params") = py::none(),
           py::arg("json_body") = py::none(), py::arg("sql") = py::none(), py::arg("esql") = py::none(),
           py::arg("operation_name") = py::none(), py::arg("notes") = py::none());
  vt::bind::def_record(plan, {.frozen = false, .dict_methods = {}},
                       vt::bind::field("intent", &PyQueryPlan::intent, "str"),
                       vt::bind::field("planner_source", &PyQueryPlan::planner_source, "str"),
                       vt::bind::field("mode", &PyQueryPlan::mode, "str"), vt::bind::field("tool_name", &PyQueryPlan::tool_name, "str"),
                       vt::bind::field("method", &PyQueryPlan::method, "str | None"), vt::bind::field("path", &PyQueryPlan::path, "str | None"),
                       vt::bind::field("query_params", &PyQueryPlan::query_params, "dict[str, Any]"),
                       vt::bind::field("json_body", &PyQueryPlan::json_body, "dict[str, Any] | None"), vt::bind::field("sql", &PyQueryPlan::sql, "str | None"),
                       vt::bind::field("esql", &PyQueryPlan::esql, "str | None"),
                       vt::bind::field("operation_name", &PyQueryPlan::operation_name, "str | None"),
                       vt::bind::field("notes", &PyQueryPlan::notes, "list[str]"));

  py::dict subjects;
  // Maps each subject to a pair of path and filter key, so that Python code can use the table the
  // C++ planner holds.
  for (const auto& s : lk::kUnanetSearchSubjects) subjects[py::str(s.subject)] = py::make_tuple(s.path, s.filter_key);
  m.attr("UNANET_SEARCH_SUBJECTS") = subjects;
  m.attr("UNANET_SEARCH_SUBJECT_LABELS") =
      py::make_tuple(lk::kUnanetSearchSubjectLabels[0], lk::kUnanetSearchSubjectLabels[1]);

  m.def(
      "_truncate_text",
      [](py::handle value, py::int_ limit) {
        // str(value or ""), then Python's own slice so any whole-number limit behaves as there.
        py::str text = truthy(value) ? py::str(value) : py::str("");
        // Compared as Python integers, so a limit beyond the C++ range does not overflow. The dots
        // come on top of the limit: "abcdef" with limit 4 becomes "abcd...", seven characters. A
        // negative limit counts from the end as in a Python slice, so -1 gives "abcde...".
        if (py::int_(py::len(text)) <= limit) return text;
        py::object cut = py::reinterpret_steal<py::object>(PySlice_New(Py_None, limit.ptr(), Py_None));
        if (!cut) throw py::error_already_set();
        py::object head = text[cut];
        return py::str(head + py::str("..."));
      },
      py::arg("value"), py::arg("limit") = 1200, "Text cut to `limit` characters, marked with \"...\" when cut.");

  m.def(
      "_extract_json_object",
      [](py::handle text) {
        // None and other falsy values are read as an empty text, so the extractor is the single
        // place that decides what a reply without an object means.
        std::string t = (text.is_none() || !truthy(text)) ? std::string() : vt::bind::text_in(py::str(text));
        return vt::bind::to_py(vt::linked::extract_json_object(t));
      },
      py::arg("text"), "The JSON object inside a model reply.");
  m.def(
      "_json_dumps",
      [](py::handle v) {
        // Keys that are numbers sort by value, not by their text.
        if (has_non_text_keys(v))
          return py::object(py::module_::import("json").attr("dumps")(v, py::arg("indent") = 2, py::arg("sort_keys") = true));
        return py::object(py::cast(vt::linked::json_dumps(vt::bind::to_json(v))));
      },
      py::arg("value"),
      "JSON text with two-space indentation, sorted keys and ASCII escapes.");

  py::class_<PyOperation> oper(m, "OpenAPIOperation", "One operation of a connection's OpenAPI specification.");
  // The strings are taken as C++ values, so the record does not share storage with the Python
  // arguments. None for tags becomes an empty list.
  oper.def(py::init([](std::string operation_id, std::string method, std::string path, std::string summary,
                       std::string description, std::optional<std::vector<std::string>> tags) {
             return PyOperation{std::move(operation_id), std::move(method), std::move(path), std::move(summary),
                                std::move(description), tags ? *tags : std::vector<std::string>{}};
           }),
           py::arg("operation_id"), py::arg("method"), py::arg("path"), py::arg("summary"), py::arg("description"),
           py::arg("tags") = py::none());
  vt::bind::def_record(oper, {.frozen = false}, vt::bind::field("operation_id", &PyOperation::operation_id),
                       vt::bind::field("method", &PyOperation::method), vt::bind::field("path", &PyOperation::path),
                       vt::bind::field("summary", &PyOperation::summary),
                       vt::bind::field("description", &PyOperation::description),
                       vt::bind::field("tags", &PyOperation::tags));
  // Writable as before; each write marks prepared indexes for a re-check.
  def_counted_field(oper, "operation_id", &PyOperation::operation_id);
  // These definitions must come after def_record, because each replaces the property of the same
  // name. A field left without one could be changed without raising the counter, and index_of
  // would go on answering from the old text.
  def_counted_field(oper, "method", &PyOperation::method);
  def_counted_field(oper, "path", &PyOperation::path);
  def_counted_field(oper, "summary", &PyOperation::summary);
  def_counted_field(oper, "description", &PyOperation::description);
  def_counted_field(oper, "tags", &PyOperation::tags);

  py::class_<PyTrace> trace(m, "ConnectedQueryTrace", "The record of one connected query.");
  trace.def(py::init([](vt::bind::As<"str"> connection_id, vt::bind::As<"str"> connection_name, vt::bind::As<"str"> system_type,
                        vt::bind::As<"str"> question, vt::bind::As<"str"> intent, vt::bind::As<"str"> planner_source, vt::bind::As<"str"> tool_name,
                        vt::bind::As<"str | None"> method, vt::bind::As<"str | None"> operation_name, vt::bind::As<"str | None"> url, vt::bind::As<"dict[str, Any] | None"> query_params,
                        vt::bind::As<"dict[str, str] | None"> request_headers, vt::bind::As<"dict[str, Any] | None"> request_body, vt::bind::As<"str | None"> sql, vt::bind::As<"str | None"> esql,
                        vt::bind::As<"int | None"> status_code, vt::bind::As<"int | None"> execution_ms, vt::bind::As<"str | None"> outcome, vt::bind::As<"dict[str, int] | None"> phase_ms,
                        vt::bind::As<"str | None"> remote_request_id, py::object response_preview, vt::bind::As<"str | None"> response_shape,
                        vt::bind::As<"int | None"> row_count, vt::bind::As<"list[str] | None"> notes) {
              // Gives each trace its own empty dict when None is passed. request_body is
              // deliberately not routed through it and stays None, so a query without a body can
              // be told from one with an empty body.
              auto or_new_dict = [](py::object v) { return v.is_none() ? py::object(py::dict()) : v; };
              return PyTrace{connection_id, connection_name, system_type, question, intent, planner_source,
                             tool_name, method, operation_name, url, or_new_dict(query_params),
                             or_new_dict(request_headers), request_body, sql, esql, status_code, execution_ms,
                             outcome, or_new_dict(phase_ms), remote_request_id, response_preview, response_shape,
                             row_count, notes.is_none() ? py::object(py::list()) : notes};
            }),
            py::arg("connection_id"), py::arg("connection_name"), py::arg("system_type"), py::arg("question"),
            py::arg("intent"), py::arg("planner_source"), py::arg("tool_name"), py::arg("method") = py::none(),
            py::arg("operation_name") = py::none(), py::arg("url") = py::none(),
            py::arg("query_params") = py::none(), py::arg("request_headers") = py::none(),
            py::arg("request_body") = py::none(), py::arg("sql") = py::none(), py::arg("esql") = py::none(),
            py::arg("status_code") = py::none(), py::arg("execution_ms") = py::none(),
            py::arg("outcome") = py::none(), py::arg("phase_ms") = py::none(),
            py::arg("remote_request_id") = py::none(), py::arg("response_preview") = py::none(),
            py::arg("response_shape") = py::none(), py::arg("row_count") = py::none(), py::arg("notes") = py::none());
  vt::bind::def_record(
      trace, {.frozen = false, .dict_methods = {}}, vt::bind::field("connection_id", &PyTrace::connection_id, "str"),
      vt::bind::field("connection_name", &PyTrace::connection_name, "str"), vt::bind::field("system_type", &PyTrace::system_type, "str"),
      vt::bind::field("question", &PyTrace::question, "str"), vt::bind::field("intent", &PyTrace::intent, "str"),
      vt::bind::field("planner_source", &PyTrace::planner_source, "str"), vt::bind::field("tool_name", &PyTrace::tool_name, "str"),
      vt::bind::field("method", &PyTrace::method, "str | None"), vt::bind::field("operation_name", &PyTrace::operation_name, "str | None"),
      vt::bind::field("url", &PyTrace::url, "str | None"), vt::bind::field("query_params", &PyTrace::query_params, "dict[str, Any]"),
      vt::bind::field("request_headers", &PyTrace::request_headers, "dict[str, str]"),
      vt::bind::field("request_body", &PyTrace::request_body, "dict[str, Any] | None"), vt::bind::field("sql", &PyTrace::sql, "str | None"),
      vt::bind::field("esql", &PyTrace::esql, "str | None"), vt::bind::field("status_code", &PyTrace::status_code, "int | None"),
      vt::bind::field("execution_ms", &PyTrace::execution_ms, "int | None"), vt::bind::field("outcome", &PyTrace::outcome, "str | None"),
      vt::bind::field("phase_ms", &PyTrace::phase_ms, "dict[str, int]"), vt::bind::field("remote_request_id", &PyTrace::remote_request_id, "str | None"),
      vt::bind::field("response_preview", &PyTrace::response_preview),
      vt::bind::field("response_shape", &PyTrace::response_shape, "str | None"), vt::bind::field("row_count", &PyTrace::row_count, "int | None"),
      vt::bind::field("notes", &PyTrace::notes, "list[str]"));
  // Takes the Python object itself, because trace_dict reads the fields as attributes.
  trace.def("as_dict", [](py::handle self) { return trace_dict(self); }, "The trace as a plain dict.");

  py::class_<PyResultRecord> result(m, "ConnectedQueryResult", "What a connected query returns.");
  result.def(py::init([](vt::bind::As<"bool"> ok, vt::bind::As<"str"> answer, vt::bind::As<"core.integrations.linked_inquiry_service.ConnectedQueryTrace"> trace, py::object result, vt::bind::As<"str | None"> error) {
               return PyResultRecord{ok, answer, trace, result, error};
             }),
             py::arg("ok"), py::arg("answer"), py::arg("trace"), py::arg("result") = py::none(),
             py::arg("error") = py::none());
  vt::bind::def_record(result, {.frozen = false, .dict_methods = {}}, vt::bind::field("ok", &PyResultRecord::ok, "bool"),
                       vt::bind::field("answer", &PyResultRecord::answer, "str"), vt::bind::field("trace", &PyResultRecord::trace, "core.integrations.linked_inquiry_service.ConnectedQueryTrace"),
                       vt::bind::field("result", &PyResultRecord::result), vt::bind::field("error", &PyResultRecord::error, "str | None"));
  // Only the trace is turned into a dict. The result value is passed on as the same object, so
  // changing it through the dict also changes it in the record.
  result.def("as_dict", [](const PyResultRecord& r) {
    py::dict d;
    d["ok"] = r.ok;
    d["answer"] = r.answer;
    d["error"] = r.error;
    d["result"] = r.result;
    d["trace"] = trace_dict(r.trace);
    return d;
  }, "The result as a plain dict, its trace included.");

  py::class_<PyDiscovery> disc(m, "ElasticIndexDiscoveryResult", "The indices of a search-cluster connection.");
  disc.def(py::init([](vt::bind::As<"bool"> ok, vt::bind::As<"list[dict[str, Any]]"> indices, vt::bind::As<"str | None"> error, vt::bind::As<"core.integrations.linked_inquiry_service.ConnectedQueryTrace | None"> trace) {
             return PyDiscovery{ok, indices, error, trace};
           }),
           py::arg("ok"), py::arg("indices"), py::arg("error") = py::none(), py::arg("trace") = py::none());
  vt::bind::def_record(disc, {.frozen = false, .dict_methods = {}}, vt::bind::field("ok", &PyDiscovery::ok, "bool"),
                       vt::bind::field("indices", &PyDiscovery::indices, "list[dict[str, Any]]"), vt::bind::field("error", &PyDiscovery::error, "str | None"),
                       vt::bind::field("trace", &PyDiscovery::trace, "core.integrations.linked_inquiry_service.ConnectedQueryTrace | None"));
  disc.def("as_dict", [](const PyDiscovery& r) {
    py::dict d;
    d["ok"] = r.ok;
    // The outer list is new, but the index dicts in it are shared with the record.
    d["indices"] = py::module_::import("builtins").attr("list")(r.indices);
    d["error"] = r.error;
    d["trace"] = r.trace.is_none() ? py::object(py::none()) : py::object(trace_dict(r.trace));
    return d;
  }, "The discovery result as a plain dict.");

  m.def("_utc_now_iso", [] {
    py::module_ dt = py::module_::import("datetime");
    // The time carries its zone, which is where the offset at the end comes from. Python leaves
    // out the fraction when the microseconds are zero, so the length of the text is not fixed.
    return dt.attr("datetime").attr("now")(dt.attr("timezone").attr("utc")).attr("isoformat")();
  }, "The current UTC time as ISO-8601 text ending in +00:00.");

  py::class_<Service> svc(m, "LinkedInquiryService",
                          "Interpret and execute natural-language questions against saved connections.");
  // Each service starts with its own empty operations cache, so two services load the same
  // specification separately. The broker can be given only by keyword.
  svc.def(py::init([](vt::bind::As<"core.integrations.link_registry_service.LinkRegistryService"> connection_service, py::object llm, vt::bind::As<"core.integrations.spanlo.SpanloBroker | None"> spanlo_broker) {
            return Service{connection_service, llm, py::dict(), spanlo_broker};
          }),
          py::arg("connection_service"), py::arg("llm") = py::none(), py::kw_only(), py::arg("spanlo_broker") = py::none());
  svc.def_readonly("_connections", &Service::connections);
  svc.def_readonly("_llm", &Service::llm);
  // The attribute cannot be rebound from Python, but the dict it returns is the live cache:
  // removing an entry makes the next question load that specification again.
  svc.def_readonly("_openapi_cache", &Service::openapi_cache);
  svc.def_readonly("_spanlo", &Service::spanlo);

  svc.def("_fallback_plan", [](Service&, py::handle conn) { return to_record(lk::fallback_plan(facts_of(conn))); },
          py::arg("connection"));
  svc.def(
      "_heuristic_plan",
      [](Service&, py::handle conn, vt::bind::As<"str"> question) {
        return opt_plan(lk::heuristic_plan(facts_of(conn), vt::bind::text_in(question, "question")));
      },
      py::arg("connection"), py::arg("question"));
  // Tries the planners in a fixed order and returns the first plan found: the specification for
  // generic_rest, then the heuristics, then the model if there is one, then the fallback. The
  // steps are called through self, so a method overridden in a Python subclass is used.
  svc.def(
      "_plan_query",
      [](py::object self, py::handle conn, py::handle question) {
        Service& s = self.cast<Service&>();
        py::object kind = py::getattr(conn, "system_type");
        if (has_attr(kind, "value")) kind = kind.attr("value");
        if (vt::bind::str_text(kind) == "generic_rest") {
          py::object p = self.attr("_openapi_plan")(conn, question);
          if (!p.is_none()) return p;
        }
        py::object p = self.attr("_heuristic_plan")(conn, question);
        if (!p.is_none()) return p;
        // The model is asked only after the heuristics found nothing, so a question they recognise
        // costs no model call. Without a model this step is skipped.
        if (!s.llm.is_none()) {
          p = self.attr("_llm_plan")(conn, question);
          if (!p.is_none()) return p;
        }
        return self.attr("_fallback_plan")(conn);
      },
      py::arg("connection"), py::arg("question"));
  svc.def(
      "_llm_plan",
      [](Service& s, py::handle conn, vt::bind::As<"str"> question) -> py::object {
        // Built before the try block, so an unreadable connection or question raises to the
        // caller. Failures from the model call onward are logged and give None, which lets
        // _plan_query go on to the fallback.
        const std::string prompt =
            vt::linked::llm_prompt(vt::bind::to_json(connection_facts(conn)), vt::bind::text_in(question, "question"));
        py::object error;
        try {
          py::object reply = s.llm.attr("invoke")(py::cast(prompt));
          py::object text = reply;
          // Accepts three kinds of reply: plain text, a message object with a content attribute,
          // and anything else through str().
          if (!py::isinstance<py::str>(reply)) text = has_attr(reply, "content") ? reply.attr("content") : py::str(reply);
          std::string body = (text.is_none() || !truthy(text)) ? std::string() : vt::bind::text_in(py::str(text));
          return opt_plan(vt::linked::plan_from_reply(vt::linked::extract_json_object(body)));
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_Exception)) throw;
          error = e.value();
        } catch (const std::exception& e) {
          // Gives the log call a Python exception to show for an error that was raised in C++, for
          // example while the reply is parsed.
          error = py::module_::import("builtins").attr("ValueError")(py::str(e.what()));
        }
        logger().attr("error")("LLM query planning failed for connected systems", py::arg("exc_info") = error);
        return py::none();
      },
      py::arg("connection"), py::arg("question"));
  svc.def("_load_openapi_spec", [](Service&, py::handle location) { return load_openapi_spec(location); },
          py::arg("location"));
  svc.def("_load_openapi_operations", [](Service& s, py::handle conn) { return load_openapi_operations(s, conn); },
          py::arg("connection"));
  svc.def(
      "describe_openapi_operations",
      [](Service& s, vt::bind::As<"core.integrations.zell_connection_models.SavedConnection"> conn)
          -> vt::bind::As<"list[dict[str, Any]]"> {
        try {
          py::list out;
          // A failure on the way gives an empty list instead of an error, so a caller sees the
          // same answer as for a connection without a specification; the log holds the difference.
          for (py::handle op : load_openapi_operations(s, conn)) out.append(op.attr("as_dict")());
          return out;
        } catch (py::error_already_set& e) {
          // The Python error handler comes before the one for std::exception because pybind11's
          // error class derives from it, and the general handler would otherwise take the error
          // and lose the original exception.
          if (!e.matches(PyExc_Exception)) throw;
          logger().attr("error")("Failed to describe OpenAPI operations for connection=%s",
                                 vt::bind::attr_or_none(conn, "connection_id"), py::arg("exc_info") = e.value());
        } catch (const std::exception& e) {
          logger().attr("error")("Failed to describe OpenAPI operations for connection=%s",
                                 vt::bind::attr_or_none(conn, "connection_id"),
                                 py::arg("exc_info") = py::module_::import("builtins").attr("ValueError")(e.what()));
        }
        return py::list();
      },
      py::arg("connection"), "The operations of the connection's OpenAPI specification, each as a dict.");
  svc.def(
      "_openapi_plan",
      [](Service& s, py::handle conn, vt::bind::As<"str"> question) -> py::object {
        // Loading is the only part guarded by the try block. A specification that cannot be loaded
        // is logged and gives None, after which _plan_query goes on to the heuristics; an error
        // during planning itself still raises.
        py::object ops;
        try {
          ops = load_openapi_operations(s, conn);
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_Exception)) throw;
          logger().attr("error")("Failed to load OpenAPI spec for connection=%s",
                                 vt::bind::attr_or_none(conn, "connection_id"), py::arg("exc_info") = e.value());
          return py::none();
        } catch (const std::exception& e) {
          logger().attr("error")("Failed to load OpenAPI spec for connection=%s",
                                 vt::bind::attr_or_none(conn, "connection_id"),
                                 py::arg("exc_info") = py::module_::import("builtins").attr("ValueError")(e.what()));
          return py::none();
        }
        std::vector<OpenApiIndexCache::Entry> dropped;  // released after the cache is left alone
        if (!PyList_Check(ops.ptr())) {
          // Not a cached list: nothing to prepare for a next question.
          py::list copy(ops);
          return opt_plan(vt::linked::openapi_plan(ops_of(copy), vt::bind::text_in(question, "question")));
        }
        // The returned pointer keeps the index alive for the planning call below, whatever happens
        // to the cache entry.
        auto index = index_of(s, py::reinterpret_borrow<py::list>(ops), dropped);
        return opt_plan(index->plan(vt::bind::text_in(question, "question")));
      },
      py::arg("connection"), py::arg("question"));
  svc.def(
      "get_prompt_recipes",
      [](Service& s, vt::bind::As<"core.integrations.zell_connection_models.SavedConnection"> conn) {
        auto recipe = [](py::object key, py::object title, py::object question, py::object description) {
          py::dict d;
          d["key"] = key;
          d["title"] = title;
          d["question"] = question;
          d["description"] = description;
          return d;
        };
        py::list out;
        const std::string kind = kind_text(conn);
        if (kind == "generic_rest") {
          py::list ops = load_openapi_operations(s, conn);
          // Without operations to offer, one general question is returned so that the list is not
          // empty. A specification that fails to load is not caught here and raises to the caller.
          if (py::len(ops) == 0) {
            out.append(recipe(py::str("rest_status"), py::str("Fetch Root Status"),
                              py::str("Show me the API status or root payload."),
                              py::str("Basic connectivity and capability inspection.")));
            return out;
          }
          for (const auto& op : ops_of(ops)) {
            // Offers the first eight operations in catalogue order, and a longer specification is
            // cut without notice.
            if (py::len(out) == 8) break;
            // An operation "listUsers" with no summary gets the key "openapi_listUsers" and the
            // title "listUsers"; with GET and /users its description is "GET /users".
            out.append(recipe(py::cast("openapi_" + op.operation_id),
                              py::cast(op.summary.empty() ? op.operation_id : op.summary),
                              py::cast("Use the " + op.operation_id + " operation"),
                              py::cast(op.method + " " + op.path)));
          }
          return out;
        }
        for (const auto& r : vt::linked::fixed_recipes(kind))
          out.append(recipe(py::cast(r.key), py::cast(r.title), py::cast(r.question), py::cast(r.description)));
        return out;
      },
      py::arg("connection"), "Ready-made questions for the connection's system type, each with key, title, question and description.");
  svc.def(
      "_execute_sqlite_sql",
      [](py::object self, py::handle conn, py::handle plan, py::handle trace) {
        py::object sql_obj = plan.attr("sql");
        // Missing and blank statements both end up empty and are refused. The stripped text is
        // what gets checked, executed and recorded, so the three cannot differ.
        std::string sql = (sql_obj.is_none() || !truthy(sql_obj)) ? std::string()
                                                                  : vt::text::strip(vt::bind::text_in(py::str(sql_obj), "sql"));
        if (sql.empty()) throw vt::ValueError("No SQL was generated for the SQLite query.");
        // Called through self, so a subclass can tighten the rule. It stands before the path
        // lookup, and a refused statement raises without a metric and without changing the trace.
        if (!self.attr("_is_safe_sql")(py::cast(sql)).cast<bool>())
          throw vt::ValueError("Only read-only SQLite queries are allowed.");
        const std::string path = sqlite_path(conn);
        double start = 0;
        // The lambda runs without the GIL and uses only C++ strings. Capturing sql by reference is
        // sound because run_sqlite returns before sql goes out of scope.
        py::object rows = run_sqlite("sql_query", trace, path,
                                     [&](const std::string& p) { return vt::linked::sqlite_rows_flat(p, sql); }, start);
        trace.attr("outcome") = "success";
        trace.attr("sql") = py::cast(sql);
        trace.attr("execution_ms") = py::int_(static_cast<long long>((perf_counter() - start) * 1000));
        trace.attr("status_code") = 200;
        trace.attr("row_count") = py::len(rows);
        trace.attr("response_shape") = "rows";
        trace.attr("response_preview") = first_n(rows, 10);
        return rows_result(rows);
      },
      py::arg("connection"), py::arg("plan"), py::arg("trace"));
  svc.def(
      "_execute_postgres_sql",
      [](py::object self, py::handle conn, py::handle plan, py::handle trace) {
        Service& s = self.cast<Service&>();
        py::object sql_obj = plan.attr("sql");
        std::string sql = (sql_obj.is_none() || !truthy(sql_obj)) ? std::string()
                                                                  : vt::text::strip(vt::bind::text_in(py::str(sql_obj), "sql"));
        if (sql.empty()) throw vt::ValueError("No SQL was generated for the Postgres query.");
        if (!self.attr("_is_safe_sql")(py::cast(sql)).cast<bool>())
          throw vt::ValueError("Only read-only Postgres queries are allowed.");
        // The statement comes complete from the plan, so there are no parameters to bind.
        // run_postgres fills the trace and reports the metric.
        return run_postgres(s, conn, trace, sql, {}, "sql_query", "rows");
      },
      py::arg("connection"), py::arg("plan"), py::arg("trace"));
  svc.def(
      "_execute_postgres_table_counts",
      [](Service& s, py::handle conn, py::handle trace) {
        const std::string dsn = vt::bind::text_in(s.connections.attr("_postgres_dsn")(conn), "dsn");
        if (dsn.empty()) throw vt::ValueError("No Postgres DSN configured.");
        py::object schema = vt::bind::attr_or_none(conn, "default_schema");
        // A missing or empty schema setting means "public". The name travels as the bound
        // parameter $1 and is not pasted into the statement, so quotes in it cannot change the
        // SQL.
        std::string filter = (schema.is_none() || !truthy(schema)) ? std::string("public")
                                                                   : vt::bind::text_in(py::str(schema), "default_schema");
        // n_live_tup is PostgreSQL's own running estimate, hence the column name row_estimate. It
        // avoids counting each table but can differ from the true number. Ordering by name second
        // keeps the order of equal estimates fixed.
        return run_postgres(s, conn, trace,
                            "SELECT schemaname AS table_schema, relname AS table_name, n_live_tup AS row_estimate "
                            "FROM pg_stat_user_tables WHERE schemaname = $1 ORDER BY n_live_tup DESC, relname ASC",
                            {filter}, "table_counts", "table_counts");
      },
      py::arg("connection"), py::arg("trace"));
  svc.def(
      "_execute_sqlite_table_counts",
      [](py::object, py::handle conn, py::handle trace) {
        const std::string path = sqlite_path(conn);
        double start = 0;
        py::object rows = run_sqlite("table_counts", trace, path,
                                     [](const std::string& p) { return vt::linked::sqlite_table_counts(p); }, start);
        trace.attr("outcome") = "success";
        // Stable sort, largest first.
        py::object key = py::module_::import("operator").attr("itemgetter")("row_count");
        // sorted returns a new list and keeps equal counts in their first order even with reverse
        // set: tables a, b, c with 5, 9, 5 rows come out as b, a, c. It runs before the preview is
        // taken, so the preview shows the largest tables.
        rows = py::module_::import("builtins").attr("sorted")(rows, py::arg("key") = key, py::arg("reverse") = true);
        // A description of the steps for the reader of the trace, not a statement that can be run
        // as it stands.
        trace.attr("sql") = "SELECT name FROM sqlite_master ...; then SELECT COUNT(*) FROM \"<table>\"";
        trace.attr("execution_ms") = py::int_(static_cast<long long>((perf_counter() - start) * 1000));
        trace.attr("status_code") = 200;
        // This is the number of tables listed. The row count of a table is inside its own row,
        // under the key of the same name.
        trace.attr("row_count") = py::len(rows);
        trace.attr("response_shape") = "table_counts";
        trace.attr("response_preview") = first_n(rows, 10);
        return rows_result(rows);
      },
      py::arg("connection"), py::arg("trace"));
  svc.def(
      "_is_safe_sql",
      [](Service&, py::handle sql) {
        // An absent or empty statement is refused, so a caller that skips its own empty check
        // still gets false.
        if (sql.is_none() || !truthy(sql)) return false;
        return lk::is_safe_sql(vt::bind::text_in(py::str(sql), "sql"));
      },
      py::arg("sql"));
  // The first three search-cluster plans need no connection. The others take one, because facts_of
  // supplies settings such as the default index to them.
  svc.def("_elastic_indices_plan", [](Service&) { return to_record(lk::elastic_indices_plan()); });
  svc.def("_elastic_cluster_health_plan", [](Service&) { return to_record(lk::elastic_cluster_health_plan()); });
  svc.def("_elastic_indices_esql_plan", [](Service&) { return to_record(lk::elastic_indices_esql_plan()); });
  svc.def("_elastic_event_categories_rest_plan",
          [](Service&, py::handle c) { return to_record(lk::elastic_event_categories_rest_plan(facts_of(c))); },
          py::arg("connection"));
  svc.def("_elastic_error_services_rest_plan",
          [](Service&, py::handle c) { return to_record(lk::elastic_error_services_rest_plan(facts_of(c))); },
          py::arg("connection"));
  svc.def("_elastic_event_categories_esql_plan",
          [](Service&, py::handle c) { return to_record(lk::elastic_event_categories_esql_plan(facts_of(c))); },
          py::arg("connection"));
  svc.def("_elastic_error_services_esql_plan",
          [](Service&, py::handle c) { return to_record(lk::elastic_error_services_esql_plan(facts_of(c))); },
          py::arg("connection"));
  // These calls add further definitions to the module and to the service class, so they must come
  // after svc has been created.
  bind_answer(m, svc);
  vt::linked_py::bind_rest(m, svc);
  bind_business(m, svc);
}

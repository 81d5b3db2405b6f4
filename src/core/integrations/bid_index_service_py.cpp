// core.integrations.bid_index_service: BidIndexService, the domain
// product's Elasticsearch client, its result records and the process-wide
// accessor. The host's records are coerced here (they hold the host's own
// values: dates, bytes, sets, decimals); everything else is C++.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <datetime.h>
#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "bind/annotated.hpp"
#include "core/integrations/bid_index_service.hpp"
#include "vt/pyrepr.hpp"

namespace py = pybind11;
namespace bx = vt::bidx;
using bx::Json;

namespace bidx_py {
namespace {

// Scope guard around CPython's recursion counter. json_safe calls itself for nested containers, so
// a very deep or self-containing value ends in a RecursionError instead of overflowing the C
// stack.
class Depth {
 public:
  Depth() {
    // A failed entry has already set the Python error. Because the constructor throws, the
    // destructor does not run, so a leave call is made only for an entry that succeeded.
    if (Py_EnterRecursiveCall(" while coercing a record value")) throw py::error_already_set();
  }
  ~Depth() { Py_LeaveRecursiveCall(); }
  // A copy would leave the recursion counter twice for one entry, so copying is ruled out.
  Depth(const Depth&) = delete;
  Depth& operator=(const Depth&) = delete;
};

std::string utf8(PyObject* s) { return vt::bind::utf8_text(s, "value"); }

// Integers within 64 bits become a plain JSON integer; larger ones travel as decimal text into
// bigint, so no digits are lost. For example 2**63 - 1 takes the first way, while 2**63 sets
// `overflow` and is rendered as "9223372036854775808".
Json int_json(PyObject* p) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
  // -1 is both a legal value and the error return, so the pending-exception check decides which
  // one it is.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow == 0) return Json(static_cast<std::int64_t>(v));
  // The repr slot of int itself is called rather than the object's own, so an int subclass with a
  // custom __repr__, such as an IntEnum member, still yields bare digits.
  py::object text = py::reinterpret_steal<py::object>(PyLong_Type.tp_repr(p));
  if (!text) throw py::error_already_set();
  return vt::json::bigint(utf8(text.ptr()));
}

// The check macros read the datetime C API pointer that PyDateTime_IMPORT fills during module
// setup, so this must not run before that. A timedelta matches none of the three and is handled as
// an ordinary object.
bool is_datetime_like(PyObject* p) {
  return PyDateTime_Check(p) || PyDate_Check(p) || PyTime_Check(p);
}

// json.dumps's text for a key that is not a str.
std::string json_key(py::handle key) {
  PyObject* k = key.ptr();
  if (PyUnicode_Check(k)) return utf8(k);
  // The singletons are compared before the integer test because bool is a subclass of int;
  // otherwise True would come out as the key "1".
  if (k == Py_True) return "true";
  if (k == Py_False) return "false";
  if (k == Py_None) return "null";
  if (PyLong_Check(k)) {
    // As in int_json, the base int repr keeps an int subclass from choosing its own key text.
    py::object text = py::reinterpret_steal<py::object>(PyLong_Type.tp_repr(k));
    if (!text) throw py::error_already_set();
    return utf8(text.ptr());
  }
  // NaN and the infinities are spelled out by hand, since Python's own text for them ("nan",
  // "inf") differs from what json.dumps writes.
  if (PyFloat_Check(k)) {
    double d = PyFloat_AsDouble(k);
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    return vt::bind::str_text(key);
  }
  // Other key types, such as tuples, raise TypeError. This strictness applies to the top level of
  // a record, where flatten uses json_key; dicts nested inside a value go through json_safe, which
  // takes the text form of whatever key it finds.
  throw py::type_error("keys must be str, int, float, bool or None, not " +
                       py::str(py::type::handle_of(key).attr("__name__")).cast<std::string>());
}

// Lists the key and value pairs before the caller starts converting. Conversion can run Python
// code such as isoformat, and a list made up front is unaffected if that code changes the dict. A
// dict subclass is read directly, without its own items() override; other mappings are asked
// through items().
py::list items_of(py::handle mapping) {
  if (PyDict_Check(mapping.ptr())) {
    auto items = py::reinterpret_steal<py::list>(PyDict_Items(mapping.ptr()));
    if (!items) throw py::error_already_set();
    return items;
  }
  return py::list(py::object(mapping.attr("items")()));
}

}  // namespace

// The one text conversion shared by ids, nested keys and values of unknown type, so an id is
// spelled alike when a document is written and when it is deleted.
std::string text_form(py::handle value) { return vt::bind::str_text(value); }

// Turns a Python value into JSON by testing types from specific to general, recursing into
// containers. For example {"due": date(2024, 5, 1), "tags": ("a", b"b")} becomes {"due":
// "2024-05-01", "tags": ["a", "b"]}. The order of the tests matters, and the last line catches
// what none of them matched. Needs the GIL throughout.
Json json_safe(py::handle value) {
  PyObject* p = value.ptr();
  if (p == Py_None) return Json(nullptr);
  if (PyUnicode_Check(p)) return Json(utf8(p));
  // Has to precede the integer test: bool is a subclass of int, so True would otherwise be stored
  // as 1.
  if (PyBool_Check(p)) return Json(p == Py_True);
  if (PyLong_Check(p)) return int_json(p);
  if (PyFloat_Check(p)) return Json(PyFloat_AsDouble(p));
  // isoformat is looked up on the object, so it can run Python code and raise; such an error
  // passes through to the caller.
  if (is_datetime_like(p)) return Json(utf8(value.attr("isoformat")().ptr()));
  // Placed after the scalar cases, so plain leaves skip the counter and nesting is what uses it
  // up.
  Depth depth;
  // Matches dict and its subclasses. Another kind of mapping is not walked here but ends up as
  // text on the last line.
  if (PyDict_Check(p)) {
    Json out = Json::object();
    for (py::handle pair : items_of(value)) {
      // Keys become text, so different keys can collide: {1: "a", "1": "b"} gives the single entry
      // "1" with the value "b".
      std::string key = text_form(PyTuple_GET_ITEM(pair.ptr(), 0));
      // A later key with the same text wins but keeps the first one's place.
      out[key] = json_safe(PyTuple_GET_ITEM(pair.ptr(), 1));
    }
    return out;
  }
  // Tuples and sets become arrays as lists do. A set's elements follow its iteration order, so the
  // array order is not defined by the data. A frozenset does not match PySet_Check and falls
  // through to the text form.
  if (PyList_Check(p) || PyTuple_Check(p) || PySet_Check(p)) {
    Json out = Json::array();
    // A real list is copied explicitly because py::list would merely share it; converting an item
    // may run Python code that changes the original while it is being walked. Tuples and sets get
    // a new list from the py::list conversion anyway.
    py::list snapshot = PyList_Check(p) ? py::reinterpret_steal<py::list>(PySequence_List(p)) : py::list(py::reinterpret_borrow<py::object>(value));
    if (!snapshot) throw py::error_already_set();
    for (py::handle item : snapshot) out.push_back(json_safe(item));
    return out;
  }
  if (PyBytes_Check(p)) {
    // Bytes are read as UTF-8, and invalid sequences become U+FFFD instead of raising: b"a\xff" is
    // stored as "a" followed by the replacement character. The original bytes cannot be recovered
    // from the index in that case.
    auto text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(PyBytes_AS_STRING(p), PyBytes_GET_SIZE(p), "replace"));
    if (!text) throw py::error_already_set();
    return Json(utf8(text.ptr()));
  }
  // Fallback for types without a JSON counterpart. A Decimal therefore reaches the index as a
  // string, not as a number.
  return Json(text_form(value));
}

// Builds the document body from a record: strict keys through json_key, coerced values through
// json_safe. The "id" entry stays in the body even though id_of also takes it as the document id.
// If two keys give the same text, the later value wins.
Json flatten(py::handle record) {
  Json out = Json::object();
  for (py::handle pair : items_of(record)) {
    out[json_key(PyTuple_GET_ITEM(pair.ptr(), 0))] = json_safe(PyTuple_GET_ITEM(pair.ptr(), 1));
  }
  return out;
}

// The Python-facing twin of flatten. It keeps the original key objects, so the key 1 stays an int,
// and converts the coerced values back to Python; json_key's TypeError for odd keys therefore does
// not arise here.
py::object flatten_py(py::handle record) {
  py::dict out;
  for (py::handle pair : items_of(record)) {
    py::handle key = PyTuple_GET_ITEM(pair.ptr(), 0);
    out[key] = vt::bind::to_py(json_safe(PyTuple_GET_ITEM(pair.ptr(), 1)));
  }
  return out;
}

// Reads the id with the record's own get(), so a missing id yields an empty string rather than an
// error. A key that is present with the value None is not replaced by the default; it goes through
// text_form like other values.
std::string id_of(py::handle record) {
  // None is caught by hand to raise the same AttributeError that calling get() on it in Python
  // would give.
  if (record.is_none()) throw py::attribute_error("'NoneType' object has no attribute 'get'");
  py::object id = record.attr("get")("id", py::str(""));
  return text_form(id);
}

}  // namespace bidx_py

namespace {

using namespace bidx_py;

// The result records: plain mutable records whose fields hold the host's
// own objects, so `result.errors.append(...)` changes the record.
struct PyIndexResult {
  // Fields are untyped Python objects: the constructor stores what it is given without checking or
  // converting it.
  py::object ok, index, doc_id, error;
};
struct PyBulkResult {
  py::object ok, indexed, failed, errors;
};
struct PySearchResult {
  py::object ok, hits, total, facets, error;
};
struct PyDeleteResult {
  py::object ok, found, error;
};

// A self-contained copy of one HTTP reply, holding no Python objects and no tie to the session, so
// it can outlive the client that made it.
struct Response {
  long status_code = 0;
  std::string body, reason, url;
};

// The value pybind11 holds for a Python client. Copies share the one service and its session
// through the pointer.
struct Client {
  std::shared_ptr<bx::BidIndexService> svc;
};

// A unique object compared by identity, so an omitted argument can be told from an explicit None:
// SearchResult(True) gets a new list for hits, while SearchResult(True, hits=None) keeps None.
py::object g_missing;  // default marker of the list and map fields
// The Python classes of the result records, filled during module setup. The to_py overloads call
// them, so they must be assigned before a bound method returns a result.
py::object g_index_result, g_bulk_result, g_search_result, g_delete_result;

// Calls `make` anew for each omitted field. One shared default list would make an append on one
// record show up in others.
py::object fresh(py::object given, py::object (*make)()) { return given.is(g_missing) ? make() : given; }
py::object new_list() { return py::list(); }
py::object new_dict() { return py::dict(); }

py::object opt_text(const std::optional<std::string>& s) { return s ? py::object(vt::bind::py_text(*s)) : py::none(); }

// The to_py overloads build Python objects, so they must run with the GIL held. The bound methods
// call them on the value that without_gil has already returned, when the lock is back.
py::object to_py(const bx::IndexResult& r) {
  return g_index_result(r.ok, vt::bind::py_text(r.index), vt::bind::py_text(r.doc_id), opt_text(r.error));
}
// The error texts go into a new list owned by this record, so the caller may change it freely.
py::object to_py(const bx::BulkResult& r) {
  py::list errors;
  for (const auto& e : r.errors) errors.append(vt::bind::py_text(e));
  return g_bulk_result(r.ok, r.indexed, r.failed, errors);
}
// hits and facets are converted from JSON to ordinary Python lists and dicts here, so a large page
// of hits is paid for while the GIL is held.
py::object to_py(const bx::SearchResult& r) {
  return g_search_result(r.ok, vt::bind::to_py(r.hits), r.total, vt::bind::to_py(r.facets), opt_text(r.error));
}
py::object to_py(const bx::DeleteResult& r) { return g_delete_result(r.ok, r.found, opt_text(r.error)); }

// None becomes an unset option, but an empty string stays a set, empty one; what that means for a
// filter or a setting is left to the service.
std::optional<std::string> opt_str(py::handle v, const char* what) {
  if (v.is_none()) return std::nullopt;
  return vt::bind::utf8_text(v, what);
}

std::string req_str(py::handle v, const char* what) { return vt::bind::utf8_text(v, what); }

// An integer argument as a JSON number, exactly as given.
Json int_arg(py::handle v, const char* what) {
  // Floats are refused even when whole, so 20.0 raises TypeError. A value beyond 64 bits passes
  // this check unchanged, unlike in clamp_int.
  if (!PyLong_Check(v.ptr()))
    throw py::type_error(std::string(what) + " must be int, not '" + Py_TYPE(v.ptr())->tp_name + "'");
  return vt::bind::to_json(v);
}

// Accepts int and float, including their subclasses. A Decimal or numeric text raises TypeError
// instead of being converted.
Json number_arg(py::handle v, const char* what) {
  if (!PyLong_Check(v.ptr()) && !PyFloat_Check(v.ptr()))
    throw py::type_error(std::string(what) + " must be a number, not '" + Py_TYPE(v.ptr())->tp_name + "'");
  return vt::bind::to_json(v);
}

// For fields that are a C++ int64 instead of JSON: an out-of-range integer is pinned to the
// nearest limit rather than raising. 10**30 becomes LLONG_MAX and -10**30 becomes LLONG_MIN; a
// negative number within range is returned as it is.
std::int64_t clamp_int(py::handle v, const char* what) {
  if (!PyLong_Check(v.ptr()))
    throw py::type_error(std::string(what) + " must be int, not '" + Py_TYPE(v.ptr())->tp_name + "'");
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  // `overflow` is 1 or -1 by direction. No error check on -1 is needed here, because the type test
  // above leaves overflow as the way the conversion can fail, and that sets no exception.
  if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
  return x;
}

// A truth test can run the object's __bool__ or __len__, which may raise; -1 signals that and the
// Python error is passed on.
bool truthy(py::handle v) {
  int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t == 1;
}

// Maps loosely shaped section dicts to SectionDoc, with alternative key names and defaults for
// missing ones. For example {"id": 3, "section_type": "intro", "draft_text": "Hi", "score": "0.5"}
// gives section_id "3", label "intro", content "Hi" and score 0.5.
std::vector<bx::SectionDoc> sections_of(py::handle sections) {
  std::vector<bx::SectionDoc> out;
  // An iterator or generator is drained into a list first; something that cannot be iterated
  // raises TypeError here.
  py::list snapshot(py::reinterpret_borrow<py::object>(sections));
  for (py::handle s : snapshot) {
    // One element that is not a mapping fails the whole call, before anything has been sent.
    if (!vt::bind::is_mapping(s))
      throw py::type_error(std::string("a section must be a mapping, not '") + Py_TYPE(s.ptr())->tp_name + "'");
    // Tests whether the key is there, not whether its value is useful. The fallbacks below depend
    // on this difference.
    auto has = [&](const char* k) { return PySequence_Contains(s.ptr(), py::str(k).ptr()) == 1; };
    bx::SectionDoc d;
    d.section_id = has("id") ? text_form(s[py::str("id")]) : "";
    // "section_type" is consulted when "label" is absent, not when it is empty: a label of ""
    // stays "".
    d.label = has("label") ? text_form(s[py::str("label")])
              : has("section_type") ? text_form(s[py::str("section_type")]) : "";
    // Likewise "draft_text" serves when "content" is absent. A record with content None and a
    // filled draft_text ends with empty content.
    py::object content = has("content") ? py::object(s[py::str("content")])
                         : has("draft_text") ? py::object(s[py::str("draft_text")]) : py::object(py::str(""));
    // None, an empty string and other falsy values become "", which keeps a text such as "None"
    // out of the index.
    d.content = truthy(content) ? text_form(content) : "";
    py::object score = has("score") ? py::object(s[py::str("score")]) : py::object(py::int_(0));
    // None or an empty string would make the float conversion below raise, so falsy scores count
    // as 0. Non-empty text that is not a number still raises.
    if (!truthy(score)) score = py::int_(0);
    PyObject* f = PyNumber_Float(score.ptr());  // float(): text, int, bool; others raise
    if (!f) throw py::error_already_set();
    d.score = PyFloat_AS_DOUBLE(f);
    // PyNumber_Float returned a new reference that no wrapper owns, so it is released by hand once
    // the value has been read.
    Py_DECREF(f);
    out.push_back(std::move(d));
  }
  return out;
}

// Pairs each record's id with its coerced body, in input order and without merging repeated ids.
// All Python access happens here, so the request itself can run without the GIL. None gives an
// empty list, and one record that cannot be converted fails the batch before it is sent.
std::vector<std::pair<std::string, Json>> bulk_docs(py::handle records) {
  std::vector<std::pair<std::string, Json>> docs;
  if (records.is_none()) return docs;
  py::list snapshot(py::reinterpret_borrow<py::object>(records));
  docs.reserve(snapshot.size());
  for (py::handle r : snapshot) docs.emplace_back(id_of(r), flatten(r));
  return docs;
}

// Finds the file this code was loaded from by asking the dynamic loader which shared object
// contains this function. Returns an empty string when the loader cannot say, which
// set_module_file takes as having no settings file.
std::string module_path() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&module_path), &info) || !info.dli_fname) return {};
  // Symbolic links are resolved so that the settings file is looked for relative to the module's
  // real location. If that fails, the loader's own name for the file is used.
  char* real = realpath(info.dli_fname, nullptr);
  if (!real) return info.dli_fname;
  std::string out(real);
  // realpath allocated the buffer with malloc because it was given a null one, so it must be
  // released with free.
  std::free(real);
  return out;
}

}  // namespace

// Runs once at import, and its order counts: the datetime API and the module path are set before
// code that relies on them can be called, the default marker before the constructors that use it
// as a default, and the record classes before the client's methods.
PYBIND11_MODULE(bid_index_service, m) {
  vt::bind::install_common(m);
  // Loads the C API table behind the PyDate checks in is_datetime_like; without it they would read
  // a null pointer.
  PyDateTime_IMPORT;
  // Has to come before the first cfg call or service construction, since both may look for the
  // settings file.
  bx::set_module_file(module_path());
  m.doc() = "The domain product's search index: an Elasticsearch client with tenant-filtered searches.";

  m.attr("INDEX_SOLICITATIONS") = bx::INDEX_SOLICITATIONS;
  m.attr("INDEX_OPPORTUNITIES") = bx::INDEX_OPPORTUNITIES;
  m.attr("INDEX_PROPOSALS") = bx::INDEX_PROPOSALS;
  m.attr("INDEX_CAPABILITIES") = bx::INDEX_CAPABILITIES;
  m.attr("INDEX_PRIOR_WORK") = bx::INDEX_PRIOR_WORK;
  m.attr("INDEX_DOCUMENTS") = bx::INDEX_DOCUMENTS;
  m.attr("INDEX_LOGS") = bx::INDEX_LOGS;
  // The cast makes a separate Python list, so changing ALL_INDICES from Python does not alter the
  // C++ vector.
  m.attr("ALL_INDICES") = py::cast(bx::all_indices());
  // The slot get_bid_index_service reads and fills. Setting it back to None makes the next call
  // build a new service; storing another object makes that one the shared instance.
  m.attr("_service") = py::none();

  // Created before the record classes, because their default arguments hold this very object and
  // `fresh` compares against it.
  g_missing = py::module_::import("builtins").attr("object")();
  py::object missing = g_missing;

  py::class_<PyIndexResult> ir(m, "IndexResult", "The outcome of one document write.");
  ir.def(py::init([](py::object ok, py::object index, py::object doc_id, py::object error) {
           return PyIndexResult{ok, index, doc_id, error};
         }),
         py::arg("ok"), py::arg("index"), py::arg("doc_id"), py::arg("error") = py::none());
  vt::bind::def_record(ir, {.frozen = false, .dict_methods = {}}, vt::bind::field("ok", &PyIndexResult::ok),
                       vt::bind::field("index", &PyIndexResult::index), vt::bind::field("doc_id", &PyIndexResult::doc_id),
                       vt::bind::field("error", &PyIndexResult::error));

  py::class_<PyBulkResult> br(m, "BulkResult", "The outcome of one bulk write.");
  // An omitted `errors` arrives as the marker and is swapped for a new list, giving each record
  // its own.
  br.def(py::init([](py::object ok, py::object indexed, py::object failed, py::object errors) {
           return PyBulkResult{ok, indexed, failed, fresh(errors, new_list)};
         }),
         py::arg("ok"), py::arg("indexed"), py::arg("failed"), py::arg("errors") = missing);
  vt::bind::def_record(br, {.frozen = false, .dict_methods = {}}, vt::bind::field("ok", &PyBulkResult::ok),
                       vt::bind::field("indexed", &PyBulkResult::indexed), vt::bind::field("failed", &PyBulkResult::failed),
                       vt::bind::field("errors", &PyBulkResult::errors));

  py::class_<PySearchResult> sr(m, "SearchResult", "The outcome of one search or aggregation.");
  // hits and facets get new containers when omitted. total can use a plain default, as an int
  // cannot be changed in place.
  sr.def(py::init([](py::object ok, py::object hits, py::object total, py::object facets, py::object error) {
           return PySearchResult{ok, fresh(hits, new_list), total, fresh(facets, new_dict), error};
         }),
         py::arg("ok"), py::arg("hits") = missing, py::arg("total") = 0, py::arg("facets") = missing,
         py::arg("error") = py::none());
  vt::bind::def_record(sr, {.frozen = false, .dict_methods = {}}, vt::bind::field("ok", &PySearchResult::ok),
                       vt::bind::field("hits", &PySearchResult::hits), vt::bind::field("total", &PySearchResult::total),
                       vt::bind::field("facets", &PySearchResult::facets), vt::bind::field("error", &PySearchResult::error));

  py::class_<PyDeleteResult> dr(m, "DeleteResult", "The outcome of one document delete.");
  dr.def(py::init([](py::object ok, py::object found, py::object error) { return PyDeleteResult{ok, found, error}; }),
         py::arg("ok"), py::arg("found"), py::arg("error") = py::none());
  vt::bind::def_record(dr, {.frozen = false, .dict_methods = {}}, vt::bind::field("ok", &PyDeleteResult::ok),
                       vt::bind::field("found", &PyDeleteResult::found), vt::bind::field("error", &PyDeleteResult::error));

  // From here on the to_py overloads can build results; they go through the same constructors that
  // Python callers use.
  g_index_result = ir;
  g_bulk_result = br;
  g_search_result = sr;
  g_delete_result = dr;

  // No constructor is bound, so Python code gets a _Response from the request primitives and
  // cannot create one itself.
  py::class_<Response>(m, "_Response", "The HTTP response of a request primitive.")
      .def_readonly("status_code", &Response::status_code)
      .def_property_readonly("text", [](const Response& r) {
        // Invalid UTF-8 in the body shows as U+FFFD rather than raising; `content` gives the bytes
        // unchanged.
        return py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(r.body.data(), static_cast<Py_ssize_t>(r.body.size()), "replace"));
      })
      .def_property_readonly("content", [](const Response& r) { return py::bytes(r.body); })
      .def_property_readonly("ok", [](const Response& r) { return !(r.status_code >= 400 && r.status_code < 600); })
      .def("json", [](const Response& r) { return vt::bind::to_py(vt::json::loads(r.body)); })
      .def("raise_for_status", [](const Response& r) {
        // Raises for 400 to 599 and does nothing for other codes, the same range `ok` tests. A 404
        // reads "404 Client Error: Not Found for url: ...", a 503 says "Server Error". User
        // information is cut from the URL so that credentials in it do not end up in the exception
        // text.
        if (r.status_code >= 400 && r.status_code < 600)
          throw vt::OSError(std::to_string(r.status_code) + (r.status_code < 500 ? " Client Error: " : " Server Error: ") +
                            r.reason + " for url: " + bx::without_userinfo(r.url));
      });

  py::class_<Client> cls(m, "BidIndexService", "The Elasticsearch client of the domain product's search index.");
  // The order of this list fixes the positions read as a[0] to a[4] below, so a new parameter has
  // to be added in both places.
  const vt::bind::Signature init_sig("BidIndexService.__init__",
                                     {{"base_url", py::none()}, {"username", py::none()}, {"password", py::none()},
                                      {"api_key", py::none()}, {"timeout", py::int_(15)}},
                                     true);
  // The signature is captured by value, since the constructor is called long after this setup
  // function has returned.
  cls.def(py::init([init_sig](py::args args, py::kwargs kwargs) {
            auto a = init_sig.bind(args, kwargs);
            bx::ClientOptions o;
            // None leaves an option unset, which lets the service fall back to its other sources
            // for that setting.
            o.base_url = opt_str(a[0], "base_url");
            o.username = opt_str(a[1], "username");
            o.password = opt_str(a[2], "password");
            o.api_key = opt_str(a[3], "api_key");
            // Checked before the conversion so that a timeout given as text, such as "15", is
            // refused with a clear message.
            if (!PyLong_Check(a[4].ptr()) && !PyFloat_Check(a[4].ptr()))
              throw py::type_error("timeout must be a number");
            o.timeout = vt::bind::to_float(a[4]);
            return Client{std::make_shared<bx::BidIndexService>(o)};
          }),
          py::doc(init_sig.doc("Settings from the arguments, the environment, pursuva.toml, then defaults.").c_str()));
  // Shows the base URL without user information, as a repr easily lands in logs and tracebacks.
  cls.def("__repr__", [](const Client& c) {
    return "BidIndexService(base_url=" + vt::py::repr_str(bx::without_userinfo(c.svc->base_url())) + ")";
  });
  cls.def_property_readonly("_base_url", [](const Client& c) { return vt::bind::py_text(c.svc->base_url()); });
  cls.def_property_readonly("_username", [](const Client& c) { return vt::bind::py_text(c.svc->username()); });
  cls.def_property_readonly("_password", [](const Client& c) { return vt::bind::py_text(c.svc->password()); });
  cls.def_property_readonly("_api_key", [](const Client& c) { return vt::bind::py_text(c.svc->api_key()); });
  // The service keeps the timeout as a double, so a whole number is handed back as an int: the
  // default reads 15, not 15.0, while 2.5 stays a float.
  cls.def_property_readonly("_timeout", [](const Client& c) {
    double t = c.svc->timeout();
    return t == static_cast<double>(static_cast<long long>(t)) ? py::object(py::int_(static_cast<long long>(t)))
                                                             : py::object(py::float_(t));
  });
  // Static, so a setting can be looked up without building a client.
  cls.def_static("_cfg", [](vt::bind::As<"str"> key, vt::bind::As<"str"> fallback) {
    return vt::bind::py_text(bx::cfg(req_str(key, "key"), req_str(fallback, "default")));
  }, py::arg("key"), py::arg("default") = "");
  // Goes through JSON and back, so the caller sees what would be indexed: a tuple returns as a
  // list, a date as its ISO text.
  cls.def_static("_json_safe", [](py::handle value) { return vt::bind::to_py(json_safe(value)); }, py::arg("value"),
                 "Convert non-JSON-native values into serialisable primitives.");
  cls.def_static("_flatten", [](py::handle record) { return flatten_py(record); }, py::arg("record"),
                 "Coerce non-serialisable values for ES ingestion.");
  cls.def("_url", [](const Client& c, vt::bind::As<"str"> path) { return vt::bind::py_text(c.svc->url(req_str(path, "path"))); },
          py::arg("path"));

  // Takes the reply by value and moves its strings out, so a large body is not copied again.
  auto respond = [](vt::ai::HttpResponse r) { return Response{r.status, std::move(r.body), std::move(r.reason), std::move(r.url)}; };
  cls.def("_get", [respond](const Client& c, vt::bind::As<"str"> path) {
    // The path is copied out of the Python string while the GIL is held. The code inside
    // without_gil must touch nothing but C++ data, and the other bound methods follow the same
    // pattern.
    std::string p = req_str(path, "path");
    return respond(vt::bind::without_gil([&] { return c.svc->get(p); }));
  }, py::arg("path"));
  cls.def("_delete", [respond](const Client& c, vt::bind::As<"str"> path) {
    std::string p = req_str(path, "path");
    return respond(vt::bind::without_gil([&] { return c.svc->del(p); }));
  }, py::arg("path"));
  cls.def("_put", [respond](const Client& c, vt::bind::As<"str"> path, py::handle body) {
    std::string p = req_str(path, "path");
    // The optional owns the JSON for the length of the call, as the service receives only a
    // pointer to it. None gives a null pointer, while an empty dict is a real, empty body.
    std::optional<Json> b;
    if (!body.is_none()) b = vt::bind::to_json(body);
    return respond(vt::bind::without_gil([&] { return c.svc->put(p, b ? &*b : nullptr); }));
  }, py::arg("path"), py::arg("body") = py::none());
  cls.def("_post", [respond](const Client& c, vt::bind::As<"str"> path, py::handle body) {
    std::string p = req_str(path, "path");
    // Same rule as for _put: a missing body is a null pointer, not a JSON null.
    std::optional<Json> b;
    if (!body.is_none()) b = vt::bind::to_json(body);
    return respond(vt::bind::without_gil([&] { return c.svc->post(p, b ? &*b : nullptr); }));
  }, py::arg("path"), py::arg("body") = py::none());

  // Binds index_solicitation, index_opportunity and so on from one lambda. These names are the
  // kinds index_entity accepts; proposals are bound separately because they can carry sections.
  for (const char* kind : {"solicitation", "opportunity", "capability", "prior_work", "document"}) {
    // The name and the doc text are temporaries, which works because pybind11 copies both when the
    // function is registered. The lambda holds its own copy of the kind.
    std::string name = std::string("index_") + kind;
    std::string k = kind;
    cls.def(name.c_str(), [k](const Client& c, vt::bind::As<"dict[str, Any]"> record) {
      // Both conversions need the GIL and may raise, so a record that cannot be converted is
      // reported before a request is made.
      std::string id = id_of(record);
      Json body = flatten(record);
      auto r = vt::bind::without_gil([&] { return c.svc->index_entity(k, id, body); });
      return to_py(r);
    }, py::arg("record"), ("Indexes (or re-indexes) one " + k + " record under its id.").c_str());
  }
  cls.def("index_proposal", [](const Client& c, vt::bind::As<"dict[str, Any]"> record, vt::bind::As<"Iterable[dict[str, Any]] | None"> sections) {
    std::string id = id_of(record);
    Json body = flatten(record);
    // Keeps two cases apart: sections left out or None give an unset option, while an empty
    // iterable gives a set, empty list.
    std::optional<std::vector<bx::SectionDoc>> docs;
    if (!sections.is_none()) docs = sections_of(sections);
    // The body is not used again after this call, so it is moved instead of copied.
    auto r = vt::bind::without_gil([&] { return c.svc->index_proposal(id, std::move(body), docs); });
    return to_py(r);
  }, py::arg("record"), py::arg("sections") = py::none(), "Indexes a proposal, and its sections when given, under the proposal's id.");
  // The general form of the bulk write, for an index named by the caller. None for `records` is
  // accepted and reaches the service as an empty batch.
  cls.def("_bulk_index", [](const Client& c, vt::bind::As<"str"> index, py::handle records) {
    std::string idx = req_str(index, "index");
    auto docs = bulk_docs(records);
    auto r = vt::bind::without_gil([&] { return c.svc->bulk_index(idx, docs); });
    return to_py(r);
  }, py::arg("index"), py::arg("records"));
  cls.def("bulk_index_opportunities", [](const Client& c, vt::bind::As<"Iterable[dict[str, Any]]"> records) {
    auto docs = bulk_docs(records);
    auto r = vt::bind::without_gil([&] { return c.svc->bulk_index(bx::INDEX_OPPORTUNITIES, docs); });
    return to_py(r);
  }, py::arg("records"), "Indexes many opportunity records in one bulk request.");

  // One row per delete method: its Python name, the keyword name of its id argument and the index
  // it acts on.
  struct Del {
    const char* method;
    const char* param;
    const char* index;
  };
  // The argument names differ from method to method and are part of the Python interface, because
  // callers may pass the id by keyword. The doc text skips the 7 characters of "delete_", so
  // "delete_prior_work" yields "prior_work".
  for (const Del& d : {Del{"delete_solicitation", "sol_id", bx::INDEX_SOLICITATIONS},
                       Del{"delete_proposal", "session_id", bx::INDEX_PROPOSALS},
                       Del{"delete_capability", "cap_id", bx::INDEX_CAPABILITIES},
                       Del{"delete_prior_work", "pw_id", bx::INDEX_PRIOR_WORK},
                       Del{"delete_document", "document_id", bx::INDEX_DOCUMENTS}}) {
    std::string index = d.index;
    std::string param = d.param;
    // The text 42 and the number 42 address the same document, matching how id_of spelled the id
    // when it was indexed.
    cls.def(d.method, [index, param](const Client& c, vt::bind::As<"str | int"> id) {
      // A numeric id is taken in its decimal form, as the hook passes it.
      std::string text = PyUnicode_Check(id.ptr()) ? req_str(id, param.c_str()) : text_form(id);
      auto r = vt::bind::without_gil([&] { return c.svc->delete_doc(index, text); });
      return to_py(r);
    }, py::arg(d.param), ("Removes the " + std::string(d.method + 7) + " from its index; the result tells whether it was there.").c_str());
  }

  // The inner call runs without the GIL and returns plain JSON; the conversion to a dict happens
  // after the lock is back.
  cls.def("health", [](const Client& c) {
    return vt::bind::to_py(vt::bind::without_gil([&] { return c.svc->health(); }));
  }, "The search cluster's health; status \"unreachable\" and the error when it does not answer.");
  cls.def("index_exists", [](const Client& c, vt::bind::As<"str"> index) {
    std::string idx = req_str(index, "index");
    return vt::bind::without_gil([&] { return c.svc->index_exists(idx); });
  }, py::arg("index"), "Whether the named index exists.");
  cls.def("get_index_stats", [](const Client& c) {
    return vt::bind::to_py(vt::bind::without_gil([&] { return c.svc->get_index_stats(); }));
  }, "Document count and size of each bid index; empty when the cluster does not answer.");
  cls.def("_execute_search", [](const Client& c, vt::bind::As<"str"> index, py::handle body) {
    std::string idx = req_str(index, "index");
    // The body is passed on as given. execute_search receives no org, so a caller of this method
    // has to put the org_id filter into the body itself.
    Json b = vt::bind::to_json(body);
    return to_py(vt::bind::without_gil([&] { return c.svc->execute_search(idx, b); }));
  }, py::arg("index"), py::arg("body"));

  cls.def("search_solicitations",
          [](const Client& c, vt::bind::As<"str"> org_id, vt::bind::As<"str | None"> q, vt::bind::As<"str | None"> agency, vt::bind::As<"str | None"> naics, vt::bind::As<"str | None"> status,
             vt::bind::As<"str | None"> set_aside, vt::bind::As<"str | None"> due_after, vt::bind::As<"str | None"> due_before, vt::bind::As<"int"> limit, vt::bind::As<"int"> offset,
             vt::bind::As<"bool"> with_facets) {
            // The search methods share one shape: copy each argument into a C++ query while the
            // GIL is held, then search without it. A wrongly typed argument therefore raises
            // before a request goes out.
            bx::SolicitationQuery s;
            s.org_id = req_str(org_id, "org_id");
            s.q = opt_str(q, "q");
            s.agency = opt_str(agency, "agency");
            s.naics = opt_str(naics, "naics");
            s.status = opt_str(status, "status");
            s.set_aside = opt_str(set_aside, "set_aside");
            s.due_after = opt_str(due_after, "due_after");
            s.due_before = opt_str(due_before, "due_before");
            // limit and offset stay JSON numbers here, so a value too large for 64 bits is not cut
            // down by the binding.
            s.limit = int_arg(limit, "limit");
            s.offset = int_arg(offset, "offset");
            // Takes the truth value of whatever object arrives, and an error raised by that test
            // reaches the caller.
            s.with_facets = truthy(py::handle(with_facets));
            return to_py(vt::bind::without_gil([&] { return c.svc->search_solicitations(s); }));
          },
          py::kw_only(), py::arg("org_id"), py::arg("q") = py::none(), py::arg("agency") = py::none(),
          py::arg("naics") = py::none(), py::arg("status") = py::none(), py::arg("set_aside") = py::none(),
          py::arg("due_after") = py::none(), py::arg("due_before") = py::none(), py::arg("limit") = 20,
          py::arg("offset") = 0, py::arg("with_facets") = true, "Solicitations of the org matching the query and filters, with facets when asked.");
  cls.def("search_opportunities",
          [](const Client& c, vt::bind::As<"str"> org_id, vt::bind::As<"str | None"> q, vt::bind::As<"str | None"> agency, vt::bind::As<"str | None"> naics,
             vt::bind::As<"str | None"> set_aside, vt::bind::As<"bool"> active_only, vt::bind::As<"float | None"> value_min, vt::bind::As<"float | None"> value_max,
             vt::bind::As<"int"> limit, vt::bind::As<"int"> offset, vt::bind::As<"bool"> with_facets) {
            bx::OpportunityQuery s;
            s.org_id = req_str(org_id, "org_id");
            s.q = opt_str(q, "q");
            s.agency = opt_str(agency, "agency");
            s.naics = opt_str(naics, "naics");
            s.set_aside = opt_str(set_aside, "set_aside");
            s.active_only = truthy(py::handle(active_only));
            // Unset and zero differ: None leaves the bound out of the query object, while 0 is
            // stored as a real bound.
            if (!value_min.is_none()) s.value_min = number_arg(value_min, "value_min");
            if (!value_max.is_none()) s.value_max = number_arg(value_max, "value_max");
            s.limit = int_arg(limit, "limit");
            s.offset = int_arg(offset, "offset");
            s.with_facets = truthy(py::handle(with_facets));
            return to_py(vt::bind::without_gil([&] { return c.svc->search_opportunities(s); }));
          },
          py::kw_only(), py::arg("org_id"), py::arg("q") = py::none(), py::arg("agency") = py::none(),
          py::arg("naics") = py::none(), py::arg("set_aside") = py::none(), py::arg("active_only") = true,
          py::arg("value_min") = py::none(), py::arg("value_max") = py::none(), py::arg("limit") = 20,
          py::arg("offset") = 0, py::arg("with_facets") = true, "Opportunities of the org matching the query and filters, with facets when asked.");
  cls.def("search_proposals",
          [](const Client& c, vt::bind::As<"str"> org_id, vt::bind::As<"str | None"> q, vt::bind::As<"str | None"> solicitation_id, vt::bind::As<"str | None"> status,
             vt::bind::As<"int"> limit, vt::bind::As<"int"> offset) {
            // ProposalQuery has no facet switch, so this method offers none, unlike the two
            // searches above.
            bx::ProposalQuery s;
            s.org_id = req_str(org_id, "org_id");
            s.q = opt_str(q, "q");
            s.solicitation_id = opt_str(solicitation_id, "solicitation_id");
            s.status = opt_str(status, "status");
            s.limit = int_arg(limit, "limit");
            s.offset = int_arg(offset, "offset");
            return to_py(vt::bind::without_gil([&] { return c.svc->search_proposals(s); }));
          },
          py::kw_only(), py::arg("org_id"), py::arg("q") = py::none(), py::arg("solicitation_id") = py::none(),
          py::arg("status") = py::none(), py::arg("limit") = 20, py::arg("offset") = 0, "Proposals of the org matching the query and filters.");
  cls.def("search_capabilities",
          [](const Client& c, vt::bind::As<"str"> org_id, vt::bind::As<"str | None"> q, vt::bind::As<"str | None"> category, vt::bind::As<"int"> limit,
             vt::bind::As<"int"> offset) {
            bx::CapabilityQuery s;
            s.org_id = req_str(org_id, "org_id");
            s.q = opt_str(q, "q");
            s.category = opt_str(category, "category");
            s.limit = int_arg(limit, "limit");
            s.offset = int_arg(offset, "offset");
            return to_py(vt::bind::without_gil([&] { return c.svc->search_capabilities(s); }));
          },
          py::kw_only(), py::arg("org_id"), py::arg("q") = py::none(), py::arg("category") = py::none(),
          py::arg("limit") = 20, py::arg("offset") = 0, "Capabilities of the org matching the query and category.");
  cls.def("search_prior_work",
          [](const Client& c, vt::bind::As<"str"> org_id, vt::bind::As<"str | None"> q, vt::bind::As<"str | None"> customer, vt::bind::As<"str | None"> naics,
             vt::bind::As<"int"> limit, vt::bind::As<"int"> offset) {
            bx::PriorWorkQuery s;
            // customer and naics are separate optional filters; leaving both at None passes just
            // the org, the query text and the paging.
            s.org_id = req_str(org_id, "org_id");
            s.q = opt_str(q, "q");
            s.customer = opt_str(customer, "customer");
            s.naics = opt_str(naics, "naics");
            s.limit = int_arg(limit, "limit");
            s.offset = int_arg(offset, "offset");
            return to_py(vt::bind::without_gil([&] { return c.svc->search_prior_work(s); }));
          },
          py::kw_only(), py::arg("org_id"), py::arg("q") = py::none(), py::arg("customer") = py::none(),
          py::arg("naics") = py::none(), py::arg("limit") = 20, py::arg("offset") = 0, "Prior work of the org matching the query and filters.");
  cls.def("search_documents",
          [](const Client& c, vt::bind::As<"str"> org_id, vt::bind::As<"str"> q, vt::bind::As<"str | None"> doc_type, vt::bind::As<"int"> limit,
             vt::bind::As<"int"> offset) {
            bx::DocumentQuery s;
            s.org_id = req_str(org_id, "org_id");
            // The query text is required here, so None is refused, whereas the other searches
            // accept it as no query.
            s.q = req_str(q, "q");
            s.doc_type = opt_str(doc_type, "doc_type");
            // DocumentQuery holds int64 fields, unlike the JSON numbers of the other queries, so
            // oversized values are clamped: a limit of 10**30 becomes LLONG_MAX instead of
            // raising.
            s.limit = clamp_int(limit, "limit");
            s.offset = clamp_int(offset, "offset");
            return to_py(vt::bind::without_gil([&] { return c.svc->search_documents(s); }));
          },
          py::kw_only(), py::arg("org_id"), py::arg("q"), py::arg("doc_type") = py::none(), py::arg("limit") = 20,
          py::arg("offset") = 0, "Documents of the org matching the query, optionally of one type.");
  cls.def("more_like_this_prior_work",
          [](const Client& c, vt::bind::As<"str"> org_id, vt::bind::As<"str"> like_text, vt::bind::As<"int"> limit) {
            std::string org = req_str(org_id, "org_id"), like = req_str(like_text, "like_text");
            Json lim = int_arg(limit, "limit");
            return to_py(vt::bind::without_gil([&] { return c.svc->more_like_this_prior_work(org, like, lim); }));
          },
          py::kw_only(), py::arg("org_id"), py::arg("like_text"), py::arg("limit") = 10, "Prior work of the org most like the given text.");
  cls.def("aggregate_opportunities",
          [](const Client& c, vt::bind::As<"str"> org_id, vt::bind::As<"str"> group_by, vt::bind::As<"str"> date_range) {
            std::string org = req_str(org_id, "org_id"), g = req_str(group_by, "group_by"),
                        d = req_str(date_range, "date_range");
            // Returns the service's JSON as plain Python data, not as a SearchResult, so callers
            // should not expect an `ok` attribute.
            return vt::bind::to_py(vt::bind::without_gil([&] { return c.svc->aggregate_opportunities(org, g, d); }));
          },
          py::kw_only(), py::arg("org_id"), py::arg("group_by") = "agency", py::arg("date_range") = "30d", "Opportunity counts and summed value of the org grouped by a field (agency, naics, ...) over the last 7d, 30d, 90d or 1y.");
  cls.def("log_llm_call",
          [](const Client& c, vt::bind::As<"str"> org_id, vt::bind::As<"str | None"> user_id, vt::bind::As<"str"> model, vt::bind::As<"str"> feature,
             vt::bind::As<"str | None"> session_id, vt::bind::As<"int"> prompt_tokens, vt::bind::As<"int"> completion_tokens, vt::bind::As<"int"> latency_ms,
             vt::bind::As<"float"> cost_usd) {
            bx::LlmCallEntry e;
            e.org_id = req_str(org_id, "org_id");
            e.user_id = opt_str(user_id, "user_id");
            e.model = req_str(model, "model");
            e.feature = req_str(feature, "feature");
            e.session_id = opt_str(session_id, "session_id");
            // Token counts and latency must be ints, so a latency of 12.5 raises TypeError; the
            // cost below may be an int or a float.
            e.prompt_tokens = int_arg(prompt_tokens, "prompt_tokens");
            e.completion_tokens = int_arg(completion_tokens, "completion_tokens");
            e.latency_ms = int_arg(latency_ms, "latency_ms");
            e.cost_usd = number_arg(cost_usd, "cost_usd");
            // Nothing is returned, so a caller does not learn from this method whether the entry
            // was stored. Wrongly typed arguments still raise, as they are converted before the
            // call.
            vt::bind::without_gil([&] { c.svc->log_llm_call(e); });
          },
          py::kw_only(), py::arg("org_id"), py::arg("user_id") = py::none(), py::arg("model"), py::arg("feature"),
          py::arg("session_id") = py::none(), py::arg("prompt_tokens") = 0, py::arg("completion_tokens") = 0,
          py::arg("latency_ms") = 0, py::arg("cost_usd") = 0.0, "Records one model call (tokens, latency) in the usage index.");
  cls.def("log_error",
          [](const Client& c, vt::bind::As<"str"> org_id, vt::bind::As<"str"> feature, vt::bind::As<"str"> error, vt::bind::As<"str | None"> message,
             vt::bind::As<"str | None"> user_id) {
            bx::ErrorEntry e;
            e.org_id = req_str(org_id, "org_id");
            e.feature = req_str(feature, "feature");
            e.error = req_str(error, "error");
            // message and user_id stay unset for None, which keeps a missing message distinct from
            // an empty one.
            e.message = opt_str(message, "message");
            e.user_id = opt_str(user_id, "user_id");
            vt::bind::without_gil([&] { c.svc->log_error(e); });
          },
          py::kw_only(), py::arg("org_id"), py::arg("feature"), py::arg("error"), py::arg("message") = py::none(),
          py::arg("user_id") = py::none(), "Records one feature error in the error index.");

  // The accessor holds the class itself, so replacing the module's BidIndexService attribute does
  // not change what it builds.
  py::object client_cls = cls;
  m.def("get_bid_index_service", [client_cls]() {
    // The slot is looked up through the imported module at each call rather than cached, so an
    // assignment to `_service` from outside takes effect at once.
    py::module_ mod = py::module_::import("core.integrations.bid_index_service");
    py::object current = mod.attr("_service");
    if (current.is_none()) {
      // Built before the second look at the slot, so two threads may each make a client. The one
      // that finishes later finds the slot filled, returns the stored client and lets its own go.
      py::object made = client_cls();
      // Building can give up the GIL: the first service stored is everyone's.
      current = mod.attr("_service");
      // Without this second test the later thread would overwrite the slot, and callers would hold
      // different clients.
      if (current.is_none()) {
        mod.attr("_service") = made;
        current = made;
      }
    }
    return current;
  }, "The process-wide BidIndexService, built on first use.");
}

// What the business-system connector modules share on the Python side: the
// meter's instrumented request, the dependency labels, error redaction,
// the connection's fields and a process-wide token cache per connector.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bind/exceptions.hpp"
#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/imported.hpp"
#include "bind/text.hpp"
#include "core/ai/http_client.hpp"
#include "core/integrations/connector_guards.hpp"
#include "core/observability/metrics.hpp"
#include "core/observability/redaction.hpp"

namespace vt::connectors {

namespace py = pybind11;
using namespace pybind11::literals;

inline py::object meter() { return vt::bind::imported("core.observability.outbound_call_meter"); }
inline py::object label(const char* name) {
  return vt::bind::imported("core.observability.metrics").attr("DependencySystem").attr(name);
}
// Attribute names read on every call, as interned str made once: pybind's
// attr("name") builds a new str for each lookup.
struct Names {
  py::handle response, status_code, ok, text, json, headers, get, connection_id, credential_ref, updated_at,
      set_credential_expiry_seconds, set_external_quota, instrumented_request, params, classify_response,
      request_id_headers, timeout, guard_resource_path;
  static const Names& of() {
    // Made under the GIL at module import; kept for the process.
    static const Names* n = new Names{in("response"), in("status_code"), in("ok"), in("text"), in("json"),
                                      in("headers"), in("get"), in("connection_id"), in("credential_ref"),
                                      in("updated_at"), in("set_credential_expiry_seconds"), in("set_external_quota"),
                                      in("instrumented_request"), in("params"), in("classify_response"),
                                      in("request_id_headers"), in("timeout"), in("guard_resource_path")};
    return *n;
  }

 private:
  static py::handle in(const char* s) {
    PyObject* p = PyUnicode_InternFromString(s);
    if (!p) throw py::error_already_set();
    return p;
  }
};

inline py::object attr_of(py::handle obj, py::handle name) {
  PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

// What a connector reads of other modules on every call: the modules and
// the system label are looked up once at import, the functions on every call
// (a host or a test may replace one). While metrics holds its own recorders,
// the gauge is set here without the Python call.
struct Shared {
  py::object meter, metrics, system, expiry_fn, quota_fn;
  std::string system_label;

  explicit Shared(const char* system_name) {
    meter = vt::bind::imported("core.observability.outbound_call_meter");
    metrics = vt::bind::imported("core.observability.metrics");
    system = metrics.attr("DependencySystem").attr(system_name);
    system_label = vt::bind::text_in(system);
    const Names& n = Names::of();
    // Only metrics' own recorders are kept: one a host put in place before
    // this module was imported is called as any replacement is.
    expiry_fn = own_recorder(attr_of(metrics, n.set_credential_expiry_seconds), "set_credential_expiry_seconds");
    quota_fn = own_recorder(attr_of(metrics, n.set_external_quota), "set_external_quota");
  }
  // fn when it is the metrics module's own function `name`, else None.
  static py::object own_recorder(py::object fn, const char* name) {
    if (PyCFunction_Check(fn.ptr())) {
      auto* f = reinterpret_cast<PyCFunctionObject*>(fn.ptr());
      if (f->m_module && PyUnicode_Check(f->m_module) &&
          PyUnicode_CompareWithASCIIString(f->m_module, "core.observability.metrics") == 0 &&
          std::string_view(f->m_ml->ml_name) == name)
        return fn;
    }
    return py::none();
  }
  py::object instrumented_request() const { return attr_of(meter, Names::of().instrumented_request); }
  // metrics.set_credential_expiry_seconds(system=..., seconds=...).
  void set_expiry(double seconds) const {
    py::object fn = attr_of(metrics, Names::of().set_credential_expiry_seconds);
    if (!expiry_fn.is_none() && fn.is(expiry_fn)) {
      vt::obs::set_credential_expiry_seconds(system_label, seconds);
      return;
    }
    fn("system"_a = system, "seconds"_a = seconds);
  }
  // metrics.set_external_quota(system=..., quota=..., used=..., limit=...).
  void set_quota(const char* quota, py::handle used, py::handle limit) const {
    py::object fn = attr_of(metrics, Names::of().set_external_quota);
    if (!quota_fn.is_none() && fn.is(quota_fn) && PyLong_CheckExact(used.ptr()) && PyLong_CheckExact(limit.ptr())) {
      const double u = PyLong_AsDouble(used.ptr()), l = PyLong_AsDouble(limit.ptr());
      if (!PyErr_Occurred()) {
        vt::obs::set_external_quota(system_label, quota, u, l);
        return;
      }
      PyErr_Clear();  // too large for a float: the recorder's own call reports it
    }
    fn("system"_a = system, "quota"_a = quota, "used"_a = used, "limit"_a = limit);
  }
};

// may_carry_credentials for the last few URLs this thread asked about: a
// connector calls the same few endpoints, and the answer depends on the text
// alone.
inline bool may_carry_credentials_cached(const std::string& url) {
  struct Seen {
    std::string url;
    bool verdict = false;
  };
  thread_local Seen seen[4];
  thread_local unsigned next = 0;
  for (const Seen& s : seen)
    if (!s.url.empty() && s.url == url) return s.verdict;
  const bool verdict = may_carry_credentials(url);
  Seen& slot = seen[next++ % 4];
  slot.url = url;
  slot.verdict = verdict;
  return verdict;
}

// fn(*args, **{name: value}) with interned keyword names, as one vectorcall.
inline py::object call_kw(py::handle fn, std::initializer_list<py::handle> args,
                          std::initializer_list<std::pair<py::handle, py::handle>> kw) {
  PyObject* stack[16];
  const std::size_t na = args.size(), nk = kw.size();
  if (na + nk > 16) throw std::length_error("call_kw: too many arguments");
  std::size_t i = 0;
  for (py::handle a : args) stack[i++] = a.ptr();
  py::tuple names(nk);
  std::size_t k = 0;
  for (const auto& [name, value] : kw) {
    names[k++] = name;
    stack[i++] = value.ptr();
  }
  PyObject* r = PyObject_Vectorcall(fn.ptr(), stack, na, nk ? names.ptr() : nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// obj as a T of the class `cls` (a pybind11 class of this module): read
// from the instance when it is of exactly that class, else through the cast,
// which also serves a subclass and raises for anything else.
template <class T>
const T& instance_of(py::handle obj, py::handle cls) {
  if (Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(cls.ptr())) {
    auto* inst = reinterpret_cast<py::detail::instance*>(obj.ptr());
    if (inst->simple_layout && inst->simple_holder_constructed)
      return *static_cast<const T*>(inst->simple_value_holder[0]);
  }
  return obj.cast<const T&>();
}

// The reply as the meter made it, read in C++; null for anything else (a
// subclass, a stand-in), which is read through its Python attributes.
inline const vt::ai::HttpResponse* meter_response(py::handle response) {
  static PyTypeObject* type = nullptr;  // set under the GIL once the meter has registered it
  if (!type) {
    const auto* info = py::detail::get_type_info(typeid(vt::ai::HttpResponse));
    if (!info) return nullptr;
    type = info->type;
  }
  if (Py_TYPE(response.ptr()) != type) return nullptr;
  // Of that exact type, the instance holds the one value in its simple layout.
  auto* inst = reinterpret_cast<py::detail::instance*>(response.ptr());
  if (inst->simple_layout && inst->simple_holder_constructed)
    return static_cast<const vt::ai::HttpResponse*>(inst->simple_value_holder[0]);
  return &response.cast<const vt::ai::HttpResponse&>();
}

// int(response.status_code) for a reply that is not None.
inline long status_code_of(py::handle response) {
  if (const auto* r = meter_response(response)) return r->status;
  return py::int_(attr_of(response, Names::of().status_code)).cast<long>();
}

// Whether `f` is the Python function compiled as `qualname` in the file of
// the module `module` (sys.modules as it stands): a replacement a host put
// in place, whenever it did and however it is named (functools.wraps copies
// __qualname__, not the code), is not.
inline bool is_stdlib_function(PyObject* f, const char* module, const char* qualname) {
  if (!f || !PyFunction_Check(f)) return false;
  auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GetCode(f));
  if (!code || !PyUnicode_Check(code->co_qualname) || PyUnicode_CompareWithASCIIString(code->co_qualname, qualname) != 0)
    return false;
  PyObject* mod = PyImport_GetModule(py::str(module).ptr());
  if (!mod) return PyErr_Clear(), false;
  PyObject* file = PyModule_GetFilenameObject(mod);
  Py_DECREF(mod);
  if (!file) return PyErr_Clear(), false;
  const int same = PyUnicode_Check(code->co_filename) ? PyUnicode_Compare(code->co_filename, file) : -1;
  Py_DECREF(file);
  if (same != 0) PyErr_Clear();
  return same == 0;
}

// response.json() of a reply. For a reply of the meter whose text is UTF-8
// (no other charset named), while json.loads, its default decoder and the
// reply type's json are the standard ones, the body is decoded and scanned
// here as json.loads does it: one scan from the first character that must
// end at the last. Anything else (leading or trailing whitespace, a BOM, an
// error, a replaced loads) goes to response.json(), which gives the same
// value or raises as it always did.
inline py::object json_of(py::handle response) {
  const Names& n = Names::of();
  const vt::ai::HttpResponse* r = meter_response(response);
  struct Originals {
    PyObject *json_module, *json_method, *loads, *decoder, *scan_once, *decode, *raw_decode, *loads_name,
        *decoder_name, *scan_once_name, *decode_name, *raw_decode_name;
  };
  static Originals* orig = nullptr;  // set under the GIL, kept for the process
  if (r && !orig) {
    // Taken only when each is the standard one: one a host replaced before
    // the first reply is never mistaken for it.
    py::object json = vt::bind::imported("json");
    py::object loads = attr_of(json, py::str("loads"));
    py::object decoder = attr_of(json, py::str("_default_decoder"));
    PyTypeObject* dtype = Py_TYPE(decoder.ptr());
    PyObject* decode = _PyType_Lookup(dtype, py::str("decode").ptr());
    PyObject* raw_decode = _PyType_Lookup(dtype, py::str("raw_decode").ptr());
    PyObject* method = _PyType_Lookup(Py_TYPE(response.ptr()), n.json.ptr());
    PyObject* fn = method && PyInstanceMethod_Check(method) ? PyInstanceMethod_GET_FUNCTION(method) : nullptr;
    const bool own_method =
        fn && PyCFunction_Check(fn) && std::string_view(reinterpret_cast<PyCFunctionObject*>(fn)->m_ml->ml_name) == "json" &&
        reinterpret_cast<PyCFunctionObject*>(fn)->m_module &&
        PyUnicode_Check(reinterpret_cast<PyCFunctionObject*>(fn)->m_module) &&
        PyUnicode_CompareWithASCIIString(reinterpret_cast<PyCFunctionObject*>(fn)->m_module,
                                         "core.observability.outbound_call_meter") == 0;
    if (!own_method || !is_stdlib_function(loads.ptr(), "json", "loads") ||
        !is_stdlib_function(decode, "json.decoder", "JSONDecoder.decode") ||
        !is_stdlib_function(raw_decode, "json.decoder", "JSONDecoder.raw_decode"))
      return attr_of(response, n.json)();
    auto* o = new Originals{};
    o->loads_name = PyUnicode_InternFromString("loads");
    o->decoder_name = PyUnicode_InternFromString("_default_decoder");
    o->scan_once_name = PyUnicode_InternFromString("scan_once");
    o->decode_name = PyUnicode_InternFromString("decode");
    o->raw_decode_name = PyUnicode_InternFromString("raw_decode");
    o->json_module = json.inc_ref().ptr();
    o->scan_once = attr_of(decoder, o->scan_once_name).release().ptr();
    o->loads = loads.release().ptr();
    o->decoder = decoder.release().ptr();
    o->decode = Py_NewRef(decode);
    o->raw_decode = Py_NewRef(raw_decode);
    o->json_method = Py_NewRef(method);
    orig = o;
  }
  auto slow = [&] { return attr_of(response, n.json)(); };
  if (!r || !orig || _PyType_Lookup(Py_TYPE(response.ptr()), n.json.ptr()) != orig->json_method) return slow();
  // The charset response.text decodes with: only plain UTF-8 is read here.
  if (auto ct = r->headers.find("content-type"); ct != r->headers.end()) {
    std::string v = ct->second;
    for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto pos = v.find("charset="); pos != std::string::npos) {
      std::string c = v.substr(pos + 8);
      c = c.substr(0, c.find_first_of("; "));
      if (c.size() >= 2 && (c.front() == '"' || c.front() == '\'')) c = c.substr(1, c.size() - 2);
      if (!c.empty() && c != "utf-8") return slow();
    }
  }
  py::handle json = orig->json_module;
  py::object loads = attr_of(json, orig->loads_name);
  py::object decoder = attr_of(json, orig->decoder_name);
  if (loads.ptr() != orig->loads || decoder.ptr() != orig->decoder) return slow();
  py::object scan = attr_of(decoder, orig->scan_once_name);
  if (scan.ptr() != orig->scan_once) return slow();
  PyTypeObject* dtype = Py_TYPE(decoder.ptr());
  if (_PyType_Lookup(dtype, orig->decode_name) != orig->decode ||
      _PyType_Lookup(dtype, orig->raw_decode_name) != orig->raw_decode)
    return slow();
  PyObject* text = PyUnicode_DecodeUTF8(r->body.data(), static_cast<Py_ssize_t>(r->body.size()), "replace");
  if (!text) throw py::error_already_set();
  py::object s = py::reinterpret_steal<py::object>(text);
  const Py_ssize_t len = PyUnicode_GET_LENGTH(text);
  if (len == 0) return slow();
  const Py_UCS4 first = PyUnicode_READ_CHAR(text, 0);
  if (first == ' ' || first == '\t' || first == '\n' || first == '\r' || first == 0xFEFF) return slow();
  static PyObject* zero = PyLong_FromLong(0);
  PyObject* args = PyTuple_Pack(2, text, zero);
  if (!args) throw py::error_already_set();
  PyObject* got = PyObject_Call(scan.ptr(), args, nullptr);
  Py_DECREF(args);
  if (!got) {
    // KeyboardInterrupt and the like pass; an error is raised again, as
    // json.loads raises it, by response.json().
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return slow();
  }
  py::object pair = py::reinterpret_steal<py::object>(got);
  if (!PyTuple_CheckExact(got) || PyTuple_GET_SIZE(got) != 2) return slow();
  const Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(got, 1));
  if (end == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return slow();
  }
  if (end != len) return slow();
  return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(got, 0));
}

inline py::object redact(const char* system, py::handle text) {
  return vt::bind::imported("core.observability.logging").attr("redact_external_error")(system, text);
}
// The body of a call's reply redacted for an error text, without any of
// the credential values the call sent.
inline py::object redact_body(const char* system, py::handle call) {
  return meter().attr("_redacted_body")(system, call.attr("response"));
}

// Whether the request options a connection service built for `connection`
// ("auth", "headers", "params") carry a stored credential: a basic-auth
// pair, or a header or parameter that the connection's own defaults do not
// hold, or one whose name marks a secret.
inline bool carries_stored_credential(py::handle connection, py::handle kwargs) {
  if (kwargs.is_none()) return false;
  py::object get = kwargs.attr("get");
  py::object auth = get("auth");
  if (!auth.is_none() && vt::bind::truthy(auth.ptr())) return true;
  for (const char* key : {"headers", "params"}) {
    py::object applied = get(key);
    if (applied.is_none() || !vt::bind::truthy(applied.ptr())) continue;
    py::object defaults = vt::bind::attr_or_none(connection, key[0] == 'h' ? "default_headers" : "default_query_params");
    if (defaults.is_none()) defaults = py::dict();
    for (auto kv : vt::bind::items_of(applied)) {
      py::tuple item = py::reinterpret_borrow<py::tuple>(kv);
      if (vt::obs::is_secret_name(vt::bind::str_text(item[0]))) return true;
      py::object own = defaults.attr("get")(item[0]);
      if (own.is_none() || !own.equal(item[1])) return true;
    }
  }
  return false;
}

// The connection's base URL as text without trailing "/".
inline std::string base_url_of(py::handle connection) {
  py::object b = connection.attr("base_url");
  std::string s = b.is_none() ? std::string() : vt::bind::str_text(b);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A connection's default query parameter as stripped text ("" when absent).
inline std::string param_of(py::handle connection, const char* key) {
  py::object params = connection.attr("default_query_params");
  if (params.is_none()) return "";
  py::object v = params.attr("get")(key);
  if (v.is_none()) return "";
  std::string s = vt::bind::str_text(v);
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The resolver's payload entry as text ("" when absent or false-valued).
inline std::string secret_of(py::handle payload, const char* key) {
  if (payload.is_none() || !vt::bind::truthy(payload.ptr())) return "";
  py::object v = payload.attr("get")(key);
  if (v.is_none() || !vt::bind::truthy(v)) return "";
  return vt::bind::str_text(py::str(v));
}

inline py::object status_text(py::handle call) {
  py::object response = call.attr("response");
  if (response.is_none()) return py::str("n/a");
  return py::str(response.attr("status_code"));
}

inline py::object body_text(py::handle call) {
  py::object response = call.attr("response");
  return response.is_none() ? py::object(py::str("")) : py::object(response.attr("text"));
}

// attr_of(obj, name, None): a missing attribute builds no AttributeError.
inline py::object attr_or_none(py::handle obj, py::handle name) {
  PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  if (PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &value) < 0) throw py::error_already_set();
#else
  if (_PyObject_LookupAttr(obj.ptr(), name.ptr(), &value) < 0) throw py::error_already_set();
#endif
  return value ? py::reinterpret_steal<py::object>(value) : py::none();
}

// A cached token's fields read by hand: pybind11's argument error would
// print the token.
inline std::vector<py::object> token_args(const char* cls, const py::args& args, const py::kwargs& kwargs,
                                          std::initializer_list<const char*> names) {
  std::vector<vt::bind::Param> params;
  for (const char* n : names) params.push_back({n});
  return vt::bind::parse_args(std::string(cls) + ".__init__", args, kwargs, params, true);
}
// A str field as UTF-8; a lone surrogate raises UnicodeEncodeError, as the
// str conversion did, with the rest of the text masked: the error's object
// would otherwise hold the whole token.
inline std::string text_arg(py::handle v, const char* name) {
  if (!PyUnicode_Check(v.ptr())) throw py::type_error(std::string(name) + " must be str, not " + Py_TYPE(v.ptr())->tp_name);
  return std::string(vt::bind::utf8_of(v));
}
inline double float_arg(py::handle v) {
  const double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}
// A token attribute set by hand too: pybind11's error for a wrong value, or
// for its setter called on another object, would print the value.
template <class C>
void def_secret_text(py::class_<C>& cls, const char* name, std::string C::*field) {
  std::string owner = py::str(cls.attr("__name__"));
  cls.def_property(
      name, [field](const C& c) { return c.*field; },
      [field, name, owner](py::handle self, py::handle v) {
        if (!py::isinstance<C>(self))
          throw py::type_error(std::string("descriptor '") + name + "' for '" + owner +
                               "' objects doesn't apply to a '" + Py_TYPE(self.ptr())->tp_name + "' object");
        self.cast<C&>().*field = text_arg(v, name);
      });
}

// What identifies a connection's stored credential without holding it: its
// secret reference and when the record last changed. A token minted under
// another credential is not reused.
inline py::object credential_fingerprint(py::handle connection) {
  const Names& n = Names::of();
  py::object ref = attr_or_none(connection, n.credential_ref);
  py::object updated = attr_or_none(connection, n.updated_at);
  return py::make_tuple(py::str(ref), py::str(updated));
}

// A module-level dict guarded by a threading.Lock: {connection_id: entry},
// with the credential fingerprint each entry was minted under beside it.
struct TokenCache {
  py::object lock, entries, fingerprints = py::dict();
  // The lock's own bound methods, looked up once.
  py::object acquire_fn, release_fn;

  // Holds the lock for a scope; released on every exit, errors included.
  struct Held {
    const TokenCache& c;
    explicit Held(const TokenCache& cache) : c(cache) {
      PyObject* r = PyObject_CallNoArgs(c.acquire_fn.ptr());
      if (!r) throw py::error_already_set();
      Py_DECREF(r);
    }
    ~Held() {
      PyObject *type, *value, *trace;
      PyErr_Fetch(&type, &value, &trace);
      PyObject* r = PyObject_CallNoArgs(c.release_fn.ptr());
      if (r) Py_DECREF(r); else PyErr_Clear();
      PyErr_Restore(type, value, trace);
    }
  };
  static py::object lookup(py::handle dict, py::handle key) {
    PyObject* v = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!v) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return py::none();
    }
    return py::reinterpret_borrow<py::object>(v);
  }
  // The entry, or None when it was minted under another credential.
  py::object get_for(py::handle key, py::handle fingerprint) const {
    py::object v, fp;
    {
      Held held(*this);
      v = lookup(entries, key);
      fp = lookup(fingerprints, key);
    }
    if (!v.is_none() && !fp.is_none() && !fp.equal(fingerprint)) return py::none();
    return v;
  }
  void put_for(py::handle key, py::handle value, py::handle fingerprint) const {
    Held held(*this);
    entries[key] = value;
    fingerprints[key] = fingerprint;
  }
  static TokenCache create(py::module_& m) {
    py::object lock = vt::bind::imported("threading").attr("Lock")();
    TokenCache c{lock, py::dict(), py::dict(), lock.attr("acquire"), lock.attr("release")};
    m.attr("_TOKEN_LOCK") = c.lock;
    m.attr("_TOKEN_CACHE") = c.entries;
    return c;
  }
  py::object get(py::handle key) const {
    Held held(*this);
    return lookup(entries, key);
  }
  void put(py::handle key, py::handle value) const {
    Held held(*this);
    entries[key] = value;
  }
  void drop(py::handle key) const {
    Held held(*this);
    entries.attr("pop")(key, py::none());
  }
};

// An exception class of the module, derived from `base`.
inline py::object make_error(py::module_& m, const char* name, PyObject* base, const char* doc) {
  std::string full = std::string(py::str(m.attr("__name__"))) + "." + name;
  py::object cls = py::reinterpret_steal<py::object>(vt::bind::new_error(full, doc, base));
  m.attr(name) = cls;
  return cls;
}

[[noreturn]] inline void raise(py::handle cls, const std::string& message) {
  PyErr_SetObject(cls.ptr(), py::str(message).ptr());
  throw py::error_already_set();
}

}  // namespace vt::connectors

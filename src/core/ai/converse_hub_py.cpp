// core.ai.converse_hub: the assistant facade ConverseHub (chat and tasks).
//
// The class is a plain Python class whose methods are C++ functions: hosts
// read and replace its attributes (redactor, agent_catalog, _skill_agents,
// ...), subclass it and decorate its methods, so its state lives in the
// instance dict as the host's own objects. The text logic, the preload pool
// and the degraded window are C++ (core/ai/converse/).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/environ.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/lazy.hpp"
#include "bind/logging.hpp"
#include "bind/module.hpp"
#include "core/ai/converse/preload.hpp"
#include "core/ai/converse/text.hpp"
#include "taskloom/schema_py.hpp"
#include "taskloom/scope_py.hpp"
#include "vt/digest.hpp"
#include "vt/clock.hpp"
#include "vt/env.hpp"
#include "vt/errors.hpp"

namespace py = pybind11;
namespace cv = vt::converse;
using vt::bind::Param;
using vt::taskloom::pyb::PyRef;

namespace {

constexpr const char* kLoggerName = "core.ai.converse_hub";
constexpr const char* kUnavailable = "ConverseHub unavailable: Orchestrator not initialized";

// ---------------------------------------------------------------------------
// Text at the boundary: any str a host holds, lone surrogates included.

std::string utf8(py::handle o) {
  py::object s = PyUnicode_Check(o.ptr()) ? py::reinterpret_borrow<py::object>(o) : py::str(o);
  PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
  if (!b) throw py::error_already_set();
  py::bytes bytes = py::reinterpret_steal<py::bytes>(b);
  return std::string(bytes);
}

py::str pystr(const std::string& s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

[[noreturn]] void raise_py(PyObject* type, const std::string& msg) {
  PyErr_SetString(type, msg.c_str());
  throw py::error_already_set();
}

bool truth(py::handle o) {
  const int r = PyObject_IsTrue(o.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object attr(py::handle o, const char* name) { return py::getattr(o, name, py::none()); }

bool is_text(py::handle o) { return PyUnicode_Check(o.ptr()); }
bool is_map(py::handle o) {
  static vt::bind::Lazy<py::object> mapping;
  return PyDict_Check(o.ptr()) ||
         py::isinstance(o, mapping.get([] { return py::module_::import("collections.abc").attr("Mapping"); }));
}
bool is_list_or_tuple(py::handle o) { return PyList_Check(o.ptr()) || PyTuple_Check(o.ptr()); }

std::size_t length(py::handle s) { return static_cast<std::size_t>(PyUnicode_GetLength(s.ptr())); }

py::str head(py::handle s, Py_ssize_t n) {
  py::str t = is_text(s) ? py::reinterpret_borrow<py::str>(s) : py::str(s);
  return py::reinterpret_steal<py::str>(PySequence_GetSlice(t.ptr(), 0, n));
}

// The name of a callable for log lines: its __name__, else its text form.
py::object name_of(py::handle fn) {
  py::object n = attr(fn, "__name__");
  return n.is_none() ? py::object(py::str(fn)) : n;
}

// ---------------------------------------------------------------------------
// Module-level bindings, resolved once at load and kept for the process.

struct Names {
  py::object logging, prompt_logger;
  // framework
  py::object Orchestrator, HierarchicalOrchestrator, ApprovalContext, SecurityContext, StreamEventType,
      TraceContext, SpanCollector, CancellationToken, ToolRegistry, LLMFactory, client_context_scope,
      system_introspection_tool, ThreadManager, MemorySaver, use_host_frame, current_host_frame, scoped_thread_id;
  py::object VTConfig, get_module_config_or_load;
  // neighbours (least forms where a neighbour is absent)
  py::object use_agent_role, SkillAgent, DEFAULT_AGENT_CATALOG, ZellExecutionBackend, ZellRequestType,
      classify_request_type, resolve_role_spec, RequestTypeRegistry, PromptLibrary, PromptSpec;
  py::object document_list, document_lookup, knowledge_graph_query, vector_store_search, platform_help,
      platform_help_enricher, iter_builtin_tools;
  py::object DEFAULT_CAPABILITY, build_model_router, resolve_tl_config_for_capability;
  py::object ProjectGraphEntityType, ProjectGraphPredicate, ProjectVectorDocumentType, RepositoryTopology;
  py::object RedactionMiddleware, MarkingBlockedError, PrivacyRedactor;
  py::object host_frame_call, host_frame_stream, host_lifecycle_call, host_lifecycle_stream;  // none: own
  py::object run_id_var;
  // The function under ConverseHub.resolve_skill_agent, to tell it from a
  // host's replacement.
  py::object resolve_skill_agent_fn;
  // The security context of the task running on this context (its own
  // approvals), read by approval-guarded tools; None outside a task.
  py::object task_security_var;
  double preload_timeout = 6.0;
  double kg_ttl = 300.0;
};

Names& N() {
  static Names* n = new Names();
  return *n;
}

py::object import_opt(const char* module) {
  try {
    return py::module_::import(module);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    return py::none();
  }
}

py::object from_opt(py::handle module, const char* name) {
  if (module.is_none()) return py::none();
  return attr(module, name);
}

// ---------------------------------------------------------------------------
// Logging through the host's logging package (caplog sees the arguments).

template <class... A>
void log_at(py::handle logger, const char* level, const char* fmt, A&&... args) {
  logger.attr(level)(fmt, std::forward<A>(args)...);
}

py::object hub_logger(py::handle self) {
  py::object lg = attr(self, "logger");
  if (lg.is_none()) lg = N().logging.attr("getLogger")(kLoggerName);
  return lg;
}

// Whether logger.<method>(...) would do nothing at `level`: the method is
// logging.Logger's own (not replaced on the instance or in a subclass) and
// the logger is not enabled for the level. The callers then skip building
// texts that only the record would use.
bool log_call_is_noop(py::handle logger, const char* method, int level) {
  // Only a missing method reads as "not logging's": any other error of the
  // lookup (an interrupt) leaves here, as from logger.<method>(...).
  py::object bound = vt::bind::attr_or_none(logger, method);
  if (!PyMethod_Check(bound.ptr()) ||
      !vt::bind::is_logging_method(PyMethod_GET_FUNCTION(bound.ptr()), ("Logger." + std::string(method)).c_str()))
    return false;
  return !truth(logger.attr("isEnabledFor")(level));
}

// ERROR with the traceback of `e`.
template <class... A>
void log_exception(py::handle logger, py::error_already_set& e, const char* fmt, A&&... args) {
  py::dict kw;
  kw["exc_info"] = e.value();
  logger.attr("error")(fmt, std::forward<A>(args)..., **kw);
}

// ---------------------------------------------------------------------------
// Python context managers entered from C++.

class Scope {
 public:
  Scope() = default;
  explicit Scope(py::object cm) { enter(std::move(cm)); }
  ~Scope() {
    try {
      if (cm_) leave_ok();
    } catch (...) {
    }
  }
  py::object enter(py::object cm) {
    cm_ = std::move(cm);
    value_ = cm_.attr("__enter__")();
    return value_;
  }
  bool active() const { return bool(cm_); }
  const py::object& value() const { return value_; }
  void leave_ok() {
    if (!cm_) return;
    py::object cm = std::move(cm_);
    cm_ = py::object();
    cm.attr("__exit__")(py::none(), py::none(), py::none());
  }
  void leave_error(py::error_already_set& e) {
    if (!cm_) return;
    py::object cm = std::move(cm_);
    cm_ = py::object();
    py::object tb = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::object(py::none());
    cm.attr("__exit__")(e.type(), e.value(), tb);
  }
  void leave_signal(py::handle type, py::handle value) {
    if (!cm_) return;
    py::object cm = std::move(cm_);
    cm_ = py::object();
    cm.attr("__exit__")(type, value, py::none());
  }

 private:
  py::object cm_;
  py::object value_;
};

// ---------------------------------------------------------------------------
// Environment writes go through os.environ.

void set_env_if_unset(const std::vector<std::pair<std::string, std::string>>& values) {
  py::object environ = py::module_::import("os").attr("environ");
  // No C++ lock here: os.environ's item access is Python code, which can
  // hand the GIL to a thread that would then wait on the lock holding it.
  for (const auto& [k, v] : values)
    if (!environ.attr("__contains__")(k).cast<bool>()) environ.attr("__setitem__")(k, v);
}

// ---------------------------------------------------------------------------
// Literal values to Python.

// A literal the host refuses to build (a decimal integer past its digit
// limit): the text holds no structure for this reader.
struct LiteralRefused {};

// A new reference from the C API, or LiteralRefused with the error cleared.
py::object checked(PyObject* made) {
  if (!made) {
    if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_OverflowError) ||
        PyErr_ExceptionMatches(PyExc_MemoryError)) {
      PyErr_Clear();
      throw LiteralRefused{};
    }
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(made);
}

py::object literal_to_py(const cv::Literal& v) {
  using K = cv::Literal::Kind;
  switch (v.kind) {
    case K::None: return py::none();
    case K::Bool: return py::bool_(v.boolean);
    // A decimal integer past sys.get_int_max_str_digits() is refused here, as
    // the host's own readers refuse it.
    case K::Int: return checked(PyLong_FromString(v.text.c_str(), nullptr, v.base));
    case K::Float: return py::float_(v.real);
    case K::Complex: return checked(PyComplex_FromDoubles(v.real, v.imag));
    case K::Str: return pystr(v.text);
    case K::Bytes: return py::bytes(v.text);
    case K::List: {
      py::list out;
      for (const auto& x : v.items) out.append(literal_to_py(x));
      return out;
    }
    case K::Tuple: {
      py::list out;
      for (const auto& x : v.items) out.append(literal_to_py(x));
      return py::tuple(out);
    }
    case K::Set: {
      py::set out;
      for (const auto& x : v.items) out.add(literal_to_py(x));
      return out;
    }
    case K::Dict: {
      py::dict out;
      for (std::size_t k = 0; k + 1 < v.items.size(); k += 2) out[literal_to_py(v.items[k])] = literal_to_py(v.items[k + 1]);
      return out;
    }
  }
  return py::none();
}

bool is_struct(py::handle o) { return PyList_Check(o.ptr()) || PyTuple_Check(o.ptr()) || is_map(o); }

// _try_parse_struct: the list, tuple or map in a text, else None.
py::object try_parse_struct(py::handle text) {
  if (!is_text(text)) return py::none();
  std::string s = utf8(text);
  // Python's literal reader refuses source holding a NUL, and JSON allows
  // none outside its escapes: such text holds no structure.
  if (s.find('\0') != std::string::npos) return py::none();
  if (auto lit = cv::parse_literal(s)) {
    using K = cv::Literal::Kind;
    if (lit->kind == K::List || lit->kind == K::Tuple || lit->kind == K::Dict) {
      try {
        return literal_to_py(*lit);
      } catch (const LiteralRefused&) {
        // on to JSON
      }
    }
  }
  if (cv::json_nesting_exceeds(s, cv::kMaxLiteralDepth)) return py::none();
  try {
    py::object v = py::module_::import("json").attr("loads")(text);
    if (is_struct(v)) return v;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError) && !e.matches(PyExc_MemoryError)) throw;
  }
  return py::none();
}

// ---------------------------------------------------------------------------
// Reply clean-up (module functions).

bool looks_like_result_dump(py::handle items) {
  bool any_map = false;
  for (py::handle item : items) {
    if (!is_map(item)) continue;
    any_map = true;
    auto has_all = [&](std::initializer_list<const char*> keys) {
      for (const char* k : keys)
        if (!item.attr("__contains__")(k).cast<bool>()) return false;
      return true;
    };
    if (!has_all({"subject", "predicate", "object"}) && !has_all({"score", "metadata"})) return false;
  }
  return any_map;
}

py::object stream_delta_text(py::handle content, int depth = 0);

py::object stream_delta_text(py::handle content, int depth) {
  if (content.is_none()) return py::str("");
  if (depth > cv::kMaxLiteralDepth) return py::str("");  // nesting this deep is no answer text
  if (is_map(content) && !content.attr("__contains__")("type").cast<bool>() &&
      content.attr("__contains__")("content").cast<bool>()) {
    py::object inner = content.attr("get")("content");
    return stream_delta_text(inner, depth + 1);
  }
  py::object structure;
  if (is_struct(content)) {
    structure = py::reinterpret_borrow<py::object>(content);
  } else if (is_text(content)) {
    py::str t = py::reinterpret_borrow<py::str>(content);
    py::object stripped = t.attr("lstrip")();
    if (length(stripped) == 0) return t;
    py::object first = stripped[py::int_(0)];
    if (!first.equal(py::str("[")) && !first.equal(py::str("{"))) return t;
    structure = try_parse_struct(t);
    if (structure.is_none()) return t;
  } else {
    return py::str(content);
  }
  py::list items;
  if (is_map(structure)) items.append(structure);
  else
    for (py::handle x : structure) items.append(x);
  bool typed = false;
  for (py::handle x : items)
    if (is_map(x) && x.attr("__contains__")("type").cast<bool>()) typed = true;
  if (typed) {
    py::list pieces;
    for (py::handle x : items) {
      if (is_text(x)) {
        pieces.append(x);
      } else if (is_map(x) && x.attr("__contains__")("type").cast<bool>()) {
        py::object type = x.attr("get")("type");
        if (!type.equal(py::str("text")) && !type.equal(py::str("output_text"))) continue;
        py::object t = x.attr("get")("text");
        if (t.is_none()) continue;
        pieces.append(is_text(t) ? t : stream_delta_text(t, depth + 1));
      }
    }
    return py::str("").attr("join")(pieces);
  }
  if (looks_like_result_dump(items)) return py::str("");
  return is_text(content) ? py::reinterpret_borrow<py::object>(content) : py::object(py::str(""));
}

py::tuple strip_harmony(py::handle text) {
  if (!is_text(text)) return py::make_tuple(text, 0);
  auto [out, n] = cv::strip_harmony_leakage(utf8(text));
  if (n == 0) return py::make_tuple(text, 0);
  return py::make_tuple(pystr(out), n);
}

py::str truncate_py(py::handle text, Py_ssize_t head_n = 200, Py_ssize_t tail_n = 200) {
  py::str t = is_text(text) ? py::reinterpret_borrow<py::str>(text) : py::str(text);
  return pystr(cv::truncate(utf8(t), head_n, tail_n));
}

// ---------------------------------------------------------------------------
// Lifecycle events and host frames (least forms used when the support
// modules are absent).

py::object hub_host_frame(py::handle self) { return self.attr("_host_frame")(); }

py::dict lifecycle_event(py::handle self, const std::string& path, const char* state, py::object run_id,
                         py::object parent, py::object reason) {
  py::dict ev;
  ev["contract_version"] = "1.0";
  ev["event_id"] = vt::digest::uuid4();
  ev["run_id"] = run_id;
  ev["parent_run_id"] = parent;
  py::object tid = attr(self, "thread_id");
  ev["thread_id"] = (tid.is_none() || !truth(tid)) ? py::object(py::none()) : py::object(py::str(tid));
  ev["path"] = path;
  ev["state"] = state;
  ev["summary"] = std::string(state) == "attempted" ? "host call attempted" : "host call " + std::string(state);
  ev["observed_at"] = vt::clock::now_isoformat_utc();
  ev["outcome_verified"] = std::string(state) == "succeeded";
  ev["reason_code"] = reason;
  return ev;
}

// Runs `call` inside the host frame and with lifecycle reports.
py::object governed_call(py::handle self, const std::string& path, const std::function<py::object()>& call) {
  py::object frame = hub_host_frame(self);
  Scope frame_scope(N().use_host_frame(frame));
  py::object var = N().run_id_var;
  py::object parent = var.attr("get")(py::none());
  py::str run_id(vt::digest::uuid4());
  py::object token = var.attr("set")(run_id);
  struct Reset {
    py::object var, token;
    ~Reset() {
      try {
        var.attr("reset")(token);
      } catch (...) {
      }
    }
  } reset{var, token};
  self.attr("_notify_host_lifecycle")(lifecycle_event(self, path, "attempted", run_id, parent, py::none()));
  py::object result;
  try {
    result = call();
  } catch (py::error_already_set& e) {
    try {
      py::object reason = e.type().attr("__name__");
      self.attr("_notify_host_lifecycle")(lifecycle_event(self, path, "failed", run_id, parent, reason));
    } catch (py::error_already_set& e2) {
      if (!e2.matches(PyExc_Exception)) throw;
      log_exception(hub_logger(self), e2, "Host lifecycle failure notification failed");
    }
    throw;
  }
  self.attr("_notify_host_lifecycle")(lifecycle_event(self, path, "succeeded", run_id, parent, py::none()));
  return result;
}

// ---------------------------------------------------------------------------
// Defining the class: methods are instance methods over C++ functions.

py::object method(py::cpp_function f) {
  return py::reinterpret_steal<py::object>(PyInstanceMethod_New(f.ptr()));
}

using Args = std::vector<py::object>;

// `text`: the description help() shows; `returns`: the result's type;
// `overloads`: typed forms in its place, where the result depends on an argument.
template <class F>
py::object parsed_method(const char* qualname, std::vector<Param> params, F f, const char* text = "",
                         const char* returns = nullptr, std::vector<vt::bind::Overload> overloads = {}) {
  auto sig = std::make_shared<vt::bind::Signature>(qualname, std::move(params), true, returns, std::move(overloads));
  // The real parameters in the docstring's text signature, not (*args, **kwargs).
  py::options options;
  options.disable_function_signatures();
  // The text signature must carry the function's own name to be found.
  std::string doc = sig->doc(text);
  if (doc.rfind("__init__(", 0) == 0) doc.replace(0, 9, "init(");
  return method(py::cpp_function(
      [sig, f](py::object self, py::args args, py::kwargs kwargs) -> py::object {
        vt::bind::PythonGate::HostCall call;
        return f(self, sig->bind(args, kwargs));
      },
      // pybind11 treats a function named __init__ as a C++ constructor.
      py::name(std::string(qualname) == "ConverseHub.__init__"
                   ? "init"
                   : std::string(qualname).substr(std::string(qualname).find('.') + 1).c_str()),
      py::doc(doc.c_str())));
}

Param req(const char* n, const char* type = nullptr) { return Param{n, py::object(), false, type}; }
Param opt(const char* n, py::object d = py::none(), const char* type = nullptr) { return Param{n, std::move(d), false, type}; }
Param kw(const char* n, py::object d = py::none(), const char* type = nullptr) { return Param{n, std::move(d), true, type}; }
Param kwreq(const char* n, const char* type = nullptr) { return Param{n, py::object(), true, type}; }
// The prompt input of the task operations: text, or a structured prompt rendered to text.
constexpr const char* kPrompt = "str | core.ai.prompts.spec.PromptSpec";

}  // namespace

#include "core/ai/converse_hub_methods.inc"

// core.tool_generation.execution: the tool executor. Each call runs the
// tool's function in a fresh sandboxed child interpreter (see
// _sandbox_exec) and returns ExecutionResult(ok, result, mode, error).
//
//   ex = ToolExecutor("sandbox_net", allowlist=["math"], memory_mb=128, disk_mb=32)
//   r = ex.execute(code, "area", {"r": 2.0})    # r.ok, r.result / r.error
//
// Construction logs one INFO line naming the layers in force. The keyword
// _landlock_abi (tests) asks the child for a lower Landlock ABI than the
// kernel's, as an older kernel would give; it never asks for more.
#include <pybind11/pybind11.h>

#include <cmath>

#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "bind/annotated.hpp"
#include "core/tool_generation/execution.hpp"

namespace py = pybind11;
namespace tg = vt::toolgen;

namespace {

struct ExecutionResult {
  py::object ok, result, mode, error;
};

struct ToolExecutor {
  tg::ExecutorConfig cfg;
};

// memory_mb: a whole or finite number of MiB from 1 to 1 TiB (the child
// raises anything below 64 to 64); None is the default 256.
long long memory_mb_of(py::object v) {
  if (v.is_none()) return 256;
  if (PyBool_Check(v.ptr()) || !(PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())))
    throw py::type_error("memory_mb must be a number of MiB, not " +
                         vt::bind::str_text(py::str(v.get_type().attr("__name__"))));
  constexpr long long kMax = 1LL << 20;
  const char* range = "memory_mb must be a finite number of MiB from 1 to 1048576";
  if (PyFloat_Check(v.ptr())) {
    double d = PyFloat_AsDouble(v.ptr());
    if (!std::isfinite(d) || !(d >= 1) || d > static_cast<double>(kMax)) throw py::value_error(range);
    return static_cast<long long>(d);
  }
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (overflow || n < 1 || n > kMax) throw py::value_error(range);
  return n;
}

}  // namespace

PYBIND11_MODULE(execution, m) {
  vt::bind::install_common(m);
  m.doc() = "The sandboxed executor of generated tools.";

  py::class_<ExecutionResult> res(m, "ExecutionResult", "The outcome of one tool invocation.");
  res.def(py::init([](py::object ok, py::object result, py::object mode, py::object error) {
            return ExecutionResult{ok, result, mode, error};
          }),
          py::kw_only(), py::arg("ok"), py::arg("result") = py::none(), py::arg("mode") = py::none(),
          py::arg("error") = py::none());
  vt::bind::def_record(res, {}, vt::bind::field("ok", &ExecutionResult::ok),
                       vt::bind::field("result", &ExecutionResult::result),
                       vt::bind::field("mode", &ExecutionResult::mode),
                       vt::bind::field("error", &ExecutionResult::error));

  py::class_<ToolExecutor>(m, "ToolExecutor", "Runs generated tools in a sandboxed child interpreter.")
      .def(py::init([](vt::bind::As<"str"> mode, py::object memory_mb, py::object allowlist, double timeout_s,
                       vt::bind::As<"int"> output_cap, py::object bwrap, py::object python, vt::bind::As<"int"> disk_mb,
                       py::object landlock_abi) {
             ToolExecutor ex;
             ex.cfg.mode = vt::bind::utf8_text(mode, "mode");
             ex.cfg.memory_mb = memory_mb_of(memory_mb);
             if (!allowlist.is_none()) {
               // A single name would be read letter by letter.
               if (PyUnicode_Check(allowlist.ptr()) || PyBytes_Check(allowlist.ptr()) ||
                   PyByteArray_Check(allowlist.ptr()) || !PyObject_HasAttrString(allowlist.ptr(), "__iter__"))
                 throw py::type_error("allowlist must be an iterable of module names (str), not " +
                                      vt::bind::str_text(py::str(allowlist.get_type().attr("__name__"))));
               for (py::handle a : allowlist) {
                 if (!PyUnicode_Check(a.ptr())) throw py::type_error("allowlist entries must be str");
                 ex.cfg.allowlist.push_back(vt::bind::utf8_text(a, "allowlist entry"));
               }
             }
             // An infinite or huge wall clock would overflow into one that expires at once; one
             // below a millisecond expires before the child starts.
             if (!std::isfinite(timeout_s) || !(timeout_s >= 0.001) || timeout_s > tg::kMaxTimeoutSeconds)
               throw py::value_error("timeout_s must be a finite number of seconds from 0.001 to 3600");
             ex.cfg.timeout_s = timeout_s;
             ex.cfg.disk_mb = vt::bind::clamped_int(disk_mb, 1, 1LL << 20);
             ex.cfg.output_cap = static_cast<std::size_t>(vt::bind::clamped_int(output_cap, 1024, 1LL << 30));
             if (!bwrap.is_none()) ex.cfg.bwrap = vt::bind::truthy(bwrap);
             // Only ever less than the kernel offers: how a test sees an older kernel.
             if (!landlock_abi.is_none())
               ex.cfg.landlock_abi = static_cast<int>(vt::bind::clamped_int(landlock_abi, 0, 1 << 16));
             py::object exe = python.is_none() ? py::module_::import("sys").attr("executable") : python;
             ex.cfg.python = vt::bind::str_text(exe);
             py::object spec = py::module_::import("importlib.util").attr("find_spec")("core.tool_generation._sandbox_exec");
             if (spec.is_none()) throw py::import_error("core.tool_generation._sandbox_exec is not installed");
             ex.cfg.child_module = vt::bind::str_text(spec.attr("origin"));
             // The first call probes the machine: not under the GIL.
             vt::bind::without_gil([&] { tg::log_layers(ex.cfg); });
             return ex;
           }),
           py::arg("mode") = "sandbox_isolated", py::kw_only(), py::arg("memory_mb") = 256,
           py::arg("allowlist") = py::none(), py::arg("timeout_s") = 10.0, py::arg("output_cap") = 1048576,
           py::arg("bwrap") = py::none(), py::arg("python") = py::none(), py::arg("disk_mb") = 64,
           py::arg("_landlock_abi") = py::none())
      .def_property_readonly("mode", [](const ToolExecutor& e) { return e.cfg.mode; })
      .def_property_readonly("uses_bwrap", [](const ToolExecutor& e) {
        const auto& s = vt::bind::without_gil([]() -> const tg::SandboxSupport& { return tg::sandbox_support(); });
        return e.cfg.bwrap.value_or(s.bwrap) && s.bwrap;
      })
      .def(
          "execute",
          [](const ToolExecutor& ex, vt::bind::As<"str"> code, vt::bind::As<"str"> name, py::object input) {
            std::string c = vt::bind::utf8_text(code, "code");
            std::string n = vt::bind::utf8_text(name, "name");
            vt::json::Value in = vt::bind::to_json(input);
            tg::ExecutionOutcome out = vt::bind::without_gil([&] { return tg::execute(ex.cfg, c, n, in); });
            py::object result = py::none();
            if (out.ok) {
              try {
                result = vt::bind::to_py(out.result);
              } catch (py::error_already_set& e) {
                // Too deep for this interpreter, say: a failed outcome, as any unreadable line.
                if (!e.matches(PyExc_Exception)) throw;
                out.ok = false;
                out.error = "unreadable result from tool '" + n + "': " + vt::bind::str_text(py::str(e.value()));
              }
            }
            py::object err = out.error ? py::object(vt::bind::py_text(*out.error)) : py::object(py::none());
            return ExecutionResult{py::bool_(out.ok), result, py::str(out.mode), err};
          },
          py::arg("code"), py::arg("name"), py::arg("input"),
          "Run function `name` of `code` with `input` in the sandbox; never in this process.");

  m.def("sandbox_support", [] {
    // The first call probes the machine (bubblewrap runs once): not under the GIL.
    const auto& s = vt::bind::without_gil([]() -> const tg::SandboxSupport& { return tg::sandbox_support(); });
    py::dict d;
    d["seccomp"] = s.seccomp;
    d["landlock_abi"] = s.landlock_abi;
    d["bwrap"] = s.bwrap;
    return d;
  }, "The confinement layers this machine offers.");
}

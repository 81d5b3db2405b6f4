// core.registry.engine_fronts: one facade per roster engine over a host
// backing service, and the registry that binds and reports them. Tables and
// messages come from engine_fronts.cpp; backings and hooks are host objects.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "bind/annotated.hpp"
#include "bind/convert.hpp"
#include "bind/enums.hpp"
#include "bind/exceptions.hpp"
#include "bind/json.hpp"
#include "bind/lazy.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/registry/engine_fronts.hpp"
#include "core/registry/roster_catalog.hpp"
#include "core/registry/roster_ids_py.hpp"
#include "vt/log.hpp"

namespace py = pybind11;
namespace reg = vt::registry;

namespace {

using Engines = vt::bind::StrEnum<reg::EngineId>;
const Engines& engines() { return Engines::cached("core.registry.roster_ids"); }

// The C++ state behind each facade object. The engine is not stored here: the methods read it from
// the object's Python type, which is why one struct serves every generated class.
struct Facade {
  // None means unbound, and invoke then raises RuntimeError.
  py::object backing;
  // None means no hook; otherwise it is called with the engine id and a name.
  py::object provenance;
};

// These three are filled in while the module initialises, before any facade can be created. The
// two pointers own objects that are never deleted, so no reference is dropped after the
// interpreter has shut down.
py::handle not_executable_type;
py::object* getattr_static = nullptr;
py::object* missing = nullptr;

// The Python error must be set before error_already_set is constructed, because its constructor
// takes over the pending error. Callers therefore need no return after this call.
[[noreturn]] void raise(py::handle type, const std::string& message) {
  PyErr_SetObject(type.ptr(), vt::bind::py_text(message).ptr());
  throw py::error_already_set();
}

// The class-level engine of a facade object or class; none for the base.
std::optional<reg::EngineId> engine_of(py::handle cls) {
  // A class without the attribute is treated like one whose engine_id is None, so callers get an
  // empty optional and not an exception.
  py::object id = py::getattr(cls, "engine_id", py::none());
  return engines().try_from_py(id);
}

// The word None stands in for the label when the class has no engine, so the error messages can
// still be built for the base class.
std::string label_of(const std::optional<reg::EngineId>& e) { return e ? reg::label_for(*e) : std::string("None"); }

// The checks run in a fixed order: mapped operation, bound backing, callable member, then hook and
// call. The first failure decides the error, so an unmapped capability on an unbound facade raises
// CapabilityNotExecutable, not the RuntimeError for a missing backing. For example, recur on
// BriscaFacade looks up enqueue_due_schedules and calls that member of the backing. invoke_fast
// repeats the same sequence, so a change to one belongs in both.
py::object invoke(py::handle self, py::handle capability, py::handle args, py::handle kwargs) {
  // The table is read from the type, so an attribute named operations set on a single instance has
  // no effect here.
  py::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()));
  py::object operations = cls.attr("operations");
  py::object op = operations.attr("get")(capability);
  if (op.is_none()) {
    raise(not_executable_type, label_of(engine_of(cls)) + " has no executable operation for capability '" +
                                   vt::bind::str_text(capability) + "'");
  }
  const Facade& f = self.cast<const Facade&>();
  if (f.backing.is_none()) {
    auto e = engine_of(cls);
    raise(PyExc_RuntimeError, e ? reg::no_backing_message(*e) : "None facade has no backing implementation");
  }
  // This is a full attribute lookup, so properties and __getattr__ on the backing do run, unlike
  // in capability_status.
  PyObject* member = PyObject_GetAttr(f.backing.ptr(), op.ptr());
  if (!member) {
    // Only AttributeError means that the operation is not exposed. Any other error raised during
    // the lookup reaches the caller unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
  }
  // After a cleared AttributeError the pointer is null, which gives an empty object; the next test
  // relies on that to treat absent and non-callable members alike.
  py::object fn = py::reinterpret_steal<py::object>(member);
  if (!fn || !PyCallable_Check(fn.ptr())) {
    raise(not_executable_type, label_of(engine_of(cls)) + " backing does not expose '" + vt::bind::str_text(op) +
                                   "' for capability '" + vt::bind::str_text(capability) + "'");
  }
  // The hook runs before the operation and receives the capability name, such as schedule, not the
  // operation name create_schedule. If the hook raises, the operation is not run, and a recorded
  // call says nothing about whether the operation then succeeded.
  if (!f.provenance.is_none()) f.provenance(cls.attr("engine_id"), capability);
  // A null kwargs handle means no keywords, which is how the methods with only positional
  // arguments call this.
  PyObject* out = PyObject_Call(fn.ptr(), args.ptr(), kwargs ? kwargs.ptr() : nullptr);
  if (!out) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(out);
}

// invoke(capability, *args, **kwargs) as a fast-call method: the forwarded
// arguments reach the backing operation without being packed again.
PyObject* invoke_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The interpreter calls this function directly, without pybind11's wrapper, so no C++ exception
  // may leave it. Every failure must end as a pending Python error together with a null return.
  try {
    // nargs counts positional arguments only, so invoke(capability='route') arrives with zero and
    // is refused here.
    if (nargs < 1) {
      PyErr_SetString(PyExc_TypeError, "invoke() missing required argument 'capability'");
      return nullptr;
    }
    py::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(self));
    // Borrowed from the caller's argument array, which stays alive for the length of the call, so
    // no reference is taken.
    py::handle capability = args[0];
    py::object operations = py::reinterpret_steal<py::object>(PyObject_GetAttrString(cls.ptr(), "operations"));
    if (!operations) return nullptr;
    // Here a missing key shows up as KeyError, where invoke() gets None from get(). Only KeyError
    // becomes CapabilityNotExecutable; an unhashable capability keeps its own TypeError.
    PyObject* op_raw = PyObject_GetItem(operations.ptr(), capability.ptr());
    if (!op_raw) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
      PyErr_Clear();
      raise(not_executable_type, label_of(engine_of(cls)) + " has no executable operation for capability '" +
                                     vt::bind::str_text(capability) + "'");
    }
    py::object op = py::reinterpret_steal<py::object>(op_raw);
    // A key mapped to None counts as unmapped, which matches what invoke() does.
    if (op.is_none())
      raise(not_executable_type, label_of(engine_of(cls)) + " has no executable operation for capability '" +
                                     vt::bind::str_text(capability) + "'");
    const Facade& f = py::handle(self).cast<const Facade&>();
    if (f.backing.is_none()) {
      auto e = engine_of(cls);
      raise(PyExc_RuntimeError, e ? reg::no_backing_message(*e) : "None facade has no backing implementation");
    }
    // The new reference is held in fn from here on, so the member stays alive even if the hook
    // below changes the backing.
    PyObject* member = PyObject_GetAttr(f.backing.ptr(), op.ptr());
    if (!member) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
      PyErr_Clear();
    }
    py::object fn = py::reinterpret_steal<py::object>(member);
    if (!fn || !PyCallable_Check(fn.ptr()))
      raise(not_executable_type, label_of(engine_of(cls)) + " backing does not expose '" + vt::bind::str_text(op) +
                                     "' for capability '" + vt::bind::str_text(capability) + "'");
    if (!f.provenance.is_none()) {
      py::object engine = py::reinterpret_steal<py::object>(PyObject_GetAttrString(cls.ptr(), "engine_id"));
      if (!engine) return nullptr;
      // The array holds borrowed pointers: engine owns the first until the end of this block, and
      // the caller owns the second.
      PyObject* pair[2] = {engine.ptr(), capability.ptr()};
      PyObject* r = PyObject_Vectorcall(f.provenance.ptr(), pair, 2, nullptr);
      if (!r) return nullptr;
      // The hook's result is ignored, but it is a new reference and has to be released.
      Py_DECREF(r);
    }
    // Keyword values follow the positional ones in the same array, so stepping over the capability
    // shifts both together. For invoke('schedule', a, b=1) the array is 'schedule', a, 1 with
    // nargs 2 and kwnames ('b',); the backing operation gets a, 1 with nargs 1 and the same
    // kwnames. A null result passes straight through with its error set.
    return PyObject_Vectorcall(fn.ptr(), args + 1, static_cast<std::size_t>(nargs - 1), kwnames);
  } catch (py::error_already_set& e) {
    // Puts the caught error back as the pending one. This handler and the next must stay ahead of
    // the std::exception one, since both types derive from it and would otherwise lose their
    // Python type and become RuntimeError.
    e.restore();
    return nullptr;
  } catch (const py::builtin_exception& e) {
    e.set_error();
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
}

// The descriptor made from this keeps a pointer to it, so it needs static storage. The flags must
// match invoke_fast's parameter list, because the casts remove any check by the compiler. The part
// of the text before the dashes is what Python reads as the signature.
PyMethodDef invoke_def = {"invoke", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&invoke_fast)),
                          METH_FASTCALL | METH_KEYWORDS,
                          "invoke($self, capability, /, *args, **kwargs)\n--\n\nRuns the backing operation mapped to the "
                          "capability with the arguments given, after the provenance hook."};

// Reports on each declared capability, not each mapped one, so a capability without an operation
// still appears, as False. With a backing that has get and record_handoff methods, OrvaneFacade
// gives orchestrate False, handoff True and workflow_state True.
py::dict capability_status(py::handle self) {
  py::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()));
  py::object operations = cls.attr("operations");
  const Facade& f = self.cast<const Facade&>();
  py::dict out;
  for (auto cap : cls.attr("default_capabilities")) {
    bool ok = false;
    py::object op = operations.attr("get")(cap);
    // With no backing every entry stays False, and the lookup is skipped because there is nothing
    // to search.
    if (!op.is_none() && !f.backing.is_none()) {
      // A static lookup: no property, __getattr__ or descriptor of the backing runs.
      py::object member = (*getattr_static)(f.backing, op, *missing);
      // The sentinel is a private object compared by identity, so a member whose value is None is
      // still found, and then fails the callable test. A property is judged as the property object
      // itself, which is not callable.
      ok = !member.is(*missing) && PyCallable_Check(member.ptr());
    }
    out[cap] = py::bool_(ok);
  }
  return out;
}

// An unbound facade also logs a warning on each call, through facade_health.
reg::EngineHealth health(py::handle self) {
  py::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()));
  auto e = engine_of(cls);
  // The base class has no engine, and EngineHealth cannot be built without one.
  if (!e) throw py::type_error("health needs a facade class with an engine_id");
  // Only the presence of a backing is tested; whether it has the mapped operations is left to
  // capability_status.
  return reg::facade_health(*e, !self.cast<const Facade&>().backing.is_none());
}

// A method on a class made at run time: an instance method wrapping a builtin.
template <class F, class... Extra>
void add_method(py::object cls, const char* name, F&& f, const Extra&... extra) {
  // The sibling lookup lets pybind11 chain overloads of the same name. The names added in this
  // module do not exist on the base class, so the lookup gives None and each one starts as a
  // single function.
  py::cpp_function fn(std::forward<F>(f), py::name(name), py::is_method(cls), py::sibling(py::getattr(cls, name, py::none())),
                      extra...);
  py::setattr(cls, name, fn);
}

// Builds the positional tuple for invoke(), in the order listed, with each slot holding its own
// reference.
py::tuple pack(std::initializer_list<py::object> items) {
  py::tuple t(items.size());
  std::size_t i = 0;
  for (const auto& it : items) t[i++] = it;
  return t;
}

struct FacadeRegistry {
  // Keys are EngineId members. Binding an engine again replaces the value but keeps its place, as
  // a Python dict does on assignment to an existing key.
  py::dict facades;  // EngineId -> facade, in first-bind order
};

}  // namespace

PYBIND11_MODULE(engine_fronts, m) {
  vt::bind::install_common(m);
  m.doc() = "Engine facades: one per roster engine, fronting a host backing service with honest capability "
            "status, health and a provenance-recording invoke; and the facade registry.";
  // Imported for its effect only: the module is loaded before the code below asks for EngineId or
  // converts engine ids.
  py::module_::import("core.registry.roster_ids");
  py::module_ roster = py::module_::import("core.registry.roster_catalog");
  getattr_static = new py::object(py::module_::import("inspect").attr("getattr_static"));
  // A fresh object() that is never handed out, so no attribute of a backing can be identical to
  // it.
  missing = new py::object(py::module_::import("builtins").attr("object")());
  py::object proxy = py::module_::import("types").attr("MappingProxyType");
  py::object typing = py::module_::import("typing");
  py::list hook_args;
  hook_args.append(py::module_::import("core.registry.roster_ids").attr("EngineId"));
  // The type of an empty string object is simply str, so the alias reads Callable[[EngineId, str],
  // None].
  hook_args.append(py::type::of(py::str("")));
  m.attr("ProvenanceHook") = typing.attr("Callable")[py::make_tuple(hook_args, py::none())];

  static vt::bind::NamedException not_exec(m, "CapabilityNotExecutable", PyExc_RuntimeError,
                                           "A requested capability has no executable backing operation.");
  // The handle does not own the type. The static above is what lives on for the rest of the
  // process, so raise() can keep using it.
  not_executable_type = not_exec.type();

  py::class_<reg::EngineHealth> health_cls(m, "EngineHealth", "The health of one engine facade.");
  health_cls.def(py::init([](reg::EngineId engine_id, bool ok, bool backing_bound, std::string detail) {
                   return reg::EngineHealth{engine_id, ok, backing_bound, std::move(detail)};
                 }),
                 py::arg("engine_id"), py::arg("ok"), py::arg("backing_bound"), py::arg("detail") = "");
  vt::bind::def_record(health_cls, {.frozen = true, .dict_methods = {}},
                       vt::bind::field("engine_id", &reg::EngineHealth::engine_id),
                       vt::bind::field("ok", &reg::EngineHealth::ok),
                       vt::bind::field("backing_bound", &reg::EngineHealth::backing_bound),
                       vt::bind::field("detail", &reg::EngineHealth::detail));
  health_cls.def("as_dict", [](const reg::EngineHealth& h) { return vt::bind::to_py(h.as_dict()); },
  "The health as a dict.");

  // dynamic_attr gives instances a __dict__, so Python code can set further attributes on a
  // facade.
  py::class_<Facade> base(m, "BaseEngineFacade", py::dynamic_attr(),
                          "Common base of the engine facades: roster charter and modules, declared capabilities, "
                          "honest capability status and health, and invoke.");
  base.def(py::init([](py::object backing, py::object provenance_hook) { return Facade{backing, provenance_hook}; }),
           py::arg("backing") = py::none(), py::kw_only(), py::arg("provenance_hook") = py::none())
      .def_readonly("_backing", &Facade::backing)
      .def_readonly("_provenance", &Facade::provenance)
      .def_property_readonly("charter",
                             [](py::handle self) -> py::object {
                               // The lookup goes through the object's type, so each generated
                               // subclass finds its own roster entry. Without an engine or an
                               // entry the charter is an empty string.
                               auto e = engine_of(py::type::handle_of(self));
                               const auto* r = e ? reg::get_component(reg::value_of(*e)) : nullptr;
                               return vt::bind::py_text(r ? r->charter : "");
                             })
      .def_property_readonly("backing_modules",
                             [](py::handle self) {
                               auto e = engine_of(py::type::handle_of(self));
                               const auto* r = e ? reg::get_component(reg::value_of(*e)) : nullptr;
                               py::list out;
                               // Without a roster entry the list stays empty and the property
                               // gives an empty tuple, not None.
                               if (r)
                                 for (const auto& mod : r->modules) out.append(vt::bind::py_text(mod));
                               return py::tuple(out);
                             })
      .def("capabilities",
           [](py::handle self) { return vt::bind::list_copy(py::type::handle_of(self).attr("default_capabilities")); },
           "The engine's capabilities, in order.")
      .def("capability_status", &capability_status,
           "Each declared capability -> whether it can execute now (a static lookup: no backing code runs).")
      .def(
          "invoke",
          [](py::handle self, py::handle capability, py::args args, py::kwargs kwargs) {
            return invoke(self, capability, args, kwargs);
          },
          py::arg("capability"), "Runs the backing operation mapped to the capability with the arguments given.")
      .def("health", &health,
           "The engine's health: ok when a backing is bound.")
      .def(
          "_record",
          [](const Facade& f, py::handle self_engine, py::handle operation) {
            if (!f.provenance.is_none()) f.provenance(self_engine, operation);
          },
          py::arg("engine_id"), py::arg("operation"))
      .def("_require_backing", [](py::handle self) {
        // Returns the backing or raises, so a caller never receives None from it.
        const Facade& f = self.cast<const Facade&>();
        if (f.backing.is_none()) {
          auto e = engine_of(py::type::handle_of(self));
          raise(PyExc_RuntimeError, e ? reg::no_backing_message(*e) : "None facade has no backing implementation");
        }
        return f.backing;
      });
  {
    // Setting this descriptor replaces the invoke binding defined above, so a call from Python to
    // invoke goes to invoke_fast. The named methods such as schedule() still call the C++
    // invoke(), since they already hold a packed tuple. The descriptor checks that self is an
    // instance of the base class before it calls the function.
    PyObject* descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(base.ptr()), &invoke_def);
    if (!descr) throw py::error_already_set();
    py::setattr(base, "invoke", py::reinterpret_steal<py::object>(descr));
  }
  // _record as the facade family calls it: with the operation alone.
  py::setattr(base, "_record",
              py::cpp_function(
                  [](py::handle self, py::handle operation) {
                    // This assignment replaces the earlier _record binding, which took the engine
                    // id as an argument; here the id comes from the object's class.
                    const Facade& f = self.cast<const Facade&>();
                    if (!f.provenance.is_none())
                      f.provenance(py::type::handle_of(self).attr("engine_id"), operation);
                  },
                  py::name("_record"), py::is_method(base), py::arg("operation")));
  // These defaults let the shared methods work on the base class too: it has no capabilities, and
  // with an empty table invoke ends in CapabilityNotExecutable. The generated classes override all
  // three.
  base.attr("engine_id") = py::none();
  base.attr("default_capabilities") = py::tuple();
  base.attr("operations") = proxy(py::dict());
  {
    // The contract, checked by shape: anything with these four members conforms.
    py::dict ann;
    ann["engine_id"] = py::module_::import("core.registry.roster_ids").attr("EngineId");
    ann["charter"] = py::type::of(py::str(""));
    py::dict ns;
    ns["__annotations__"] = ann;
    ns["__module__"] = m.attr("__name__");
    ns["__doc__"] = "The service contract of one roster engine: engine_id, charter, capabilities(), health().";
    // The two functions have empty bodies because the protocol only needs the names to be present;
    // they are not meant to supply behaviour.
    ns["capabilities"] = py::cpp_function([](py::handle) {}, py::name("capabilities"), py::arg("self"),
    "capabilities(self) -> list[str]: the engine's capabilities, in order.");
    ns["health"] = py::cpp_function([](py::handle) {}, py::name("health"), py::arg("self"),
    "health(self) -> core.registry.engine_fronts.EngineHealth: the engine's health, ok when a backing is bound.");
    // Calling type() with Protocol as the base lets Python pick Protocol's own metaclass, as a
    // class statement would.
    py::object proto = py::module_::import("builtins").attr("type")("EngineFacade",
                                                                     py::make_tuple(typing.attr("Protocol")), ns);
    // The decorator makes isinstance() work by looking for the members, without comparing
    // signatures. Since engine_id and charter are data members, issubclass() against this protocol
    // raises TypeError.
    m.attr("EngineFacade") = typing.attr("runtime_checkable")(proto);
  }

  py::object builtins_type = py::module_::import("builtins").attr("type");
  py::dict classes;
  // Each row becomes a real Python subclass of the base that differs only in its class attributes.
  // The named methods are attached afterwards, so a new row gets invoke and the reports from here
  // but no method of its own.
  for (const auto& spec : reg::facade_specs()) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__doc__"] = "Facade of the " + reg::label_for(spec.engine_id) + " engine.";
    ns["engine_id"] = engines().to_py(spec.engine_id);
    py::list caps;
    for (auto c : spec.capabilities) caps.append(std::string(c));
    ns["default_capabilities"] = py::tuple(caps);
    py::dict ops;
    for (auto [c, o] : spec.operations) ops[py::str(std::string(c))] = std::string(o);
    // The proxy is a read-only view that keeps the dict alive. Since nothing else holds the dict
    // after this pass, Python code cannot change the mapping through the class attribute's value.
    ns["operations"] = proxy(ops);
    py::object cls = builtins_type(std::string(spec.class_name), py::make_tuple(base), ns);
    m.attr(py::str(std::string(spec.class_name))) = cls;
    classes[engines().to_py(spec.engine_id)] = cls;
  }
  // Filled before it is wrapped. Its order is that of the spec table, and the functions that build
  // whole registries bind in this order.
  m.attr("_FACADE_CLASSES") = proxy(classes);

  // The lambda keeps only the pointer, which is valid because the callers below pass string
  // literals. The arguments are not inspected, so schedule(a, b=1) becomes create_schedule(a, b=1)
  // on the backing.
  auto fwd = [](const char* capability) {
    return [capability](py::handle self, py::args args, py::kwargs kwargs) {
      return invoke(self, py::str(capability), args, kwargs);
    };
  };
  // The classes are fetched by the names set in the loop above, so renaming a class in the spec
  // table without changing it here makes the import fail with AttributeError.
  py::object orvane = m.attr("OrvaneFacade"), brisca = m.attr("BriscaFacade"), tornel = m.attr("TornelFacade"),
             anvara = m.attr("AnvaraFacade"), plintor = m.attr("PlintorFacade"), perenne = m.attr("PerenneFacade"),
             veritan = m.attr("VeritanFacade");
  add_method(orvane, "workflow_state", [](py::handle self, vt::bind::As<"str"> workflow_id) {
    return invoke(self, py::str("workflow_state"), pack({workflow_id}), py::handle());
  }, py::arg("workflow_id"),
  "The workflow's live process state, from the backing's get().");
  add_method(orvane, "handoff",
             [](py::handle self, vt::bind::As<"str"> from_component, vt::bind::As<"str"> to_component, vt::bind::As<"str"> contract,
                py::object detail) {
               // All four values go by position, so record_handoff receives an empty contract and
               // a None detail when the caller leaves them out.
               return invoke(self, py::str("handoff"), pack({from_component, to_component, contract, detail}),
                             py::handle());
             },
             py::arg("from_component"), py::arg("to_component"), py::arg("contract") = "",
             py::arg("detail") = py::none(),
             "Records a hand-off between components through the backing's record_handoff().");
  add_method(brisca, "schedule", fwd("schedule"),
  "schedule(*args, **kwargs): Creates a durable recurring schedule: the arguments go unchanged to the backing's create_schedule().");
  add_method(brisca, "recur", [](py::handle self, vt::bind::As<"datetime.datetime"> now) {
    // The time is supplied by the caller and passed on by position; no clock is read here.
    return invoke(self, py::str("recur"), pack({now}), py::handle());
  }, py::arg("now"),
  "Fires every schedule due at now, through the backing's enqueue_due_schedules().");
  add_method(brisca, "cancel", fwd("cancel"),
  "cancel(*args, **kwargs): Cancels a recurring schedule: the arguments go unchanged to the backing's delete_schedule().");
  add_method(tornel, "construct", [](py::handle self, py::object spec, py::object code_llm) {
    return invoke(self, py::str("construct"), pack({spec, code_llm}), py::handle());
  }, py::arg("spec"), py::arg("code_llm"),
  "Synthesises, validates, hardens and registers a tool through the backing's generate().");
  add_method(anvara, "route", [](py::handle self, py::object workload) {
    return invoke(self, py::str("route"), pack({workload}), py::handle());
  }, py::arg("workload"),
  "An authorised provider for the workload, from the backing's route().");
  add_method(plintor, "compose", [](py::handle self, py::object request) {
    return invoke(self, py::str("compose"), pack({request}), py::handle());
  }, py::arg("request"),
  "A document artifact for the request, from the backing's compose().");
  add_method(plintor, "template", [](py::handle self, vt::bind::As<"str"> template_id, vt::bind::As<"Optional[str]"> version) {
    py::dict kw;
    // version is passed even when it is None, so the backing's template() has to accept it as a
    // keyword and handle None itself.
    kw["version"] = version;
    return invoke(self, py::str("template"), pack({template_id}), kw);
  }, py::arg("template_id"), py::arg("version") = py::none(),
  "A versioned template (the latest when version is None), from the backing's template().");
  add_method(perenne, "search",
             [](py::handle self, vt::bind::As<"str"> query, vt::bind::As<"str"> org_id, vt::bind::As<"str"> user_id, vt::bind::As<"int"> k) {
               py::dict kw;
               kw["org_id"] = org_id;
               kw["user_id"] = user_id;
               // k is sent on every call, so a caller who omits it gets 8 and any default in the
               // backing's graph_search is not used.
               kw["k"] = k;
               return invoke(self, py::str("search"), pack({query}), kw);
             },
             py::arg("query"), py::kw_only(), py::arg("org_id"), py::arg("user_id"), py::arg("k") = 8,
             "The tenant's memory hits for the query, from the backing.");
  add_method(perenne, "compact",
             [](py::handle self, vt::bind::As<"str"> user_id, vt::bind::As<"str"> org_id, vt::bind::As<"str"> scope) {
               py::dict kw;
               kw["user_id"] = user_id;
               kw["org_id"] = org_id;
               kw["scope"] = scope;
               // The empty tuple is required: PyObject_Call needs a real tuple for the positional
               // arguments even when all values go by keyword.
               return invoke(self, py::str("compact"), py::tuple(), kw);
             },
             py::kw_only(), py::arg("user_id"), py::arg("org_id"), py::arg("scope"),
             "Compacts a governed memory scope through the backing's compact().");
  add_method(veritan, "verify", [](py::handle self, vt::bind::As<"str"> profile) {
    return invoke(self, py::str("verify"), pack({profile}), py::handle());
  }, py::arg("profile") = "default",
  "Runs a verification profile through the backing's run_profile().");

  m.def(
      "facade_backed_status",
      [](py::handle registry) {
        py::dict out;
        // Works with any object that has a capability_report() of this shape. On a FacadeRegistry
        // that call also asks each facade for its health, so unbound engines are logged again.
        for (auto entry : registry.attr("capability_report")()) {
          py::object caps = entry[py::str("capabilities")];
          // One runnable capability is enough: schedule True with recur and cancel False gives
          // executable True. A bound engine can still be False here, when its backing exposes none
          // of the mapped operations.
          bool any = false;
          for (auto item : vt::bind::items_of(caps))
            if (vt::bind::truthy(py::reinterpret_borrow<py::tuple>(item)[1])) any = true;
          py::dict s;
          s["bound"] = entry[py::str("backing_bound")];
          s["executable"] = py::bool_(any);
          // The mapping from the report is passed on as the same object, not copied.
          s["capabilities"] = caps;
          out[entry[py::str("engine_id")]] = s;
        }
        return out;
      },
      py::arg("registry"), "engine id -> {'bound', 'executable', 'capabilities'} from the registry's capability report.");

  py::object classes_table = m.attr("_FACADE_CLASSES");
  // A new registry is empty, which differs from holding unbound facades: get() gives None for an
  // engine until bind() has been called for it, and the reports leave that engine out.
  py::class_<FacadeRegistry> registry(m, "FacadeRegistry", "One facade per engine, bound to host backings.");
  registry.def(py::init<>())
      .def_readonly("_facades", &FacadeRegistry::facades)
      .def(
          "bind",
          [classes_table](FacadeRegistry& r, vt::bind::As<"str"> engine_id, py::object backing, py::object provenance_hook) {
            // This lookup comes before anything is created or stored, so an unknown id leaves the
            // registry as it was.
            py::object cls = classes_table[engine_id];  // KeyError for anything outside the table
            // An id's plain value string finds its class too; the entry is kept
            // under the member itself, which the log and the reports read.
            static vt::bind::Lazy<py::object> engine_type;
            engine_id = engine_type.get([] { return py::module_::import("core.registry.roster_ids").attr("EngineId"); })(engine_id);
            py::object facade = cls(backing, py::arg("provenance_hook") = provenance_hook);
            // Binding again does not alter the earlier facade: code that still holds it keeps the
            // old backing and hook, and only later lookups in the registry see the new one.
            r.facades[engine_id] = facade;
            static const vt::log::Logger log("core.registry.engine_fronts");
            log.info("bound engine facade %s", vt::bind::str_text(engine_id.attr("value")));
            return facade;
          },
          py::arg("engine_id"), py::arg("backing") = py::none(), py::kw_only(), py::arg("provenance_hook") = py::none(),
          "Binds a backing to the engine's facade (a new facade) and returns the facade.")
      .def(
          "get", [](const FacadeRegistry& r, vt::bind::As<"str"> engine_id) { return r.facades.attr("get")(engine_id); },
          py::arg("engine_id"),
          "The engine's facade, or None.")
      .def("health_report",
           [](const FacadeRegistry& r) {
             py::list out;
             // Goes through each facade's Python health(), so every unbound facade listed adds one
             // warning to the log per report.
             for (auto item : vt::bind::items_of(r.facades))
               out.append(py::reinterpret_borrow<py::tuple>(item)[1].attr("health")().attr("as_dict")());
             return out;
           },
           "Every engine's health, in roster order.")
      .def("capability_report", [](const FacadeRegistry& r) {
        py::list out;
        for (auto item : vt::bind::items_of(r.facades)) {
          py::object facade = py::reinterpret_borrow<py::tuple>(item)[1];
          py::object engine_id = py::reinterpret_borrow<py::tuple>(item)[0];
          py::object h = facade.attr("health")();
          py::dict e;
          // The plain value string is stored here, not the enum member, and facade_backed_status
          // uses it as its key.
          e["engine_id"] = engine_id.attr("value");
          e["label"] = py::module_::import("core.registry.roster_ids").attr("label_for")(engine_id);
          e["backing_bound"] = h.attr("backing_bound");
          // backing_bound and this mapping answer different questions: the first says a backing is
          // present, the second which operations it really has.
          e["capabilities"] = facade.attr("capability_status")();
          out.append(e);
        }
        return out;
      },
      "Every engine's capabilities and whether each is executable.");
  registry.def_static("with_all_unbound", [registry]() {
    py::object r = registry();
    // The class table is looked up when the function is called, by which time the module has
    // finished loading. bind() is given only the id, so the backing and the hook default to None.
    for (auto item : vt::bind::items_of(py::module_::import("core.registry.engine_fronts").attr("_FACADE_CLASSES")))
      r.attr("bind")(py::reinterpret_borrow<py::tuple>(item)[0]);
    return r;
  },
  "A registry with every engine's facade and no backing bound.");
  m.def(
      "build_engine_facade_registry",
      [registry](py::object services, py::object provenance_hook) {
        py::dict copy;
        // None and an empty mapping both leave the copy empty, so every engine ends up unbound.
        if (!services.is_none() && vt::bind::truthy(services)) copy = vt::bind::dict_copy(services);
        py::object r = registry();
        // The loop runs over the class table, not over the services, so a service under an unknown
        // key is ignored, where a direct bind() would raise KeyError.
        for (auto item : vt::bind::items_of(py::module_::import("core.registry.engine_fronts").attr("_FACADE_CLASSES"))) {
          py::object id = py::reinterpret_borrow<py::tuple>(item)[0];
          // An engine with no service gets None from get() and so an unbound facade, which still
          // carries the shared provenance hook.
          r.attr("bind")(id, copy.attr("get")(id), py::arg("provenance_hook") = provenance_hook);
        }
        return r;
      },
      py::kw_only(), py::arg("services") = py::none(), py::arg("provenance_hook") = py::none(),
      "A registry of all seven facades, bound to the services given (the rest unbound).");
}

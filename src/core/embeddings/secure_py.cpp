// core.embeddings.secure: whether a deployment may embed with a given
// specification. A secure profile takes only approved local runtimes that
// carry meaning (never the external one, never feature hashing) and, when a
// fingerprint allowlist is set, only the vector spaces on it.
#include <pybind11/pybind11.h>

#include <string>

#include "bind/exceptions.hpp"
#include "bind/module.hpp"
#include "bind/pylog.hpp"
#include "bind/records.hpp"
#include "bind/text.hpp"
#include "bind/annotated.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "core.embeddings.secure";

// A deployment's rules, held as Python objects and registered as frozen. The two approved
// collections need only support `in`, truth and iteration, as authorize uses nothing else.
struct SecurePolicy {
  py::object secure, approved_runtimes, approved_fingerprints;
};

bool truth(py::handle v) {
  const int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// Python's `item in set`. An error while comparing or hashing, such as an unhashable item in a
// frozenset, is raised and not taken for "absent".
bool contains(py::handle set, py::handle item) {
  const int r = PySequence_Contains(set.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

std::string text_of(py::handle v) { return vt::bind::text_in(py::str(v)); }

// State shared by the module's functions: the exception class, the runtime sets and the logger.
// PYBIND11_MODULE has to fill every field that authorize reads before a policy is used.
struct Module {
  py::object violation;  // the exception class
  py::object external, default_local, non_semantic;
  vt::bind::PyLogger* log;

  // Raises SecureProfileViolation with the message. It does not return, which is why authorize
  // needs no return after a refusal.
  [[noreturn]] void refuse(const std::string& message) const {
    PyErr_SetObject(violation.ptr(), vt::bind::text_out(message).ptr());
    throw py::error_already_set();
  }

  // The rules run in a fixed order, and the first one broken raises. External and non-semantic
  // runtimes are refused before approved_runtimes is read, so adding OPENAI or HASHING to that
  // collection does not admit them.
  void authorize(const SecurePolicy& p, py::handle spec) const {
    // A policy that is not secure permits any spec, without even reading its runtime.
    if (!truth(p.secure)) return;
    py::object runtime = spec.attr("runtime");
    const std::string quoted = "'" + text_of(runtime.attr("value")) + "'";
    if (contains(external, runtime)) {
      log->log(vt::bind::PyLogger::kWarning, "secure profile rejected external runtime %s", {}, runtime);
      refuse("secure profile forbids external embedding runtime " + quoted + "; an approved local provider is required");
    }
    if (contains(non_semantic, runtime)) {
      // Hashed vectors carry no meaning: no profile may fall back to them.
      log->log(vt::bind::PyLogger::kWarning, "secure profile rejected non-semantic runtime %s", {}, runtime);
      refuse("secure profile forbids non-semantic embedding runtime " + quoted + "; an approved local provider is required");
    }
    if (!contains(p.approved_runtimes, runtime)) {
      log->log(vt::bind::PyLogger::kWarning, "secure profile rejected runtime %s", {}, runtime);
      py::list values;
      for (auto r : p.approved_runtimes) values.append(r.attr("value"));
      // Sorted because a frozenset has no dependable order; the message then stays the same from
      // run to run. Values "b" and "a" give "['a', 'b']".
      values.attr("sort")();
      std::string approved = "[";
      bool first = true;
      for (auto v : values) {
        if (!first) approved += ", ";
        first = false;
        approved += "'" + text_of(v) + "'";
      }
      approved += "]";
      refuse("secure profile does not approve embedding runtime " + quoted + "; approved=" + approved);
    }
    // An empty allowlist means no limit on vector spaces, not that none is allowed. The
    // fingerprint is asked of the spec only when there is a list to compare it with.
    if (truth(p.approved_fingerprints)) {
      py::object fp = spec.attr("vector_space_fingerprint")();
      if (!contains(p.approved_fingerprints, fp)) {
        log->log(vt::bind::PyLogger::kWarning, "secure profile rejected fingerprint %s", {}, fp);
        refuse("secure profile does not approve this vector space (" + text_of(fp) +
               "); add it to the approved allowlist");
      }
    }
  }
};

}  // namespace

PYBIND11_MODULE(secure, m) {
  vt::bind::install_common(m);
  m.doc() = "Secure embedding policy: which embedding specifications a deployment may use.";

  py::object runtime = py::module_::import("core.embeddings.spec").attr("Runtime");
  py::object frozenset = py::module_::import("builtins").attr("frozenset");
  auto* mod = new Module;  // lives for the process, as the module does
  mod->log = new vt::bind::PyLogger(kModule);
  // authorize reads these sets from Module, so rebinding the exported names on the Python module
  // does not change what is refused, and a frozenset cannot be altered in place.
  mod->external = frozenset(py::make_tuple(runtime.attr("OPENAI")));
  mod->default_local = frozenset(
      py::make_tuple(runtime.attr("SENTENCE_TRANSFORMERS"), runtime.attr("ONNX"), runtime.attr("LLAMA_CPP")));
  mod->non_semantic = frozenset(py::make_tuple(runtime.attr("HASHING")));
  m.attr("EXTERNAL_RUNTIMES") = mod->external;
  m.attr("DEFAULT_APPROVED_LOCAL_RUNTIMES") = mod->default_local;
  m.attr("logger") = mod->log->object();

  static const auto& violation = *new vt::bind::NamedException(
      m, "SecureProfileViolation", PyExc_RuntimeError, "Raised when a spec is not permitted under the active secure profile.");
  // Borrowing adds a reference, so Module holds the class in its own right, whatever later happens
  // to the module attribute.
  mod->violation = py::reinterpret_borrow<py::object>(violation.type());

  py::class_<SecurePolicy> policy(m, "SecurePolicy", "The embedding security posture of a deployment.");
  // `secure` defaults to false, so SecurePolicy() with no arguments permits everything; the
  // restrictions have to be asked for.
  policy.def(py::init([](py::object secure, py::object runtimes, py::object fps) {
               return SecurePolicy{secure, runtimes, fps};
             }),
             py::arg("secure") = false, py::arg("approved_runtimes") = mod->default_local,
             py::arg("approved_fingerprints") = frozenset());
  vt::bind::def_record(policy, {.frozen = true}, vt::bind::field("secure", &SecurePolicy::secure),
                       vt::bind::field("approved_runtimes", &SecurePolicy::approved_runtimes),
                       vt::bind::field("approved_fingerprints", &SecurePolicy::approved_fingerprints));

  py::object classmethod = py::module_::import("builtins").attr("classmethod");
  // Wrapped in Python's own classmethod so that the class arrives as `cls`: called on a subclass,
  // it builds that subclass.
  policy.attr("connected") = classmethod(py::cpp_function(
      [](py::object cls) { return cls(); }, py::name("connected"), py::arg("cls"),
      py::doc("Non-secure profile: everything authorized (backward compatible).")));
  policy.attr("secure_local") = classmethod(py::cpp_function(
      [mod, frozenset](py::object cls, py::object runtimes, py::object fps) {
        // Turned into a frozenset before the truth test, because a generator would count as true
        // even when it yields nothing.
        py::object r = runtimes.is_none() ? mod->default_local : frozenset(runtimes);
        // An empty set falls back to the defaults just as None does: approved_runtimes=[] approves
        // the three default local runtimes, not zero.
        if (!truth(r)) r = mod->default_local;
        // Here None and an empty iterable both stay empty, which authorize reads as no fingerprint
        // limit.
        py::object f = fps.is_none() ? frozenset() : frozenset(fps);
        return cls(true, r, f);
      },
      py::name("secure_local"), py::arg("cls"), py::kw_only(), py::arg("approved_runtimes") = py::none(),
      py::arg("approved_fingerprints") = py::none(),
      py::doc("Secure profile: approved local runtimes only, optionally pinned to vector-space fingerprints.")));
  policy.def(
      "authorize", [mod](const SecurePolicy& p, vt::bind::As<"core.embeddings.spec.EmbeddingSpec"> spec) { mod->authorize(p, spec); }, py::arg("spec"),
      "Return when `spec` is permitted; raise SecureProfileViolation otherwise.");
  policy.def(
      "is_authorized",
      [mod](py::object self, vt::bind::As<"core.embeddings.spec.EmbeddingSpec"> spec) {
        try {
          // Called through the Python attribute, so a subclass that overrides authorize is
          // respected and both methods agree. A refusal still logs its warning.
          self.attr("authorize")(spec);
          return true;
        } catch (py::error_already_set& e) {
          // Only a refusal becomes false. Other errors, such as one raised while computing the
          // fingerprint, go on to the caller instead of passing for "not authorised".
          if (e.matches(mod->violation)) return false;
          throw;
        }
      },
      py::arg("spec"), "Whether authorize accepts `spec`.");

  m.def(
      "assert_secure_startup",
      [mod](vt::bind::As<"Iterable[core.embeddings.spec.EmbeddingSpec]"> specs, vt::bind::As<"core.embeddings.secure.SecurePolicy"> policy) {
        // A policy that is not secure returns before `specs` is touched, so an iterator is not
        // consumed and nothing is logged.
        if (!truth(policy.attr("secure"))) return;
        std::vector<std::string> lines;
        long long count = 0;
        for (auto spec : specs) {
          // Counted by hand because an iterable need not have a length. With no specs at all the
          // count stays 0 and start-up is still logged as validated.
          ++count;
          try {
            policy.attr("authorize")(spec);
          } catch (py::error_already_set& e) {
            // Refusals are collected rather than raised at once, so one failed start names every
            // spec that has to change. Any other error ends the loop immediately.
            if (!e.matches(mod->violation)) throw;
            lines.push_back(text_of(spec.attr("provider")) + ":" + text_of(spec.attr("model")) + " \xE2\x80\x94 " +
                            text_of(e.value()));
          }
        }
        // One exception carries all refusals: two refused specs give the heading followed by two
        // indented lines, in the order the specs came.
        if (!lines.empty()) {
          std::string message = "secure embedding startup validation failed:";
          for (const auto& line : lines) message += "\n  " + line;
          mod->refuse(message);
        }
        mod->log->log(vt::bind::PyLogger::kInfo, "secure embedding startup validated: %d spec(s) authorized", {},
                      py::int_(count));
      },
      py::arg("specs"), py::arg("policy"), "Fail-closed start-up: raise naming every refused specification.");
  m.def(
      "secure_resolve",
      [](vt::bind::As<"core.embeddings.spec.EmbeddingSpec"> spec, vt::bind::As<"core.embeddings.secure.SecurePolicy"> policy) {
        // authorize must come first and signals refusal by raising, so the resolver below is
        // reached only with a permitted spec.
        policy.attr("authorize")(spec);
        // Bound only now: a refused specification never loads the registry.
        return py::module_::import("core.embeddings.registry").attr("resolve_provider")(spec);
      },
      py::arg("spec"), py::arg("policy"), "Authorise `spec`, then return its provider from the registry.");
}

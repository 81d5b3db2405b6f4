// core.ai.typed_reply: chat-model calls that return an instance of a schema
// class. structured_llm binds the model to the schema (function calling by
// default, without a method where the model takes none) and wraps it so a
// reply that fails validation or is empty is asked for again, with the
// failure fed back; coerce turns a reply into a schema instance.
#include <pybind11/pybind11.h>

#include <climits>
#include <string>

#include "bind/convert.hpp"
#include "bind/lazy.hpp"
#include "bind/module.hpp"
#include "bind/pyclass.hpp"
#include "core/ai/typed_reply.hpp"
#include "vt/log.hpp"

namespace py = pybind11;
namespace typed = vt::ai::typed;

namespace {

const vt::log::Logger& logger() {
  static const vt::log::Logger log("core.ai.typed_reply");
  return log;
}

std::string name_of(py::handle cls) { return py::str(cls.attr("__name__")).cast<std::string>(); }

// The import happens inside the callback, at the first need for the class, not while this module's
// functions are being registered.
py::object validation_error() {
  static vt::bind::Lazy<py::object> cls;
  return cls.get([] { return py::module_::import("core.model_base").attr("ValidationError"); });
}

py::object human_message(const std::string& text) {
  static vt::bind::Lazy<py::object> cls;
  return cls.get([] { return py::module_::import("taskloom.schema").attr("HumanMessage"); })(py::arg("content") = text);
}

// The conversation as a new list; a single text counts as one user turn.
py::list as_list(py::handle messages) {
  if (PyUnicode_Check(messages.ptr())) {
    py::list out;
    out.append(human_message(py::str(messages).cast<std::string>()));
    return out;
  }
  return vt::bind::list_copy(messages);
}

// Makes at most retries + 1 calls and returns the first reply that is not None. Only a validation
// error or an empty reply leads to another attempt; any other exception leaves at once. The extra
// arguments are passed unchanged to every call.
py::object invoke_with_retries(py::handle bound, py::handle model, long long retries, py::object messages,
                               py::args args, py::kwargs kwargs) {
  const std::string schema = name_of(model);
  py::object invoke = bound.attr("invoke");
  // Keeps the validation error alive beyond its catch block, so that it can be raised again once
  // the attempts are used up.
  std::optional<py::error_already_set> last_validation;
  for (long long attempt = 0;; ++attempt) {
    std::string feedback;
    bool empty = false;
    try {
      py::object reply = invoke(messages, *args, **kwargs);
      if (!reply.is_none()) return reply;
      empty = true;
      // An error from an earlier attempt no longer describes the latest outcome. After each failed
      // attempt either empty is true or last_validation is set, never both.
      last_validation.reset();
      feedback = typed::empty_feedback();
    } catch (py::error_already_set& e) {
      if (!e.matches(validation_error())) throw;
      // The message has to be read before the next line moves the exception out of e.
      feedback = typed::validation_feedback(py::str(e.value()).cast<std::string>());
      last_validation.emplace(std::move(e));
    }
    // attempt counts from 0: with retries at 2, attempts 0 and 1 go on to another call and attempt
    // 2 raises.
    if (attempt >= retries) {
      if (empty) throw py::value_error(typed::empty_reply_error(schema));
      // Puts the saved exception back as Python's current error, which the error_already_set built
      // next picks up. The caller thus sees the original validation error, not a new one wrapped
      // around its text.
      last_validation->restore();
      throw py::error_already_set();
    }
    logger().warning("structured: %s did not yield a usable reply on attempt %d/%d; retrying", schema, attempt + 1,
                     retries + 1);
    // Each retry extends a fresh copy, so a list passed in by the caller never gains feedback
    // turns. Feedback adds up: starting from "hi", the third call sees the "hi" turn, the first
    // feedback and the second feedback.
    py::list next = as_list(messages);
    next.append(human_message(feedback));
    messages = next;
  }
}

}  // namespace

PYBIND11_MODULE(typed_reply, m) {
  vt::bind::install_common(m);
  m.doc() = "Structured-output calls: bind a chat model to a schema, retry unusable replies, coerce results.";
  m.attr("PREFERRED_METHOD") = typed::kPreferredMethod;
  m.attr("DEFAULT_RETRIES") = typed::kDefaultRetries;
  py::object retrying = vt::bind::new_class(
      m, "_Retrying",
      "A model bound to a schema that asks again, with the failure fed back, when a reply fails validation or is "
      "empty. Everything but invoke acts on the bound model directly.");
  vt::bind::add_init(
      retrying,
      [](py::handle self, py::object bound, py::object model, py::object retries) {
        // Converts as Python's int() does, so 2.9 becomes 2; a value it refuses raises from the
        // constructor.
        py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Long(retries.ptr()));
        if (!as_int) throw py::error_already_set();
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
        // The upper limit must be applied first. On overflow the conversion returns -1, which the
        // next line would otherwise turn into 0. Negative counts become 0, which still allows one
        // call.
        if (overflow > 0) n = LLONG_MAX;
        if (overflow < 0 || n < 0) n = 0;
        py::setattr(self, "_bound", bound);
        py::setattr(self, "_model", model);
        py::setattr(self, "_retries", py::int_(n));
      },
      py::arg("self"), py::arg("bound"), py::arg("model"), py::arg("retries"));
  vt::bind::add_method(
      retrying, "invoke",
      [](py::handle self, py::object messages, py::args args, py::kwargs kwargs) {
        return invoke_with_retries(self.attr("_bound"), self.attr("_model"), self.attr("_retries").cast<long long>(),
                                   std::move(messages), args, kwargs);
      },
      py::arg("messages"), "The first usable reply of at most _retries + 1 calls of the bound model.");
  // Python calls this only for names it did not find on the wrapper, and passes them to the bound
  // model. Refusing the three own fields matters when __init__ has not run: looking up _bound
  // would otherwise lead back here without end.
  vt::bind::add_method(retrying, "__getattr__", [](py::handle self, py::str name) -> py::object {
    const std::string text = name.cast<std::string>();
    // Only reached when normal lookup fails; the wrapper's own fields never recurse.
    if (text == "_bound" || text == "_model" || text == "_retries") throw py::attribute_error(text);
    return self.attr("_bound").attr(name);
  });
  m.attr("_Retrying") = retrying;

  m.def(
      "structured_llm",
      [retrying](py::object llm, py::object model, py::object method, py::object retries) -> py::object {
        const std::string schema = name_of(model);
        py::object bound;
        try {
          // A TypeError is taken to mean that the model knows no method keyword, and the binding
          // is tried again without it. A TypeError from that second call goes to the caller.
          bound = llm.attr("with_structured_output")(model, py::arg("method") = method);
          logger().debug("structured: %s bound with method=%s", schema, py::str(method).cast<std::string>());
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_TypeError)) throw;
          logger().debug("structured: %s bound without a method keyword", schema);
          bound = llm.attr("with_structured_output")(model);
        }
        // Any false value, None as well as 0, returns the bare bound model, whose empty reply is
        // then handed on as None. A negative count is true, so it is wrapped and clamped to 0
        // retries: one call, with a ValueError if the reply is empty.
        int truth = PyObject_IsTrue(retries.ptr());
        if (truth < 0) throw py::error_already_set();
        if (!truth) return bound;
        return retrying(bound, model, retries);
      },
      py::arg("llm"), py::arg("model"), py::kw_only(), py::arg("method") = typed::kPreferredMethod,
      py::arg("retries") = typed::kDefaultRetries,
      "The chat model bound to the schema class; wrapped so that unusable replies are asked for again unless "
      "`retries` is 0.");
  m.def(
      "coerce",
      [](py::object result, py::object model) -> py::object {
        // A dict is checked first and goes through validation, whose errors reach the caller
        // unchanged. An instance of the model or of a subclass is returned as the same object,
        // without being validated again. None falls through to the TypeError, named as NoneType.
        if (PyDict_Check(result.ptr())) return model.attr("model_validate")(result);
        if (py::isinstance(result, model)) return result;
        throw py::type_error(typed::wrong_type_error(name_of(model), name_of(py::type::handle_of(result))));
      },
      py::arg("result"), py::arg("model"),
      "The reply as an instance of the schema: a dict through model_validate, an instance as it is; TypeError "
      "otherwise.");
  // _Retrying is left out of star imports, though it remains an attribute of the module.
  m.attr("__all__") = py::list(py::make_tuple("PREFERRED_METHOD", "DEFAULT_RETRIES", "structured_llm", "coerce"));
}

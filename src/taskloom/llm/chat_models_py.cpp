// taskloom.llm.chat_models: the framework's chat models.
//
//   from taskloom.llm.chat_models import ChatModel, LocalChatModel, OpenAICompatibleChatModel
//
//   model = LocalChatModel()
//   model.invoke([SystemMessage("The vault opens at nine."), HumanMessage("When does the vault open?")])
//   model.bind_tools([lookup]).invoke("look up the invoice policy")   # may ask for a tool call
//   model.with_structured_output(Answer).invoke(messages)             # an Answer instance
//
// A Python subclass of ChatModel that defines invoke(messages) (and, if it
// likes, stream and bind_tools) can stand in wherever the framework takes a
// model; so can any object with invoke().
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bind/args.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "taskloom/llm/chat_model.hpp"
#include "taskloom/llm/chat_model_py.hpp"
#include "taskloom/llm/json_schema.hpp"
#include "taskloom/llm/local_chat_model.hpp"
#include "taskloom/llm/openai_chat_model.hpp"
#include "taskloom/schema_py.hpp"

namespace py = pybind11;
namespace tl = vt::taskloom;
using tl::pyb::PyRef;
using vt::json::Value;

namespace {

// ---------------------------------------------------------------- schema

Value json_schema_for_type(py::handle tp, int depth);

// Resolves the class's type hints and turns each public one into a property; a field with no
// default also goes into "required". For a class with `q: str` and `k: int = 3`, properties hold q
// as {"type": "string"} and k as {"type": "integer", "default": 3}, and required is ["q"].
Value object_schema_of_class(py::handle cls, int depth) {
  py::module_ typing = py::module_::import("typing");
  Value schema = Value::object();
  schema["title"] = py::str(cls.attr("__name__")).cast<std::string>();
  schema["type"] = "object";
  py::dict hints;
  // get_type_hints evaluates string annotations and raises when a name in one cannot be resolved.
  // The class is then described by its title and "object" alone, so its fields go unchecked.
  try {
    hints = typing.attr("get_type_hints")(cls);
  } catch (const py::error_already_set&) {
    return schema;
  }
  Value props = Value::object();
  Value required = Value::array();
  py::object fields = py::getattr(cls, "__dataclass_fields__", py::none());
  // MISSING is the marker for "no default" and is compared by identity, because None is a
  // legitimate default and must not make a field required.
  py::object missing = py::module_::import("dataclasses").attr("MISSING");
  for (auto item : hints) {
    std::string name = py::str(item.first).cast<std::string>();
    // A name with a leading underscore is left out of both properties and required, so the model
    // is never asked for it.
    if (name.rfind("_", 0) == 0) continue;
    Value prop = json_schema_for_type(item.second, depth + 1);
    py::object default_value = missing;
    // For a dataclass the Field object is asked, not the class attribute: a field with a
    // default_factory leaves no attribute on the class. The factory is called here once, just to
    // record the value it yields.
    if (!fields.is_none() && fields.contains(item.first)) {
      py::object field = fields[item.first];
      default_value = field.attr("default");
      py::object factory = field.attr("default_factory");
      if (default_value.is(missing) && !factory.is(missing)) default_value = factory();
    } else if (py::hasattr(cls, item.first)) {
      py::object attr = cls.attr(item.first);
      // On a plain class, methods and descriptors such as properties or slots are not default
      // values. A hinted name bound to one of them stays required.
      if (!PyCallable_Check(attr.ptr()) && !py::hasattr(attr, "__get__")) default_value = attr;
    }
    if (default_value.is(missing)) {
      required.push_back(name);
    } else {
      // A default that has no JSON form is dropped from the property, but the field stays optional
      // because it was not added to required.
      try {
        prop["default"] = vt::bind::to_json(default_value);
      } catch (const py::error_already_set&) {
      }
    }
    props[name] = std::move(prop);
  }
  schema["properties"] = std::move(props);
  // The "required" key is left out altogether when every field has a default.
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

// Maps one annotation to a schema: plain types by identity first, then generics by their origin,
// then classes. What nothing matches becomes {}, which schema_errors accepts for any value.
Value json_schema_for_type(py::handle tp, int depth) {
  // Ends the recursion for classes that contain themselves. With `children: list[Node]` in Node,
  // the list is one level down and its items two, so Node is expanded at depths 0, 2 and so on to
  // 16, and the children field at depth 17 becomes {}.
  if (depth > 16) return Value::object();
  py::module_ builtins = py::module_::import("builtins");
  py::module_ typing = py::module_::import("typing");
  if (tp.is(builtins.attr("str"))) return Value{{"type", "string"}};
  if (tp.is(builtins.attr("bool"))) return Value{{"type", "boolean"}};
  if (tp.is(builtins.attr("int"))) return Value{{"type", "integer"}};
  if (tp.is(builtins.attr("float"))) return Value{{"type", "number"}};
  // Both spellings are needed: None may stand directly in an annotation or Literal-like position,
  // while get_type_hints and Union arguments give NoneType.
  if (tp.is_none() || tp.is(py::type::of(py::none()))) return Value{{"type", "null"}};
  if (tp.is(builtins.attr("dict"))) return Value{{"type", "object"}};
  if (tp.is(builtins.attr("list")) || tp.is(builtins.attr("tuple"))) return Value{{"type", "array"}};
  py::object origin = typing.attr("get_origin")(tp);
  py::tuple args = typing.attr("get_args")(tp);
  if (!origin.is_none()) {
    // Optional[int] has the origin Union and `int | None` has types.UnionType; both give anyOf
    // with {"type": "integer"} and {"type": "null"}.
    if (origin.is(typing.attr("Union")) || origin.is(py::module_::import("types").attr("UnionType"))) {
      Value any = Value::array();
      for (py::handle a : args) any.push_back(json_schema_for_type(a, depth + 1));
      return Value{{"anyOf", any}};
    }
    // The arguments of a Literal are values, not types, so they are converted as data:
    // Literal["a", "b"] gives {"enum": ["a", "b"]}.
    if (origin.is(typing.attr("Literal"))) {
      Value values = Value::array();
      for (py::handle a : args) values.push_back(vt::bind::to_json(a));
      return Value{{"enum", values}};
    }
    // list[int] gives {"type": "array", "items": {"type": "integer"}}. A bare typing.List has the
    // same origin but no arguments, hence the length test before args[0].
    if (origin.is(builtins.attr("list")) || origin.is(builtins.attr("tuple")) || origin.is(builtins.attr("set"))) {
      Value out{{"type", "array"}};
      if (py::len(args) >= 1) out["items"] = json_schema_for_type(args[0], depth + 1);
      return out;
    }
    if (origin.is(builtins.attr("dict"))) return Value{{"type", "object"}};
    return Value::object();
  }
  if (PyType_Check(tp.ptr())) {
    // Enums are tested before the annotation branch, since a class can have __annotations__ and
    // would then be described as an object. The members' values are listed, not their names.
    py::object enum_base = py::module_::import("enum").attr("Enum");
    if (PyObject_IsSubclass(tp.ptr(), enum_base.ptr()) == 1) {
      Value values = Value::array();
      for (py::handle member : tp) values.push_back(vt::bind::to_json(member.attr("value")));
      return Value{{"enum", values}};
    }
    // A class that can describe itself is taken at its word; its hints are not read.
    if (py::hasattr(tp, "model_json_schema")) return vt::bind::to_json(tp.attr("model_json_schema")());
    // The depth is passed on unchanged because object_schema_of_class adds one for each field.
    if (py::hasattr(tp, "__annotations__")) return object_schema_of_class(tp, depth);
  }
  return Value::object();
}

// Entry point for a schema given by the caller. A mapping is taken as a finished JSON schema, a
// class with model_json_schema supplies its own, and another class is read from its hints starting
// at depth 0. An instance of an ordinary class raises TypeError.
Value json_schema_of(py::handle schema) {
  if (tl::pyb::is_mapping(schema)) return vt::bind::to_json(schema);
  if (py::hasattr(schema, "model_json_schema")) return vt::bind::to_json(schema.attr("model_json_schema")());
  if (!PyType_Check(schema.ptr())) throw py::type_error("a schema must be a class or a JSON-schema dict");
  Value out = object_schema_of_class(schema, 0);
  return out;
}

// Gives the name used in error messages: the class's __name__, or else the title of a dict schema.
// schema_name falls back to "output" when there is no title.
std::string schema_display_name(py::handle schema) {
  if (py::hasattr(schema, "__name__")) return py::str(schema.attr("__name__")).cast<std::string>();
  return tl::schema_name(tl::pyb::is_mapping(schema) ? vt::bind::to_json(schema) : Value::object());
}

// Raises ValueError with a count line and then one line per error. One error for Answer starts "1
// validation error for Answer"; two start "2 validation errors for Answer".
[[noreturn]] void raise_unfit(const std::string& name, const std::vector<std::string>& errors) {
  std::string message = std::to_string(errors.size()) + " validation error" + (errors.size() == 1 ? "" : "s") +
                        " for " + name;
  for (const auto& e : errors) message += "\n" + e;
  throw py::value_error(message);
}

// Pairs a model bound to the JSON schema with the Python schema it was derived from. The first
// produces and checks the reply, the second decides the Python type that invoke returns. Both are
// held by shared_ptr, so copies refer to the same pair.
class StructuredRunnable {
 public:
  StructuredRunnable(std::shared_ptr<tl::StructuredModel> model, py::object schema)
      : model_(std::move(model)), schema_(std::make_shared<PyRef>(std::move(schema))) {}

  py::object invoke(py::handle input, const tl::RunnableConfig& config) const {
    std::vector<tl::Message> messages = tl::pyb::input_messages(input);
    // The input is already C++ messages here, so the model can run without the GIL. The Python
    // schema object is touched only after the GIL is held again.
    tl::StructuredReply reply = vt::bind::without_gil([&] { return model_->invoke_unchecked(messages, config); });
    py::object schema = schema_->object();
    std::string name = schema_display_name(schema);
    // A class that validates itself decides, with its own error type.
    if (!tl::pyb::is_mapping(schema) && py::hasattr(schema, "model_validate")) {
      // When the reply gave no JSON value, its raw text goes to model_validate_json if the class
      // has it, so the class reports the bad text in its own way.
      if (reply.value) return schema.attr("model_validate")(vt::bind::to_py(*reply.value));
      if (py::hasattr(schema, "model_validate_json")) return schema.attr("model_validate_json")(reply.text);
      throw py::value_error("structured output for " + name + " was not JSON");
    }
    if (!reply.value) throw py::value_error("structured output for " + name + " was not JSON");
    // The value must fit the schema before anything is built from it, so the dataclass constructor
    // below is reached only when the required fields are present.
    std::vector<std::string> errors = tl::schema_errors(*reply.value, model_->schema());
    if (!errors.empty()) raise_unfit(name, errors);
    py::object value = vt::bind::to_py(*reply.value);
    // The members of the JSON object become keyword arguments, and fields the reply left out take
    // the dataclass's own defaults. Only the outer class is constructed here: a nested object is
    // passed as to_py made it. For a dict schema the converted value itself is returned.
    if (py::hasattr(schema, "__dataclass_fields__") && PyType_Check(schema.ptr())) {
      py::dict kwargs = value;
      return schema(**kwargs);
    }
    return value;
  }

  py::object schema() const { return schema_->object(); }

 private:
  std::shared_ptr<tl::StructuredModel> model_;
  std::shared_ptr<PyRef> schema_;
};

// The JSON schema is worked out once, at binding time, so an unusable schema raises here and not
// on the first invoke.
py::object with_structured_output(const std::shared_ptr<tl::ChatModel>& model, py::object schema,
                                  const std::string& method) {
  Value json_schema = json_schema_of(schema);
  auto bound = tl::with_structured_output(model, json_schema, method);
  return py::cast(StructuredRunnable(std::move(bound), std::move(schema)));
}

// ---------------------------------------------------------------- streams

class ChunkIterator {
 public:
  explicit ChunkIterator(std::unique_ptr<vt::Stream<tl::Message>> stream) : stream_(std::move(stream)) {}
  // Moving empties stream_ in the source, and the destructor tests for that, so the stream is not
  // closed when a temporary is moved into its Python object.
  ChunkIterator(ChunkIterator&& other) noexcept = default;
  ~ChunkIterator() {
    // Closes a stream that was dropped half-read, for example after a `break` in a for loop.
    // Exceptions are swallowed because one leaving a destructor would end the process.
    if (stream_ && !ended_) {
      try {
        stream_->close();
      } catch (...) {
      }
    }
  }
  // Pulls one piece per call. Once ended_ is set, whether by the end of the stream, an error or
  // close(), each further call raises StopIteration without touching the stream.
  py::object next() {
    if (ended_) throw py::stop_iteration();
    std::optional<tl::Message> piece;
    try {
      piece = vt::bind::without_gil([&] { return stream_->next(); });
    } catch (...) {
      // An error also ends the iteration: the caller sees it once, and a later next() does not go
      // back to the failed stream.
      ended_ = true;
      throw;
    }
    if (!piece) {
      ended_ = true;
      throw py::stop_iteration();
    }
    return tl::pyb::message_to_py(*piece);
  }
  void close() {
    if (ended_) return;
    // Set before the stream is closed, so a close that throws is not tried again by a second
    // close() or by the destructor.
    ended_ = true;
    vt::bind::without_gil([&] { stream_->close(); });
  }

 private:
  std::unique_ptr<vt::Stream<tl::Message>> stream_;
  bool ended_ = false;
};

// Walks Python objects, so it needs the GIL; bind_tools below relies on running it before the GIL
// is released.
std::vector<std::shared_ptr<tl::Tool>> tools_from_py(py::handle tools) {
  std::vector<std::shared_ptr<tl::Tool>> out;
  for (py::handle t : tools) out.push_back(tl::pyb::tool_from_py(t));
  return out;
}

// Accepts real str objects only and does not convert: 5 for base_url raises "base_url must be str,
// not int". The message names the type and never shows the value.
std::string text_of(py::handle obj, const char* what) {
  if (!PyUnicode_Check(obj.ptr()))
    throw py::type_error(std::string(what) + " must be str, not " + Py_TYPE(obj.ptr())->tp_name);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
  // The UTF-8 conversion fails for a str with lone surrogates, and Python's own error is passed
  // on. The explicit size in the copy below keeps embedded NUL characters.
  if (!data) throw py::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

// Accepts floats, integers and objects with __float__. Text is refused first because the float
// conversion would parse it, so "0.5" is a TypeError and not 0.5. A bool counts as an integer, so
// True gives 1.0.
double number_of(py::handle obj, const char* what) {
  if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) ||
      !(PyFloat_Check(obj.ptr()) || PyIndex_Check(obj.ptr()) || py::hasattr(obj, "__float__")))
    throw py::type_error(std::string(what) + " must be a number, not " + Py_TYPE(obj.ptr())->tp_name);
  return py::float_(py::reinterpret_borrow<py::object>(obj)).cast<double>();
}

std::string secret_text(py::handle value) {
  if (value.is_none()) return "";
  // A wrapper is asked for its content first, because str() of a secret wrapper need not give the
  // secret itself. None has already become an empty key above.
  if (py::hasattr(value, "get_secret_value")) return py::str(value.attr("get_secret_value")()).cast<std::string>();
  return py::str(value).cast<std::string>();
}

}  // namespace

PYBIND11_MODULE(chat_models, m) {
  vt::bind::install_common(m);
  tl::pyb::init_python_gate();  // C++ threads reach Python models, tools and stores through it
  py::module_::import("taskloom.schema");
  m.doc() = "Chat models: the embedded local model, the OpenAI-compatible HTTP client, and the base for stand-ins.";

  // No constructor is bound, so Python code obtains a stream from ChatModel.stream. __iter__
  // returns the object itself, which means it can be run through once.
  py::class_<ChunkIterator>(m, "ChatModelStream", "Reply pieces (AIMessage) as the model produces them.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &ChunkIterator::next)
      .def("close", &ChunkIterator::close);

  py::class_<StructuredRunnable>(m, "StructuredOutputRunnable",
                                 "A model bound to a schema: invoke(messages) returns the schema's value.")
      .def(
          "invoke",
          [](const StructuredRunnable& self, py::object input, py::args, py::kwargs kwargs) {
            // The config is taken from the keywords and is None when not given; other keywords are
            // accepted and ignored.
            py::object config = kwargs.contains("config") ? py::object(kwargs["config"]) : py::object(py::none());
            return self.invoke(input, tl::pyb::config_from_py(config));
          },
          py::arg("input"))
      .def_property_readonly("schema", &StructuredRunnable::schema);

  // PyChatModel is the pybind11 trampoline: through it, virtual calls made from C++ can land in
  // methods that a Python subclass defines.
  py::class_<tl::ChatModel, tl::pyb::PyChatModel, std::shared_ptr<tl::ChatModel>>(
      m, "ChatModel",
      "Base of the framework's chat models. Subclass it and define invoke(messages) to stand in for a model.")
      .def(py::init<>())
      .def(
          "invoke",
          [](const std::shared_ptr<tl::ChatModel>& self, py::object input, py::object config, py::kwargs) {
            std::vector<tl::Message> messages = tl::pyb::input_messages(input);
            tl::RunnableConfig cfg = tl::pyb::config_from_py(config);
            // Conversion from Python comes before this line and conversion back after it, so the
            // lambda works only on C++ values while other Python threads run.
            tl::Message reply = vt::bind::without_gil([&] { return self->invoke(messages, cfg); });
            return tl::pyb::message_to_py(reply);
          },
          py::arg("input"), py::arg("config") = py::none(),
          "invoke(self, input: Any, config: Mapping[str, Any] | None = None, **kwargs: Any) -> "
          "taskloom.schema.AIMessage: the reply, possibly with tool_calls.")
      .def(
          "stream",
          [](const std::shared_ptr<tl::ChatModel>& self, py::object input, py::object config, py::kwargs) {
            std::vector<tl::Message> messages = tl::pyb::input_messages(input);
            tl::RunnableConfig cfg = tl::pyb::config_from_py(config);
            // This only obtains the stream; the pieces are pulled later, one for each
            // ChunkIterator::next.
            auto stream = vt::bind::without_gil([&] { return self->stream(messages, cfg); });
            return ChunkIterator(std::move(stream));
          },
          py::arg("input"), py::arg("config") = py::none(), "The reply in pieces.")
      .def(
          "bind_tools",
          [](py::object self, py::object tools, py::kwargs) {
            auto model = tl::pyb::chat_model_from_py(self);
            // The capture `list = tools_from_py(tools)` is evaluated when the lambda is created,
            // that is, before without_gil releases the GIL. Moving that call into the body would
            // touch Python objects without it.
            auto bound = vt::bind::without_gil([&, list = tools_from_py(tools)] { return tl::bind_tools(model, list); });
            // When binding gives back the same model, the caller gets the very Python object it
            // called, not a new wrapper.
            return bound == model ? self : tl::pyb::chat_model_to_py(bound);
          },
          py::arg("tools"), "A model that may call these tools (the model itself when it takes none).")
      .def(
          "with_structured_output",
          [](py::object self, py::object schema, std::string method, py::kwargs) {
            return with_structured_output(tl::pyb::chat_model_from_py(self), std::move(schema), method);
          },
          py::arg("schema"), py::kw_only(), py::arg("method") = "function_calling",
          "A runnable whose invoke() returns the reply as the schema's value.")
      .def("__repr__", [](const tl::ChatModel& self) { return self.describe(); });

  py::class_<tl::LocalChatModel, tl::ChatModel, std::shared_ptr<tl::LocalChatModel>> local(
      m, "LocalChatModel",
      "Deterministic in-process model: quotes the context sentences most relevant to the question, or says it has "
      "no information; calls a bound tool whose name or description matches a question asked without context.");
  local
      .def(py::init([](std::string model_name, std::size_t max_sentences) {
             return std::make_shared<tl::LocalChatModel>(tl::LocalChatModelOptions{std::move(model_name), max_sentences});
           }),
           py::kw_only(), py::arg("model_name") = "local-extractive", py::arg("max_sentences") = 3)
      .def_property_readonly("model_name", [](const tl::LocalChatModel& s) { return s.options().model_name; })
      .def_property_readonly("max_sentences", [](const tl::LocalChatModel& s) { return s.options().max_sentences; })
      .def_property_readonly("tools", [](const tl::LocalChatModel& s) {
        // A new list is built on each access, so changing it does not change the tools the model
        // holds.
        py::list out;
        for (const auto& t : s.tools()) out.append(tl::pyb::tool_to_py(t));
        return out;
      });
  // Set on the class, so the text can be read without creating a model.
  local.attr("NO_INFORMATION") = tl::LocalChatModel::kNoInformation;

  py::class_<tl::OpenAICompatibleChatModel, tl::ChatModel, std::shared_ptr<tl::OpenAICompatibleChatModel>>(
      m, "OpenAICompatibleChatModel",
      "Chat completions and embeddings over an OpenAI-compatible endpoint (OpenAI, Azure OpenAI, local servers).")
      // The key is secret: the arguments are read by hand.
      .def(py::init([](py::args args, py::kwargs kwargs) {
             // With typed parameters, pybind11 answers a mismatched call with a TypeError that
             // prints the arguments, key included. Taking plain args and kwargs makes each call
             // match, and the helpers below report type names only.
             const py::str empty("");
             // The reads a[0] to a[9] below follow the order of this table, so an entry added in
             // the middle shifts the index of those after it.
             auto a = vt::bind::parse_args(
                 "OpenAICompatibleChatModel.__init__", args, kwargs,
                 {{"provider", py::str("openai"), true}, {"model_name", empty, true}, {"base_url", empty, true},
                  {"api_key", py::none(), true}, {"deployment", empty, true},
                  {"api_version", py::str("2024-06-01"), true}, {"embedding_model", empty, true},
                  {"temperature", py::none(), true}, {"max_tokens", py::none(), true},
                  {"timeout_s", py::float_(120.0), true}},
                 true);
             tl::OpenAISettings s;
             s.provider = text_of(a[0], "provider");
             s.model_name = text_of(a[1], "model_name");
             s.base_url = text_of(a[2], "base_url");
             // The key goes through secret_text, not text_of, so None and secret wrappers are
             // accepted. None of the properties bound below returns it.
             s.api_key = secret_text(a[3]);
             s.deployment = text_of(a[4], "deployment");
             s.api_version = text_of(a[5], "api_version");
             s.embedding_model = text_of(a[6], "embedding_model");
             // None leaves the setting as OpenAISettings initialised it, which keeps "not given"
             // apart from an explicit 0.
             if (!a[7].is_none()) s.temperature = number_of(a[7], "temperature");
             if (!a[8].is_none()) {
               // Requires a true integer: 1.5 raises TypeError and is not cut down to 1, as is a
               // numeric string.
               if (!PyIndex_Check(a[8].ptr()))
                 throw py::type_error(std::string("max_tokens must be an integer or None, not ") +
                                      Py_TYPE(a[8].ptr())->tp_name);
               s.max_tokens = a[8].cast<long long>();
             }
             s.timeout_s = number_of(a[9], "timeout_s");
             return std::make_shared<tl::OpenAICompatibleChatModel>(std::move(s));
           }),
           "OpenAICompatibleChatModel(*, provider: str = 'openai', model_name: str = '', base_url: str = '', "
           "api_key: str | core.model_base.SecretStr | None = None, deployment: str = '', "
           "api_version: str = '2024-06-01', embedding_model: str = '', temperature: float | None = None, "
           "max_tokens: int | None = None, timeout_s: float = 120.0): a chat model over an OpenAI-style HTTP API.")
      .def_property_readonly("provider", [](const tl::OpenAICompatibleChatModel& s) { return s.settings().provider; })
      .def_property_readonly("model_name", [](const tl::OpenAICompatibleChatModel& s) { return s.settings().model_name; })
      .def_property_readonly("base_url", [](const tl::OpenAICompatibleChatModel& s) { return s.settings().base_url; })
      .def_property_readonly("deployment", [](const tl::OpenAICompatibleChatModel& s) { return s.settings().deployment; })
      .def_property_readonly("api_version",
                             [](const tl::OpenAICompatibleChatModel& s) { return s.settings().api_version; })
      .def(
          "embed_documents",
          [](const tl::OpenAICompatibleChatModel& self, std::vector<std::string> texts) {
            // The texts were copied into C++ strings when the arguments were converted, so the
            // request can run without the GIL.
            return vt::bind::without_gil([&] { return self.embed(texts); });
          },
          py::arg("texts"), "One embedding per text, in order (POST /embeddings).")
      .def(
          "embed_query",
          [](const tl::OpenAICompatibleChatModel& self, std::string text) {
            // The query is sent as a batch of one and its vector taken from the front of the
            // result.
            return vt::bind::without_gil([&] { return self.embed({text}).front(); });
          },
          py::arg("text"));
}

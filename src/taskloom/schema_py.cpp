// taskloom.schema: the shared types every framework module and deliverable
// uses, in the shape LangChain gives them: chat messages, Document,
// RunnableConfig, the `tool` decorator and tool objects.
//
//   from taskloom.schema import HumanMessage, Document, RunnableConfig, tool
//
//   @tool
//   def lookup(query: str, config: RunnableConfig, k: int = 3) -> str:
//       """Look something up."""
//       return config["configurable"]["org_id"] + ":" + query
//
//   lookup.args_schema      # {"title": "lookup", ..., "properties": {"query": ..., "k": ...}}
//   lookup.invoke({"query": "q"}, config={"configurable": {"org_id": "acme"}})
//
// Messages and documents hold the host's own Python values (content blocks,
// metadata) as they are given; C++ code gets them through the converters of
// "taskloom/schema_py.hpp".
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/lazy.hpp"
#include "bind/module.hpp"
#include "taskloom/agents/agent.hpp"
#include "taskloom/schema.hpp"
#include "taskloom/schema_py.hpp"

namespace py = pybind11;
namespace tl = vt::taskloom;
using tl::pyb::PyRef;
using vt::json::Value;

namespace {

// ---------------------------------------------------------------- config

py::object& runnable_config_type() {
  static vt::bind::Lazy<py::object> type;  // set at import; never released
  // Starts as an empty handle. Module init assigns the RunnableConfig TypedDict through the
  // returned reference, and is_runnable_config compares annotations with it by identity.
  return type.get([] { return py::object(); });
}

// The configuration a tool function receives: LangChain's defaults, then
// the caller's entries (shallow: "configurable" is the caller's own map).
py::dict ensure_config(py::handle config) {
  // The default containers are built anew on each call, so a tool that appends to the default tags
  // or metadata does not affect a later call. A None config yields just these defaults.
  py::dict out;
  out["tags"] = py::list();
  out["metadata"] = py::dict();
  out["callbacks"] = py::none();
  out["recursion_limit"] = 25;
  out["configurable"] = py::dict();
  if (!config.is_none()) {
    if (!tl::pyb::is_mapping(config)) throw py::type_error("config must be a mapping (RunnableConfig)");
    // Goes through items() rather than the C dict interface, so a mapping that is not a dict works
    // too.
    for (auto item : config.attr("items")()) {
      auto kv = py::reinterpret_borrow<py::tuple>(item);
      // A None entry does not replace a default, but it is still added when the key has none. For
      // example {"tags": None, "run_id": None} keeps tags as an empty list and adds run_id as
      // None.
      if (!kv[1].is_none() || !out.contains(kv[0])) out[kv[0]] = kv[1];
    }
  }
  return out;
}

// --------------------------------------------------------------- messages

// Fields every message has; the subclasses add their own. Python values are
// kept as given (after the checks in the constructors).
struct MessageObj {
  // The constructors and the unpickling code establish the same rules: content is a str or a list,
  // the two keyword maps are dicts, and name and id are each a str or None.
  py::object content, additional_kwargs, response_metadata, name, id;
  // The virtual members make the type polymorphic, which the dynamic_casts in message_repr and
  // message_fields need to reach the fields of the subclasses.
  virtual ~MessageObj() = default;
  virtual const char* type() const = 0;
};
struct HumanMessageObj : MessageObj {
  const char* type() const override { return "human"; }
};
struct SystemMessageObj : MessageObj {
  const char* type() const override { return "system"; }
};
struct AIMessageObj : MessageObj {
  // The constructor turns a None for either call list into an empty list, so message_repr can take
  // their length without a None check. usage_metadata may stay None.
  py::object tool_calls, invalid_tool_calls, usage_metadata;
  const char* type() const override { return "ai"; }
};
struct ToolMessageObj : MessageObj {
  // The constructor leaves tool_call_id as a str, never None, and status as "success" or "error".
  // artifact is kept as given and is not checked.
  py::object tool_call_id, artifact, status;
  const char* type() const override { return "tool"; }
};

// Normalizes an id or a name. A str or None comes back as the same object, an int or float becomes
// its text (7 gives "7"), and other types raise a TypeError that names the field through `what`.
// Python's bool is a kind of int, so True passes and becomes "True".
py::object text_or_number_id(py::handle id, const char* what) {
  if (id.is_none() || PyUnicode_Check(id.ptr())) return py::reinterpret_borrow<py::object>(id);
  if (PyLong_Check(id.ptr()) || PyFloat_Check(id.ptr())) return py::str(id);  // numbers become text
  throw py::type_error(std::string(what) + " must be a str or None");
}

// Checks only the outer type. A list is kept by reference, so later changes to the caller's list
// show in the message, and its blocks are not inspected here.
py::object checked_content(py::handle content, const char* cls) {
  if (PyUnicode_Check(content.ptr()) || PyList_Check(content.ptr())) return py::reinterpret_borrow<py::object>(content);
  throw py::type_error(std::string(cls) + " content must be a str or a list of content blocks");
}

// A new plain dict of a mapping's items (py::dict(obj) would share a dict).
py::dict new_dict(py::handle mapping) {
  // The copy is shallow: nested values stay shared with the source mapping.
  return py::module_::import("builtins").attr("dict")(mapping);
}

// Because a given mapping is copied, two messages or documents built from one caller's dict can be
// changed independently at the top level. None gives each its own empty dict.
py::object dict_or_new(py::handle value, const char* what) {
  if (value.is_none()) return py::dict();
  if (!tl::pyb::is_mapping(value)) throw py::type_error(std::string(what) + " must be a dict");
  return new_dict(value);
}

// Reads the shared constructor arguments and leaves the type's own keywords
// in `kwargs`; anything left after the subclass took its own is refused.
void init_common(MessageObj& m, const char* cls, py::args args, py::dict& kwargs) {
  // Edits `kwargs` in place: content and the four shared optional keys are removed as they are
  // read, which is what lets refuse_leftovers treat whatever remains as an error.
  if (args.size() > 1) throw py::type_error(std::string(cls) + "() takes at most one positional argument");
  py::object content;
  if (args.size() == 1) {
    // Without this test the extra key would stay in `kwargs` and be reported by refuse_leftovers
    // as unexpected, instead of as an argument given twice.
    if (kwargs.contains("content"))
      throw py::type_error(std::string(cls) + "() got multiple values for argument 'content'");
    content = args[0];
  } else if (kwargs.contains("content")) {
    content = kwargs.attr("pop")("content");
  } else {
    throw py::type_error(std::string(cls) + "() missing required argument: 'content'");
  }
  m.content = checked_content(content, cls);
  // pop with a None default makes an absent keyword and an explicit None behave alike, here and
  // for the next three fields.
  m.additional_kwargs = dict_or_new(kwargs.attr("pop")("additional_kwargs", py::none()), "additional_kwargs");
  m.response_metadata = dict_or_new(kwargs.attr("pop")("response_metadata", py::none()), "response_metadata");
  m.name = text_or_number_id(kwargs.attr("pop")("name", py::none()), "name");
  m.id = text_or_number_id(kwargs.attr("pop")("id", py::none()), "id");
}

void refuse_leftovers(const char* cls, const py::dict& kwargs) {
  // Throws on the first key it meets, so the loop body runs at most once and an empty dict passes.
  // The wording follows Python's own message for an unknown keyword.
  for (auto item : kwargs)
    throw py::type_error(std::string(cls) + "() got an unexpected keyword argument " +
                         py::repr(item.first).cast<std::string>());
}

// AI tool calls in LangChain's form: {"name", "args", "id", "type": "tool_call"}.
py::list normalized_tool_calls(py::handle calls) {
  // Each call is rebuilt as a new dict with exactly four keys, and other keys of the caller's dict
  // are dropped. For example {"name": "f", "id": 7, "x": 1} becomes {"name": "f", "args": {},
  // "id": "7", "type": "tool_call"}. None gives an empty list.
  py::list out;
  if (calls.is_none()) return out;
  for (py::handle call : calls) {
    if (!tl::pyb::is_mapping(call)) throw py::type_error("each tool call must be a dict");
    py::object get = call.attr("get");
    // get returns None for a missing key, so the str check that follows covers an absent name as
    // well as one of the wrong type.
    py::object name = get("name");
    if (!PyUnicode_Check(name.ptr())) throw py::type_error("a tool call needs a str 'name'");
    // The default handles an absent key and the next line an explicit None; both end as an empty
    // dict.
    py::object args = get("args", py::dict());
    if (args.is_none()) args = py::dict();
    if (!tl::pyb::is_mapping(args)) throw py::type_error("tool call 'args' must be a dict");
    py::dict tc;
    tc["name"] = name;
    tc["args"] = new_dict(args);
    tc["id"] = text_or_number_id(get("id", py::none()), "tool call id");
    tc["type"] = "tool_call";
    out.append(tc);
  }
  return out;
}

// Builds the text from the Python class name, so a subclass shows its own. Fields that carry
// nothing are left out, and a tool message's status shows only when it is not "success".
// HumanMessage("hi") prints as HumanMessage(content='hi', additional_kwargs={},
// response_metadata={}).
std::string message_repr(py::handle self) {
  auto& m = self.cast<MessageObj&>();
  std::string out = py::str(py::type::handle_of(self).attr("__name__")).cast<std::string>() + "(";
  auto add = [&](const char* key, py::handle value, bool first = false) {
    if (!first) out += ", ";
    out += std::string(key) + "=" + py::repr(value).cast<std::string>();
  };
  add("content", m.content, true);
  add("additional_kwargs", m.additional_kwargs);
  add("response_metadata", m.response_metadata);
  if (!m.name.is_none()) add("name", m.name);
  if (!m.id.is_none()) add("id", m.id);
  if (auto* ai = dynamic_cast<AIMessageObj*>(&m)) {
    if (py::len(ai->tool_calls)) add("tool_calls", ai->tool_calls);
    if (py::len(ai->invalid_tool_calls)) add("invalid_tool_calls", ai->invalid_tool_calls);
    if (!ai->usage_metadata.is_none()) add("usage_metadata", ai->usage_metadata);
  }
  if (auto* tm = dynamic_cast<ToolMessageObj*>(&m)) {
    add("tool_call_id", tm->tool_call_id);
    if (!tm->artifact.is_none()) add("artifact", tm->artifact);
    if (!tm->status.equal(py::str("success"))) add("status", tm->status);
  }
  return out + ")";
}

// The order of this tuple is the pickled layout: five shared fields, then three more for AI and
// tool messages. message_pickle reads them back by index and __eq__ compares the whole tuple, so a
// new field has to be added here, in message_pickle and in the `extra` count passed to it.
py::tuple message_fields(py::handle self) {
  auto& m = self.cast<MessageObj&>();
  py::list fields;
  for (const py::object* f : {&m.content, &m.additional_kwargs, &m.response_metadata, &m.name, &m.id})
    fields.append(*f);
  if (auto* ai = dynamic_cast<AIMessageObj*>(&m)) {
    fields.append(ai->tool_calls);
    fields.append(ai->invalid_tool_calls);
    fields.append(ai->usage_metadata);
  }
  if (auto* tm = dynamic_cast<ToolMessageObj*>(&m)) {
    fields.append(tm->tool_call_id);
    fields.append(tm->artifact);
    fields.append(tm->status);
  }
  return py::tuple(fields);
}

// Copy, deep copy and pickle go through the fields as message_fields lists
// them; the state is checked as the constructors check their arguments, so a
// tampered state cannot make a message the constructors would refuse.
py::tuple state_of(py::handle state, size_t size, const char* cls) {
  // The exact length ties a state to its kind: 5 items for human and system messages, 8 for AI and
  // tool messages, 3 for documents. The functions that follow can then index without bounds
  // checks.
  if (!PyTuple_Check(state.ptr()) || py::len(state) != size)
    throw py::type_error(std::string("invalid state for ") + cls);
  return py::reinterpret_borrow<py::tuple>(state);
}

py::object state_dict(py::handle value, const char* what) {
  // Stricter than dict_or_new: None and mappings that are not dicts are refused, because the
  // constructors store real dicts. The dict is not copied, so copy.copy shares it with the
  // original, while copy.deepcopy has already copied the state before it arrives here.
  if (!PyDict_Check(value.ptr())) throw py::type_error(std::string(what) + " must be a dict");
  return py::reinterpret_borrow<py::object>(value);
}

void restore_common(MessageObj& m, const py::tuple& t, const char* cls) {
  // Indices 0 to 4 follow the order in message_fields; fields of the subclasses start at 5.
  m.content = checked_content(t[0], cls);
  m.additional_kwargs = state_dict(t[1], "additional_kwargs");
  m.response_metadata = state_dict(t[2], "response_metadata");
  m.name = text_or_number_id(t[3], "name");
  m.id = text_or_number_id(t[4], "id");
}

// Every pickle protocol, 0 and 1 included, rebuilds through cls.__new__ and
// __setstate__: the older protocols' default would make the instance with
// object.__new__, which a bound class cannot survive.
py::object reduce_by_state(py::handle self) {
  // Python's default __reduce_ex__ defers to an overridden __reduce__, so this one method serves
  // each protocol. copyreg.__newobj__ calls cls.__new__ without running __init__, and __setstate__
  // then creates the C++ object. The class is taken from the instance, so a Python subclass is
  // rebuilt as itself.
  py::object newobj = py::module_::import("copyreg").attr("__newobj__");
  return py::make_tuple(newobj, py::make_tuple(py::type::handle_of(self)), self.attr("__getstate__")());
}

// Makes the __getstate__ and __setstate__ pair for one message class. `extra` is the number of
// fields message_fields appends for Obj after the five shared ones: 0 for human and system
// messages, 3 for AI and tool messages. A wrong count makes state_of refuse the states this same
// class writes.
template <class Obj>
auto message_pickle(const char* cls, size_t extra) {
  // Both halves use py::object as the state type because py::pickle requires the two to match. It
  // also lets state_of do the tuple check and raise its own error.
  return py::pickle([](py::handle self) { return py::object(message_fields(self)); },
                    [cls, extra](py::object state) {
                      py::tuple t = state_of(state, 5 + extra, cls);
                      auto obj = std::make_unique<Obj>();
                      restore_common(*obj, t, cls);
                      // if constexpr is needed here: an ordinary if would compile both branches
                      // for each Obj, and HumanMessageObj has neither tool_calls nor tool_call_id.
                      if constexpr (std::is_same_v<Obj, AIMessageObj>) {
                        // Only the outer lists are checked. Their entries are restored as stored
                        // and do not go through normalized_tool_calls again.
                        if (!PyList_Check(t[5].ptr()) || !PyList_Check(t[6].ptr()))
                          throw py::type_error("tool_calls and invalid_tool_calls must be lists");
                        obj->tool_calls = t[5];
                        obj->invalid_tool_calls = t[6];
                        obj->usage_metadata = t[7];
                      } else if constexpr (std::is_same_v<Obj, ToolMessageObj>) {
                        obj->tool_call_id = text_or_number_id(t[5], "tool_call_id");
                        if (obj->tool_call_id.is_none()) throw py::type_error("tool_call_id must be a str");
                        obj->artifact = t[6];
                        obj->status = t[7];
                        if (!obj->status.equal(py::str("success")) && !obj->status.equal(py::str("error")))
                          throw py::value_error("ToolMessage status must be 'success' or 'error'");
                      }
                      return obj;
                    });
}

void bind_messages(py::module_& m) {
  // The base is registered without a constructor, so Python can create only the concrete kinds. It
  // has to come before them, since each names it as its base and inherits the attributes and
  // methods defined here.
  py::class_<MessageObj> base(m, "BaseMessage",
                              "A chat message: `content` (a str or a list of content blocks), "
                              "`additional_kwargs`, `response_metadata`, `name`, `id`; `type` names the kind.");
  base.def_readwrite("content", &MessageObj::content, "content(self) -> str | list[str | dict[str, Any]]")
      .def_readwrite("additional_kwargs", &MessageObj::additional_kwargs, "additional_kwargs(self) -> dict[str, Any]")
      .def_readwrite("response_metadata", &MessageObj::response_metadata, "response_metadata(self) -> dict[str, Any]")
      .def_readwrite("name", &MessageObj::name, "name(self) -> str | None")
      .def_readwrite("id", &MessageObj::id, "id(self) -> str | None")
      .def_property_readonly("type", [](const MessageObj& self) { return self.type(); }, "The message kind.")
      .def("text", [](py::handle self) { return tl::pyb::message_from_py(self).text(); },
           "The text of the content: a str itself, or its str items and text blocks joined.")
      .def("__repr__", &message_repr)
      .def("__eq__",
           [](py::handle self, py::handle other) -> py::object {
             // The types must match exactly, so a HumanMessage and an AIMessage with equal content
             // are not equal. Returning NotImplemented rather than False lets Python ask the other
             // operand before it falls back to identity.
             if (!py::type::handle_of(other).is(py::type::handle_of(self)))
               return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             return py::bool_(message_fields(self).equal(message_fields(other)));
           });
  // Messages are mutable and compare by value, so a hash could change while the object sits in a
  // set or dict. With None here, hash() raises a TypeError.
  base.attr("__hash__") = py::none();
  // Defined once on the base. The instance passed in supplies the concrete class and that class's
  // own __getstate__.
  base.def("__reduce__", &reduce_by_state);

  py::class_<HumanMessageObj, MessageObj>(m, "HumanMessage", "A message from the user.")
      .def(py::init([](py::args args, py::kwargs kw) {
        py::dict kwargs(kw);
        auto obj = std::make_unique<HumanMessageObj>();
        // The four message constructors share one order: shared fields, then the type's own
        // keywords, then refuse_leftovers. Calling refuse_leftovers any earlier would reject a
        // valid keyword that has not been popped yet.
        init_common(*obj, "HumanMessage", args, kwargs);
        refuse_leftovers("HumanMessage", kwargs);
        return obj;
      }),
      "HumanMessage(content: str | list[str | dict[str, Any]], *, additional_kwargs: dict[str, "
      "Any] | None = None, response_metadata: dict[str, Any] | None = None, "
      "name: str | int | None = None, id: str | int | None = None): a message from the user.")
      .def(message_pickle<HumanMessageObj>("HumanMessage", 0));
  py::class_<SystemMessageObj, MessageObj>(m, "SystemMessage", "Instructions for the model.")
      .def(py::init([](py::args args, py::kwargs kw) {
        py::dict kwargs(kw);
        auto obj = std::make_unique<SystemMessageObj>();
        init_common(*obj, "SystemMessage", args, kwargs);
        refuse_leftovers("SystemMessage", kwargs);
        return obj;
      }),
      "SystemMessage(content: str | list[str | dict[str, Any]], *, additional_kwargs: dict[str, "
      "Any] | None = None, response_metadata: dict[str, Any] | None = None, "
      "name: str | int | None = None, id: str | int | None = None): instructions for the model.")
      .def(message_pickle<SystemMessageObj>("SystemMessage", 0));
  py::class_<AIMessageObj, MessageObj>(m, "AIMessage", "A model's reply; `tool_calls` are the tools it asks to run.")
      .def(py::init([](py::args args, py::kwargs kw) {
        py::dict kwargs(kw);
        auto obj = std::make_unique<AIMessageObj>();
        init_common(*obj, "AIMessage", args, kwargs);
        // Entries are checked and rebuilt, so a call without a str name fails here, at
        // construction, and not later when the message is used.
        obj->tool_calls = normalized_tool_calls(kwargs.attr("pop")("tool_calls", py::none()));
        py::object invalid = kwargs.attr("pop")("invalid_tool_calls", py::none());
        // The entries are not checked, unlike those of tool_calls. py::list keeps a given list as
        // the same object and copies another iterable into a new list.
        obj->invalid_tool_calls = invalid.is_none() ? py::list() : py::list(invalid);
        obj->usage_metadata = kwargs.attr("pop")("usage_metadata", py::none());
        refuse_leftovers("AIMessage", kwargs);
        return obj;
      }),
      "AIMessage(content: str | list[str | dict[str, Any]], *, additional_kwargs: dict[str, "
      "Any] | None = None, response_metadata: dict[str, Any] | None = None, "
      "name: str | int | None = None, id: str | int | None = None, tool_calls: list[dict[str, "
      "Any]] | None = None, invalid_tool_calls: list[dict[str, Any]] | None = None, "
      "usage_metadata: dict[str, Any] | None = None): a model's reply.")
      .def(message_pickle<AIMessageObj>("AIMessage", 3))
      .def_readwrite("tool_calls", &AIMessageObj::tool_calls, "tool_calls(self) -> list[dict[str, Any]]")
      .def_readwrite("invalid_tool_calls", &AIMessageObj::invalid_tool_calls, "invalid_tool_calls(self) -> list[dict[str, Any]]")
      .def_readwrite("usage_metadata", &AIMessageObj::usage_metadata, "usage_metadata(self) -> dict[str, Any] | None");
  py::class_<ToolMessageObj, MessageObj>(m, "ToolMessage",
                                         "The result of one tool call, tied to it by `tool_call_id`.")
      .def(py::init([](py::args args, py::kwargs kw) {
        py::dict kwargs(kw);
        auto obj = std::make_unique<ToolMessageObj>();
        init_common(*obj, "ToolMessage", args, kwargs);
        // Tested first because pop without a default would raise a KeyError, while Python reports
        // a missing argument as a TypeError.
        if (!kwargs.contains("tool_call_id"))
          throw py::type_error("ToolMessage() missing required argument: 'tool_call_id'");
        obj->tool_call_id = text_or_number_id(kwargs.attr("pop")("tool_call_id"), "tool_call_id");
        // text_or_number_id lets None through for optional ids, so the required one needs this
        // extra test. A number is fine: 7 has already become "7".
        if (obj->tool_call_id.is_none()) throw py::type_error("tool_call_id must be a str");
        obj->artifact = kwargs.attr("pop")("artifact", py::none());
        obj->status = kwargs.attr("pop")("status", "success");
        // Compared as Python objects, so a status of another type, such as 1, is simply unequal to
        // both and gets the same ValueError as an unknown word.
        if (!obj->status.equal(py::str("success")) && !obj->status.equal(py::str("error")))
          throw py::value_error("ToolMessage status must be 'success' or 'error'");
        refuse_leftovers("ToolMessage", kwargs);
        return obj;
      }),
      "ToolMessage(content: str | list[str | dict[str, Any]], *, additional_kwargs: dict[str, "
      "Any] | None = None, response_metadata: dict[str, Any] | None = None, "
      "name: str | int | None = None, id: str | int | None = None, tool_call_id: str, "
      "artifact: Any = None, status: str = 'success'): the result of one tool call.")
      .def(message_pickle<ToolMessageObj>("ToolMessage", 3))
      .def_readwrite("tool_call_id", &ToolMessageObj::tool_call_id, "tool_call_id(self) -> str")
      .def_readwrite("artifact", &ToolMessageObj::artifact)
      .def_readwrite("status", &ToolMessageObj::status, "status(self) -> str");
}

// -------------------------------------------------------------- documents

struct DocumentObj {
  // After construction page_content is a str, metadata a dict and id a str or None. They stay
  // Python objects, so metadata can hold values that JSON has no form for.
  py::object page_content, metadata, id;
};

void bind_document(py::module_& m) {
  py::class_<DocumentObj> cls(m, "Document",
                              "A unit of text with its metadata map and an optional id "
                              "(page_content, metadata, id).");
  cls.def(py::init([](py::object page_content, py::object metadata, py::object id) {
            if (!PyUnicode_Check(page_content.ptr())) throw py::type_error("page_content must be a str");
            auto d = std::make_unique<DocumentObj>();
            d->page_content = std::move(page_content);
            // As for messages, the map is copied at the top level, so chunks built in a loop from
            // one metadata dict do not overwrite each other's keys.
            d->metadata = dict_or_new(metadata, "metadata");
            d->id = text_or_number_id(id, "id");
            return d;
          }),
          py::arg("page_content"), py::kw_only(), py::arg("metadata") = py::none(), py::arg("id") = py::none(),
          "Document(page_content: str, *, metadata: dict[str, Any] | None = None, id: str | int | None = None): "
          "a unit of text with its metadata.")
      .def_readwrite("page_content", &DocumentObj::page_content, "page_content(self) -> str")
      .def_readwrite("metadata", &DocumentObj::metadata, "metadata(self) -> dict[str, Any]")
      .def_readwrite("id", &DocumentObj::id, "id(self) -> str | None")
      .def_property_readonly("type", [](const DocumentObj&) { return "Document"; })
      .def(py::pickle(
          [](const DocumentObj& d) { return py::object(py::make_tuple(d.page_content, d.metadata, d.id)); },
          [](py::object state) {
            // Follows the order of the tuple in __getstate__ above: page_content, metadata, id.
            py::tuple t = state_of(state, 3, "Document");
            if (!PyUnicode_Check(t[0].ptr())) throw py::type_error("page_content must be a str");
            auto d = std::make_unique<DocumentObj>();
            d->page_content = t[0];
            d->metadata = state_dict(t[1], "metadata");
            d->id = text_or_number_id(t[2], "id");
            return d;
          }))
      .def("__repr__",
           [](const DocumentObj& d) {
             // The finished tail is only ever an argument or an operand, not a format string, so
             // braces in the text are printed as they are. Without an id the result looks like
             // Document(metadata={}, page_content='a'); with one it starts Document(id='7',
             // metadata={}, and so on.
             py::str tail = py::str("metadata={!r}, page_content={!r})").format(d.metadata, d.page_content);
             if (d.id.is_none()) return py::str(py::str("Document(") + tail);
             return py::str("Document(id={!r}, {}").format(d.id, tail);
           })
      .def("__str__",
           [](const DocumentObj& d) {
             // Built as str, so text with a lone surrogate prints as Python's would.
             py::str out = py::str("page_content='{}'").format(d.page_content);
             // Metadata is shown only when there is some: page_content='a' alone, or
             // page_content='a' metadata={'k': 1}.
             if (py::len(d.metadata)) out = py::str("{} metadata={!r}").format(out, d.metadata);
             return out;
           })
      .def("__eq__", [](py::handle self, py::handle other) -> py::object {
        if (!py::type::handle_of(other).is(py::type::handle_of(self)))
          return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        auto& a = self.cast<DocumentObj&>();
        auto& b = other.cast<DocumentObj&>();
        // Cheapest to read first: && stops at the first field that differs, so metadata is
        // compared only when the text is equal.
        return py::bool_(a.page_content.equal(b.page_content) && a.metadata.equal(b.metadata) && a.id.equal(b.id));
      });
  cls.attr("__hash__") = py::none();
  cls.def("__reduce__", &reduce_by_state);
}

// ------------------------------------------------------------------ tools

// Python subclasses of BaseTool implement invoke(input, config=None).
class PyToolTrampoline : public tl::Tool {
 public:
  using tl::Tool::Tool;
  // Runs when C++ calls invoke() on a tool written in Python. Arguments and configuration become
  // Python values, the subclass's method runs, and its result is turned back into JSON, all inside
  // with_python because each step touches Python objects.
  Value invoke(const Value& args, const tl::RunnableConfig& config) override {
    return tl::pyb::with_python([&] {
      // Finds a method defined in Python and ignores the bound C++ invoke. A subclass that does
      // not define its own therefore gets an empty function here, and the error below instead of
      // endless recursion.
      py::function override = py::get_override(static_cast<const tl::Tool*>(this), "invoke");
      if (!override) throw vt::NotImplementedError("Tool '" + name() + "' does not implement invoke()");
      return tl::pyb::to_json_lenient(
          vt::bind::call_python(override, py::make_tuple(vt::bind::to_py(args), tl::pyb::config_to_py(config))));
    });
  }
};

// How a function's parameters become tool arguments.
struct Signature {
  // The schema describes the arguments to callers, while the three fields after it steer
  // FunctionTool::call. For def f(q: str, config: RunnableConfig, **kw), config_param is "config",
  // accepted is ["q"] and any_keyword is true.
  Value schema;
  std::string config_param;           // the injected RunnableConfig parameter; empty when none
  std::vector<std::string> accepted;  // argument names taken from the input
  bool any_keyword = false;           // **kwargs: every input key is passed
};

// A tool made from a Python function: by `tool`, StructuredTool.from_function
// or Tool(name, func, description) (one input).
class FunctionTool : public tl::Tool {
 public:
  // `single_input` decides how call() hands over the input: as one positional value when true, as
  // keyword arguments picked by name when false. The schema goes to the base class, where
  // required() reads it back through args_schema().
  FunctionTool(std::string name, std::string description, Signature sig, py::object func, bool single_input)
      : tl::Tool(std::move(name), std::move(description), sig.schema),
        func_(std::move(func)),
        config_param_(std::move(sig.config_param)),
        accepted_(std::move(sig.accepted)),
        any_keyword_(sig.any_keyword),
        single_input_(single_input) {}

  py::object func() const { return func_.object(); }

  // Python path: the host's values reach the function unconverted.
  py::object call(py::handle input, py::handle config) {
    py::object func = func_.object();
    py::dict kwargs;
    // Placed before the input is looked at, so the **kwargs step below finds the name already
    // taken. ensure_config turns a None config into the defaults, so the function can read
    // config["configurable"] without checking for it.
    if (!config_param_.empty()) kwargs[config_param_.c_str()] = ensure_config(config);
    // The value is passed by position, so the function's parameter may have a different name from
    // the one in the schema. This path returns before the required check.
    if (single_input_) return vt::bind::call_python(func, py::make_tuple(single_argument(input)), kwargs);
    if (!tl::pyb::is_mapping(input))
      throw py::type_error("Tool '" + name() + "' takes a dict of arguments, got " +
                           py::str(py::type::handle_of(input).attr("__name__")).cast<std::string>());
    // Only the schema's arguments pass: keys the model invents are dropped,
    // and it can never supply the run configuration itself.
    py::dict given(py::reinterpret_borrow<py::object>(input));
    // Loops over the accepted names rather than the input, so an argument the caller left out
    // stays out and the function's own default applies. With accepted names query and k, the input
    // {"query": "q", "zz": 1} passes query alone.
    for (const auto& key : accepted_)
      if (given.contains(key.c_str())) kwargs[key.c_str()] = given[key.c_str()];
    // A function with **kwargs also receives the remaining input keys. Entries already in
    // `kwargs`, the injected configuration among them, are not replaced.
    if (any_keyword_)
      for (auto [k, v] : given)
        if (!kwargs.contains(k) && !(py::str(k).cast<std::string>() == config_param_)) kwargs[k] = v;
    // Tests presence only, so an explicit None counts as given. The list comes from the schema, so
    // a schema supplied by the caller can require an argument for which the function itself has a
    // default.
    for (const auto& key : required())
      if (!kwargs.contains(key.c_str()))
        throw py::value_error("Tool '" + name() + "' is missing required argument '" + key + "'");
    return vt::bind::call_python(func, py::tuple(), kwargs);
  }

  // The path for C++ callers. It converts the JSON values and then uses call() like the Python
  // path, so argument selection and error checks are the same for both.
  Value invoke(const Value& args, const tl::RunnableConfig& config) override {
    return tl::pyb::with_python([&] {
      return tl::pyb::to_json_lenient(call(vt::bind::to_py(args), tl::pyb::config_to_py(config)));
    });
  }

 private:
  // An absent "required" entry, or one that is not an array, means nothing is required. Items that
  // are not strings are ignored.
  std::vector<std::string> required() const {
    std::vector<std::string> out;
    auto it = args_schema().find("required");
    if (it != args_schema().end() && it->is_array())
      for (const auto& r : *it)
        if (r.is_string()) out.push_back(r.get<std::string>());
    return out;
  }

  // One input: a str as it is, or the single value of a dict.
  py::object single_argument(py::handle input) const {
    // The key is not compared with the schema: "x", {"tool_input": "x"} and {"other": "x"} all
    // give "x". A mapping with any number of entries but one, zero included, is refused.
    if (!tl::pyb::is_mapping(input)) return py::reinterpret_borrow<py::object>(input);
    py::list values(input.attr("values")());
    if (py::len(values) != 1)
      throw py::value_error("Too many arguments to single-input tool '" + name() +
                            "'. Consider using StructuredTool instead.");
    return values[0];
  }

  PyRef func_;
  std::string config_param_;
  std::vector<std::string> accepted_;
  bool any_keyword_;
  bool single_input_;
};

// Distinct C++ types for the two Python classes.
class StructuredFunctionTool : public FunctionTool {
 public:
  using FunctionTool::FunctionTool;
};
// pybind11 ties each C++ type to one Python class, so FunctionTool itself could not be registered
// as both StructuredTool and Tool.
class SingleInputTool : public FunctionTool {
 public:
  using FunctionTool::FunctionTool;
};

// ---- schema from a signature (what pydantic would make of it, simply) ----

bool is_runnable_config(py::handle ann) {
  // Tests run from the most certain to the loosest: identity with this module's type, then
  // annotations left as text, then a type of the same name, then unions.
  if (ann.is(runnable_config_type())) return true;
  if (PyUnicode_Check(ann.ptr())) {
    std::string s = ann.cast<std::string>();
    // Dropping spaces lets one comparison cover both "RunnableConfig | None" and
    // "RunnableConfig|None". The text must match in full, so a dotted form such as
    // "schema.RunnableConfig" is not recognized.
    std::string compact;
    for (char c : s)
      if (c != ' ') compact += c;
    return compact == "RunnableConfig" || compact == "Optional[RunnableConfig]" ||
           compact == "RunnableConfig|None" || compact == "None|RunnableConfig";
  }
  // LangChain's own RunnableConfig, if a host uses that one.
  py::object name = py::getattr(ann, "__name__", py::none());
  if (!name.is_none() && name.equal(py::str("RunnableConfig"))) return true;
  py::object typing = py::module_::import("typing");
  py::object origin = typing.attr("get_origin")(ann);
  if (origin.is_none()) return false;
  // typing.Union is the origin of Optional[X], and types.UnionType that of X | None. Only unions
  // are looked into, so Optional[RunnableConfig] counts as a configuration parameter and
  // list[RunnableConfig] does not.
  if (!origin.is(typing.attr("Union")) && !origin.is(py::module_::import("types").attr("UnionType"))) return false;
  for (py::handle arg : typing.attr("get_args")(ann))
    if (is_runnable_config(arg)) return true;
  return false;
}

// Maps a Python annotation to a JSON-schema fragment, calling itself for the type arguments. Plain
// types are matched by identity, then enums, then parametrized forms by their origin. An
// annotation it does not know gives {}, which in JSON schema accepts any value, so an unusual type
// loosens the schema instead of failing.
Value type_schema(py::handle ann) {
  Value out = Value::object();
  py::object builtins = py::module_::import("builtins");
  py::object typing = py::module_::import("typing");
  py::object inspect = py::module_::import("inspect");
  if (ann.is(inspect.attr("Parameter").attr("empty")) || ann.is(typing.attr("Any"))) return out;
  // Both spellings occur: get_type_hints replaces None with NoneType, and a raw annotation keeps
  // None itself.
  if (ann.is_none() || ann.is(py::type::of(py::none()))) {
    out["type"] = "null";
    return out;
  }
  const std::pair<const char*, const char*> simple[] = {
      {"str", "string"}, {"bool", "boolean"}, {"int", "integer"}, {"float", "number"},
      {"dict", "object"}, {"list", "array"}, {"tuple", "array"}, {"set", "array"}, {"frozenset", "array"}};
  // Matching is by identity, not by subclass, so bool is not taken for an int, and a class such as
  // Color(str, Enum) passes by "string" and reaches the enum test below.
  for (const auto& [py_name, json_type] : simple)
    if (ann.is(builtins.attr(py_name))) {
      out["type"] = json_type;
      return out;
    }
  py::object origin = typing.attr("get_origin")(ann);
  py::tuple args = typing.attr("get_args")(ann);
  if (origin.is_none()) {
    // The PyType_Check comes first because PyObject_IsSubclass raises an error for something that
    // is not a class. The schema lists the values of the members, not their names: A = 1 and B = 2
    // give {"enum": [1, 2]}.
    if (PyType_Check(ann.ptr()) && PyObject_IsSubclass(ann.ptr(), py::module_::import("enum").attr("Enum").ptr()) == 1) {
      Value values = Value::array();
      for (py::handle member : ann) values.push_back(tl::pyb::to_json_lenient(member.attr("value")));
      out["enum"] = values;
    }
    return out;
  }
  if (origin.is(typing.attr("Union")) || origin.is(py::module_::import("types").attr("UnionType"))) {
    Value any_of = Value::array();
    // Each alternative is mapped on its own, None included: Optional[int] gives {"anyOf":
    // [{"type": "integer"}, {"type": "null"}]}.
    for (py::handle a : args) any_of.push_back(type_schema(a));
    out["anyOf"] = any_of;
    return out;
  }
  // No "type" is written, because the literals may be of mixed types: Literal["a", 1] gives
  // {"enum": ["a", 1]}.
  if (origin.is(typing.attr("Literal"))) {
    Value values = Value::array();
    for (py::handle a : args) values.push_back(tl::pyb::to_json_lenient(a));
    out["enum"] = values;
    return out;
  }
  py::object abc = py::module_::import("collections.abc");
  auto origin_is = [&](py::handle t) { return origin.is(t); };
  if (origin_is(builtins.attr("dict")) || origin_is(abc.attr("Mapping")) || origin_is(abc.attr("MutableMapping"))) {
    out["type"] = "object";
    if (args.size() == 2) {
      // Only the value type is described, since JSON object keys are strings anyway. dict[str,
      // int] adds "additionalProperties": {"type": "integer"}; dict[str, Any] adds nothing,
      // because the schema of Any is empty.
      Value values = type_schema(args[1]);
      if (!values.empty()) out["additionalProperties"] = values;
    }
    return out;
  }
  if (origin_is(builtins.attr("list")) || origin_is(builtins.attr("set")) || origin_is(builtins.attr("frozenset")) ||
      origin_is(builtins.attr("tuple")) || origin_is(abc.attr("Sequence")) || origin_is(abc.attr("Iterable"))) {
    out["type"] = "array";
    // list[int] and tuple[int, ...] have one element type and get "items". tuple[int, str] has a
    // type for each position, which a single "items" schema cannot express, so it stays a plain
    // array.
    bool homogeneous = args.size() == 1 || (args.size() == 2 && py::handle(args[1]).is(builtins.attr("Ellipsis")));
    if (homogeneous) out["items"] = type_schema(args[0]);
    return out;
  }
  return out;
}

// "project_id" -> "Project Id", as pydantic titles a field.
std::string field_title(const std::string& name) {
  // title() starts a new word after each character that is not a letter, the underscore included,
  // so "project_id" becomes "Project_Id" here and "Project Id" after the loop.
  std::string titled = py::str(name).attr("title")().cast<std::string>();
  // Replacing single bytes keeps the UTF-8 text valid, because an underscore byte never occurs
  // inside a multi-byte character.
  for (char& c : titled)
    if (c == '_') c = ' ';
  return titled;
}

// Sorts each parameter into one of four groups: *args is skipped, **kwargs sets any_keyword, a
// RunnableConfig becomes config_param, and the rest become schema properties and accepted names.
// For def f(q: str, k: int = 3), accepted is ["q", "k"] and required is ["q"]. Raises when Python
// cannot introspect the callable.
Signature signature_of(py::handle func, const std::string& name, const std::string& description) {
  py::object inspect = py::module_::import("inspect");
  py::object typing = py::module_::import("typing");
  py::object sig = inspect.attr("signature")(func);
  py::dict hints;
  // get_type_hints evaluates annotations stored as text, and a single name it cannot resolve makes
  // the whole call fail. All hints are then dropped, not just that one.
  try {
    hints = typing.attr("get_type_hints")(func);
  } catch (py::error_already_set&) {
    hints = py::dict();  // unresolvable annotations: use them as written
  }
  py::object empty = inspect.attr("Parameter").attr("empty");
  py::object var_positional = inspect.attr("Parameter").attr("VAR_POSITIONAL");
  py::object var_keyword = inspect.attr("Parameter").attr("VAR_KEYWORD");

  Signature out;
  Value properties = Value::object();
  Value required = Value::array();
  for (py::handle param : sig.attr("parameters").attr("values")()) {
    std::string pname = py::str(param.attr("name")).cast<std::string>();
    py::object kind = param.attr("kind");
    // Tool input is keyed by name, so there is no way to fill extra positional arguments.
    if (kind.equal(var_positional)) continue;
    if (kind.equal(var_keyword)) {
      out.any_keyword = true;
      continue;
    }
    // Without hints the raw annotation may be a str. is_runnable_config can still recognize that
    // text, while type_schema gives {} for it, so a parameter written "int" is then shown without
    // a type.
    py::object ann = hints.contains(pname.c_str()) ? py::object(hints[pname.c_str()]) : py::object(param.attr("annotation"));
    if (is_runnable_config(ann)) {
      out.config_param = pname;
      // Skipping the rest of the loop keeps the parameter out of properties, required and accepted
      // alike.
      continue;
    }
    Value prop = Value::object();
    prop["title"] = field_title(pname);
    Value type = type_schema(ann);
    // Merged after the title, so k: int = 3 ends as {"title": "K", "type": "integer", "default":
    // 3}.
    for (auto& [k, v] : type.items()) prop[k] = v;
    py::object dflt = param.attr("default");
    // Compared by identity with inspect's marker for "no default", so a default of None still
    // makes the argument optional.
    if (dflt.is(empty)) {
      required.push_back(pname);
    } else {
      try {
        prop["default"] = vt::bind::to_json(dflt);
      } catch (py::error_already_set&) {
        // A default JSON cannot show is left out of the schema; it still applies.
      }
    }
    properties[pname] = std::move(prop);
    out.accepted.push_back(pname);
  }
  Value schema = Value::object();
  schema["title"] = name;
  if (!description.empty()) schema["description"] = description;
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // Left out rather than written as an empty list; FunctionTool::required() reads both the same
  // way.
  if (!required.empty()) schema["required"] = std::move(required);
  out.schema = std::move(schema);
  return out;
}

// A given schema: a dict, or a model class with model_json_schema().
Signature given_schema(py::handle args_schema, py::handle func) {
  py::object schema = py::reinterpret_borrow<py::object>(args_schema);
  // A model class is asked for its own schema, so only its JSON form is used here: the input is
  // not turned into an instance of the model before the function runs.
  if (py::hasattr(schema, "model_json_schema")) schema = schema.attr("model_json_schema")();
  if (!tl::pyb::is_mapping(schema)) throw py::type_error("args_schema must be a dict or a model class");
  Signature out;
  out.schema = vt::bind::to_json(schema);
  if (!out.schema.contains("type")) out.schema["type"] = "object";
  // The property names decide which input keys are passed on. A schema without properties leaves
  // the list empty, and input keys then reach the function only if it takes **kwargs.
  auto props = out.schema.find("properties");
  if (props != out.schema.end() && props->is_object())
    for (const auto& item : props->items()) out.accepted.push_back(item.key());
  // The injected configuration still comes from the signature when it has one.
  if (!func.is_none()) {
    try {
      // Only the configuration parameter and the **kwargs flag are wanted. The schema built along
      // the way is thrown away, which is why name and description are empty.
      Signature from_sig = signature_of(func, "", "");
      out.config_param = from_sig.config_param;
      out.any_keyword = from_sig.any_keyword;
    } catch (py::error_already_set&) {
      // No introspectable signature (a C++ function): only config_param can name it.
    }
  }
  return out;
}

std::string doc_description(py::handle func) {
  py::object doc = py::getattr(func, "__doc__", py::none());
  // Refusing is deliberate in effect: a function tool made without a description argument has to
  // carry a docstring. An empty docstring is not None and passes.
  if (doc.is_none()) throw py::value_error("Function must have a docstring if description not provided.");
  return py::module_::import("textwrap").attr("dedent")(doc).attr("strip")().cast<std::string>();
}

std::shared_ptr<tl::Tool> structured_from_function(py::object func, py::object name, py::object description,
                                                   py::object args_schema, py::object config_param) {
  if (!PyCallable_Check(func.ptr())) throw py::type_error("func must be callable");
  // The StructuredTool constructor, from_function and the `tool` decorator all come through here.
  // Name and description are settled first because signature_of writes them into the schema as its
  // title and description.
  std::string tool_name =
      name.is_none() ? py::str(func.attr("__name__")).cast<std::string>() : py::str(name).cast<std::string>();
  std::string desc = description.is_none() ? doc_description(func) : py::str(description).cast<std::string>();
  // A given schema replaces the derived one completely. The tool's own description still comes
  // from the argument or the docstring, not from that schema.
  Signature sig = args_schema.is_none() ? signature_of(func, tool_name, desc) : given_schema(args_schema, func);
  if (!config_param.is_none()) {
    // An explicit name overrides the one found by annotation. Erasing it from accepted makes
    // call() ignore an input key of that name and keep the configuration it has already put there.
    sig.config_param = py::str(config_param).cast<std::string>();
    std::erase(sig.accepted, sig.config_param);
  }
  return std::make_shared<StructuredFunctionTool>(std::move(tool_name), std::move(desc), std::move(sig),
                                                  std::move(func), false);
}

// A dict of the form {"name", "args", "id", "type": "tool_call"}.
bool is_tool_call(py::handle input) {
  // Both the "tool_call" marker and an "args" entry are needed, so an ordinary argument dict that
  // happens to have a "type" field with another value is still passed on as arguments.
  if (!PyDict_Check(input.ptr())) return false;
  py::dict d = py::reinterpret_borrow<py::dict>(input);
  return d.contains("type") && py::str(d["type"]).equal(py::str("tool_call")) && d.contains("args");
}

// A tool's reply as message text: a str or content blocks as they are,
// anything else as JSON (or its str when JSON cannot hold it).
py::object tool_message_content(py::handle result) {
  // These are the two types that checked_content accepts. The other branches both produce a str,
  // so the ToolMessage built by invoke_tool always gets content its constructor allows.
  if (PyUnicode_Check(result.ptr()) || PyList_Check(result.ptr())) return py::reinterpret_borrow<py::object>(result);
  try {
    // ensure_ascii=False keeps non-ASCII letters readable in the text instead of writing them as
    // escape sequences.
    return py::module_::import("json").attr("dumps")(result, py::arg("ensure_ascii") = false);
  } catch (py::error_already_set&) {
    return py::str(result);
  }
}

// BaseTool.invoke for our tools. A tool call in yields a ToolMessage out.
py::object invoke_tool(py::handle self, py::handle input, py::handle config) {
  // Works in three steps: unwrap a tool call into its arguments and id, run the tool, and wrap the
  // result if a call came in. Exceptions from the tool pass through to the caller; no error
  // message object is made for them here.
  auto& tool = self.cast<tl::Tool&>();
  py::object args = py::reinterpret_borrow<py::object>(input);
  py::object call_id = py::none();
  bool as_message = is_tool_call(input);
  if (as_message) {
    args = input.attr("get")("args");
    call_id = input.attr("get")("id", py::none());
  }
  py::object result;
  // Function tools skip the JSON conversion, so an argument or result that JSON cannot hold goes
  // through unchanged. Other tools, native or Python subclasses that inherit this method, take the
  // JSON path through the virtual invoke().
  if (auto* f = dynamic_cast<FunctionTool*>(&tool)) {
    result = f->call(args, config);
  } else {
    Value json_args = tl::pyb::to_json_lenient(args);
    Value json_config = tl::pyb::config_from_py(ensure_config(config));
    // Arguments are converted before and the result after the inner call, because the lambda runs
    // without the GIL and must not touch Python objects. PyToolTrampoline gets back to Python
    // through with_python.
    result = vt::bind::to_py(vt::bind::without_gil([&] { return tool.invoke(json_args, json_config); }));
  }
  if (!as_message) return result;
  // The name is the tool's own, not the one written in the call. An id of 7 becomes "7", and a
  // missing id becomes an empty str, because the ToolMessage constructor refuses None.
  return tl::pyb::schema_module().attr("ToolMessage")(
      tool_message_content(result), py::arg("tool_call_id") = call_id.is_none() ? py::str("") : py::str(call_id),
      py::arg("name") = tool.name());
}

void bind_tools(py::module_& m) {
  // PyToolTrampoline is the class pybind11 creates for Python subclasses, so that a C++ call to
  // invoke() reaches their override. The shared_ptr holder lets C++ code and Python own the same
  // tool together.
  py::class_<tl::Tool, PyToolTrampoline, std::shared_ptr<tl::Tool>> base(
      m, "BaseTool", py::dynamic_attr(),
      "A tool the model may call: `name`, `description`, `args_schema` (a JSON-schema dict), "
      "`invoke(input, config=None)`. Subclasses pass name, description and args_schema to "
      "__init__ and override invoke.");
  // A subclass with its own __init__ must call this one, or pybind11 raises a TypeError. The
  // schema properties below are converted on each access, so changing a returned dict does not
  // change the tool.
  base.def(py::init<std::string, std::string, Value>(), py::arg("name"), py::arg("description") = "",
           py::arg("args_schema") = py::none())
      .def_property_readonly("name", &tl::Tool::name)
      .def_property_readonly("description", &tl::Tool::description)
      .def_property_readonly("args_schema", [](const tl::Tool& t) { return vt::bind::to_py(t.args_schema()); })
      .def_property_readonly("args", [](const tl::Tool& t) { return vt::bind::to_py(t.args()); },
                             "The argument properties the model sees.")
      .def("invoke", &invoke_tool, py::arg("input"), py::arg("config") = py::none(),
           "Run the tool on a dict of arguments (or one value for a single-input tool). A parameter "
           "annotated RunnableConfig receives `config`. Given a tool call dict, returns a ToolMessage.")
      .def("__repr__", [](const tl::Tool& t) {
        return "<tool " + py::repr(py::str(t.name())).cast<std::string>() + ">";
      });
  // Class-level defaults shared by all tools. py::dynamic_attr gives instances a __dict__, so
  // assigning either attribute on one tool hides the default for that tool alone.
  base.attr("metadata") = py::none();
  base.attr("return_direct") = false;

  py::class_<StructuredFunctionTool, tl::Tool, std::shared_ptr<StructuredFunctionTool>> structured(
      m, "StructuredTool", py::dynamic_attr(), "A tool over a Python function with named arguments.");
  structured
      .def(py::init([](py::object name, py::object description, py::object func, py::object args_schema,
                       py::object config_param) {
             // py::init needs a pointer to the bound type, while the helper returns the base. The
             // unchecked cast is valid because structured_from_function creates nothing but
             // StructuredFunctionTool; if it ever returns another kind, the casts here, in
             // from_function and in `tool` have to change with it.
             return std::static_pointer_cast<StructuredFunctionTool>(
                 structured_from_function(std::move(func), std::move(name), std::move(description),
                                          std::move(args_schema), std::move(config_param)));
           }),
           py::kw_only(), py::arg("name"), py::arg("description") = py::none(), py::arg("func"),
           py::arg("args_schema") = py::none(), py::arg("config_param") = py::none())
      .def_static(
          "from_function",
          [](py::object func, py::object name, py::object description, py::object args_schema,
             py::object config_param) {
            return std::static_pointer_cast<StructuredFunctionTool>(structured_from_function(
                std::move(func), std::move(name), std::move(description), std::move(args_schema),
                std::move(config_param)));
          },
          py::arg("func"), py::arg("name") = py::none(), py::arg("description") = py::none(),
          py::arg("args_schema") = py::none(), py::kw_only(), py::arg("config_param") = py::none(),
          "Make a tool from a function: name from the function, description from its docstring, "
          "schema from its signature unless given. `config_param` names the parameter that receives "
          "the run configuration when the signature cannot say (a C++ function).")
      .def_property_readonly("func", [](const StructuredFunctionTool& t) { return t.func(); });

  py::class_<SingleInputTool, tl::Tool, std::shared_ptr<SingleInputTool>> single(
      m, "Tool", py::dynamic_attr(), "A tool over a function of one input.");
  single
      .def(py::init([](py::object name, py::object func, py::object description, py::object args_schema) {
             // The description defaults to an empty str here, and the docstring is not read,
             // unlike in structured_from_function.
             if (!PyCallable_Check(func.ptr())) throw py::type_error("func must be callable");
             Signature sig;
             if (!args_schema.is_none()) {
               // Even with a given schema of several properties, call() accepts just one value,
               // because this class is always built with single_input set to true.
               sig = given_schema(args_schema, func);
             } else {
               sig.schema = tl::empty_args_schema();
               // The name tool_input is fixed and need not match the function's parameter, since
               // the value is passed by position. The result is {"type": "object", "properties":
               // {"tool_input": {"type": "string"}}, "required": ["tool_input"]}.
               sig.schema["properties"]["tool_input"] = Value{{"type", "string"}};
               sig.schema["required"] = Value::array({"tool_input"});
               sig.accepted = {"tool_input"};
               try {
                 // The signature is read only to find a configuration parameter. When Python
                 // cannot introspect the callable, as with some built-ins, the tool is still made
                 // and no configuration is passed to it.
                 sig.config_param = signature_of(func, "", "").config_param;
               } catch (py::error_already_set&) {
               }
             }
             return std::make_shared<SingleInputTool>(py::str(name).cast<std::string>(),
                                                      py::str(description).cast<std::string>(), std::move(sig),
                                                      std::move(func), true);
           }),
           py::arg("name"), py::arg("func"), py::arg("description") = "", py::kw_only(),
           py::arg("args_schema") = py::none())
      .def_property_readonly("func", [](const SingleInputTool& t) { return t.func(); });

  m.def(
      "tool",
      [](py::args args, py::object description, py::object args_schema, bool return_direct) -> py::object {
        // Captures by value because the decorator form below returns a function that runs after
        // this call has ended, when references to its parameters would dangle.
        auto make = [=](py::object func, py::object name) -> py::object {
          py::object t = py::cast(
              std::static_pointer_cast<StructuredFunctionTool>(structured_from_function(
                  std::move(func), std::move(name), description, args_schema, py::none())));
          // Sets the attribute on this one tool; otherwise the class default of False is what
          // callers see.
          if (return_direct) t.attr("return_direct") = true;
          return t;
        };
        // The bare @tool and tool(func) forms. A str is read as a name and never as the function,
        // even if it is an instance of a callable str subclass.
        if (args.size() == 1 && PyCallable_Check(args[0].ptr()) && !PyUnicode_Check(args[0].ptr()))
          return make(args[0], py::none());
        // The direct form tool("name", func), which returns the tool at once instead of a
        // decorator.
        if (args.size() == 2 && PyUnicode_Check(args[0].ptr())) return make(args[1], args[0]);
        if (args.size() > 1) throw py::type_error("tool() takes a function, a name, or a name and a function");
        // Reached with a name or with keywords only, as in @tool("name") or
        // @tool(description="..."). The result is a decorator, and a None name makes it use the
        // function's own name later.
        py::object name = args.size() == 1 ? py::object(args[0]) : py::object(py::none());
        if (!name.is_none() && !PyUnicode_Check(name.ptr())) throw py::type_error("tool() name must be a str");
        return py::cpp_function([make, name](py::object func) { return make(std::move(func), name); });
      },
      py::kw_only(), py::arg("description") = py::none(), py::arg("args_schema") = py::none(),
      py::arg("return_direct") = false,
      "Make a function into a StructuredTool: @tool, @tool(\"name\") or tool(func). The name is the "
      "function's, the description its docstring, the schema its signature; a parameter annotated "
      "RunnableConfig gets the run configuration at call time and is not shown to the model.");
}

}  // namespace

namespace {

// A Python exception as "Type: message". pybind11's what() appends the
// traceback ("\n\nAt:\n  /host/path.py(12): f"), which names the host's
// files and must never reach the model.
std::string describe_tool_error(const std::exception& e) {
  std::string text = e.what();
  // Only Python exceptions carry the appended traceback, so the text of a C++ exception is
  // returned whole even if it contains the same marker.
  if (dynamic_cast<const py::error_already_set*>(&e) != nullptr) {
    // Searching from the end keeps a marker that is part of the message itself as long as a later
    // one follows. "ValueError: bad\n\nAt:\n  f.py(3): g" is cut to "ValueError: bad", and text
    // without a marker stays unchanged.
    const auto at = text.rfind("\n\nAt:\n");
    if (at != std::string::npos) text.resize(at);
  }
  return text;
}

}  // namespace

PYBIND11_MODULE(schema, m) {
  vt::bind::install_common(m);
  tl::pyb::init_python_gate();
  // Hands the C++ side a describer that recognizes py::error_already_set, which is a pybind11
  // type.
  tl::set_error_describer(&describe_tool_error);
  m.doc() = "Shared framework types: messages, Document, RunnableConfig, the tool decorator and tools.";

  py::object typing = py::module_::import("typing");
  // Holds the five keys that ensure_config fills in, plus run_name, max_concurrency and run_id.
  // Those three have no default, so a tool sees them only when the caller supplies them.
  py::dict fields;
  fields["tags"] = py::module_::import("builtins").attr("list");
  fields["metadata"] = py::module_::import("builtins").attr("dict");
  fields["callbacks"] = typing.attr("Any");
  fields["run_name"] = py::module_::import("builtins").attr("str");
  fields["max_concurrency"] = typing.attr("Any");
  fields["recursion_limit"] = py::module_::import("builtins").attr("int");
  fields["configurable"] = py::module_::import("builtins").attr("dict");
  fields["run_id"] = typing.attr("Any");
  // total=False makes each key optional for type checkers. At run time a TypedDict value is a
  // plain dict and its entries are not checked, so ensure_config does its own mapping test.
  py::object runnable_config = typing.attr("TypedDict")("RunnableConfig", fields, py::arg("total") = false);
  // Set by hand because the functional form of TypedDict takes the module name from the calling
  // Python frame, and this code has no such frame. Tools that look the type up by its module and
  // name need the right value.
  runnable_config.attr("__module__") = m.attr("__name__");
  runnable_config.attr("__doc__") =
      "The run configuration (a dict): \"configurable\" carries org_id, user_id and thread_id.";
  m.add_object("RunnableConfig", runnable_config);
  runnable_config_type() = runnable_config;

  // invoke_tool looks ToolMessage up when it runs, not when it is bound, so the tool bindings do
  // not depend on the message bindings being registered first.
  bind_messages(m);
  bind_document(m);
  bind_tools(m);
}

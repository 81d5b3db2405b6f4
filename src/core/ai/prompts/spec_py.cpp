// core.ai.prompts.spec: the records a prompt travels in before it becomes
// text. Plain mutable records with a fixed set of fields: values are kept
// exactly as handed in (the library checks them when it renders), and no
// other attribute can be attached.
#include <pybind11/pybind11.h>

#include "bind/lazy.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/ai/prompts/spec_py.hpp"

namespace py = pybind11;
using vt::prompts::pyb::OutputContractObj;
using vt::prompts::pyb::PromptSpecObj;

namespace {

// Default of the map fields: a fresh dict per record, never a shared one.
py::object& unset() {
  // It must be the same object at every call: map_or_new recognises an omitted argument by
  // identity, so a second object() would go unnoticed and be stored as metadata.
  static vt::bind::Lazy<py::object> marker;
  return marker.get([] { return py::module_::import("builtins").attr("object")(); });
}

// Tests identity, not emptiness. An omitted argument becomes a new dict, a dict passed in stays
// the caller's own object, and an explicit None stays None.
py::object map_or_new(py::object value) { return value.is(unset()) ? py::dict() : value; }

// Sets __slots__ on a class that already exists. Python acts on that name only while it creates a
// class, so here the tuple creates no storage and just tells inspecting code the field names; the
// values live in the C++ members.
void set_slots(py::handle cls, std::initializer_list<const char*> names) {
  py::tuple slots(names.size());
  std::size_t i = 0;
  for (const char* n : names) slots[i++] = py::str(n);
  py::setattr(cls, "__slots__", slots);
}

}  // namespace

// Registers two mutable record classes and a type alias. Each record's field names appear in the
// constructor, the field table and the slots list, so a new field has to be added to all three as
// well as to the struct.
PYBIND11_MODULE(spec, m) {
  vt::bind::install_common(m);
  m.doc() = "Prompt specification records: PromptSpec, OutputContract and the PromptInput alias.";
  // Creates the marker during import, ahead of its use as a default argument below.
  unset();

  py::class_<OutputContractObj> contract(m, "OutputContract",
                                         "The reply a model is expected to give: kind, schema, strictness, "
                                         "description, name and free metadata.");
  // The parameters are plain objects, so no type is checked here. A call without arguments gives
  // kind 'text', schema None, strict False and an empty dict of its own.
  contract.def(py::init([](py::object kind, py::object schema, py::object strict, py::object description,
                           py::object name, py::object metadata) {
                 // The braces fill the members in declaration order. All six have the same type,
                 // so swapping two of them would still compile and store values under the wrong
                 // names.
                 return OutputContractObj{std::move(kind),        std::move(schema), std::move(strict),
                                          std::move(description), std::move(name),   map_or_new(std::move(metadata))};
               }),
               py::arg("kind") = "text", py::arg("schema") = py::none(), py::arg("strict") = false,
               py::arg("description") = py::none(), py::arg("name") = py::none(), py::arg("metadata") = unset(),
               "OutputContract(kind: str = 'text', schema: Any = None, strict: bool = False, "
               "description: str | None = None, name: str | None = None, metadata: dict[str, Any] = ...): "
               "the reply a model is expected to give.");
  // Not frozen, so a field can be reassigned after construction. The type strings only describe
  // the fields; the members behind them can hold any object.
  vt::bind::def_record(contract, {.frozen = false, .dict_methods = {}},
                       vt::bind::field("kind", &OutputContractObj::kind, "str"),
                       vt::bind::field("schema", &OutputContractObj::schema, "Any"),
                       vt::bind::field("strict", &OutputContractObj::strict, "bool"),
                       vt::bind::field("description", &OutputContractObj::description, "str | None"),
                       vt::bind::field("name", &OutputContractObj::name, "str | None"),
                       vt::bind::field("metadata", &OutputContractObj::metadata, "dict[str, Any]"));
  set_slots(contract, {"kind", "schema", "strict", "description", "name", "metadata"});

  py::class_<PromptSpecObj> spec(m, "PromptSpec",
                                 "A structured prompt: persona, instruction, input document, formatting "
                                 "requirements, optional context, examples, closing instruction and output "
                                 "contract, a variant label and free metadata.");
  // Only role, instruction and data are required. The two optional instruction texts default to
  // '', the other optional parts to None, and metadata to a new dict.
  spec.def(py::init([](py::object role, py::object instruction, py::object data, py::object formatting_instruction,
                       py::object final_instruction, py::object context, py::object examples,
                       py::object output_contract, py::object variant, py::object metadata) {
             // Ten members of one type, filled by position: this order must follow the struct's
             // declaration.
             return PromptSpecObj{std::move(role),
                                  std::move(instruction),
                                  std::move(data),
                                  std::move(formatting_instruction),
                                  std::move(final_instruction),
                                  std::move(context),
                                  std::move(examples),
                                  std::move(output_contract),
                                  std::move(variant),
                                  map_or_new(std::move(metadata))};
           }),
           py::arg("role"), py::arg("instruction"), py::arg("data"), py::arg("formatting_instruction") = "",
           py::arg("final_instruction") = "", py::arg("context") = py::none(), py::arg("examples") = py::none(),
           py::arg("output_contract") = py::none(), py::arg("variant") = py::none(), py::arg("metadata") = unset(),
           "PromptSpec(role: str, instruction: str, data: str, formatting_instruction: str = '', "
           "final_instruction: str = '', context: str | None = None, examples: str | None = None, "
           "output_contract: OutputContract | None = None, variant: str | None = None, "
           "metadata: dict[str, Any] = ...): a structured prompt.");
  // These names must match the keyword names of the constructor, so that a value passed as
  // context= is read back as .context.
  vt::bind::def_record(spec, {.frozen = false, .dict_methods = {}},
                       vt::bind::field("role", &PromptSpecObj::role, "str"),
                       vt::bind::field("instruction", &PromptSpecObj::instruction, "str"),
                       vt::bind::field("data", &PromptSpecObj::data, "str"),
                       vt::bind::field("formatting_instruction", &PromptSpecObj::formatting_instruction, "str"),
                       vt::bind::field("final_instruction", &PromptSpecObj::final_instruction, "str"),
                       vt::bind::field("context", &PromptSpecObj::context, "str | None"),
                       vt::bind::field("examples", &PromptSpecObj::examples, "str | None"),
                       vt::bind::field("output_contract", &PromptSpecObj::output_contract, "OutputContract | None"),
                       vt::bind::field("variant", &PromptSpecObj::variant, "str | None"),
                       vt::bind::field("metadata", &PromptSpecObj::metadata, "dict[str, Any]"));
  set_slots(spec, {"role", "instruction", "data", "formatting_instruction", "final_instruction", "context",
                   "examples", "output_contract", "variant", "metadata"});

  // The alias comes last because it refers to the PromptSpec class object, which must exist by
  // then.
  py::object typing = py::module_::import("typing");
  // Subscripting with a tuple is what Python does for typing.Union[str, PromptSpec], so
  // annotations can use the alias directly.
  m.attr("PromptInput") = typing.attr("Union")[py::make_tuple(py::module_::import("builtins").attr("str"), spec)];
}

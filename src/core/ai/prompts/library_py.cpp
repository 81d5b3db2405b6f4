// core.ai.prompts.library: PromptLibrary, the static operations that turn
// prompt inputs into the one prompt text the assistant sends. The binding
// reads the host's values (truthiness, str(), the records' fields) and the
// library does the text work.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "core/ai/prompts/library.hpp"
#include "core/ai/py_text.hpp"
#include "vt/log.hpp"
#include "vt/utf8.hpp"

namespace py = pybind11;
namespace pr = vt::prompts;
using vt::ai::pyb::str_text;
using vt::ai::pyb::text_of;
using vt::ai::pyb::to_str;

namespace {

const vt::log::Logger& log() {
  static const vt::log::Logger logger("core.ai.prompts.library");
  return logger;
}

// The two Python classes that specifications and contracts are made from, filled while the module
// is being imported.
struct Classes {
  py::object contract, spec;
};

Classes& classes() {
  // Never deleted, so no Python reference is released at process exit, when the interpreter may
  // already be gone.
  static auto* c = new Classes();
  return *c;
}

using vt::bind::truthy;

// The text form of a value that is neither absent nor false; nullopt otherwise.
std::optional<std::string> present_text(py::handle v) {
  // Python truthiness decides, so 0, "" and an empty list all count as absent.
  if (v.is_none() || !truthy(v)) return std::nullopt;
  return str_text(v);
}

std::string join_sections(const py::args& sections) {
  std::vector<std::string> candidates;
  for (py::handle s : sections)
    if (auto t = present_text(s)) candidates.push_back(std::move(*t));
  return pr::join_sections(candidates);
}

// len() of a field for the log lines: absent counts 0; anything without a
// length raises Python's own TypeError.
std::int64_t length_of(py::handle v) {
  if (v.is_none()) return 0;
  // A negative result means Python has already set an error; throwing passes that error on
  // unchanged.
  Py_ssize_t n = PyObject_Length(v.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}

// Copies a Python contract into plain values. A false kind stays empty, which normalised_kind
// later reads as "text".
pr::ContractView view_of(py::handle contract) {
  pr::ContractView c;
  py::object kind = contract.attr("kind");
  if (!kind.is_none() && truthy(kind)) c.kind = str_text(kind);
  c.strict = truthy(contract.attr("strict"));
  py::object schema = contract.attr("schema");
  // Tested against None and not by truthiness, so an empty dict still counts as a schema and gets
  // its block.
  if (!schema.is_none()) {
    c.has_schema = true;
    // Dicts and lists become JSON; another value, such as a tuple or a string, is written in its
    // str() form.
    if (PyDict_Check(schema.ptr()) || PyList_Check(schema.ptr())) {
      c.schema_is_json = true;
      c.schema_json = vt::bind::to_json(schema);
    } else {
      c.schema_text = str_text(schema);
    }
  }
  if (auto name = present_text(contract.attr("name"))) c.name = std::move(*name);
  py::object description = contract.attr("description");
  if (!description.is_none() && truthy(description)) {
    // Unlike the name, the description is not converted: 5 raises "'int' object has no attribute
    // 'strip'", the error Python gives for calling strip() on it.
    if (!PyUnicode_Check(description.ptr()))
      throw py::attribute_error("'" + py::str(py::type::handle_of(description).attr("__name__")).cast<std::string>() +
                                "' object has no attribute 'strip'");
    c.description = text_of(description, "description");
  }
  return c;
}

std::string render_output_contract(py::handle contract) {
  // The empty text is dropped by join_sections, so a missing contract leaves no gap in the
  // formatting text.
  if (contract.is_none()) return "";
  return pr::render_output_contract(view_of(contract));
}

// Settles which contract applies. An OutputContract is used as it is and a mapping is turned into
// one; any other value counts as no contract, and then a schema is tried before the output format.
// The result is None when none of them yields a contract.
py::object coerce_output_contract(py::object contract, py::object schema, py::object output_format) {
  py::object resolved = py::none();
  if (py::isinstance(contract, classes().contract)) {
    resolved = contract;
  } else if (vt::bind::is_mapping(contract)) {
    // The builtin dict turns the mapping into a real dict, which the ** unpacking needs. Its keys
    // become keyword names, so {"kind": "json"} calls the class with kind="json".
    resolved = classes().contract(**py::dict(py::module_::import("builtins").attr("dict")(contract)));
  }
  if (resolved.is_none()) {
    // The schema wins over output_format here: with both given, the contract is a strict
    // json_schema one and the format is not looked at.
    if (!schema.is_none())
      return classes().contract(py::arg("kind") = "json_schema", py::arg("schema") = schema, py::arg("strict") = true);
    std::optional<std::string> format;
    if (!output_format.is_none() && truthy(output_format)) format = str_text(output_format);
    if (pr::output_format_is_json(format)) return classes().contract(py::arg("kind") = "json");
    return py::none();
  }
  // A schema the contract already has is kept. When an OutputContract was passed in, resolved is
  // that same object, so the caller sees the assignment too.
  if (resolved.attr("schema").is_none() && !schema.is_none()) resolved.attr("schema") = schema;
  return resolved;
}

std::string require_text(py::handle v, const char* field) { return text_of(v, field); }

// Keeps None apart from an empty string, though the template treats both as false.
std::optional<std::string> optional_text(py::handle v, const char* field) {
  if (v.is_none()) return std::nullopt;
  return text_of(v, field);
}

// Folds the loose inputs into the fields of a PromptSpec. The reasoning pattern is joined to the
// instruction, while the output format, the constraints and the contract's wording go into the
// formatting text. The contract object itself is stored as well.
py::object build_spec(py::object role, py::object instruction, py::object formatting_instruction,
                      py::object final_instruction, py::object data, py::object context, py::object examples,
                      py::object output_contract, py::object reasoning_pattern, py::object output_format,
                      py::object additional_constraints, py::object schema, py::object variant, py::object metadata) {
  // Comes first because both the formatting text and the spec need the settled contract.
  py::object contract = coerce_output_contract(output_contract, schema, output_format);
  py::str joined_instruction = to_str(join_sections(py::make_tuple(instruction, reasoning_pattern)));

  std::optional<std::string> format;
  if (!output_format.is_none() && truthy(output_format)) format = str_text(output_format);
  // The order here is the order in the prompt. With output_format "json" and nothing else, the
  // list holds the short JSON sentence and then the longer one from the "json" contract that
  // coerce_output_contract made.
  std::vector<std::string> formatting;
  if (auto t = present_text(formatting_instruction)) formatting.push_back(std::move(*t));
  if (auto sentence = pr::output_format_sentence(format)) formatting.push_back(std::move(*sentence));
  if (auto t = present_text(additional_constraints)) formatting.push_back(std::move(*t));
  formatting.push_back(render_output_contract(contract));
  py::str joined_formatting = to_str(pr::join_sections(formatting));

  py::object final_text = (final_instruction.is_none() || !truthy(final_instruction)) ? py::str("") : final_instruction;
  py::dict meta;
  // Makes a shallow copy, so keys added to the spec's metadata later do not reach the caller's
  // mapping.
  if (!metadata.is_none() && truthy(metadata)) meta = py::module_::import("builtins").attr("dict")(metadata);

  // Measured before the spec is made, so a value without a length, such as a number for data,
  // raises before the PromptSpec class is called.
  const std::int64_t lengths[] = {length_of(role),       length_of(joined_instruction), length_of(joined_formatting),
                                  length_of(final_text), length_of(data),               length_of(context),
                                  length_of(examples)};
  py::object spec = classes().spec(role, joined_instruction, data, py::arg("formatting_instruction") = joined_formatting,
                                   py::arg("final_instruction") = final_text, py::arg("context") = context,
                                   py::arg("examples") = examples, py::arg("output_contract") = contract,
                                   py::arg("variant") = variant, py::arg("metadata") = meta);
  // role and data must be text; a value with a length but another type is refused too.
  require_text(role, "role");
  require_text(data, "data");
  vt::json::Value variant_log = variant.is_none() ? vt::json::Value(nullptr) : vt::json::Value(str_text(variant));
  log().info("PromptSpec built: role=%d inst=%d fmt=%d final=%d data=%d ctx=%d ex=%d contract=%s variant=%s",
             lengths[0], lengths[1], lengths[2], lengths[3], lengths[4], lengths[5], lengths[6],
             !contract.is_none(), variant_log);
  return spec;
}

// Reads each field from the spec into plain strings, renders them and logs the sizes. Fields that
// are not text are refused before any rendering starts.
std::string render(py::handle spec) {
  pr::PromptFields f;
  f.role = require_text(spec.attr("role"), "role");
  f.instruction = require_text(spec.attr("instruction"), "instruction");
  f.formatting_instruction = require_text(spec.attr("formatting_instruction"), "formatting_instruction");
  f.data = require_text(spec.attr("data"), "data");
  f.final_instruction = optional_text(spec.attr("final_instruction"), "final_instruction");
  f.context = optional_text(spec.attr("context"), "context");
  f.examples = optional_text(spec.attr("examples"), "examples");
  // f holds only C++ strings, so the lambda touches no Python object, which code running without
  // the GIL must not do.
  std::string text = vt::bind::without_gil([&] { return pr::render_prompt(f); });
  auto len = [](const std::optional<std::string>& s) -> std::int64_t {
    // Counts code points and not bytes, to agree with the len() values build_spec logs: "é" is one
    // here but two bytes in UTF-8.
    return s ? static_cast<std::int64_t>(vt::text::count_code_points(*s)) : 0;
  };
  log().info("Prompt built: total=%d role=%d inst=%d fmt=%d final=%d data=%d ctx=%d ex=%d",
             static_cast<std::int64_t>(vt::text::count_code_points(text)), len(f.role), len(f.instruction),
             len(f.formatting_instruction), len(f.final_instruction), len(f.data), len(f.context), len(f.examples));
  return text;
}

// Parses the source anew on each call and walks the names the template uses, so keyword arguments
// it does not mention are ignored.
std::string compile_template(const std::string& source, const py::kwargs& kwargs) {
  pr::Template tpl(source);
  std::vector<std::string> texts;  // owns what vars points into
  // Needed for correctness, not just speed. At most one text is added per name, so the vector
  // never grows past this and the strings that vars refers to never move.
  texts.reserve(tpl.names().size());
  pr::TemplateVars vars;
  for (const auto& name : tpl.names()) {
    if (!kwargs.contains(name.c_str())) continue;  // undefined: empty and false
    py::object v = kwargs[name.c_str()];
    texts.push_back(str_text(v));
    // Truth comes from the Python value and not from its text: 0 is written as "0" by {{ n }}, yet
    // {% if n %} skips its block.
    vars.push_back({name, {texts.back(), truthy(v)}});
  }
  return tpl.render(vars);
}

}  // namespace

PYBIND11_MODULE(library, m) {
  vt::bind::install_common(m);
  m.doc() = "PromptLibrary: prompt specifications built from plain inputs and rendered to the prompt text.";
  // Fetched before the operations are bound, so none of them can find the class slots empty. If
  // the module or either class is missing, this import fails.
  py::module_ spec_module = py::module_::import("core.ai.prompts.spec");
  classes().contract = spec_module.attr("OutputContract");
  classes().spec = spec_module.attr("PromptSpec");
  // These are the same class objects, so the isinstance test in coerce_output_contract accepts
  // contracts imported from either module.
  m.attr("PromptSpec") = classes().spec;
  m.attr("OutputContract") = classes().contract;
  // A copy of the raw source for callers to read; rendering uses the compiled template, so
  // rebinding this attribute does not change prompts.
  m.attr("prompt_template") = to_str(pr::prompt_template_source());

  // An empty type that serves only as a namespace. No constructor is bound, so calling it from
  // Python raises TypeError.
  struct PromptLibrary {};
  py::class_<PromptLibrary> lib(m, "PromptLibrary",
                                "Static operations that build prompt specifications and render them through "
                                "the fixed section template. Never instantiated.");
  // The defaults are repeated in build below, so a change to one list must be made in the other as
  // well.
  lib.def_static("build_spec", &build_spec, py::arg("role"), py::arg("instruction"),
                 py::arg("formatting_instruction") = "", py::arg("final_instruction") = "", py::arg("data") = "",
                 py::arg("context") = py::none(), py::arg("examples") = py::none(),
                 py::arg("output_contract") = py::none(), py::arg("reasoning_pattern") = py::none(),
                 py::arg("output_format") = py::none(), py::arg("additional_constraints") = py::none(),
                 py::arg("schema") = py::none(), py::arg("variant") = py::none(), py::arg("metadata") = py::none(),
                 "A new PromptSpec; the output contract's wording is folded into the formatting requirements.");
  lib.def_static(
      "render", [](py::handle prompt_spec) { return to_str(render(prompt_spec)); }, py::arg("prompt_spec"),
      "The prompt text of a PromptSpec.");
  lib.def_static(
      "build",
      [](py::object role, py::object instruction, py::object formatting_instruction, py::object final_instruction,
         py::object data, py::object context, py::object examples, py::object output_contract,
         py::object reasoning_pattern, py::object output_format, py::object additional_constraints, py::object schema,
         py::object variant, py::object metadata) {
        py::object spec = build_spec(role, instruction, formatting_instruction, final_instruction, data, context,
                                     examples, output_contract, reasoning_pattern, output_format,
                                     additional_constraints, schema, variant, metadata);
        // render reads the fields back from the spec, so whatever the PromptSpec class stored is
        // what reaches the text.
        return to_str(render(spec));
      },
      py::arg("role"), py::arg("instruction"), py::arg("formatting_instruction") = "",
      py::arg("final_instruction") = "", py::arg("data") = "", py::arg("context") = py::none(),
      py::arg("examples") = py::none(), py::arg("output_contract") = py::none(),
      py::arg("reasoning_pattern") = py::none(), py::arg("output_format") = py::none(),
      py::arg("additional_constraints") = py::none(), py::arg("schema") = py::none(), py::arg("variant") = py::none(),
      py::arg("metadata") = py::none(), "build_spec, then render: the prompt text.");
  // Takes any number of positional values; with none, or only blank ones, the result is an empty
  // string.
  lib.def_static(
      "_join_sections", [](py::args sections) { return to_str(join_sections(sections)); },
      "The values' stripped text forms, blank and false ones dropped, joined by one empty line.");
  lib.def_static(
      "_compile_template",
      [](py::handle template_str, py::kwargs kwargs) {
        return to_str(compile_template(text_of(template_str, "template_str"), kwargs));
      },
      py::arg("template_str"), "Renders a template text with the keyword arguments as variables.");
  // schema and output_format can be given by keyword only. The result is a contract object or
  // None, not text.
  lib.def_static("_coerce_output_contract", &coerce_output_contract, py::arg("output_contract"), py::kw_only(),
                 py::arg("schema") = py::none(), py::arg("output_format") = py::none());
  // None gives an empty string, as does a "text" contract with no name or description.
  lib.def_static(
      "_render_output_contract", [](py::handle c) { return to_str(render_output_contract(c)); },
      py::arg("output_contract"));
}

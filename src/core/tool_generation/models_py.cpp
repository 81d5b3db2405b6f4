// core.tool_generation.models: the records the tool-generation modules pass
// to one another. Field values are the host's own objects.
//
//   spec = ToolSpec(name="fetch_awards", description="Search awards", parameters={"agency": "str"})
//   GeneratedTool(spec=spec, code=src, manifest=build_manifest(spec, src))
#include <pybind11/pybind11.h>

#include "bind/convert.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "bind/annotated.hpp"
#include "core/tool_generation/texts.hpp"

namespace py = pybind11;

namespace {

// The constructor replaces a None parameters with an empty dict, while data_source and operation
// keep None as given.
struct ToolSpec {
  py::object name, description, data_source, operation, parameters, returns;
};
struct GeneratedTool {
  py::object spec, code, manifest;
};
struct RegistrationEvent {
  py::object tool_name, manifest_digest;
};
struct ValidationResult {
  py::object ok, errors;
};
struct SecurityViolation {
  py::object rule_id, message, line;
};
// ok is stored as passed and is not derived from violations, so whoever builds the record has to
// keep the two in agreement.
struct SecurityResult {
  py::object ok, violations;
};

// Returns v itself rather than a converted copy, and accepts subclasses of str. The argument's
// name goes into the TypeError: text_arg(5, "name") raises "name must be a str".
py::object text_arg(py::object v, const char* what) {
  if (!PyUnicode_Check(v.ptr())) throw py::type_error(std::string(what) + " must be a str");
  return v;
}

}  // namespace

PYBIND11_MODULE(models, m) {
  vt::bind::install_common(m);
  m.doc() = "Records of generated tools: specification, generated tool, registration event, check results.";

  py::class_<ToolSpec> spec(m, "ToolSpec", "What a generated tool is: name, description, source, operation, inputs, result type.");
  // There is no kw_only here, unlike the other records except ValidationResult, so callers may
  // pass these by position and the order of the arguments is part of the interface.
  spec.def(py::init([](vt::bind::As<"str"> name, vt::bind::As<"str"> description, vt::bind::As<"str | None"> data_source, vt::bind::As<"str | None"> operation,
                       vt::bind::As<"dict[str, str] | None"> parameters, vt::bind::As<"str"> returns) {
             ToolSpec s;
             s.name = text_arg(name, "name");
             s.description = text_arg(description, "description");
             // These two skip text_arg because None is a legal value for them, and text_arg would
             // refuse it.
             s.data_source = data_source;
             s.operation = operation;
             // None yields a new dict for each spec, so two specs built without parameters do not
             // share one, as they would with a mutable default argument.
             s.parameters = parameters.is_none() ? py::dict() : vt::bind::dict_copy(parameters);
             s.returns = text_arg(returns, "returns");
             return s;
           }),
           py::arg("name"), py::arg("description"), py::arg("data_source") = py::none(),
           py::arg("operation") = py::none(), py::arg("parameters") = py::none(), py::arg("returns") = "dict");
  vt::bind::def_record(spec, {}, vt::bind::field("name", &ToolSpec::name),
                       vt::bind::field("description", &ToolSpec::description),
                       vt::bind::field("data_source", &ToolSpec::data_source),
                       vt::bind::field("operation", &ToolSpec::operation),
                       vt::bind::field("parameters", &ToolSpec::parameters),
                       vt::bind::field("returns", &ToolSpec::returns));

  py::class_<GeneratedTool> gen(m, "GeneratedTool", "A specification with its code and manifest.");
  // The three objects are stored as they come, without the dict_copy that ToolSpec gives its
  // parameters.
  gen.def(py::init([](vt::bind::As<"core.tool_generation.models.ToolSpec"> spec, vt::bind::As<"str"> code, vt::bind::As<"dict[str, Any]"> manifest) {
            return GeneratedTool{std::move(spec), std::move(code), std::move(manifest)};
          }),
          py::kw_only(), py::arg("spec"), py::arg("code"), py::arg("manifest"));
  vt::bind::def_record(gen, {}, vt::bind::field("spec", &GeneratedTool::spec),
                       vt::bind::field("code", &GeneratedTool::code),
                       vt::bind::field("manifest", &GeneratedTool::manifest));

  py::class_<RegistrationEvent> ev(m, "RegistrationEvent", "A registered tool's name and manifest digest.");
  // The shorter C++ name digest never reaches Python: py::arg makes the keyword manifest_digest,
  // the same name as the field.
  ev.def(py::init([](vt::bind::As<"str"> tool_name, vt::bind::As<"str"> digest) { return RegistrationEvent{tool_name, digest}; }),
         py::kw_only(), py::arg("tool_name"), py::arg("manifest_digest"));
  vt::bind::def_record(ev, {}, vt::bind::field("tool_name", &RegistrationEvent::tool_name),
                       vt::bind::field("manifest_digest", &RegistrationEvent::manifest_digest));

  py::class_<ValidationResult> vr(m, "ValidationResult", "A validator's verdict: ok, and the errors found.");
  // py::list applied to something that is already a list takes another reference to it instead of
  // copying, so a later append by the caller shows up in this record too. None gives a new empty
  // list.
  vr.def(py::init([](vt::bind::As<"bool"> ok, vt::bind::As<"list[str] | None"> errors) {
           return ValidationResult{ok, errors.is_none() ? py::list() : py::list(errors)};
         }),
         py::arg("ok"), py::arg("errors") = py::none());
  vt::bind::def_record(vr, {}, vt::bind::field("ok", &ValidationResult::ok),
                       vt::bind::field("errors", &ValidationResult::errors));
  // str.join accepts only strings, so each entry first goes through Python's str; entries that are
  // not text are therefore still printable. Errors "a" and 3 would give "a", a line feed and "3",
  // and an empty list gives the empty string, with no trailing line feed in either case.
  vr.def(
      "error_summary",
      [](const ValidationResult& r) { return py::str("\n").attr("join")(py::list(py::module_::import("builtins").attr("map")(py::module_::import("builtins").attr("str"), r.errors))); },
      "The errors, one per line.");

  py::class_<SecurityViolation> sv(m, "SecurityViolation", "One finding of the hardening scan.");
  // line may stay None, matching the optional line of a hardening Finding, for a violation that
  // has no known position.
  sv.def(py::init([](vt::bind::As<"str"> rule_id, vt::bind::As<"str"> message, vt::bind::As<"int | None"> line) {
           return SecurityViolation{rule_id, message, line};
         }),
         py::kw_only(), py::arg("rule_id"), py::arg("message"), py::arg("line") = py::none());
  vt::bind::def_record(sv, {}, vt::bind::field("rule_id", &SecurityViolation::rule_id),
                       vt::bind::field("message", &SecurityViolation::message),
                       vt::bind::field("line", &SecurityViolation::line));

  py::class_<SecurityResult> sr(m, "SecurityResult", "The hardening scan's result: ok exactly when no violations.");
  // Goes through list_copy, where the py::list conversion in ValidationResult keeps the caller's
  // own list object.
  sr.def(py::init([](vt::bind::As<"bool"> ok, vt::bind::As<"list[core.tool_generation.models.SecurityViolation]"> violations) { return SecurityResult{ok, vt::bind::list_copy(violations)}; }),
         py::kw_only(), py::arg("ok"), py::arg("violations"));
  vt::bind::def_record(sr, {}, vt::bind::field("ok", &SecurityResult::ok),
                       vt::bind::field("violations", &SecurityResult::violations));

  // Compiled by Python's own re while the module is being imported, from the C++ constant, so the
  // pattern text has a single source. A pattern that re refuses would make the import itself fail.
  m.attr("_TOOL_NAME_RE") = py::module_::import("re").attr("compile")(std::string(vt::toolgen::kToolNamePattern));
}

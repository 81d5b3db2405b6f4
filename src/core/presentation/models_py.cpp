// core.presentation.models: the request, slide and result records of the
// presentation subsystem and its two vocabularies. Fields hold the host's
// own objects (a request hands back the caller's slide specs as they are).
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "bind/annotated.hpp"
#include "bind/enums.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/planning/py_support.hpp"
#include "core/presentation/models.hpp"

namespace py = pybind11;
namespace pr = vt::presentation;
using vt::planning::pyb::factory_marker;
using vt::planning::pyb::fresh_dict;
using vt::planning::pyb::fresh_list;

namespace {

constexpr const char* kModule = "core.presentation.models";

// The kinds the fields hold, as a type checker reads them.
using Str = vt::bind::As<"str">;
using OptStr = vt::bind::As<"Optional[str]">;
using Bool = vt::bind::As<"bool">;
using Strs = vt::bind::As<"list[str]">;
using Map = vt::bind::As<"dict[str, Any]">;
using DeckType = vt::bind::As<"core.presentation.models.PresentationDeckType">;

// The members are handles to Python objects, so copying this struct copies references: the copy's
// bullets, notes and metadata are the same lists and dict. The constructor fills the struct by
// position, so member order matters; slide_type and title share a type, and swapping them would
// still compile.
struct SlideSpec {
  Str slide_type, title;
  OptStr subtitle;
  Strs bullets, notes;
  Map metadata;
};

// The constructor below fills all nineteen members by position. Runs of neighbours share a type,
// such as author, company, theme and footer_text, so the compiler cannot notice two of them
// changing places.
struct PresentationRequest {
  Str title, subtitle;
  OptStr author, company, theme, footer_text;
  DeckType deck_type;
  vt::bind::As<"core.presentation.models.PresentationAudience"> audience;
  Strs bullets;
  OptStr content_brief;
  vt::bind::As<"list[core.presentation.models.SlideSpec]"> slide_specs;
  Map metadata;
  vt::bind::As<"list[Any]"> source_paths;
  Strs source_artifact_ids;
  Bool include_thumbnails;
  OptStr project_id, repo_id, bounded_context, environment;
};

struct PresentationArtifact {
  Str artifact_type;
  // A plain py::object carries no annotation of its kind, unlike the As fields beside it, and
  // nothing here converts or checks what is stored.
  py::object path;
  Map metadata;
};

// Python sees the last two text fields as stdout and stderr. The members carry a _text suffix
// because those bare names are macros in the C standard library.
struct PresentationDiagnostics {
  Bool node_available, renderer_script_exists, dependency_installed, thumbnail_dependencies_available;
  OptStr node_version;
  Str stdout_text, stderr_text;
  Strs messages;
};

struct PresentationResult {
  // Even the flags are Python objects rather than C++ bools, so C++ code that tests one has to
  // convert it first.
  Bool ok;
  DeckType deck_type;
  Str request_title;
  py::object spec_path, thumbnail_dir;
  vt::bind::As<"int"> slide_count;
  vt::bind::As<"list[core.presentation.models.PresentationArtifact]"> artifacts;
  Strs warnings;
  vt::bind::As<"core.presentation.models.PresentationDiagnostics"> diagnostics;
  Str summary;
  py::object pptx_path;
  Str renderer_stdout, renderer_stderr;
};

// Stands in as the default of list and dict arguments. pybind11 evaluates a default once, when the
// function is defined, so a real list there would be one object shared by every call. Each
// constructor passes such arguments through fresh_list or fresh_dict before storing them, and an
// argument that defaults to the marker needs the same treatment.
py::object marker() { return factory_marker(); }

}  // namespace

// Each record is bound in two steps: py::init builds the struct from the arguments, then
// def_record ties Python attribute names to members. A new field therefore touches the struct, the
// lambda's parameters, its braces, the py::arg list and the field list. pybind11 checks at compile
// time that the number of py::arg entries fits the parameters, but not that the names stand in the
// matching order.
PYBIND11_MODULE(models, m) {
  vt::bind::install_common(m);
  m.doc() = "Presentation requests, slide specifications, render results and their vocabularies.";

  // Both vocabularies are made before the records because the request's constructor captures them,
  // and its deck_type and audience defaults are Python objects built from them while this function
  // runs.
  auto deck_types = vt::bind::StrEnum<pr::DeckType>::create(m, {.doc = "The kinds of deck the planner lays out."});
  auto audiences = vt::bind::StrEnum<pr::Audience>::create(m, {.doc = "Who a deck is written for."});

  py::class_<SlideSpec> slide(m, "SlideSpec", "One slide of a deck outline.");
  slide.def(py::init([](Str slide_type, Str title, OptStr subtitle, Strs bullets, Strs notes, Map metadata) {
              // The text fields are stored as passed, while the three containers go through the
              // fresh helpers so that a marker left by an omitted argument is dealt with before it
              // reaches a field.
              return SlideSpec{slide_type, title, subtitle, fresh_list(bullets), fresh_list(notes), fresh_dict(metadata)};
            }),
            py::arg("slide_type") = "bullet_list", py::arg("title") = "", py::arg("subtitle") = py::none(),
            py::arg_v("bullets", marker(), "<factory>"), py::arg_v("notes", marker(), "<factory>"),
            py::arg_v("metadata", marker(), "<factory>"));
  // These attribute names are spelled separately from the py::arg names above, so renaming a field
  // means changing both or the constructor keyword and the attribute drift apart.
  vt::bind::def_record(slide, {.frozen = false}, vt::bind::field("slide_type", &SlideSpec::slide_type),
                       vt::bind::field("title", &SlideSpec::title), vt::bind::field("subtitle", &SlideSpec::subtitle),
                       vt::bind::field("bullets", &SlideSpec::bullets), vt::bind::field("notes", &SlideSpec::notes),
                       vt::bind::field("metadata", &SlideSpec::metadata));

  py::class_<PresentationRequest> req(m, "PresentationRequest", "What a deck should hold and for whom.");
  // The vocabularies are captured by value because the lambda lives on in the Python class after
  // this function returns; references to the two locals would dangle. deck_type and audience
  // arrive as Str although their fields are declared with the enum types, and the body makes the
  // change.
  req.def(py::init([deck_types, audiences](Str title, Str subtitle, OptStr author, OptStr company, OptStr theme,
                                           OptStr footer_text, Str deck_type, Str audience, Strs bullets,
                                           OptStr content_brief, vt::bind::As<"list[core.presentation.models.SlideSpec]"> slide_specs,
                                           Map metadata, vt::bind::As<"list[Any]"> source_paths,
                                           Strs source_artifact_ids, Bool include_thumbnails, OptStr project_id,
                                           OptStr repo_id, OptStr bounded_context, OptStr environment) {
            // The deck type and audience go to the C++ value and back, so the fields hold what
            // to_py yields rather than the object the caller passed. Braces evaluate left to
            // right, so when both arguments are bad the deck type's failure is the one raised.
            // This check happens at construction only; the record is not frozen.
            return PresentationRequest{title,
                                       subtitle,
                                       author,
                                       company,
                                       theme,
                                       footer_text,
                                       deck_types.to_py(deck_types.from_py(deck_type)),
                                       audiences.to_py(audiences.from_py(audience)),
                                       fresh_list(bullets),
                                       content_brief,
                                       fresh_list(slide_specs),
                                       fresh_dict(metadata),
                                       fresh_list(source_paths),
                                       fresh_list(source_artifact_ids),
                                       include_thumbnails,
                                       project_id,
                                       repo_id,
                                       bounded_context,
                                       environment};
          }),
          py::arg("title"), py::arg("subtitle") = "", py::arg("author") = py::none(), py::arg("company") = py::none(),
          py::arg("theme") = py::none(), py::arg("footer_text") = py::none(),
          py::arg("deck_type") = deck_types.to_py(pr::DeckType::Architecture),
          py::arg("audience") = audiences.to_py(pr::Audience::Mixed), py::arg_v("bullets", marker(), "<factory>"),
          py::arg("content_brief") = py::none(), py::arg_v("slide_specs", marker(), "<factory>"),
          py::arg_v("metadata", marker(), "<factory>"), py::arg_v("source_paths", marker(), "<factory>"),
          py::arg_v("source_artifact_ids", marker(), "<factory>"), py::arg("include_thumbnails") = false,
          py::arg("project_id") = py::none(), py::arg("repo_id") = py::none(), py::arg("bounded_context") = py::none(),
          py::arg("environment") = py::none());
  vt::bind::def_record(
      req, {.frozen = false}, vt::bind::field("title", &PresentationRequest::title),
      vt::bind::field("subtitle", &PresentationRequest::subtitle), vt::bind::field("author", &PresentationRequest::author),
      vt::bind::field("company", &PresentationRequest::company), vt::bind::field("theme", &PresentationRequest::theme),
      vt::bind::field("footer_text", &PresentationRequest::footer_text),
      vt::bind::field("deck_type", &PresentationRequest::deck_type),
      vt::bind::field("audience", &PresentationRequest::audience),
      vt::bind::field("bullets", &PresentationRequest::bullets),
      vt::bind::field("content_brief", &PresentationRequest::content_brief),
      vt::bind::field("slide_specs", &PresentationRequest::slide_specs),
      vt::bind::field("metadata", &PresentationRequest::metadata),
      vt::bind::field("source_paths", &PresentationRequest::source_paths),
      vt::bind::field("source_artifact_ids", &PresentationRequest::source_artifact_ids),
      vt::bind::field("include_thumbnails", &PresentationRequest::include_thumbnails),
      vt::bind::field("project_id", &PresentationRequest::project_id),
      vt::bind::field("repo_id", &PresentationRequest::repo_id),
      vt::bind::field("bounded_context", &PresentationRequest::bounded_context),
      vt::bind::field("environment", &PresentationRequest::environment));
  // Converts the Python fields to C++ text and JSON values and leaves the composition of the name
  // to pr::normalized_basename. The fields are read at call time, so the result follows
  // assignments made after construction.
  req.def(
      "normalized_basename",
      [](const PresentationRequest& r) {
        // Turns a field into its text form first and then into a C++ string, with a label for the
        // field. The four scope parts share the label "scope".
        auto text = [](py::handle v, const char* what) {
          return vt::bind::text_in(vt::planning::pyb::text_form(v), what);
        };
        // Conversion runs in the order title, scope parts, deck type, which decides whose failure
        // is raised when several fields cannot be converted.
        const std::string title = text(r.title, "title");
        // An enum member contributes its value. An object without a value attribute, such as a
        // plain str assigned to the field later, is used as it is.
        py::object dt = py::hasattr(r.deck_type, "value") ? r.deck_type.attr("value") : r.deck_type;
        // The list has four slots in a fixed order, and None becomes a JSON null instead of being
        // skipped. With only repo_id set to "r1" it is [null, "r1", null, null], which stays
        // distinct from ["r1", null, null, null] for a project of the same name.
        std::vector<vt::json::Value> scope;
        for (const py::object* f : {&r.project_id, &r.repo_id, &r.bounded_context, &r.environment})
          scope.push_back(f->is_none() ? vt::json::Value(nullptr) : vt::json::Value(text(*f, "scope")));
        return pr::normalized_basename(text(dt, "deck_type"), title, scope);
      },
      "The deck's file stem: one path component of ASCII letters, digits and '-', never a separator.");
  req.def(
      "log_scope",
      [](const PresentationRequest& r) {
        // The four keys are present even when their values are None, and the values are the field
        // objects themselves, not the text forms that normalized_basename makes.
        py::dict out;
        out["project_id"] = r.project_id;
        out["repo_id"] = r.repo_id;
        out["bounded_context"] = r.bounded_context;
        out["environment"] = r.environment;
        return out;
      },
      "The request's scope as a JSON-ready map, for log lines.");

  py::class_<PresentationArtifact> art(m, "PresentationArtifact", "One file a render produced.");
  // The arguments are accepted by keyword only, and path has no default, so a caller has to state
  // it even when it is None.
  art.def(py::init([](Str artifact_type, py::object path, Map metadata) {
            return PresentationArtifact{artifact_type, path, fresh_dict(metadata)};
          }),
          py::kw_only(), py::arg("artifact_type"), py::arg("path"), py::arg_v("metadata", marker(), "<factory>"));
  vt::bind::def_record(art, {.frozen = false}, vt::bind::field("artifact_type", &PresentationArtifact::artifact_type),
                       vt::bind::field("path", &PresentationArtifact::path),
                       vt::bind::field("metadata", &PresentationArtifact::metadata));

  py::class_<PresentationDiagnostics> diag(m, "PresentationDiagnostics", "What the renderer environment offers.");
  // The four flags are matched to their names by position alone: a is node_available, b
  // renderer_script_exists, c dependency_installed and d thumbnail_dependencies_available.
  // Reordering the py::arg list without the struct would silently exchange them.
  diag.def(py::init([](Bool a, Bool b, Bool c, Bool d, OptStr node_version, Str out, Str err, Strs messages) {
             return PresentationDiagnostics{a, b, c, d, node_version, out, err, fresh_list(messages)};
           }),
           py::arg("node_available") = false, py::arg("renderer_script_exists") = false,
           py::arg("dependency_installed") = false, py::arg("thumbnail_dependencies_available") = false,
           py::arg("node_version") = py::none(), py::arg("stdout") = "", py::arg("stderr") = "",
           py::arg_v("messages", marker(), "<factory>"));
  // Here the Python names stdout and stderr meet the members stdout_text and stderr_text; the
  // constructor keywords use the short names too.
  vt::bind::def_record(diag, {.frozen = false},
                       vt::bind::field("node_available", &PresentationDiagnostics::node_available),
                       vt::bind::field("renderer_script_exists", &PresentationDiagnostics::renderer_script_exists),
                       vt::bind::field("dependency_installed", &PresentationDiagnostics::dependency_installed),
                       vt::bind::field("thumbnail_dependencies_available",
                                       &PresentationDiagnostics::thumbnail_dependencies_available),
                       vt::bind::field("node_version", &PresentationDiagnostics::node_version),
                       vt::bind::field("stdout", &PresentationDiagnostics::stdout_text),
                       vt::bind::field("stderr", &PresentationDiagnostics::stderr_text),
                       vt::bind::field("messages", &PresentationDiagnostics::messages));

  py::class_<PresentationResult> res(m, "PresentationResult", "The outcome of one deck request.");
  // All thirteen arguments are keyword only, ten of them required. No container defaults to the
  // marker, so artifacts and warnings are stored without a fresh helper: the result shares the
  // caller's lists, and a warning appended to that list later shows up in the result. Unlike the
  // request, deck_type is not passed through the vocabulary here.
  res.def(py::init([](Bool ok, DeckType deck_type, Str request_title, py::object spec_path, py::object thumbnail_dir,
                      vt::bind::As<"int"> slide_count, vt::bind::As<"list[core.presentation.models.PresentationArtifact]"> artifacts,
                      Strs warnings, vt::bind::As<"core.presentation.models.PresentationDiagnostics"> diagnostics, Str summary,
                      py::object pptx_path, Str renderer_stdout, Str renderer_stderr) {
            return PresentationResult{ok,       deck_type,   request_title, spec_path, thumbnail_dir,
                                      slide_count, artifacts, warnings,     diagnostics, summary,
                                      pptx_path, renderer_stdout, renderer_stderr};
          }),
          py::kw_only(), py::arg("ok"), py::arg("deck_type"), py::arg("request_title"), py::arg("spec_path"),
          py::arg("thumbnail_dir"), py::arg("slide_count"), py::arg("artifacts"), py::arg("warnings"),
          py::arg("diagnostics"), py::arg("summary"), py::arg("pptx_path") = py::none(),
          py::arg("renderer_stdout") = "", py::arg("renderer_stderr") = "");
  // pptx_path and the two renderer texts come last, in step with the struct, where they follow the
  // required members because they are the ones with defaults.
  vt::bind::def_record(res, {.frozen = false}, vt::bind::field("ok", &PresentationResult::ok),
                       vt::bind::field("deck_type", &PresentationResult::deck_type),
                       vt::bind::field("request_title", &PresentationResult::request_title),
                       vt::bind::field("spec_path", &PresentationResult::spec_path),
                       vt::bind::field("thumbnail_dir", &PresentationResult::thumbnail_dir),
                       vt::bind::field("slide_count", &PresentationResult::slide_count),
                       vt::bind::field("artifacts", &PresentationResult::artifacts),
                       vt::bind::field("warnings", &PresentationResult::warnings),
                       vt::bind::field("diagnostics", &PresentationResult::diagnostics),
                       vt::bind::field("summary", &PresentationResult::summary),
                       vt::bind::field("pptx_path", &PresentationResult::pptx_path),
                       vt::bind::field("renderer_stdout", &PresentationResult::renderer_stdout),
                       vt::bind::field("renderer_stderr", &PresentationResult::renderer_stderr));
  (void)kModule;
}

// core.presentation.deck_service: plans a request's slides and hands them
// to the deck renderer; one cached service per resolved project root.
#include <pybind11/pybind11.h>

#include <string>

#include "bind/annotated.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/pylog.hpp"
#include "bind/tool_call.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "core.presentation.deck_service";
// The logger is created on the first call and never deleted, so no destructor of it runs at
// process exit, when the interpreter may already be gone.
const vt::bind::PyLogger& log() {
  static const auto* l = new vt::bind::PyLogger(kModule);
  return *l;
}

// Strong references to Python objects, so copying or destroying a DeckService changes reference
// counts and needs the GIL.
struct DeckService {
  py::object config, project_root, planner, renderer;
};

// The import runs on each call; once the module is loaded, Python answers it from sys.modules.
py::object get_config() { return py::module_::import("core.config").attr("get_module_config_or_load")(); }

// None is tested first, so non_empty never sees it. A value that fails either test counts as not
// given, and callers put their default in its place.
bool given(py::handle v) { return !v.is_none() && vt::bind::tool::non_empty(v); }

// An explicit root wins; None or an empty one falls back to config.presentation.project_root.
// resolve() makes the path absolute and follows symlinks, so different spellings of one directory
// give the same Path. The constructor and the cache key both rely on this.
py::object resolved_root(py::object config, py::object project_root) {
  py::object root = given(project_root) ? project_root : config.attr("presentation").attr("project_root");
  return py::module_::import("pathlib").attr("Path")(root).attr("resolve")();
}

py::object class_name(py::handle obj) { return py::type::handle_of(obj).attr("__name__"); }

// Lets the log line take an enum member or a plain value: a member whose value is "technical"
// yields "technical", while an object without a value attribute is returned unchanged.
py::object value_of(py::handle e) {
  return py::hasattr(e, "value") ? e.attr("value") : py::reinterpret_borrow<py::object>(e);
}

vt::bind::As<"core.presentation.models.PresentationResult"> generate(
    py::object self, vt::bind::As<"core.presentation.models.PresentationRequest"> request) {
  // A reference into the instance that self owns, not a copy; the self argument keeps it alive for
  // the whole call.
  auto& s = self.cast<DeckService&>();
  log().log(vt::bind::PyLogger::kInfo, "Generating presentation title=%r deck_type=%s audience=%s scope=%s",
            py::handle(), request.attr("title"), value_of(request.attr("deck_type")),
            value_of(request.attr("audience")), request.attr("log_scope")());
  // Planning must come first, because the renderer takes the slides as its second argument. An
  // exception from either step propagates to the caller, and the finishing log line is then not
  // written.
  py::object slides = s.planner.attr("plan")(request);
  py::object result = s.renderer.attr("render")(request, slides);
  log().log(vt::bind::PyLogger::kInfo, "Presentation generation finished title=%r ok=%s slide_count=%d summary=%r",
            py::handle(), request.attr("title"), result.attr("ok"), result.attr("slide_count"),
            result.attr("summary"));
  return result;
}

// Shared body of the two fixed-type deck methods. deck_type and audience are enum member names,
// not values: "ARCHITECTURE" is looked up as an attribute of PresentationDeckType, and a name the
// enum lacks raises AttributeError.
py::object standard_deck(py::object self, const char* deck_type, const char* audience, py::object title,
                         py::object subtitle, py::object bullets, py::object project_id, py::object repo_id,
                         py::object bounded_context, py::object environment, py::object include_thumbnails) {
  py::object models = py::module_::import("core.presentation.models");
  // Missing bullets become a new list on each call, so no two requests share one default list.
  py::object list = given(bullets) ? bullets : py::list();
  py::object request = models.attr("PresentationRequest")(
      py::arg("title") = title, py::arg("subtitle") = subtitle,
      py::arg("deck_type") = models.attr("PresentationDeckType").attr(deck_type),
      py::arg("audience") = models.attr("PresentationAudience").attr(audience), py::arg("bullets") = list,
      py::arg("project_id") = project_id, py::arg("repo_id") = repo_id, py::arg("bounded_context") = bounded_context,
      py::arg("environment") = environment, py::arg("include_thumbnails") = include_thumbnails);
  // Called through the Python attribute rather than generate() directly, so a subclass that
  // overrides generate_presentation also handles these decks.
  return self.attr("generate_presentation")(request);
}

}  // namespace

PYBIND11_MODULE(deck_service, m) {
  vt::bind::install_common(m);
  m.doc() = "The deck service: plans slides and renders decks.";
  // Loaded while the module initialises, so a failure in the models module surfaces when this
  // module is imported and not at the first request.
  py::module_::import("core.presentation.models");

  py::class_<DeckService> cls(m, "DeckService", "Plans and renders presentations.");
  cls.def(py::init([](py::object config, vt::bind::As<"Optional[core.presentation.deck_planner.DeckPlanner]"> planner,
                      vt::bind::As<"Optional[core.presentation.deck_renderer.DeckRenderer]"> renderer,
                      py::object project_root) {
            DeckService s;
            // The order of these steps matters: the root may come from the config, the default
            // planner takes the config, and the default renderer takes both config and root.
            s.config = config.is_none() ? get_config() : config;
            s.project_root = resolved_root(s.config, project_root);
            // The planner module is imported only when the caller passes none, so an injected
            // planner avoids loading it. The renderer below works the same way.
            s.planner = planner.is_none() ? py::module_::import("core.presentation.zell_presentation_llm_planner")
                                                .attr("LLMPresentationPlanner")(s.config)
                                          : planner;
            s.renderer = renderer.is_none() ? py::module_::import("core.presentation.deck_renderer")
                                                  .attr("DeckRenderer")(s.config, py::arg("project_root") = s.project_root)
                                            : renderer;
            log().log(vt::bind::PyLogger::kDebug, "Initialized DeckService project_root=%s renderer=%s planner=%s",
                      py::handle(), s.project_root, class_name(s.renderer), class_name(s.planner));
            return s;
          }),
          py::arg("config") = py::none(), py::kw_only(), py::arg("planner") = py::none(),
          py::arg("renderer") = py::none(), py::arg("project_root") = py::none());
  // Read-only here means Python can't rebind these four attributes; the objects they refer to can
  // still be changed through them.
  cls.def_readonly("config", &DeckService::config);
  cls.def_readonly("project_root", &DeckService::project_root);
  cls.def_readonly("planner", &DeckService::planner);
  cls.def_readonly("renderer", &DeckService::renderer);
  cls.def(
      "check_dependencies", [](const DeckService& s) { return s.renderer.attr("inspect_environment")(); },
      "The renderer's environment report (a new inspection on every call).");
  cls.def("generate_presentation", &generate, py::arg("request"), "Plans the request's slides and renders the deck.");
  // Only title may be positional; the other arguments are keyword-only. This method and the next
  // differ just in the two enum names they hand to standard_deck.
  cls.def(
      "generate_architecture_deck",
      [](py::object self, vt::bind::As<"str"> title, vt::bind::As<"Optional[str]"> subtitle,
         vt::bind::As<"Optional[list[str]]"> bullets, vt::bind::As<"Optional[str]"> project_id,
         vt::bind::As<"Optional[str]"> repo_id, vt::bind::As<"Optional[str]"> bounded_context,
         vt::bind::As<"Optional[str]"> environment, vt::bind::As<"bool"> include_thumbnails)
          -> vt::bind::As<"core.presentation.models.PresentationResult"> {
        return standard_deck(self, "ARCHITECTURE", "TECHNICAL", title, subtitle, bullets, project_id, repo_id,
                             bounded_context, environment, include_thumbnails);
      },
      py::arg("title"), py::kw_only(), py::arg("subtitle") = py::none(), py::arg("bullets") = py::none(),
      py::arg("project_id") = py::none(), py::arg("repo_id") = py::none(), py::arg("bounded_context") = py::none(),
      py::arg("environment") = py::none(), py::arg("include_thumbnails") = false,
      "An architecture deck for a technical audience.");
  cls.def(
      "generate_delivery_status_deck",
      [](py::object self, vt::bind::As<"str"> title, vt::bind::As<"Optional[str]"> subtitle,
         vt::bind::As<"Optional[list[str]]"> bullets, vt::bind::As<"Optional[str]"> project_id,
         vt::bind::As<"Optional[str]"> repo_id, vt::bind::As<"Optional[str]"> bounded_context,
         vt::bind::As<"Optional[str]"> environment, vt::bind::As<"bool"> include_thumbnails)
          -> vt::bind::As<"core.presentation.models.PresentationResult"> {
        return standard_deck(self, "DELIVERY_STATUS", "MIXED", title, subtitle, bullets, project_id, repo_id,
                             bounded_context, environment, include_thumbnails);
      },
      py::arg("title"), py::kw_only(), py::arg("subtitle") = py::none(), py::arg("bullets") = py::none(),
      py::arg("project_id") = py::none(), py::arg("repo_id") = py::none(), py::arg("bounded_context") = py::none(),
      py::arg("environment") = py::none(), py::arg("include_thumbnails") = false,
      "A delivery-status deck for a mixed audience.");

  // The cache is a plain module attribute mapping root string to service. It is looked up again on
  // every call, so emptying or replacing it makes the next call build a new service.
  m.attr("_service_singletons") = py::dict();
  py::object mod = m;
  m.def(
      "get_deck_service",
      [mod](py::object config, py::object project_root) -> vt::bind::As<"core.presentation.deck_service.DeckService"> {
        py::object cfg = config.is_none() ? get_config() : config;
        // The key is the resolved root alone: with /srv/app as working directory, "." and
        // "/srv/app" both give "/srv/app" if no symlink is involved. A later call with another
        // config but the same root gets the service already stored.
        py::str key(resolved_root(cfg, project_root));
        py::dict table = mod.attr("_service_singletons");
        if (table.contains(key)) return py::object(table[key]);
        // Built with the GIL alone, no lock held while the host's code runs:
        // threads that built one at the same time all get the first stored.
        py::object service = mod.attr("DeckService")(cfg, py::arg("project_root") = key);
        // Stores the service only if the key is still absent and returns whichever object the
        // table then holds. If another thread stored one during construction, that one comes back
        // and the service built here is dropped.
        PyObject* kept = PyDict_SetDefault(table.ptr(), key.ptr(), service.ptr());
        if (!kept) throw py::error_already_set();
        // PyDict_SetDefault returns a borrowed reference, so the result must take its own;
        // stealing it would release a reference the table still owns.
        return py::reinterpret_borrow<py::object>(kept);
      },
      py::arg("config") = py::none(), py::kw_only(), py::arg("project_root") = py::none(),
      "The process's DeckService for the resolved project root, built on first use.");
}

// core.presentation.deck_planner: DeckPlanner over the rules of
// core/presentation/deck_planner.hpp. This file reads the host's request
// (duck-typed, as the planner reads it), converts the metadata target with
// Python's own int(), writes the four log lines through Python's logging
// (so %r shows the title exactly as Python would) and builds SlideSpec
// records of core.presentation.models.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind/annotated.hpp"
#include "bind/enums.hpp"
#include "bind/gil.hpp"
#include "bind/lazy.hpp"
#include "bind/module.hpp"
#include "core/planning/py_support.hpp"
#include "core/presentation/deck_planner.hpp"
#include "core/presentation/models.hpp"

namespace py = pybind11;
namespace pr = vt::presentation;
using vt::planning::pyb::get_item;
using vt::planning::pyb::text_form;
using vt::planning::pyb::truthy;

namespace {

// Turns a host request into an ordered list of slide records: a title slide, the body slides, a
// closing slide. plan() first copies the request into plain C++ data, then runs the layout rules
// on it without the GIL, and last turns the results back into Python objects. Bullets travel
// between these steps as views, so the content and the strings behind them must outlive the slides
// built from them. The underscore-named methods run single steps of the same path on values the
// caller passes in.
constexpr const char* kModule = "core.presentation.deck_planner";
constexpr const char* kModels = "core.presentation.models";

// Holds no state: each call takes what it needs from its arguments, so one planner can serve
// different requests.
struct Planner {};

// Looked up by the module's name on first use, so levels and handlers set on that Python logger
// apply here.
py::object logger() {
  static vt::bind::Lazy<py::object> l;
  return l.get([] { return py::module_::import("logging").attr("getLogger")(kModule); });
}

py::object slide_spec_class() {
  static vt::bind::Lazy<py::object> c;
  return c.get([] { return py::module_::import(kModels).attr("SlideSpec"); });
}

// `value` of an enum member, else the object itself.
py::object value_of(py::handle v) {
  // A plain string deck type has no `value` and passes through as it is, so callers may give
  // either form.
  if (py::hasattr(v, "value")) return v.attr("value");
  return py::reinterpret_borrow<py::object>(v);
}

// Compares with Python's ==, so a deck type matches whenever its own equality says so. Whatever
// matches none of the three gets the executive summary body instead of an error.
pr::Body body_of(py::handle deck_type) {
  const auto& types = vt::bind::StrEnum<pr::DeckType>::cached(kModels);
  auto is = [&](pr::DeckType t) {
    const int eq = PyObject_RichCompareBool(deck_type.ptr(), types.to_py(t).ptr(), Py_EQ);
    // The comparison gives -1 with a Python exception set when an __eq__ raises; the error has to
    // leave here, not count as "no match".
    if (eq < 0) throw py::error_already_set();
    return eq == 1;
  };
  if (is(pr::DeckType::Architecture)) return pr::Body::Architecture;
  if (is(pr::DeckType::DeliveryStatus)) return pr::Body::DeliveryStatus;
  if (is(pr::DeckType::RequirementsBriefing)) return pr::Body::Requirements;
  return pr::Body::ExecutiveSummary;
}

// None and falsy values such as "" give nullopt, which keeps a blank scope part distinct from a
// real one.
std::optional<std::string> part_text(py::handle v) {
  if (v.is_none() || !truthy(v)) return std::nullopt;
  return vt::bind::text_in(text_form(v), "scope");
}

// Needs a sized object: for a generator PyObject_Length fails, and its TypeError is passed on.
std::size_t length(py::handle v) {
  const Py_ssize_t n = PyObject_Length(v.ptr());
  if (n < 0) throw py::error_already_set();
  return static_cast<std::size_t>(n);
}

// Copies the request into strings and counts. The result holds no Python object, which is what
// lets plan() hand it to the rules with the GIL released.
pr::DeckContent read_content(py::handle request) {
  pr::DeckContent c;
  py::object deck_type = request.attr("deck_type");
  c.body = body_of(deck_type);
  for (py::handle b : request.attr("bullets")) c.bullets.push_back(vt::bind::text_in(b, "bullet"));
  py::object brief = request.attr("content_brief");
  // An empty brief stays unset, so detect_target stops before it searches for a cue.
  if (!brief.is_none() && truthy(brief)) c.brief = vt::bind::text_in(brief, "content_brief");
  c.source_paths = length(request.attr("source_paths"));
  c.source_artifacts = length(request.attr("source_artifact_ids"));
  // Python's own str methods do the casing: a value "some_type" becomes "Some Type".
  py::object head = text_form(value_of(deck_type)).attr("replace")("_", " ").attr("title")();
  c.default_subtitle_head = vt::bind::text_in(head, "deck_type");
  c.project_id = part_text(request.attr("project_id"));
  c.repo_id = part_text(request.attr("repo_id"));
  c.environment = part_text(request.attr("environment"));
  return c;
}

void warn_clamped() {
  // The cap is passed twice, once as the limit named in the message and once as the value used
  // instead.
  logger().attr("warning")("Slide target above MAX_TARGET_SLIDES=%d; clamped to %d", pr::kMaxTargetSlides,
                           pr::kMaxTargetSlides);
}

// The caller's number first (Python's int(); values it cannot convert are
// ignored, an infinite float raises), then a cue in the brief.
std::optional<std::int64_t> detect_target(py::handle request, const pr::DeckContent& c) {
  // A missing, zero or empty target counts as not given and leaves the choice to the brief.
  py::object meta = get_item(request.attr("metadata"), "target_slides");
  if (truthy(meta)) {
    // Same conversion as int(): "12" gives 12 and 7.9 gives 7.
    PyObject* as_int = PyNumber_Long(meta.ptr());
    if (as_int) {
      py::object n = py::reinterpret_steal<py::object>(as_int);
      // Compared as Python integers before the cast, because a number such as 10**30 does not fit
      // in 64 bits and the cast would raise instead of clamping.
      if (n > py::int_(pr::kMaxTargetSlides)) {
        warn_clamped();
        return pr::kMaxTargetSlides;
      }
      // Small targets are raised to 3: a request for 1 gives 3, which is the title, the closing
      // and one slide between them.
      return std::max<std::int64_t>(n.cast<std::int64_t>(), 3);
    }
    // Text such as "many" (ValueError) or a list (TypeError) is dropped and the brief is tried;
    // other errors, like an OverflowError, go to the caller.
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
      throw py::error_already_set();
    // The ignored exception must be cleared before more Python calls are made, or it would surface
    // later at an unrelated place.
    PyErr_Clear();
  }
  if (!c.brief) return std::nullopt;
  pr::Target t = pr::brief_target(*c.brief);
  // brief_target only reports that it clamped, as the rules do no logging; the warning is written
  // here, where the GIL is held.
  if (t.clamped) warn_clamped();
  return t.slides;
}

// Takes strings or views alike. The list is created at its final length and each slot filled in
// order, so the Python texts are independent of the C++ storage afterwards.
template <class Texts>
py::list texts_out(const Texts& v) {
  py::list out(v.size());
  std::size_t i = 0;
  for (std::string_view s : v) out[i++] = vt::bind::text_out(s);
  return out;
}

// The views point into `v`, so `v` must be a named object that outlives them, not a temporary.
std::vector<std::string_view> views_of(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// Needs the GIL and the request still at hand: the project and repository ids are passed on as the
// host's own objects, not as text.
py::object make_slide(const pr::Slide& s, py::handle request) {
  py::dict kw;
  kw["slide_type"] = py::str(s.slide_type);
  kw["title"] = vt::bind::text_out(s.title);
  // The key is left out when there is no subtitle; passing None would override the record's
  // default.
  if (s.subtitle) kw["subtitle"] = vt::bind::text_out(*s.subtitle);
  kw["bullets"] = texts_out(s.bullets);
  if (s.diagram_metadata) {
    py::dict md;
    md["project_id"] = request.attr("project_id");
    md["repo_id"] = request.attr("repo_id");
    kw["metadata"] = md;
  }
  return slide_spec_class()(**kw);
}

// A target given to an internal step by hand: an int, at most the cap.
std::optional<std::int64_t> target_arg(py::handle v) {
  // PyNumber_Index is stricter than the int() used in detect_target: "12" and 7.5 raise TypeError
  // here.
  if (v.is_none()) return std::nullopt;
  py::object n = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
  if (!n) throw py::error_already_set();
  // Both ends are clamped before the cast so that huge integers fit. A value of -5000 becomes
  // -1000, which still means "no group count" to distribute_bullets.
  if (n > py::int_(pr::kMaxTargetSlides)) return pr::kMaxTargetSlides;
  if (n < py::int_(-pr::kMaxTargetSlides)) return -pr::kMaxTargetSlides;
  return n.cast<std::int64_t>();
}

std::vector<std::string> texts_in(py::handle seq) {
  std::vector<std::string> out;
  for (py::handle b : seq) out.push_back(vt::bind::text_in(b, "bullet"));
  return out;
}

// `texts` owns the bullet strings and must stay in scope until the last make_slide call, since the
// slides hold views into it. Unlike detect_target, a small target is not raised to 3 here.
py::list body(pr::Body kind, py::handle request, py::handle bullets, py::handle target) {
  auto texts = texts_in(bullets);
  auto slides = pr::body_slides(kind, views_of(texts), target_arg(target));
  py::list out;
  for (const auto& s : slides) out.append(make_slide(s, request));
  return out;
}

// The order matters: the caller's own slides end the work early; otherwise content is read first,
// because both the bullets and the target depend on it.
py::list plan(py::handle request) {
  py::object deck_type = request.attr("deck_type");
  py::object deck_value = value_of(deck_type);
  py::object title = request.attr("title");
  logger().attr("info")("Planning presentation deck_type=%s title=%r audience=%s scope=%s", deck_value, title,
                        value_of(request.attr("audience")), request.attr("log_scope")());
  py::object specs = request.attr("slide_specs");
  if (truthy(specs)) {
    py::list out;
    // The caller's records go into a new list unchanged, with no title or closing slide added.
    for (py::handle s : specs) out.append(s);
    logger().attr("info")("Using %d caller-provided slide specs for title=%r", py::int_(out.size()), title);
    return out;
  }
  pr::DeckContent content = read_content(request);
  // Works on `content` alone, so other Python threads can run meanwhile. The items may be views
  // into the brief held there, so `content` must stay alive and unmodified from here on.
  pr::Bullets bullets = vt::bind::without_gil([&] { return pr::normalized_bullets(content); });
  // Runs with the GIL held, since it reads the request's metadata and may log.
  std::optional<std::int64_t> target = detect_target(request, content);
  logger().attr("debug")("Normalized %d bullets for deck_type=%s title=%r target_slides=%s", py::int_(bullets.items.size()),
                         deck_value, title, target ? py::object(py::int_(*target)) : py::object(py::none()));

  py::list slides;
  py::object subtitle = request.attr("subtitle");
  py::dict title_kw;
  title_kw["slide_type"] = "title";
  title_kw["title"] = title;
  // None and an empty subtitle both lead to the generated one.
  title_kw["subtitle"] = truthy(subtitle) ? subtitle : py::object(vt::bind::text_out(pr::default_subtitle(content)));
  py::list notes;
  notes.append(py::str("deck_type=") + text_form(deck_value));
  notes.append(py::str("audience=") + text_form(value_of(request.attr("audience"))));
  title_kw["notes"] = notes;
  slides.append(slide_spec_class()(**title_kw));

  // The slides returned may hold views into `bullets` and `content`; both live to the end of
  // plan().
  auto middle = vt::bind::without_gil([&] { return pr::body_slides(content.body, bullets.items, target); });
  for (const auto& s : middle) slides.append(make_slide(s, request));

  py::dict closing;
  closing["slide_type"] = "closing";
  closing["title"] = "Next Steps";
  closing["subtitle"] = "Questions & Discussion";
  closing["bullets"] = texts_out(pr::closing_bullets(content.source_paths, content.source_artifacts));
  slides.append(slide_spec_class()(**closing));

  // The count covers the title and closing slides too, so two body slides are logged as 4.
  logger().attr("info")("Planned %d slides for title=%r deck_type=%s", py::int_(slides.size()), title, deck_value);
  return slides;
}

}  // namespace

// Registers the planner with its internal steps as separate methods, so each rule can be called
// from Python by itself.
PYBIND11_MODULE(deck_planner, m) {
  vt::bind::install_common(m);
  m.doc() = "Build deck specifications for Veltrane presentation generation.";
  // Imported up front, so a failure in the models module shows at import time and not in the
  // middle of a plan.
  py::module_::import(kModels);
  m.attr("logger") = logger();

  py::class_<Planner> cls(m, "DeckPlanner", "The rule-based outline planner: title, body by deck type, closing.");
  cls.def(py::init<>());
  cls.attr("MAX_BULLETS_PER_SLIDE") = py::int_(pr::kMaxBulletsPerSlide);
  cls.attr("MAX_TARGET_SLIDES") = py::int_(pr::kMaxTargetSlides);
  cls.def(
      "plan",
      [](const Planner&, vt::bind::As<"core.presentation.models.PresentationRequest"> request)
          -> vt::bind::As<"list[core.presentation.models.SlideSpec]"> { return plan(request); }, py::arg("request"),
      "The slide outline of the request, or the caller's own slide specs when it carries some.");
  cls.def(
      "_detect_target_slides",
      [](const Planner&, py::object request) -> py::object {
        // Reads the whole content, not just the metadata, so the request needs the other
        // attributes as well.
        auto c = read_content(request);
        auto t = detect_target(request, c);
        return t ? py::object(py::int_(*t)) : py::object(py::none());
      },
      py::arg("request"), "The whole-deck slide target (3 to MAX_TARGET_SLIDES), or None.");
  cls.def(
      "_normalized_bullets",
      [](const Planner&, py::object request) {
        // Kept in a named variable because the bullets may be views into its brief while they are
        // converted.
        const pr::DeckContent content = read_content(request);
        return texts_out(pr::normalized_bullets(content).items);
      },
      py::arg("request"), "The content bullets: the caller's, then the brief's, else the deck type's defaults.");
  cls.def_static(
      "_parse_content_brief", [](py::object text) {
        // The copy keeps the text alive while the GIL is released, and the parsed lines are views
        // into it until texts_out has converted them.
        const std::string t = vt::bind::text_in(text, "text");
        return texts_out(vt::bind::without_gil([&] { return pr::parse_content_brief(t); }));
      },
      py::arg("text"), "The brief's lines without list markers and instruction lines.");
  cls.def(
      "_middle_slides",
      [](const Planner&, py::object request, py::object bullets, py::object target) {
        // The body follows the request's deck type here; the builders registered below fix it in
        // advance.
        return body(body_of(request.attr("deck_type")), request, bullets, target);
      },
      py::arg("request"), py::arg("bullets"), py::arg("target") = py::none(), "The body slides of the request's deck type.");
  const std::pair<const char*, pr::Body> builders[] = {
      {"_architecture_slides", pr::Body::Architecture},
      {"_delivery_status_slides", pr::Body::DeliveryStatus},
      {"_requirements_slides", pr::Body::Requirements},
      {"_executive_summary_slides", pr::Body::ExecutiveSummary},
  };
  for (const auto& [name, kind] : builders) {
    // A plain copy for the lambda to capture by value: the loop's bindings are gone when the
    // method is called.
    const pr::Body k = kind;
    cls.def(
        name,
        [k](const Planner&, py::object request, py::object bullets, py::object target) {
          return body(k, request, bullets, target);
        },
        py::arg("request"), py::arg("bullets"), py::arg("target") = py::none(), "The body slides of one deck type.");
  }
  cls.def(
      "_distribute_bullets",
      [](const Planner&, py::object bullets, py::object target_groups) {
        // Named so that the strings outlive the groups, which hold views into them.
        const auto texts = texts_in(bullets);
        auto groups = pr::distribute_bullets(views_of(texts), target_arg(target_groups));
        py::list out;
        for (const auto& g : groups) out.append(texts_out(g));
        return out;
      },
      py::arg("bullets"), py::arg("target_groups") = py::none(),
      "Bullet groups: dealt round-robin into target_groups groups (padded with fillers), else runs of six.");
  cls.def_static(
      "_filler_bullet",
      [](py::object index) {
        // Python's remainder keeps the result in 0 to 7 for negative numbers too: -1 gives 7,
        // where C++'s % would give -1. Huge integers also shrink before the cast.
        py::object r = py::reinterpret_steal<py::object>(PyNumber_Remainder(index.ptr(), py::int_(8).ptr()));
        if (!r) throw py::error_already_set();
        return pr::filler_bullet(r.cast<std::int64_t>());
      },
      py::arg("index"), "The filler text at index modulo 8.");
  cls.def(
      "_default_subtitle",
      [](const Planner&, py::object request) { return vt::bind::text_out(pr::default_subtitle(read_content(request))); },
      py::arg("request"), "The title-cased deck type, then project, repository and environment, joined by ' | '.");
  cls.def(
      "_default_bullets",
      [](const Planner&, py::object request) { return texts_out(pr::default_bullets(body_of(request.attr("deck_type")))); },
      py::arg("request"), "The deck type's default bullets (executive summary's for any other type).");
  cls.def(
      "_closing_bullets",
      [](const Planner&, py::object request) {
        // Takes the two lengths directly instead of read_content, so the request needs no other
        // attributes for this call.
        return texts_out(pr::closing_bullets(length(request.attr("source_paths")), length(request.attr("source_artifact_ids"))));
      },
      py::arg("request"), "The closing slide's bullets.");
}

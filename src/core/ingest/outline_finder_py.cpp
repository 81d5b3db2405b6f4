// core.ingest.outline_finder: section headings by keyword or by the assistant.
#include <pybind11/pybind11.h>

#include "bind/annotated.hpp"
#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/ingest/outline.hpp"
#include "vt/log.hpp"
#include "vt/pytext.hpp"

namespace py = pybind11;
namespace ing = vt::ingest;

namespace {

constexpr const char* kModule = "core.ingest.outline_finder";

// The kinds the fields hold, as a type checker reads them.
struct Heading {
  vt::bind::As<"str"> title;
  vt::bind::As<"int"> startCharIndex;
};

const vt::log::Logger& logger() {
  static const vt::log::Logger l(kModule);
  return l;
}

// The one shape shared by both detectors and merge: merge reads these same three keys back from
// its input and writes them again.
py::dict heading_map(py::object title, py::object raw, py::object start) {
  py::dict d;
  d["title"] = title;
  d["titleRaw"] = raw;
  d["startCharIndex"] = start;
  return d;
}

// Anything but a string becomes an empty title instead of an error; merge then drops the entry.
py::str normalize(py::handle title) {
  if (!PyUnicode_Check(title.ptr())) return py::str("");
  return vt::bind::py_text(ing::normalize_title(vt::bind::utf8_text(title, "title")));
}

py::list detect_heuristic(py::handle text) {
  py::list out;
  if (!PyUnicode_Check(text.ptr())) return out;
  // The text is copied into C++ memory while the GIL is held, so the search can run without it.
  // Python objects are built only after the GIL is back.
  const std::string t = vt::bind::utf8_text(text, "text");
  auto hits = vt::bind::without_gil([&] { return ing::detect_headings_heuristic(t); });
  for (const auto& h : hits) out.append(heading_map(vt::bind::py_text(h.title), vt::bind::py_text(h.raw), py::int_(h.start)));
  return out;
}

// Groups headings by normalised title, keeps the smallest start of each group with the raw title
// found there, sorts by start, then cuts the list to cap.
py::list merge(py::handle headings, py::handle cap) {
  if (headings.is_none() || !vt::bind::truthy(headings.ptr())) return py::list();
  struct Entry {
    py::object norm, raw;
    py::object start;
  };
  std::vector<Entry> entries;
  py::dict index;  // norm -> position in entries
  // Python's own int() does the conversion, so a start of "12" or 3.9 is accepted as 12 or 3, and
  // starts stay Python objects that can't overflow a C++ integer.
  py::object int_type = py::module_::import("builtins").attr("int");
  py::iterator it = py::iter(headings);  // a non-iterable raises TypeError here
  for (py::handle item : it) {
    // Each item is tried alone: one without get(), or with a start int() refuses, is skipped and
    // the rest go on. KeyboardInterrupt and others outside Exception still propagate.
    try {
      py::object get = item.attr("get");
      py::str norm = normalize(get("title", ""));
      py::object start = int_type(get("startCharIndex", 0));
      py::object raw = get("titleRaw");
      // A missing or empty titleRaw falls back to the title as given, before normalisation.
      if (raw.is_none() || !vt::bind::truthy(raw.ptr())) raw = get("title");
      if (py::len(norm) == 0) continue;
      if (index.contains(norm)) {
        auto& e = entries[index[norm].cast<std::size_t>()];
        // A strict comparison, so with equal starts the first raw title stays.
        if (start < e.start) e.start = start, e.raw = py::str(raw);
      } else {
        index[norm] = entries.size();
        entries.push_back({norm, py::str(raw), start});
      }
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
  }
  // Positions are sorted rather than the entries. The sort is stable, so headings with the same
  // start keep the order they were first seen in.
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return entries[a].start < entries[b].start; });
  py::list out;
  for (std::size_t i : order) out.append(heading_map(entries[i].norm, entries[i].raw, entries[i].start));
  // This is Python's out[:cap]: None means no limit, and a negative cap drops that many from the
  // end. Cutting after the sort keeps the headings nearest the start of the text.
  return py::list(out[py::slice(py::none(), py::reinterpret_borrow<py::object>(cap), py::none())]);
}

// Builds a new list on each call. The names are in display form and global_order normalises them,
// so the first becomes "section l - instructions".
py::list default_fallbacks() {
  py::list l;
  for (const char* n : {"Section L \u2013 Instructions", "Section M \u2013 Evaluation Factors", "Statement of Work",
                        "Scope of Work", "Performance Work Statement", "Past Performance", "Pricing", "Price", "Cost"})
    l.append(py::str(n));
  return l;
}

// The assistant, bound by name at call time so a host or a test can put
// its own in place.
py::object converse_hub_class() { return py::module_::import("core.ai.converse_hub").attr("ConverseHub"); }

// Asks about one window at a time and lets merge settle the result. Empty or non-string text
// returns before the org_id check, so only real text needs a tenant.
py::list detect_llm(py::handle text, py::handle user_id, py::handle org_id) {
  if (!PyUnicode_Check(text.ptr()) || py::len(text) == 0) return py::list();
  if (org_id.is_none() || !PyUnicode_Check(org_id.ptr()) || py::len(org_id) == 0)
    throw py::value_error("detect_headings_llm needs the caller's org_id");
  py::object config = py::module_::import("core.config").attr("get_module_config_or_load")();
  py::object processing = config.attr("processing");
  const std::int64_t size = py::int_(processing.attr("heading_llm_chunk_size")).cast<std::int64_t>();
  const std::int64_t overlap = py::int_(processing.attr("heading_llm_overlap")).cast<std::int64_t>();
  const std::string t = vt::bind::utf8_text(text, "text");
  auto windows = vt::bind::without_gil([&] { return ing::heading_windows(t, size, overlap); });

  // A missing user gets a fixed name, whereas a missing org_id was already refused above.
  py::object user = user_id.is_none() ? py::str("heading_extractor") : py::reinterpret_borrow<py::object>(user_id);
  py::object hub = converse_hub_class()(py::arg("user_id") = user, py::arg("org_id") = org_id,
                                        py::arg("config") = config);
  py::object loads = py::module_::import("json").attr("loads");
  py::list found;
  const auto total = static_cast<std::int64_t>(windows.size());
  // Counts from 1 so that log messages read "chunk 1/5"; the vector index is idx - 1.
  for (std::int64_t idx = 1; idx <= total; ++idx) {
    const auto& [start, window] = windows[static_cast<std::size_t>(idx - 1)];
    std::string reply;
    // A failed window is logged and passed over, so the headings of the other windows are still
    // returned.
    try {
      // Tenant documents are not enriched with other context on their way to the model.
      py::object r = hub.attr("run_task")(vt::bind::py_text(ing::heading_prompt(window)), py::arg("enrich_context") = false);
      reply = vt::text::strip(vt::bind::str_text(r));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      py::object exc = e.value();
      vt::log::Logger l(kModule);
      try {
        // Throwing Python's message again as a runtime_error makes it the exception being handled
        // while logger().exception runs.
        throw std::runtime_error(py::str(exc).cast<std::string>());
      } catch (const std::exception&) {
        logger().exception("LLM heading detection failed for chunk %d/%d", idx, total);
      }
      continue;
    }
    py::object items;
    try {
      // A bare array without a fence parses too, since fenced_payload then hands back the whole
      // reply.
      items = loads(vt::bind::py_text(ing::fenced_payload(reply)));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      logger().debug("LLM heading output not parseable; skipping chunk %d", idx);
      continue;
    }
    if (!PyList_Check(items.ptr())) continue;
    for (py::handle el : py::list(items)) {
      if (!PyDict_Check(el.ptr())) continue;
      // A missing title comes back as None and fails the string check on the next line.
      py::object title = py::reinterpret_borrow<py::dict>(el).attr("get")("title");
      if (!PyUnicode_Check(title.ptr()) || py::len(title.attr("strip")()) == 0) continue;
      const std::string raw = vt::bind::utf8_text(title, "title");
      // The offset is worked out here, and the startCharIndex in the reply is not read. A title
      // that can't be found in its window is dropped. A title occurring twice in the window gets
      // the first place.
      auto pos = ing::locate_title(window, raw);
      if (!pos) continue;
      // Turns the window offset into a text offset: 35 in a window starting at 11200 becomes
      // 11235.
      found.append(heading_map(normalize(title), title.attr("strip")(), py::int_(start + *pos)));
    }
  }
  // A heading lying in the overlap of two windows was found twice; merging by title leaves one.
  return merge(found, py::int_(40));
}

// Orders titles by the volume with the most headings, then the other volumes in mapping order,
// then the fallback names. Each title keeps its first place, and fallback names not yet present
// are appended even when the volumes gave headings.
py::list global_order(py::handle per_volume, py::handle fallback_names) {
  py::list fallback = (!fallback_names.is_none() && vt::bind::truthy(fallback_names.ptr()))
                          ? py::list(py::reinterpret_borrow<py::object>(fallback_names))
                          : default_fallbacks();
  py::list out;
  if (per_volume.is_none() || !vt::bind::truthy(per_volume.ptr())) {
    // Without volumes the fallback names are returned in their own order, with no check for
    // duplicates or empty titles.
    for (py::handle n : fallback) out.append(normalize(n));
    return out;
  }
  py::list items(per_volume.attr("items")());
  py::object primary = py::none();
  py::object primary_list = py::list();
  for (py::handle kv : items) {
    py::object name = kv[py::int_(0)], lst = kv[py::int_(1)];
    // The strict comparison gives a tie to the earlier volume. If every list is empty, primary
    // stays None and the loop below visits all volumes.
    if (py::len(lst) > py::len(primary_list)) primary = name, primary_list = lst;
  }
  py::set seen;
  // Empty titles and repeats stop here, so "Pricing:" in one volume and "pricing" in another give
  // one entry, placed where it first appeared.
  auto add = [&](py::str t) {
    if (py::len(t) && !seen.contains(t)) seen.add(t), out.append(t);
  };
  auto add_volume = [&](py::handle lst) {
    for (py::handle h : py::list(py::reinterpret_borrow<py::object>(lst))) add(normalize(h.attr("get")("title", "")));
  };
  if (!primary.is_none()) add_volume(primary_list);
  for (py::handle kv : items) {
    py::object name = kv[py::int_(0)];
    if (!primary.is_none() && name.equal(primary)) continue;
    add_volume(kv[py::int_(1)]);
  }
  for (py::handle n : fallback) add(normalize(n));
  return out;
}

}  // namespace

PYBIND11_MODULE(outline_finder, m) {
  vt::bind::install_common(m);
  m.doc() = "Section heading detection for long solicitation and proposal texts.";
  m.attr("logger") = py::module_::import("logging").attr("getLogger")(kModule);
  // global_order builds its own fallback list, so changing this attribute from Python does not
  // change its defaults.
  m.attr("_DEFAULT_FALLBACKS") = default_fallbacks();

  py::class_<Heading> heading(m, "Heading", "A section heading and the offset where it starts.");
  heading.def(py::init([](vt::bind::As<"str"> t, vt::bind::As<"int"> s) { return Heading{t, s}; }), py::arg("title"),
              py::arg("startCharIndex"));
  vt::bind::def_record(heading, {.frozen = true, .dict_methods = {}}, vt::bind::field("title", &Heading::title),
                       vt::bind::field("startCharIndex", &Heading::startCharIndex));

  m.def("_normalize_title", [](py::object t) { return normalize(t); }, py::arg("title"));
  m.def("detect_headings_heuristic", [](vt::bind::As<"str"> t) { return detect_heuristic(t); }, py::arg("text"),
      "The section headings of the text found by their shape, with their start offsets.");
  m.def("normalize_and_merge", [](py::object h, py::object cap) { return merge(h, cap); }, py::arg("headings"),
        py::kw_only(), py::arg("cap") = 40,
        "The headings with duplicates merged by normalised title, at most cap of them.");
  m.def(
      "detect_headings_llm",
      [](py::object text, py::object, py::object, py::object user_id, py::object org_id) {
        return detect_llm(text, user_id, org_id);
      },
      py::arg("text"), py::kw_only(), py::arg("chunk_size") = 12000, py::arg("overlap") = 800,
      py::arg("user_id") = py::none(), py::arg("org_id") = py::none(),
      "Ask the assistant for the headings of each window of the text, as the calling user and tenant.");
  m.def("derive_global_heading_order", [](py::object v, py::object f) { return global_order(v, f); },
        py::arg("per_volume_headings"), py::arg("fallbackNames") = py::none(),
        "One normalised heading order across volumes, the longest volume first; the fallback names when there are none.");
}

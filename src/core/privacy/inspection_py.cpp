// core.privacy.inspection: what kinds of sensitive content a text holds, and
// one-way sanitising, over the caller's prompt-privacy service.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/crypto/py_support.hpp"
#include "core/privacy/inspection.hpp"
#include "core/privacy/privacy_py.hpp"

namespace py = pybind11;
namespace ps = vt::crypto::py_support;
namespace pp = vt::privacy::py_support;
using vt::privacy::InspectionFinding;
using vt::privacy::InspectionReport;

namespace {

// build_report never reads a hit's offsets or value, so a plain report asks for the label alone.
constexpr pp::HitFields kReportFields{.value = false, .span = false, .label = true};
// Splicing needs the offsets as well; the label supplies both the tag and the report made from the
// same hits.
constexpr pp::HitFields kSanitizeFields{.value = false, .span = true, .label = true};

// The service must accept session_id under that keyword, since it is passed on every call, even
// when it is None.
py::object detect(py::handle service, py::handle text, py::handle session_id) {
  return service.attr("detect")(text, py::arg("session_id") = session_id);
}

// The converted hits are a temporary that lives until build_report returns. That is long enough,
// because the report copies the strings it keeps and holds no view into the hits or the text.
InspectionReport report_of(py::handle hits, py::handle text) {
  const std::string t = pp::text_in(text, "text");
  return vt::privacy::build_report(pp::hits_from(hits, kReportFields), t);
}

}  // namespace

PYBIND11_MODULE(inspection, m) {
  vt::bind::install_common(m);
  // The import is run for its effect alone, so the models module is loaded before any hit is
  // converted here.
  py::module_::import("core.privacy.models");
  py::options options;
  // The docstrings below carry their own signature line followed by "--", which Python reads as
  // the text signature. pybind11's generated signature would come before it and spoil that. The
  // setting lasts until the options object goes out of scope at the end of this function.
  options.disable_function_signatures();
  m.doc() = "Inspection (categories and counts only) and one-way sanitising of text.";

  py::class_<InspectionFinding> finding(m, "InspectionFinding",
                                        "InspectionFinding(kind, rule_id, count, max_confidence)\n--\n\n"
                                        "The hits of one kind and rule: how many, and the highest confidence.");
  finding.def(py::init([](std::string kind, std::string rule_id, std::int64_t count, double max_confidence) {
                return InspectionFinding{std::move(kind), std::move(rule_id), count, max_confidence};
              }),
              py::arg("kind"), py::arg("rule_id"), py::arg("count"), py::arg("max_confidence"),
              py::doc("__init__(self, kind, rule_id, count, max_confidence)\n--\n\n"));
  vt::bind::def_record(finding, {.frozen = true}, vt::bind::field("kind", &InspectionFinding::kind),
                       vt::bind::field("rule_id", &InspectionFinding::rule_id),
                       vt::bind::field("count", &InspectionFinding::count),
                       vt::bind::field("max_confidence", &InspectionFinding::max_confidence));

  py::class_<InspectionReport> report(m, "InspectionReport",
                                      "InspectionReport(findings=<new list>, total_hits=0, scanned_chars=0)\n--\n\n"
                                      "The outcome of one inspection: findings sorted by kind and rule, the\n"
                                      "number of hits and the length of the scanned text. Never any content.");
  // None stands for no findings, so each report starts with its own empty vector. A given list is
  // converted element by element into C++ copies, so later changes to that list do not reach the
  // report. The totals are stored as passed and are not compared with the findings.
  report.def(py::init([](py::object findings, std::int64_t total_hits, std::int64_t scanned_chars) {
               InspectionReport r;
               if (!findings.is_none()) r.findings = findings.cast<std::vector<InspectionFinding>>();
               r.total_hits = total_hits;
               r.scanned_chars = scanned_chars;
               return r;
             }),
             py::arg("findings") = py::none(), py::arg("total_hits") = 0, py::arg("scanned_chars") = 0,
             py::doc("__init__(self, findings=None, total_hits=0, scanned_chars=0)\n--\n\n"));
  vt::bind::def_record(report, {.frozen = true}, vt::bind::field("findings", &InspectionReport::findings),
                       vt::bind::field("total_hits", &InspectionReport::total_hits),
                       vt::bind::field("scanned_chars", &InspectionReport::scanned_chars));

  // Takes hits the caller already has, so unlike inspect_text it makes no call to a service.
  m.def(
      "_report", [](py::handle hits, py::handle text) { return report_of(hits, text); }, py::arg("hits"),
      py::arg("text"),
      py::doc("_report(hits, text)\n--\n\nThe report of the hits a service returned for text."));

  m.def(
      "inspect_text",
      [](const py::args& args, const py::kwargs& kwargs) {
        // The values are indexed in the order declared here: text, service, session_id. detect
        // takes the service first, hence the swapped indices in the call below.
        auto v = ps::parse_args("inspect_text", args, kwargs, {{"text"}, {"service"}, {"session_id", py::none()}});
        return report_of(detect(v[1], v[0], v[2]), v[0]);
      },
      py::doc("inspect_text(text, service, session_id=None)\n--\n\n"
              "An InspectionReport of service.detect(text, session_id=session_id)."));

  m.def(
      "sanitize_text",
      [](const py::args& args, const py::kwargs& kwargs) {
        auto v = ps::parse_args("sanitize_text", args, kwargs, {{"text"}, {"service"}, {"session_id", py::none()}});
        // The service is called once, with the caller's own text object, and its hits serve both
        // the rewriting and the report. Text is converted only afterwards, so an argument of the
        // wrong type reaches the service before text_in sees it.
        py::object hits = detect(v[1], v[0], v[2]);
        const std::string text = pp::text_in(v[0], "text");
        const std::vector<vt::privacy::DetectionHit> found = pp::hits_from(hits, kSanitizeFields);
        std::string clean = vt::privacy::sanitize(text, found);
        // The report is built from the original text and the ungrouped hits, not from the cleaned
        // text. Hits at 2 to 6 and 4 to 9 therefore leave one tag in the text but give total_hits
        // 2, and scanned_chars is the length before replacement.
        return py::make_tuple(pp::text_out(clean), py::cast(vt::privacy::build_report(found, text)));
      },
      py::doc("sanitize_text(text, service, session_id=None)\n--\n\n"
              "(text with every detected span replaced by \"[REDACTED:KIND]\", report). Overlapping\n"
              "spans are replaced as one, so no character of any of them remains."));
}

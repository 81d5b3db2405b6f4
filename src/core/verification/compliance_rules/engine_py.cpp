// core.verification.compliance_rules.engine: pattern rules with control ids
// and severities over generated code; the report gates on high findings.
#include <pybind11/pybind11.h>

#include <string>

#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/verification/compliance_rules/engine.hpp"

namespace py = pybind11;
namespace ver = vt::verification;

PYBIND11_MODULE(engine, m) {
  vt::bind::install_common(m);
  m.doc() = "Compliance rule engine: pattern rules with control ids and severities; high or critical findings "
            "block the gate.";

  py::class_<ver::ComplianceFinding> finding(m, "ComplianceFinding", "One rule hit on one line.");
  finding.def(py::init([](std::string rule_id, std::string severity, std::string message, std::string filename,
                          long long line) {
                return ver::ComplianceFinding{std::move(rule_id), std::move(severity), std::move(message),
                                              std::move(filename), line};
              }),
              py::arg("rule_id"), py::arg("severity"), py::arg("message"), py::arg("filename") = "",
              py::arg("line") = 0);
  vt::bind::def_record(finding, {.frozen = true, .dict_methods = {"to_dict"}},
                       vt::bind::field("rule_id", &ver::ComplianceFinding::rule_id),
                       vt::bind::field("severity", &ver::ComplianceFinding::severity),
                       vt::bind::field("message", &ver::ComplianceFinding::message),
                       vt::bind::field("filename", &ver::ComplianceFinding::filename),
                       vt::bind::field("line", &ver::ComplianceFinding::line));
  // Has to follow def_record: the later definition of a name on the class wins, so filename is
  // read through py_text here just as it is on the report.
  finding.def_property_readonly("filename",
                                [](const ver::ComplianceFinding& f) { return vt::bind::py_text(f.filename); });

  py::class_<ver::ComplianceReport>(m, "ComplianceReport", "The findings of one scan.")
      .def_property_readonly("filename", [](const ver::ComplianceReport& r) { return vt::bind::py_text(r.filename); })
      .def_property_readonly("findings",
                             [](const ver::ComplianceReport& r) {
                               // A new list is built on each access and py::cast copies each
                               // finding into it, so changing the list in Python leaves the report
                               // as it was.
                               py::list out;
                               for (const auto& f : r.findings) out.append(py::cast(f));
                               return out;
                             })
      .def_property_readonly("gate_blocked", &ver::ComplianceReport::gate_blocked)
      .def(
          "by_severity",
          [](const ver::ComplianceReport& r, const std::string& severity) {
            py::list out;
            // by_severity returns a temporary vector that lives until the loop ends; the Python
            // objects are copies, so they don't refer back into it.
            for (const auto& f : r.by_severity(severity)) out.append(py::cast(f));
            return out;
          },
          py::arg("severity"), "The findings of one severity, in report order.")
      .def("__repr__", [](const ver::ComplianceReport& r) {
        // Shows the number of findings rather than the findings themselves, for example
        // ComplianceReport(filename='a.py', findings=2, gate_blocked=True). Going through Python's
        // repr puts the quotes and escapes around the filename.
        return "ComplianceReport(filename=" + py::repr(vt::bind::py_text(r.filename)).cast<std::string>() +
               ", findings=" + std::to_string(r.findings.size()) +
               ", gate_blocked=" + (r.gate_blocked() ? "True" : "False") + ")";
      });

  // Only the default constructor is bound, so an engine made from Python has the rules of
  // default_rules(); the constructor that takes a rule vector is open to C++ callers alone.
  py::class_<ver::ComplianceRuleEngine, std::shared_ptr<ver::ComplianceRuleEngine>>(
      m, "ComplianceRuleEngine", "Scans code with the built-in rules.")
      .def(py::init<>())
      .def_property_readonly("rule_ids",
                             [](const ver::ComplianceRuleEngine& e) {
                               py::list out;
                               // Ids come in table order, the same order in which scan reports
                               // several hits on one line.
                               for (const auto& r : e.rules()) out.append(r.rule_id);
                               return out;
                             })
      .def(
          "scan",
          [](const ver::ComplianceRuleEngine& e, py::handle code, py::handle filename) {
            // Lone surrogates cannot match a rule: they are scanned as "?".
            const std::string text = vt::bind::utf8_lossy(code, "code");
            const std::string name = vt::bind::utf8_text(filename, "filename");
            // text and name are C++ strings made while the GIL was still held, and scan works on
            // them and the const engine alone. No Python object may be touched inside this lambda;
            // the report is turned into one after the GIL is back.
            return vt::bind::without_gil([&] { return e.scan(text, name); });
          },
          py::arg("code"), py::kw_only(), py::arg("filename") = "<artifact>", "The report of the rules over code.");
}

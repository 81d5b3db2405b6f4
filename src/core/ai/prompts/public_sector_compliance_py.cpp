// core.ai.prompts.public_sector_compliance: one fixed prompt block, PUBLIC_SECTOR_COMPLIANCE_CITATION.
#include <pybind11/pybind11.h>

#include "core/ai/prompts/fixed_templates.hpp"
#include "core/ai/py_text.hpp"

// Runs once per import, fetching the named block and converting its UTF-8 text to a Python str, so
// reading the attribute later does no lookup.
PYBIND11_MODULE(public_sector_compliance, m) {
  m.doc() = "Cite the source and regulation of every finding.";
  m.attr("PUBLIC_SECTOR_COMPLIANCE_CITATION") = vt::ai::pyb::to_str(vt::prompts::fixed_template("PUBLIC_SECTOR_COMPLIANCE_CITATION"));
}

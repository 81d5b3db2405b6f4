// core.kgraph.claim_extractor: heuristic facts (triples with metadata) from text.
#include <pybind11/pybind11.h>

#include "bind/annotated.hpp"
#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/kgraph/claim_extractor.hpp"

namespace py = pybind11;

namespace {

// The kinds the fields hold, as a type checker reads them.
struct Fact {
  vt::bind::As<"str"> subject, predicate, obj;
  vt::bind::As<"dict[str, Any]"> metadata;
};

// The order is the priority: derive_subject takes the first key that has a usable value.
const char* const kSubjectKeys[] = {"entity_name", "title", "solicitation_id", "response_id", "filename"};

// None and falsy values are passed over, so {"entity_name": "", "title": "Bid"} gives "Bid". The
// value is returned as the metadata holds it, without conversion to text, and "document" stands in
// when no key serves.
py::object derive_subject(py::handle meta) {
  for (const char* key : kSubjectKeys) {
    py::object v = meta.attr("get")(key);
    if (!v.is_none() && vt::bind::truthy(v.ptr())) return v;
  }
  return py::str("document");
}

// A new dict with the entries of any mapping (py::dict(dict) would share it).
py::dict dict_copy(py::handle mapping) {
  py::dict out;
  out.attr("update")(mapping);
  return out;
}

// The class is looked up through the module at call time, so these helpers can be defined ahead of
// the module body that creates it, and an ExtractedFact replaced from Python is the one that gets
// built.
py::object fact_class() { return py::module_::import("core.kgraph.claim_extractor").attr("ExtractedFact"); }

py::object make_fact(py::handle subject, py::handle predicate, py::handle obj, py::handle meta) {
  return fact_class()(subject, predicate, obj, dict_copy(meta));
}

// Each claim gets its own copy of the metadata, so changing one fact's dict leaves the other facts
// and the caller's dict alone. The claim's own keys go in last and replace entries of the same
// name, for instance a "value_context" already present.
py::list to_facts(const std::vector<vt::kgraph::Claim>& claims, py::handle subject, py::dict meta) {
  py::list out;
  py::object cls = fact_class();
  for (const auto& c : claims) {
    py::dict m = dict_copy(meta);
    for (const auto& [k, v] : c.added) m[vt::bind::py_text(k)] = vt::bind::py_text(v);
    out.append(cls(subject, vt::bind::py_text(c.predicate), vt::bind::py_text(c.obj), m));
  }
  return out;
}

// The type check comes first, so a missing key or a value that is not a str gives false without
// running a foreign comparison.
bool prior_work(py::dict meta) {
  py::object v = meta.attr("get")("entity_type");
  return PyUnicode_Check(v.ptr()) && v.equal(py::str("prior_work"));
}

// None and empty metadata both end as a new empty dict. What comes back is separate from the
// caller's object either way.
py::dict meta_copy(py::handle metadata) {
  py::dict meta;
  if (!metadata.is_none() && vt::bind::truthy(metadata.ptr())) meta = dict_copy(metadata);
  return meta;
}

// Splits wrong types into the two messages that Python's re gives: objects with a buffer, such as
// bytes, get the first, and anything else that is not a str gets the second with its type name.
std::string text_arg(py::handle text) {
  // A text pattern never applies to bytes, as re says of them.
  if (!PyUnicode_Check(text.ptr()) && PyObject_CheckBuffer(text.ptr()))
    throw py::type_error("cannot use a string pattern on a bytes-like object");
  if (!PyUnicode_Check(text.ptr()))
    throw py::type_error("expected string or bytes-like object, got '" +
                         py::str(text.get_type().attr("__name__")).cast<std::string>() + "'");
  return vt::bind::utf8_text(text, "text");
}

}  // namespace

PYBIND11_MODULE(claim_extractor, m) {
  vt::bind::install_common(m);
  m.doc() = "Heuristic fact extraction for proposals and solicitations. Conservative: pair with human review.";

  py::class_<Fact> fact(m, "ExtractedFact", "One extracted fact: a triple with its own metadata.");
  fact.def(py::init([](vt::bind::As<"str"> s, vt::bind::As<"str"> p, vt::bind::As<"str"> o, vt::bind::As<"dict[str, Any]"> md) {
             return Fact{s, p, o, md};
           }),
           py::arg("subject"), py::arg("predicate"), py::arg("obj"), py::arg("metadata"));
  vt::bind::def_record(fact, {.frozen = false, .dict_methods = {}}, vt::bind::field("subject", &Fact::subject),
                       vt::bind::field("predicate", &Fact::predicate), vt::bind::field("obj", &Fact::obj),
                       vt::bind::field("metadata", &Fact::metadata));

  // Holds no data, so extractor instances are interchangeable and a result depends only on the
  // arguments.
  struct Extractor {};
  py::class_<Extractor> ex(m, "ClaimExtractor",
                           "Lightweight heuristic extractor for proposal and solicitation facts.");
  ex.def(py::init<>())
      .def(
          "extract",
          [](const Extractor&, vt::bind::As<"str"> text, vt::bind::As<"Optional[dict[str, Any]]"> metadata)
              -> vt::bind::As<"list[core.kgraph.claim_extractor.ExtractedFact]"> {
            // Everything that needs Python objects happens before the lock is released: the
            // metadata is copied, the subject chosen, and the text and flag turned into plain C++
            // values. The lambda reads only those two, and the facts are built once the lock is
            // held again.
            py::dict meta = meta_copy(metadata);
            py::object subject = derive_subject(meta);
            const std::string t = text_arg(text);
            const bool pw = prior_work(meta);
            auto claims = vt::bind::without_gil([&] { return vt::kgraph::extract_claims(t, pw); });
            return to_facts(claims, subject, meta);
          },
          py::arg("text"), py::kw_only(), py::arg("metadata") = py::none(),
          "The factual claims found in the text, as facts about the subject the metadata names.")
      .def(
          "_extract_contract_values",
          [](const Extractor&, py::object text, py::object subject, py::object meta) {
            // A dict is used as it is and another mapping is converted. to_facts copies it for
            // each fact, so the argument is not altered. The caller gives the subject here; it is
            // not derived from the metadata.
            py::dict m(meta);
            const std::string t = text_arg(text);
            const bool pw = prior_work(m);
            auto claims = vt::bind::without_gil([&] { return vt::kgraph::extract_contract_values(t, pw); });
            return to_facts(claims, subject, m);
          },
          py::arg("text"), py::arg("subject"), py::arg("meta"))
      .def_static("_derive_subject", [](py::dict meta) { return derive_subject(meta); }, py::arg("meta"))
      .def_static("_fact", &make_fact, py::arg("subject"), py::arg("predicate"), py::arg("obj"), py::arg("meta"))
      .def_static(
          "_unique",
          [](py::iterable values) {
            // The set decides membership by hash and equality, so the first of several equal
            // values is kept, 1 and 1.0 count as one, and an unhashable value raises TypeError.
            py::list out;
            py::set seen;
            for (py::handle v : values)
              if (!seen.contains(v)) seen.add(v), out.append(v);
            return out;
          },
          py::arg("values"))
      .def_static(
          "_parse_dollar_value",
          [](py::object s) { return vt::kgraph::parse_dollar_value(vt::bind::utf8_text(s, "s")); }, py::arg("s"));

  // The patterns, as Python compiles them, for hosts that read them.
  py::module_ re = py::module_::import("re");
  py::object compile = re.attr("compile");
  py::object ci = re.attr("IGNORECASE");
  // The same amount group as VT_AMOUNT in claim_extractor.cpp. Extraction runs on the C++
  // patterns, so replacing one of these class attributes does not change its results, and an edit
  // to a pattern has to be made in both places to keep them equal.
  const char* amount = R"((?P<value>\$\s*[\d,]+(?:\.\d+)?(?:\s*(?:million|M|billion|B|thousand|K))?))";
  // The patterns are compiled while the module is being imported, so one that Python's re rejects
  // makes the import fail.
  auto set = [&](const char* name, const std::string& pattern, bool ignorecase) {
    ex.attr(name) = ignorecase ? compile(pattern, ci) : compile(pattern);
  };
  set("_NAICS_RE", R"(\b(\d{6})\b)", false);
  set("_SOLICITATION_ID_RE", R"(\b(RFP|RFI|RFQ|IFB)\s*#?\s*([A-Z0-9\-_/]+)\b)", true);
  set("_DATE_RE", R"(\b(?:\d{1,2}[/-]\d{1,2}[/-]\d{2,4}|(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)[a-z]*\s+\d{1,2},\s*\d{4})\b)", true);
  set("_CERT_RE", R"(\b(ISO\s?9001|ISO\s?27001|SOC\s?2|CMMI\s?\d)\b)", true);
  set("_TOTAL_VALUE_RE", std::string(R"((?:total\s+(?:contract\s+)?(?:value|amount|price|cost)|not[- ]to[- ]exceed|ceiling(?:\s+amount)?|maximum\s+(?:contract\s+)?value|total\s+estimated\s+(?:value|cost|price)|IDIQ\s+ceiling|grand\s+total|total\s+obligated\s+amount|new\s+total\s+(?:contract\s+)?(?:value|amount))\s*(?:of|is|:)?\s*)") + amount, true);
  set("_BASE_PERIOD_VALUE_RE", std::string(R"((?:base\s+(?:period|year)\s*(?:value|amount|price|cost)?)\s*(?:of|is|:)?\s*)") + amount, true);
  set("_OPTION_VALUE_RE", std::string(R"((?:option\s+(?:period|year)\s*(?:\d+|[IVX]+)?)\s*(?:of|is|:)?\s*)") + amount, true);
  set("_CLIN_VALUE_RE", R"((?:CLIN|SLIN|Sub-?CLIN)\s*(?P<clin>[A-Z0-9]{4,10}).*?(?P<value>\$\s*[\d,]+(?:\.\d+)?(?:\s*[MBK])?))", true);
  set("_MOD_AMOUNT_RE", std::string(R"((?:(?:this\s+)?modification\s+(?:amount|value|increases?|decreases?)|amount\s+(?:of\s+)?(?:this\s+)?modification|mod(?:ification)?\s+(?:is\s+)?(?:funded|obligated)\s+(?:by|for|at))\s*(?:of|is|by|:)?\s*)") + amount, true);
  set("_CURRENCY_RE", R"(\$\s?\d{1,3}(?:,\d{3})*(?:\.\d+)?(?:\s?[MBK])?)", true);
}

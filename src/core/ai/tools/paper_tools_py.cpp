// core.ai.tools.paper_tools: list the current organisation's stored
// documents and read one's canonical text. The organisation comes from the
// run configuration only; without one the tools answer with "[]" or an
// error object and never fall back to another organisation. A key the model
// sends is checked for the canonical form before any store sees it.
#include <pybind11/pybind11.h>

#include <string>

#include "bind/json.hpp"
#include "bind/module.hpp"
#include "core/ai/py_text.hpp"
#include "core/ai/tools/recall_py.hpp"
#include "core/ai/tools/tool_rules.hpp"
#include "vt/json.hpp"

namespace py = pybind11;
using namespace vt::ai::pyb;

namespace {

// Lists an organisation's stored documents and returns the text of one, both as JSON strings. Each
// tool takes the organisation id from the run configuration, obtains a service for that id and
// turns what the service returns into JSON. The steps run in that order, so the store is not
// reached without an organisation. Missing organisation or service gives an empty list from the
// listing and an error object from the lookup, while bad numeric arguments raise.
const vt::log::Logger& log() {
  static const vt::log::Logger logger("core.ai.tools.paper_tools");
  return logger;
}

constexpr const char* kNoTenant = "no organisation in the run configuration";

// The default of 25 quoted here is also set in the function signature and in the argument entry
// given to make_tool; change all three together. The same holds for the 6000 in the lookup text.
const char* const kListDoc =
    "List documents stored for the current org.\n"
    "\n"
    "Returns metadata summaries of the stored documents (no text). Call `document_lookup` with a returned "
    "`doc_key` to fetch a document's canonical text.\n"
    "\n"
    "Args:\n"
    "    limit: Cap the number of summaries returned. Defaults to 25.\n"
    "\n"
    "Returns:\n"
    "    JSON string with a list of document summary dicts.";

const char* const kLookupDoc =
    "Read a stored document's canonical text by doc_key.\n"
    "\n"
    "Use this when a key beginning \"doc:sha256:\" is already at hand (from earlier context or an upload "
    "response) and you need the canonical extracted text. Prefer `vector_store_search` for semantic search "
    "across many documents.\n"
    "\n"
    "Args:\n"
    "    doc_key: The content-addressable identifier \"doc:sha256:<64 lower-case hex digits>\".\n"
    "    max_chars: Cap the returned text length. Defaults to 6000.\n"
    "\n"
    "Returns:\n"
    "    JSON string with the keys \"doc_key\", \"canonical_text\", \"page_count\", \"cacheable\" and "
    "\"metadata\", or an object with the key \"error\".";

// The import and the factory call both happen inside the callback, so service_or_none covers a
// failure of either. Callers have to test the result for None before using it.
py::object document_service(py::handle org_id) {
  return service_or_none(log(), "paper_tools: service unavailable", [&](py::handle cfg) {
    return py::module_::import("core.memory.paper_recall_service")
        .attr("get_paper_recall_service")(py::arg("org_id") = org_id, py::arg("config") = cfg);
  });
}

// Takes ints and objects with __index__; a float such as 5.0 or the string "5" raises TypeError.
// Values beyond 64 bits are clamped, so 2**70 becomes INT64_MAX and works as a very large cap.
std::int64_t int_arg(py::handle v) {
  PyObject* i = PyNumber_Index(v.ptr());
  if (!i) throw py::error_already_set();
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(i, &overflow);
  // PyNumber_Index returned a new reference; releasing it before the checks below keeps it from
  // leaking when they throw.
  Py_DECREF(i);
  // On overflow the call also returns -1 but sets no Python error, so that case passes this test
  // and is clamped on the next line.
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow) return overflow > 0 ? INT64_MAX : INT64_MIN;
  return n;
}

std::string error_json(const std::string& message) { return vt::json::dumps(vt::json::Value{{"error", message}}); }

// The limit is converted first, so an invalid one raises even when there is no organisation. No
// organisation, no service and no documents all give the same "[]".
std::string document_list(py::handle config, py::handle limit) {
  const std::int64_t cap = int_arg(limit);
  py::object org_id = scope(config, "org_id");
  if (!has_tenant(org_id)) return "[]";
  py::object service = document_service(org_id);
  if (service.is_none()) return "[]";
  // Collects everything the service returns before the cap applies; the cap saves conversion and
  // output, not the query itself.
  py::list summaries(service.attr("list")());
  // A cap of 0 (or less) keeps every summary.
  const auto count = static_cast<std::int64_t>(summaries.size());
  // With 40 summaries a cap of 25 keeps 25 and a cap of 100 keeps 40, so the loop never indexes
  // past the list.
  const std::int64_t keep = cap > 0 && count > cap ? cap : count;
  vt::json::Value out = vt::json::Value::array();
  for (std::int64_t i = 0; i < keep; ++i) out.push_back(vt::bind::to_json(summaries[i].attr("to_dict")()));
  return vt::json::dumps(out);
}

// The key's form is checked before the organisation, so a malformed key reports "unknown doc_key"
// even with no organisation configured.
std::string document_lookup(py::handle doc_key, py::handle config, py::handle max_chars) {
  const std::int64_t cap = int_arg(max_chars);
  const std::string key = str_text(doc_key);
  const std::string unknown = "unknown doc_key: " + key;
  // The type test matters because str_text has already made text of whatever was sent: an object
  // that merely prints like a valid key is refused here.
  if (!PyUnicode_Check(doc_key.ptr()) || !vt::ai::tools::is_document_key(key)) return error_json(unknown);
  py::object org_id = scope(config, "org_id");
  if (!has_tenant(org_id)) return error_json(kNoTenant);
  py::object service = document_service(org_id);
  if (service.is_none()) return error_json("document service unavailable");
  py::object doc;
  try {
    // The original Python object is passed on; by now it is known to be a str whose text has the
    // canonical form.
    doc = service.attr("get")(doc_key);
  } catch (py::error_already_set& e) {
    // Only KeyError means that the document does not exist. It gives the same message as a
    // malformed key, and other errors are raised to the caller.
    if (!e.matches(PyExc_KeyError)) throw;
    return error_json(unknown);
  }
  // The cap goes to truncate_text unchanged, so zero and negative values follow that function's
  // rule and not the one in document_list.
  std::string text = vt::ai::tools::truncate_text(text_of(doc.attr("canonical_text"), "canonical_text"), cap);
  py::object md = doc.attr("metadata");
  vt::json::Value out = vt::json::Value::object();
  out["doc_key"] = vt::bind::to_json(doc.attr("doc_key"));
  out["canonical_text"] = std::move(text);
  out["page_count"] = vt::bind::to_json(doc.attr("page_count"));
  out["cacheable"] = vt::bind::to_json(doc.attr("cacheable"));
  // None and empty metadata both become {}, so the field is always an object. Anything else is
  // copied with dict(), which gives to_json a plain dict whatever mapping type the service uses.
  out["metadata"] = (md.is_none() || !truthy(md)) ? vt::json::Value::object()
                                                  : vt::bind::to_json(py::module_::import("builtins").attr("dict")(md));
  return vt::json::dumps(out);
}

}  // namespace

PYBIND11_MODULE(paper_tools, m) {
  vt::bind::install_common(m);
  m.doc() = "The document list and lookup tools over the organisation's document memory.";

  m.def("_scope", [](py::handle cfg, const char* key) { return scope(cfg, key); }, py::arg("cfg"), py::arg("key"));
  m.def("_get_document_service", &document_service, py::arg("org_id"));

  py::cpp_function list_fn([](py::handle config, py::handle limit) { return to_str(document_list(config, limit)); },
                           py::name("document_list"), py::arg("config"), py::arg("limit") = 25);
  py::cpp_function lookup_fn(
      [](py::handle doc_key, py::handle config, py::handle max_chars) {
        return to_str(document_lookup(doc_key, config, max_chars));
      },
      py::name("document_lookup"), py::arg("doc_key"), py::arg("config"), py::arg("max_chars") = 6000);
  // config is a parameter of the function but not among the described arguments; the closing
  // "config" tells make_tool its name.
  m.attr("document_list") =
      make_tool(list_fn, "document_list", kListDoc, {{"limit", "Limit", "integer", vt::json::Value(25)}}, "config");
  m.attr("document_lookup") = make_tool(lookup_fn, "document_lookup", kLookupDoc,
                                        {{"doc_key", "Doc Key", "string", std::nullopt},
                                         {"max_chars", "Max Chars", "integer", vt::json::Value(6000)}},
                                        "config");
}

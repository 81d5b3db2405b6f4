// core.ai.tools.recall_tools: the knowledge-graph and vector-store search
// tools. The tenant comes from the run configuration only, never from the
// model; without one both tools answer "[]" and never ask a store.
#include <pybind11/pybind11.h>

#include <string>

#include "bind/json.hpp"
#include "bind/module.hpp"
#include "core/ai/py_text.hpp"
#include "core/ai/text_util.hpp"
#include "core/ai/tools/recall_py.hpp"
#include "core/ai/tools/tool_rules.hpp"
#include "vt/json.hpp"
#include "vt/pytext.hpp"

namespace py = pybind11;
using namespace vt::ai::pyb;

namespace {

// Built on the first call and kept for the life of the process, so both tools and the underscore
// helpers below log through one logger.
const vt::log::Logger& log() {
  static const vt::log::Logger logger("core.ai.tools.recall_tools");
  return logger;
}

// make_tool passes this text on as the tool's description, so it is read by the model. Its numbers
// are held elsewhere too: the range 1 to 20 in clamp_k, the default 5 in int_or, in tool_args and
// in the py::arg of the bound function. Change them together.
const char* const kGraphDoc =
    "Semantic search over the Knowledge Graph.\n"
    "\n"
    "Use this for structured facts, entities and relationships: registered artifacts such as knowledge-base "
    "documents, presentations and videos, threat-mitigation jobs, and code-graph entities. Prefer it over "
    "`vector_store_search` when the question is which entities exist or how two things are related, rather "
    "than recall of document text.\n"
    "\n"
    "Args:\n"
    "    query: Natural-language question or topic.\n"
    "    k: Maximum number of facts to return (1\u201320). Defaults to 5.\n"
    "    project_id: Optional project scope filter.\n"
    "    bounded_context: Optional sub-namespace filter, e.g. \"veltrane/whitepaper/kb\".\n"
    "\n"
    "Returns:\n"
    "    A JSON list of fact maps shaped like {subject, predicate, obj, metadata}, depending on the graph "
    "back end.";

// The default of 6 is likewise repeated in int_or, tool_args and py::arg. The two result keys
// named at the end are the ones vector_store_search writes for each document.
const char* const kVectorDoc =
    "Semantic search over the Vector Store.\n"
    "\n"
    "Use this to recall chunks of uploaded documents, ingested knowledge-base material or any other text "
    "written into the vector store. Prefer it for unstructured prose, reference excerpts, capability briefs, "
    "presentations and prior write-ups.\n"
    "\n"
    "Args:\n"
    "    query: Natural-language question or topic.\n"
    "    k: Maximum number of chunks to return (1\u201320). Defaults to 6.\n"
    "    project_id: Optional project scope filter, e.g. \"veltrane\".\n"
    "    bounded_context: Optional sub-namespace filter, e.g. \"veltrane/whitepaper/kb\".\n"
    "\n"
    "Returns:\n"
    "    A JSON list of maps with \"content\" and \"metadata\".";

// Ties one level of Python's recursion count to a C++ scope. jsonify calls itself for nested
// values, so a deep or self-containing structure ends in a RecursionError instead of overflowing
// the C stack. Copying is disabled because each successful enter must be matched by exactly one
// leave.
class RecursionGuard {
 public:
  RecursionGuard() {
    // A failed enter has already set the Python error and needs no leave. Throwing from the
    // constructor fits that, since the destructor of a half-built object does not run.
    if (Py_EnterRecursiveCall(" while converting a graph result")) throw py::error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// A JSON-ready copy of a graph result: maps with text keys, lists for every
// list, tuple and set, the text form of anything else.
py::object jsonify(py::handle value) {
  PyObject* p = value.ptr();
  // These values are returned as they are, before a recursion level is taken. A bool passes too,
  // being a subclass of int, so True stays a boolean rather than becoming text.
  if (p == Py_None || PyUnicode_Check(p) || PyLong_Check(p) || PyFloat_Check(p))
    return py::reinterpret_borrow<py::object>(value);
  RecursionGuard guard;
  if (PyDict_Check(p)) {
    py::dict out;
    // A snapshot of the items: str() of a key may run host code.
    py::list items = py::reinterpret_borrow<py::dict>(value).attr("items")();
    for (py::handle item : py::list(items)) {
      py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
      // Two keys with the same text form fall together and the later one wins: {1: "a", "1": "b"}
      // becomes {"1": "b"}.
      py::object key = PyUnicode_Check(kv[0].ptr()) ? py::reinterpret_borrow<py::object>(kv[0]) : py::object(py::str(kv[0]));
      out[key] = jsonify(kv[1]);
    }
    return out;
  }
  if (PyList_Check(p) || PyTuple_Check(p) || PySet_Check(p)) {
    py::list out;
    // The copy into a list gives sets and sequences one way to be walked, and keeps the loop
    // steady if str() on an element runs code that changes the container. A set comes out in its
    // iteration order.
    for (py::handle item : py::list(py::reinterpret_borrow<py::object>(value))) out.append(jsonify(item));
    return out;
  }
  // Objects of other types, a datetime for instance, end here as their str(); an exception raised
  // by their __str__ goes up to the caller.
  return py::str(value);
}

// Works in two steps: the Python value becomes a vt::json value, which is then written as text.
std::string dumps(py::handle value) { return vt::json::dumps(vt::bind::to_json(value)); }

// Every query-level check before a store is asked: "[]" when there is
// nothing to search or no tenant to search for.
bool blank(py::handle query) {
  // None is answered before text_of is asked for the text. A query of nothing but whitespace
  // strips to empty and counts as blank as well.
  if (query.is_none()) return true;
  return vt::ai::text::strip(text_of(query, "query")).empty();
}

// Used in the failure logs, which record how long the query was but not its text. The handle must
// be a str: PyUnicode_GetLength returns -1 and sets an error for other types.
std::int64_t query_chars(py::handle query) { return static_cast<std::int64_t>(PyUnicode_GetLength(query.ptr())); }

// Runs the checks that need no service first, then gets the service, searches and converts the
// result. A blank query, a lacking tenant, an unavailable service and a failed search all give
// "[]", so the model can't tell them from a search without hits; the log shows the last two.
std::string knowledge_graph_query(py::handle query, py::handle config, py::handle k, py::handle project_id,
                                  py::handle bounded_context) {
  if (blank(query)) return "[]";
  // None and 0 are both false and take the default 5; 50 is cut to 20 and -3 is raised to 1. A k
  // that int() refuses raises to the caller, as this stands outside the try below.
  const std::int64_t n = vt::ai::tools::clamp_k(int_or(k, 5));
  py::object org_id = scope(config, "org_id");
  py::object user_id = scope(config, "user_id");
  if (!has_tenant(org_id)) return "[]";
  // Only org_id is required. A missing or false user_id is sent as an empty string, so the search
  // still runs.
  if (!has_tenant(user_id)) user_id = py::str("");
  py::object service = service_or_none(log(), "knowledge_graph_query: service unavailable", [](py::handle cfg) {
    return py::module_::import("core.kgraph.fact_graph_service").attr("get_fact_graph_service")(cfg.attr("taskloom"));
  });
  if (service.is_none()) return "[]";
  py::object result;
  try {
    result = service.attr("search")(query, py::arg("org_id") = org_id, py::arg("user_id") = user_id,
                                    py::arg("k") = n, py::arg("project_id") = project_id,
                                    py::arg("bounded_context") = bounded_context);
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt, SystemExit and the like are not Exception subclasses and must travel on;
    // swallowing them here would keep a run from being stopped.
    if (!is_exception(e)) throw;
    log().exception("knowledge_graph_query failed query_len=%d", query_chars(query));
    return "[]";
  }
  return dumps(jsonify(result));
}

// Follows the same order of checks as knowledge_graph_query but scopes by org_id alone and builds
// its result maps itself.
std::string vector_store_search(py::handle query, py::handle config, py::handle k, py::handle project_id,
                                py::handle bounded_context) {
  if (blank(query)) return "[]";
  const std::int64_t n = vt::ai::tools::clamp_k(int_or(k, 6));
  py::object org_id = scope(config, "org_id");
  if (!has_tenant(org_id)) return "[]";
  py::object service = service_or_none(log(), "vector_store_search: service unavailable", [](py::handle cfg) {
    return py::module_::import("core.vectorstore.embedding_shelf_service")
        .attr("get_embedding_shelf_service")(cfg.attr("taskloom"));
  });
  if (service.is_none()) return "[]";
  py::object docs;
  try {
    docs = service.attr("similarity_search")(query, py::arg("k") = n, py::arg("org_id") = org_id,
                                             py::arg("project_id") = project_id,
                                             py::arg("bounded_context") = bounded_context);
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    log().exception("vector_store_search failed query_len=%d", query_chars(query));
    return "[]";
  }
  py::list out;
  // None and an empty result skip the loop, leaving the empty list to be written as "[]".
  if (!docs.is_none() && truthy(docs)) {
    for (py::handle doc : docs) {
      py::dict item;
      // An object without page_content is still returned, with its str() as the content.
      item["content"] = py::hasattr(doc, "page_content") ? py::object(doc.attr("page_content")) : py::object(py::str(doc));
      py::object md = py::getattr(doc, "metadata", py::none());
      // Python's dict() copies the metadata into a plain dict, and missing or empty metadata
      // becomes {}, so both keys are present in every map.
      item["metadata"] = (md.is_none() || !truthy(md)) ? py::dict() : py::dict(py::module_::import("builtins").attr("dict")(md));
      out.append(item);
    }
  }
  return dumps(out);
}

// Picks the schema table by the default k: 5 gives the graph table, any other number the vector
// one. Both are built on the first call and deliberately never freed, so the returned reference
// stays valid through process exit. A nullopt default marks query as required, while
// Value(nullptr) is a real default of null.
const std::vector<ToolArg>& tool_args(std::int64_t default_k) {
  static const auto* graph = new std::vector<ToolArg>{{"query", "Query", "string", std::nullopt},
                                                      {"k", "K", "integer", vt::json::Value(5)},
                                                      {"project_id", "Project Id", nullptr, vt::json::Value(nullptr)},
                                                      {"bounded_context", "Bounded Context", nullptr, vt::json::Value(nullptr)}};
  static const auto* vector = new std::vector<ToolArg>{{"query", "Query", "string", std::nullopt},
                                                       {"k", "K", "integer", vt::json::Value(6)},
                                                       {"project_id", "Project Id", nullptr, vt::json::Value(nullptr)},
                                                       {"bounded_context", "Bounded Context", nullptr, vt::json::Value(nullptr)}};
  return default_k == 5 ? *graph : *vector;
}

}  // namespace

PYBIND11_MODULE(recall_tools, m) {
  vt::bind::install_common(m);
  m.doc() = "The knowledge-graph and vector-store search tools of the assistant's orchestrator.";

  m.def("_scope", [](py::handle cfg, const char* key) { return scope(cfg, key); }, py::arg("cfg"), py::arg("key"));
  m.def("_jsonify", &jsonify, py::arg("value"));
  // Gets the service by the same route as the tool, but the tool does not call this function.
  // Replacing it on the module leaves knowledge_graph_query as it was, and a change of accessor
  // must be made in both places.
  m.def("_get_kgraph_service", []() {
    return service_or_none(log(), "knowledge_graph_query: service unavailable", [](py::handle cfg) {
      return py::module_::import("core.kgraph.fact_graph_service").attr("get_fact_graph_service")(cfg.attr("taskloom"));
    });
  });
  m.def("_get_vectorstore_service", []() {
    return service_or_none(log(), "vector_store_search: service unavailable", [](py::handle cfg) {
      return py::module_::import("core.vectorstore.embedding_shelf_service")
          .attr("get_embedding_shelf_service")(cfg.attr("taskloom"));
    });
  });

  // config has no default here, so a direct call must supply it. make_tool is told its name below,
  // and tool_args leaves it out, which keeps the tenant out of the arguments the model fills in.
  py::cpp_function graph(
      [](py::handle query, py::handle config, py::handle k, py::handle project_id, py::handle bounded_context) {
        return to_str(knowledge_graph_query(query, config, k, project_id, bounded_context));
      },
      py::name("knowledge_graph_query"), py::arg("query"), py::arg("config"), py::arg("k") = 5,
      py::arg("project_id") = py::none(), py::arg("bounded_context") = py::none());
  py::cpp_function vector(
      [](py::handle query, py::handle config, py::handle k, py::handle project_id, py::handle bounded_context) {
        return to_str(vector_store_search(query, config, k, project_id, bounded_context));
      },
      py::name("vector_store_search"), py::arg("query"), py::arg("config"), py::arg("k") = 6,
      py::arg("project_id") = py::none(), py::arg("bounded_context") = py::none());
  m.attr("knowledge_graph_query") = make_tool(graph, "knowledge_graph_query", kGraphDoc, tool_args(5), "config");
  m.attr("vector_store_search") = make_tool(vector, "vector_store_search", kVectorDoc, tool_args(6), "config");
  // Star imports pick up the two tools only; the underscore helpers stay reachable by name.
  py::list all;
  all.append("vector_store_search");
  all.append("knowledge_graph_query");
  m.attr("__all__") = all;
}

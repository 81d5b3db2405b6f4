// core.memory.recall_lens_service: memory insight, the inspection and control
// facade behind the host's memory workspace.
//
// It trusts the org_id and user_id it is given: the host authorises them
// before calling. Every graph view comes from the tenant's fact snapshot,
// re-checked fact by fact against the tenant; the snapshot cache is bounded
// (least recently used, FACT_SNAPSHOT_MAX_ENTRIES).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <vector>

#include "bind/annotated.hpp"
#include "bind/convert.hpp"
#include "bind/lazy.hpp"
#include "bind/module.hpp"
#include "bind/pylog.hpp"
#include "core/memory/recall_lens.hpp"

namespace py = pybind11;
using vt::bind::py_text;
namespace lens = vt::memory::lens;
using vt::bind::PyLogger;

namespace {

// This name serves both the import in module() and the logger, so both must match the path Python
// imports the module under.
const char* const kModule = "core.memory.recall_lens_service";

// The module object is imported once and kept. attr() then reads its attribute on every call, so a
// limit, clock or class rebound on the Python module takes effect at the next use.
py::module_& module() {
  static vt::bind::Lazy<py::module_> m;
  return m.get([] { return py::module_::import(kModule); });
}
py::object attr(const char* name) { return module().attr(name); }
// Allocated once and never deleted, so no destructor touches Python objects while the interpreter
// shuts down.
const PyLogger& logger() {
  static const auto* l = new PyLogger(kModule);
  return *l;
}

using vt::bind::truthy;
// False for KeyboardInterrupt and SystemExit, which derive from BaseException only. Handlers that
// log and carry on test this first and rethrow the rest, so an interrupt is not swallowed.
bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

using vt::bind::attr_or_none;

// A str is passed through as the same object; anything else goes through Python's str(), which may
// raise.
py::str text_of(py::handle v) { return PyUnicode_Check(v.ptr()) ? py::reinterpret_borrow<py::str>(v) : py::str(v); }
std::string utf8(py::handle s) { return vt::bind::utf8_pass(s); }

// Follows Python's int(): 2.9 gives 2 and "7" gives 7, while None raises TypeError. PyNumber_Long
// returns a new reference, hence the steal, and null means the Python error is already set.
py::object as_int(py::handle v) {
  PyObject* o = PyNumber_Long(v.ptr());
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// int(value) held within [low, high]; low when low > high.
py::object clamp(py::handle value, py::handle low, py::handle high) {
  // The comparison stays on Python integers, so a huge value is capped before a caller casts it to
  // a C++ type. With bounds 1 and 20, 50 is capped to 20 and kept, while 0 passes the cap and is
  // then raised to 1.
  py::object v = as_int(value);
  py::object capped = (v < py::reinterpret_borrow<py::object>(high)) ? v : py::reinterpret_borrow<py::object>(high);
  return (capped > py::reinterpret_borrow<py::object>(low)) ? capped : py::reinterpret_borrow<py::object>(low);
}

// The first true value among the keys, else "" (as text).
py::str first_text(py::handle fact, std::initializer_list<const char*> keys) {
  // Values are tested for truth, not presence: a fact with an empty "object" and "obj" set to "x"
  // yields "x", and a 0 is skipped as well.
  py::object get = fact.attr("get");
  for (const char* k : keys) {
    py::object v = get(k);
    if (truthy(v)) return text_of(v);
  }
  return py::str("");
}

// Returns (subject, predicate, object, fact id, confidence). graph_neighborhood and fact_texts
// read it by position, so the order must not change. Confidence is None when the metadata is
// missing or not a mapping.
py::tuple fact_fields(py::handle fact) {
  py::object metadata = fact.attr("get")("metadata");
  if (!truthy(metadata)) metadata = py::dict();
  py::object confidence = py::none();
  if (vt::bind::is_mapping(metadata)) confidence = metadata.attr("get")("confidence");
  return py::make_tuple(first_text(fact, {"subject"}), first_text(fact, {"predicate"}),
                        first_text(fact, {"object", "obj"}), first_text(fact, {"fact_id", "id"}), confidence);
}

// Gives exactly one entry per fact in the same order, so an index returned by the lens functions
// also addresses the Python list it was built from.
std::vector<lens::FactText> fact_texts(const py::list& facts) {
  std::vector<lens::FactText> out;
  out.reserve(py::len(facts));
  for (py::handle f : facts) {
    py::tuple t = fact_fields(f);
    out.push_back({utf8(t[0]), utf8(t[1]), utf8(t[2])});
  }
  return out;
}

// Owns references to the Python collaborators. vectorstore may be None, which the methods using it
// check. snapshots maps (org_id, project_id) to (monotonic stamp, tuple of facts), and lock guards
// its refills and replacement.
struct Service {
  py::object kgraph, vectorstore, document_service_factory, memory, lock, snapshots;
};

// Runs f holding a Python lock; released on every way out.
template <class F>
auto locked(py::handle lock, F&& f) {
  // Acquired before the try, so a failed acquire is not followed by a release. The lock passed in
  // is a plain threading.Lock, so f must not take it again or the thread would block on itself.
  // The result is held in a variable, so f has to return a value; callers with nothing to report
  // return 0.
  lock.attr("acquire")();
  try {
    auto out = f();
    lock.attr("release")();
    return out;
  } catch (...) {
    lock.attr("release")();
    throw;
  }
}

// Serves the tenant's facts from the cache when young enough, otherwise fetches, checks and stores
// them under the lock. Any ordinary failure is logged and gives an empty list, so the views built
// on it show no facts instead of raising.
py::list org_facts(Service& s, vt::bind::As<"str"> org_id, vt::bind::As<"Optional[str]"> project_id) {
  py::dict filters;
  if (truthy(project_id)) filters["project_id"] = project_id;
  // The project is part of the key, so a project's filtered facts and the tenant's unfiltered ones
  // (project None) are cached apart.
  py::tuple key = py::make_tuple(org_id, project_id);
  // Returns a list on a hit and nullopt on a miss. With a lifetime of 10 s, an entry stamped 100.0
  // still hits at 110.0 and misses at 110.5.
  auto fresh = [&](py::handle snapshots) -> std::optional<py::list> {
    py::object entry = snapshots.attr("get")(key);
    if (entry.is_none()) return std::nullopt;
    double now = py::float_(attr("_monotonic")()).cast<double>();
    double taken = py::float_(entry[py::int_(0)]).cast<double>();
    if (now - taken > py::float_(attr("FACT_SNAPSHOT_TTL_S")).cast<double>()) return std::nullopt;
    // The first lookup runs without the lock, so another thread may evict the key after the get.
    // The entry is already in hand and still valid, so the KeyError is ignored.
    try {
      snapshots.attr("move_to_end")(key);  // recently used
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_KeyError)) throw;
    }
    // The stored tuple is turned into a new list for each caller, so adding or removing items
    // there leaves the cache intact. The fact objects themselves are shared.
    return py::list(entry[py::int_(1)]);
  };
  if (auto hit = fresh(s.snapshots)) return *hit;
  return locked(s.lock, [&]() -> py::list {
    // Looks again once the lock is held: threads that waited while another one fetched the same
    // key take its result and do not query the graph again.
    if (auto hit = fresh(s.snapshots)) return *hit;
    py::object violation = attr("TenantScopeViolation");
    try {
      // Made a tuple because the result is used twice, by the partition and by the count of
      // returned facts, which an iterator would not survive.
      py::tuple fetched(s.kgraph.attr("fetch_by_metadata")(py::arg("org_id") = org_id, py::arg("filters") = filters,
                                                           py::arg("include_global") = true));
      py::tuple parts = attr("partition_by_tenant")(fetched, py::arg("org_id") = org_id,
                                                    py::arg("include_global") = true);
      py::object rejected = parts[1];
      // One foreign fact refuses the whole set. If 50 facts come back and 1 is rejected, the
      // caller gets an empty list, not the other 49, and nothing is cached.
      if (truthy(rejected)) {
        py::object err = violation(py::arg("operation") = "memory_workspace.org_facts", py::arg("org_id") = org_id,
                                   py::arg("rejected") = rejected, py::arg("returned") = py::len(fetched));
        // Raised as a real Python exception so that the handler below treats it the same as a
        // violation raised by the graph service itself.
        PyErr_SetObject(violation.ptr(), err.ptr());
        throw py::error_already_set();
      }
      // Reached only when no fact was rejected, so the cache holds checked sets only, and a
      // refused or failed fetch is tried again on the next call.
      py::tuple snapshot(parts[0]);
      // Stamped after the fetch, so a slow query does not use up part of the snapshot's lifetime.
      py::object stamp = attr("_monotonic")();
      s.snapshots[key] = py::make_tuple(stamp, snapshot);
      // Assigning to an existing key of an OrderedDict keeps its old position. Without this move a
      // refreshed entry could be the next one evicted.
      s.snapshots.attr("move_to_end")(key);
      long long cap = py::int_(attr("FACT_SNAPSHOT_MAX_ENTRIES")).cast<long long>();
      // Evicts from the oldest end until the cap is met. The floor of 1 keeps the entry just
      // stored even when the cap is set to 0 or below.
      while (static_cast<long long>(py::len(s.snapshots)) > std::max(1LL, cap))
        s.snapshots.attr("popitem")(py::arg("last") = false);
      return py::list(snapshot);
    } catch (py::error_already_set& e) {
      // Tested before the general branch so that the refusal is logged with its rejected and
      // returned counts, read from the exception's attributes.
      if (e.matches(violation)) {
        py::object err = py::reinterpret_borrow<py::object>(e.value());
        logger().log(PyLogger::kError,
                     "Memory workspace: refused org fact set org_id=%s rejected=%d returned=%d (tenant isolation "
                     "violation)",
                     py::none(), org_id, err.attr("rejected"), err.attr("returned"));
        return py::list();
      }
      if (!is_exception(e)) throw;
      logger().log(PyLogger::kError, "Memory workspace: org fact fetch failed org_id=%s", e.value(), org_id);
      return py::list();
    }
  });
}

// Copies the facts into plain text, lets the lens do the counting and rebuilds Python values from
// the result. Python dicts keep insertion order, so the first-seen order of the counts carries
// over.
py::dict graph_overview(Service& s, vt::bind::As<"str"> org_id, vt::bind::As<"Optional[str]"> project_id) {
  py::list facts = org_facts(s, org_id, project_id);
  lens::Overview o = lens::graph_overview(fact_texts(facts));
  py::dict predicates, types;
  for (const auto& [p, n] : o.predicate_counts) predicates[py_text(p)] = n;
  for (const auto& [t, n] : o.entity_type_counts) types[py_text(t)] = n;
  py::list top;
  for (const auto& [e, n] : o.top_entities) {
    py::dict row;
    row["entity"] = py_text(e);
    row["entity_type"] = py_text(lens::entity_type(e));
    row["degree"] = n;
    top.append(row);
  }
  py::dict out;
  out["fact_count"] = o.fact_count;
  out["entity_count"] = o.entity_count;
  out["predicate_counts"] = predicates;
  out["entity_type_counts"] = types;
  out["top_entities"] = top;
  return out;
}

// A health check that raises is logged and reported as unhealthy, so the rest of the overview can
// still be built.
py::dict kgraph_overview(Service& s) {
  bool healthy = false;
  try {
    healthy = truthy(s.kgraph.attr("health_check")());
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    logger().log(PyLogger::kError, "Memory overview: kgraph health check failed", e.value());
  }
  py::object backend = attr_or_none(s.kgraph, "_backend");
  py::dict out;
  out["healthy"] = healthy;
  out["backend"] = truthy(backend) ? backend : py::str("default");
  return out;
}

py::dict graph_neighborhood(Service& s, vt::bind::As<"str"> entity, vt::bind::As<"str"> org_id, vt::bind::As<"int"> depth,
                            vt::bind::As<"Optional[str]"> project_id) {
  // The lens expects a depth already within range, so it is held between 1 and MAX_DEPTH here: 9
  // becomes 4 and 0 becomes 1. The clamped value is also what the caller gets back as "depth".
  py::object clamped = clamp(depth, py::int_(1), attr("MAX_DEPTH"));
  py::list facts = org_facts(s, org_id, project_id);
  auto texts = fact_texts(facts);
  std::string center = PyUnicode_Check(entity.ptr()) ? utf8(entity) : std::string();
  lens::Neighborhood n;
  // An entity that is not a str matches nothing: the search is skipped and the result has no
  // nodes, no edges and truncated false.
  if (PyUnicode_Check(entity.ptr()))
    n = lens::neighborhood(texts, center, clamped.cast<long long>(), attr("MAX_NODES").cast<std::size_t>(),
                           attr("MAX_EDGES").cast<std::size_t>());
  py::list nodes, edges;
  for (std::size_t i = 0; i < n.nodes.size(); ++i) {
    py::dict node;
    node["id"] = py_text(n.nodes[i]);
    node["entity_type"] = py_text(lens::entity_type(n.nodes[i]));
    node["label"] = py_text(lens::entity_label(n.nodes[i]));
    node["degree"] = n.degree[i];
    nodes.append(node);
  }
  for (std::size_t i : n.edges) {
    // The index leads back to the original Python fact, because the text copies given to the lens
    // carry neither the fact id nor the confidence.
    py::tuple f = fact_fields(facts[i]);
    py::dict edge;
    edge["source"] = f[0];
    edge["target"] = f[2];
    edge["predicate"] = f[1];
    edge["fact_id"] = f[3];
    // The key is left out when there is no confidence. The test is for None, so a confidence of
    // 0.0 is still reported.
    if (!f[4].is_none()) edge["confidence"] = f[4];
    edges.append(edge);
  }
  logger().log(PyLogger::kDebug, "Memory workspace neighborhood: center=%s depth=%d nodes=%d edges=%d truncated=%s",
               py::none(), entity, clamped, py::len(nodes), py::len(edges), py::bool_(n.truncated));
  py::dict out;
  out["nodes"] = nodes;
  out["edges"] = edges;
  out["center"] = entity;
  out["depth"] = clamped;
  out["truncated"] = py::bool_(n.truncated);
  return out;
}

// Searches the tenant's own rows and the shared "global" ones separately, then merges both sets by
// score and keeps the first k.
py::list vector_search(Service& s, vt::bind::As<"str"> query, vt::bind::As<"str"> org_id, vt::bind::As<"int"> k, vt::bind::As<"Optional[str]"> document_type,
                       vt::bind::As<"Optional[str]"> project_id) {
  py::dict filter;
  if (truthy(document_type)) filter["document_type"] = document_type;
  if (truthy(project_id)) filter["project_id"] = project_id;
  py::object bounded = clamp(k, py::int_(1), attr("MAX_K"));
  py::list orgs;
  orgs.append(org_id);
  // A caller that is itself "global" is searched once; a second pass would list each of its hits
  // twice.
  if (!(PyUnicode_Check(org_id.ptr()) && utf8(org_id) == "global")) orgs.append(py::str("global"));
  struct Row {
    double score;
    py::dict row;
  };
  std::vector<Row> rows;
  for (py::handle org : orgs) {
    py::object hits;
    try {
      // Raised inside the try so that an absent store takes the same path as a failing one: logged
      // for each org, and the result is an empty list.
      if (s.vectorstore.is_none()) {
        PyErr_SetString(PyExc_RuntimeError, "Vector store is unavailable");
        throw py::error_already_set();
      }
      // Each org is asked for the full k, since all of the best rows may belong to just one of
      // them. An empty filter is passed as None.
      hits = s.vectorstore.attr("similarity_search_with_score")(
          query, py::arg("k") = bounded, py::arg("filter") = py::len(filter) ? py::object(filter) : py::none(),
          py::arg("org_id") = org);
    } catch (py::error_already_set& e) {
      // A failed search only loses that org's hits; those of the other org are still returned.
      if (!is_exception(e)) throw;
      logger().log(PyLogger::kError, "Memory workspace vector search failed org=%s", e.value(), org);
      continue;
    }
    for (py::handle hit : hits) {
      py::object doc = hit.attr("doc");
      // The C call signals failure with null, which has to be turned into an exception. This is
      // outside the try above, so a score that is not a number fails the whole search.
      py::object score = py::reinterpret_steal<py::object>(PyNumber_Float(hit.attr("score").ptr()));
      if (!score) throw py::error_already_set();
      py::object md = attr_or_none(doc, "metadata");
      py::dict row;
      row["id"] = attr_or_none(doc, "id");
      row["content"] = doc.attr("page_content");
      row["score"] = score;
      row["metadata"] = truthy(md) ? py::dict(md) : py::dict();
      rows.push_back({score.cast<double>(), row});
    }
  }
  // Lower scores come first, as with distances. The sort is stable, so on a tie the tenant's row
  // stays ahead of the global one: own 0.2 and 0.5 with global 0.2 and 0.3, cut at 3, give own
  // 0.2, global 0.2, global 0.3.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.score < b.score; });
  py::list out;
  // The clamp has made k at least 1, so the conversion to an unsigned size cannot wrap.
  const auto cut = static_cast<std::size_t>(bounded.cast<long long>());
  for (std::size_t i = 0; i < rows.size() && i < cut; ++i) out.append(rows[i].row);
  return out;
}

// Connectivity and statistics are tried separately, so a store that answers but cannot count is
// still healthy, with its counts left None.
py::dict vectorstore_overview(Service& s, vt::bind::As<"str"> org_id) {
  py::object provider = s.vectorstore.is_none() ? py::none() : attr_or_none(s.vectorstore, "_provider");
  bool healthy = true;
  try {
    if (s.vectorstore.is_none()) {
      PyErr_SetString(PyExc_RuntimeError, "Vector store is unavailable");
      throw py::error_already_set();
    }
    s.vectorstore.attr("verify_connectivity")(py::arg("org_id") = org_id);
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    logger().log(PyLogger::kError, "Memory overview: vector store connectivity failed", e.value());
    healthy = false;
  }
  // None means the count could not be read, which the caller can tell apart from a real 0.
  py::object vector_count = py::none(), collection_count = py::none();
  try {
    py::object stats_fn = s.vectorstore.is_none() ? py::none() : attr_or_none(s.vectorstore, "stats");
    // Our facade counts the tenant's own rows, so a tenant never sees another's volume.
    py::object shelf = py::none();
    // If the module cannot be imported, the store cannot be recognised as that class and its stats
    // are called without an org. Other errors go to the outer handler.
    try {
      shelf = py::module_::import("core.vectorstore.embedding_shelf_service").attr("EmbeddingShelfService");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ImportError)) throw;
    }
    py::object stats = py::none();
    // Only an EmbeddingShelfService is given org_id; for another kind of store the call takes no
    // arguments. A store without a callable stats leaves both counts None.
    if (!stats_fn.is_none() && PyCallable_Check(stats_fn.ptr()))
      stats = (!shelf.is_none() && py::isinstance(s.vectorstore, shelf)) ? stats_fn(py::arg("org_id") = org_id)
                                                                          : stats_fn();
    if (truthy(stats)) {
      // Once statistics exist, a missing or empty total counts as 0, and collections are reported
      // by their number, not their content.
      py::object total = stats.attr("get")("total_entities");
      vector_count = truthy(total) ? as_int(total) : py::int_(0);
      py::object collections = stats.attr("get")("collections");
      collection_count = truthy(collections) ? py::int_(py::len(collections)) : py::int_(0);
    }
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    logger().log(PyLogger::kError, "Memory overview: vector store stats failed", e.value());
  }
  py::dict out;
  out["healthy"] = healthy;
  out["provider"] = provider.is_none() ? py::str("unknown") : py::str(provider.get_type().attr("__name__"));
  out["vector_count"] = vector_count;
  out["collection_count"] = collection_count;
  return out;
}

// The factory is called with the org on each request, so the listing comes from a service made for
// that tenant. Errors reach the caller, unlike in documents_overview.
py::list documents(Service& s, vt::bind::As<"str"> org_id) {
  py::list out;
  for (py::handle summary : s.document_service_factory(org_id).attr("list")()) out.append(summary.attr("to_dict")());
  return out;
}

py::dict documents_overview(Service& s, vt::bind::As<"str"> org_id) {
  py::list rows;
  bool healthy = false;
  // Listing and health check share one try: if either fails, the rows already gathered are dropped
  // and all four figures are None, so a partial listing is never summed.
  try {
    py::object service = s.document_service_factory(org_id);
    for (py::handle summary : service.attr("list")()) rows.append(summary.attr("to_dict")());
    healthy = truthy(service.attr("health_check")());
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    logger().log(PyLogger::kError, "Memory overview: document memory listing failed", e.value());
    py::dict out;
    out["healthy"] = false;
    for (const char* k : {"count", "page_count", "cacheable_count", "canonical_text_chars"}) out[k] = py::none();
    return out;
  }
  // The sums are Python integers and cannot overflow. A missing or None figure adds 0, so page
  // counts of 3, None and 4 give 7.
  py::object pages = py::int_(0), chars = py::int_(0);
  long long cacheable = 0;
  for (py::handle row : rows) {
    py::object p = row.attr("get")("page_count");
    pages = pages + (truthy(p) ? as_int(p) : py::int_(0));
    if (truthy(row.attr("get")("cacheable"))) ++cacheable;
    py::object c = row.attr("get")("canonical_text_chars");
    chars = chars + (truthy(c) ? as_int(c) : py::int_(0));
  }
  py::dict out;
  out["healthy"] = healthy;
  out["count"] = py::len(rows);
  out["page_count"] = pages;
  out["cacheable_count"] = cacheable;
  out["canonical_text_chars"] = chars;
  return out;
}

// Uses the snapshot without a project filter, so facts of all the tenant's projects are counted,
// along with the global facts the fetch includes.
py::list scopes(Service& s, vt::bind::As<"str"> org_id) {
  py::list facts = org_facts(s, org_id, py::none());
  std::vector<std::optional<std::string>> projects;
  for (py::handle f : facts) {
    py::object md = f.attr("get")("metadata");
    if (!truthy(md)) md = py::dict();
    py::object project = vt::bind::is_mapping(md) ? md.attr("get")("project_id") : py::none();
    // A missing, None or empty project id falls into the no-project group, which comes back with
    // project_id None.
    if (truthy(project)) projects.push_back(utf8(text_of(project)));
    else projects.push_back(std::nullopt);
  }
  py::list out;
  for (const auto& [key, count] : lens::project_scopes(projects)) {
    py::dict row;
    row["project_id"] = key ? py::object(py_text(*key)) : py::object(py::none());
    row["fact_count"] = count;
    out.append(row);
  }
  return out;
}

// An OrderedDict is needed for move_to_end and popitem(last=False), which the least-recently-used
// eviction relies on.
py::object new_snapshots() { return py::module_::import("collections").attr("OrderedDict")(); }

// Called with the singleton lock held, so two threads cannot build at once. It must not call
// get_recall_lens_service, which could wait for that same lock.
py::object build_service(py::object config) {
  py::object get_fact_graph = py::module_::import("core.kgraph.fact_graph_service").attr("get_fact_graph_service");
  py::object get_paper = py::module_::import("core.memory.paper_recall_service").attr("get_paper_recall_service");
  py::object get_recall = py::module_::import("core.utils.recall_service").attr("get_recall_service");
  py::object get_shelf =
      py::module_::import("core.vectorstore.embedding_shelf_service").attr("get_embedding_shelf_service");
  py::object framework = config.attr("taskloom");
  py::object store;
  bool degraded = false;
  // Only the vector store may fail here. An error from the fact graph or the recall service goes
  // to the caller and no service is built.
  try {
    store = get_shelf(framework);
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    logger().log(PyLogger::kError,
                 "Memory service: vector store unavailable; serving kgraph, documents and agent memory without the "
                 "vector plane",
                 e.value());
    store = py::none();
    degraded = true;
  }
  py::object kgraph = get_fact_graph(framework);
  // Captures the configuration by value, which keeps it alive as long as the service, and binds it
  // so that callers pass only the org.
  py::cpp_function factory([get_paper, config](py::object org_id) {
    return get_paper(py::arg("org_id") = org_id, py::arg("config") = config);
  });
  py::object memory = get_recall(framework);
  // Built through the module attribute and not directly in C++, so a class substituted on the
  // module is the one used.
  py::object service = attr("RecallLensService")(py::arg("kgraph_service") = kgraph,
                                                 py::arg("vectorstore_service") = store,
                                                 py::arg("document_service_factory") = factory,
                                                 py::arg("memory_service") = memory);
  // A service without its vector store is returned but not remembered, so the next request tries
  // to reach the store again.
  if (!degraded) module().attr("_service_singleton") = service;
  return service;
}

}  // namespace

PYBIND11_MODULE(recall_lens_service, m) {
  vt::bind::install_common(m);
  py::module_ tenancy = py::module_::import("core.tenancy_scope");
  m.doc() = "Memory insight: per-plane status, tenant-checked graph views, vector and document views and the "
            "memory controls behind the host's memory workspace. The host must authorise org_id and user_id "
            "before calling it.";
  // These limits are read from the module at each call, so changing one affects services that
  // already exist.
  m.attr("MAX_K") = 20;
  m.attr("MAX_DEPTH") = 4;
  // The same values as the lens header's defaults, which do not apply here because
  // graph_neighborhood passes these two explicitly.
  m.attr("MAX_NODES") = 150;
  m.attr("MAX_EDGES") = 400;
  m.attr("FACT_SNAPSHOT_TTL_S") = 10.0;
  m.attr("FACT_SNAPSHOT_MAX_ENTRIES") = 256;
  py::module_ builtins = py::module_::import("builtins");
  // Leaves out "thread", which the agent scopes below include, so compact() refuses that scope.
  m.attr("_COMPACT_SCOPES") = builtins.attr("frozenset")(py::make_tuple("user", "org", "global"));
  m.attr("_AGENT_MEMORY_SCOPES") = py::make_tuple("thread", "user", "org", "global");
  m.attr("_service_singleton") = py::none();
  m.attr("_service_singleton_lock") = py::module_::import("threading").attr("Lock")();
  // A monotonic clock, so a change of the system time neither expires snapshots early nor keeps
  // them longer.
  m.attr("_monotonic") = py::module_::import("time").attr("monotonic");
  m.attr("TenantScopeViolation") = tenancy.attr("TenantScopeViolation");
  m.attr("partition_by_tenant") = tenancy.attr("partition_by_tenant");
  m.attr("logger") = py::module_::import("logging").attr("getLogger")(kModule);

  m.def("_clamp", &clamp, py::arg("value"), py::arg("low"), py::arg("high"));
  m.def("_fact_fields", &fact_fields, py::arg("fact"));
  m.def("_entity_type", [](py::str e) { return py_text(lens::entity_type(utf8(e))); }, py::arg("entity"));
  m.def("_entity_label", [](py::str e) { return py_text(lens::entity_label(utf8(e))); }, py::arg("entity"));

  py::class_<Service> cls(m, "RecallLensService", py::dynamic_attr(),
                          "Inspection and control facade over the memory planes, scoped by tenant.");
  // Each instance gets its own lock and an empty cache, so snapshots are not shared between
  // services.
  cls.def(py::init([](vt::bind::As<"core.kgraph.fact_graph_service.FactGraphService"> kgraph, vt::bind::As<"core.vectorstore.embedding_shelf_service.EmbeddingShelfService"> vectorstore, vt::bind::As<"Callable[[str], core.memory.paper_recall_service.PaperRecallService]"> factory, vt::bind::As<"core.utils.recall_service.RecallService"> memory) {
            return Service{kgraph, vectorstore, factory, memory,
                           py::module_::import("threading").attr("Lock")(), new_snapshots()};
          }),
          py::kw_only(), py::arg("kgraph_service"), py::arg("vectorstore_service"),
          py::arg("document_service_factory"), py::arg("memory_service"))
      .def_readwrite("_kgraph", &Service::kgraph)
      .def_readwrite("_vectorstore", &Service::vectorstore)
      .def_readwrite("_document_service_factory", &Service::document_service_factory)
      .def_readwrite("_memory", &Service::memory)
      .def_readonly("_fact_snapshot_lock", &Service::lock)
      .def_readwrite("_fact_snapshots", &Service::snapshots)
      .def(
          "overview",
          [](Service& s, vt::bind::As<"str"> org_id, vt::bind::As<"str">) {
            py::dict out;
            // The three helpers catch ordinary errors from their own backend, so one plane being
            // down still leaves the others reported.
            out["kgraph"] = kgraph_overview(s);
            out["vectorstore"] = vectorstore_overview(s, org_id);
            out["documents"] = documents_overview(s, org_id);
            py::dict agent;
            agent["scopes"] = py::list(attr("_AGENT_MEMORY_SCOPES"));
            // Sorting turns the unordered frozenset into a list with a fixed order: global, org,
            // user.
            agent["compaction_scopes"] = py::module_::import("builtins").attr("sorted")(attr("_COMPACT_SCOPES"));
            agent["compaction_available"] = true;
            agent["state_dir"] = attr_or_none(s.memory, "_data_dir");
            out["agent_memory"] = agent;
            return out;
          },
          py::kw_only(), py::arg("org_id"), py::arg("user_id"),
          "The tenant's memory at a glance: knowledge graph, vector store, documents and agent memory.")
      .def("_kgraph_overview", &kgraph_overview)
      .def("_vectorstore_overview", &vectorstore_overview, py::arg("org_id"))
      .def("_documents_overview", &documents_overview, py::arg("org_id"))
      .def("_org_facts", &org_facts, py::arg("org_id"), py::arg("project_id") = py::none())
      .def("scopes", &scopes, py::kw_only(), py::arg("org_id"),
           "The tenant's project scopes in the knowledge graph, each with its fact count.")
      .def("graph_overview", &graph_overview, py::kw_only(), py::arg("org_id"), py::arg("project_id") = py::none(),
           "The tenant's knowledge graph summarised: fact and entity counts, predicate and type counts, top entities.")
      .def(
          "graph_search",
          [](Service& s, vt::bind::As<"str"> query, vt::bind::As<"str"> org_id, vt::bind::As<"str"> user_id, vt::bind::As<"int"> k) {
            // Only k is adjusted; an error from the graph search reaches the caller, unlike in
            // vector_search.
            py::object bounded = clamp(k, py::int_(1), attr("MAX_K"));
            return s.kgraph.attr("search")(query, py::arg("org_id") = org_id, py::arg("user_id") = user_id,
                                           py::arg("k") = bounded);
          },
          py::arg("query"), py::kw_only(), py::arg("org_id"), py::arg("user_id"), py::arg("k") = 8,
          "The tenant's facts matching the query, best first.")
      .def("graph_neighborhood", &graph_neighborhood, py::arg("entity"), py::kw_only(), py::arg("org_id"),
           py::arg("depth") = 2, py::arg("project_id") = py::none(),
           "The entity's neighbours up to depth hops, as nodes and edges (truncated when too many).")
      .def("vector_search", &vector_search, py::arg("query"), py::kw_only(), py::arg("org_id"), py::arg("k") = 8,
           py::arg("document_type") = py::none(), py::arg("project_id") = py::none(),
           "The tenant's vector store chunks nearest the query.")
      .def("documents", &documents, py::kw_only(), py::arg("org_id"),
           "The tenant's stored documents.")
      .def(
          "compact",
          [](Service& s, vt::bind::As<"str"> user_id, vt::bind::As<"str"> org_id, vt::bind::As<"str"> scope) {
            py::object allowed = attr("_COMPACT_SCOPES");
            // The type is checked first because looking up an unhashable value such as a list
            // would raise TypeError in place of the ValueError below.
            bool known = PyUnicode_Check(scope.ptr()) && allowed.attr("__contains__")(scope).cast<bool>();
            if (!known) {
              py::object names = py::module_::import("builtins").attr("sorted")(allowed);
              throw py::value_error("Unknown compaction scope '" + utf8(py::str(scope)) + "'; expected one of " +
                                    utf8(py::repr(names)));
            }
            logger().log(PyLogger::kInfo, "Memory workspace compaction: user=%s org=%s scope=%s", py::none(), user_id,
                         org_id, scope);
            return s.memory.attr("compact_memory")(py::arg("user_id") = user_id, py::arg("org_id") = org_id,
                                                   py::arg("scope") = scope);
          },
          py::kw_only(), py::arg("user_id"), py::arg("org_id"), py::arg("scope"),
          "Compacts the user's memory in the scope; the memory service's result.")
      .def(
          "vector_delete",
          [](Service& s, vt::bind::As<"list[str]"> ids, vt::bind::As<"str"> org_id) {
            py::list cleaned;
            for (py::handle id : ids) {
              py::str text = text_of(id);
              // Stripping serves only the blank test and the id is passed on unstripped: 7, " "
              // and "a" become "7" and "a".
              if (truthy(text.attr("strip")())) cleaned.append(text);
            }
            // Checked before the store, so an empty request is a ValueError even when no vector
            // store is available.
            if (!py::len(cleaned)) throw py::value_error("Provide at least one document id");
            // A search without a store comes back empty, but a delete has to raise, or the caller
            // would believe the chunks were gone.
            if (s.vectorstore.is_none()) {
              PyErr_SetString(PyExc_RuntimeError, "Vector store is unavailable; cannot delete documents");
              throw py::error_already_set();
            }
            logger().log(PyLogger::kInfo, "Memory workspace vector delete: org=%s ids=%d", py::none(), org_id,
                         py::len(cleaned));
            s.vectorstore.attr("delete")(cleaned, py::arg("org_id") = org_id);
            return py::len(cleaned);
          },
          py::arg("ids"), py::kw_only(), py::arg("org_id"),
          "Deletes the tenant's vector store chunks with these ids; how many were deleted.")
      .def(
          "delete_context",
          [](Service& s, vt::bind::As<"str"> slice, vt::bind::As<"str"> org_id) {
            // A blank slice id is refused before anything is logged or sent to the graph.
            if (!truthy(text_of(slice).attr("strip")())) throw py::value_error("Provide 'graph_slice_id'");
            logger().log(PyLogger::kInfo, "Memory workspace graph slice delete: org=%s slice=%s", py::none(), org_id,
                         slice);
            py::object deleted = as_int(s.kgraph.attr("delete_context")(py::arg("org_id") = org_id,
                                                                         py::arg("graph_slice_id") = slice));
            // Drops the tenant's snapshots for all projects, since the slice may appear in more
            // than one of them. It comes after the delete: a fetch already under way holds this
            // lock until it has stored its facts, so that entry is removed too.
            locked(s.lock, [&] {
              // The entries to keep go into a new dict, because removing keys while iterating is
              // not allowed.
              py::object kept = new_snapshots();
              for (auto item : py::reinterpret_borrow<py::dict>(s.snapshots)) {
                py::tuple key = py::reinterpret_borrow<py::tuple>(item.first);
                if (!py::object(key[0]).equal(org_id)) kept[item.first] = item.second;
              }
              s.snapshots = kept;
              return 0;
            });
            return deleted;
          },
          py::arg("graph_slice_id"), py::kw_only(), py::arg("org_id"),
          "Deletes one graph slice of the tenant; what the graph reports.");

  m.def(
      "get_recall_lens_service",
      [](py::object config) -> vt::bind::As<"core.memory.recall_lens_service.RecallLensService"> {
        // The first check avoids the lock once a service exists. The second, under the lock, stops
        // a thread that waited from building another one; a later configuration is ignored while
        // the first service is kept.
        if (!attr("_service_singleton").is_none()) return attr("_service_singleton");
        return locked(attr("_service_singleton_lock"), [&]() -> py::object {
          if (!attr("_service_singleton").is_none()) return attr("_service_singleton");
          return build_service(config);
        });
      },
      py::kw_only(), py::arg("config"),
      "The process-wide RecallLensService, built from the first configuration given.");
  m.def("reset_recall_lens_service", []() {
    // Takes the lock used for building, so a reset waits for a build in progress. Code still
    // holding the old service can go on using it.
    locked(attr("_service_singleton_lock"), [] {
      module().attr("_service_singleton") = py::none();
      return 0;
    });
  },
  "Forgets the process-wide service, so the next call builds a new one.");
}

// core.embeddings.eval: offline retrieval evaluation. Judgments go in, an
// injected retriever runs once per judgment, a report of ranking metrics
// comes out, with slices, a confidence half-width, release gates and a guard
// against sensitive content in fixtures.
//
// The GIL is held only to call the retriever and the clock and to read the
// judgments and the items; the metrics run in C++ on copied ids.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bind/convert.hpp"
#include "bind/exceptions.hpp"
#include "bind/gil.hpp"
#include "bind/lazy.hpp"
#include "bind/module.hpp"
#include "bind/pylog.hpp"
#include "bind/records.hpp"
#include "bind/annotated.hpp"
#include "core/embeddings/eval.hpp"
#include "core/embeddings/eval_py.hpp"
#include "vt/pyrepr.hpp"

namespace py = pybind11;
namespace ev = vt::embeddings;
using vt::bind::PyLogger;
using vt::embeddings::pyb::as_double;
using vt::embeddings::pyb::id_keys;

namespace {

const char* const kModule = "core.embeddings.eval";

// The logger is created on the first call and is not deleted, so no destructor touches Python
// objects while the process is shutting down.
const PyLogger& logger() {
  static const auto* l = new PyLogger(kModule);
  return *l;
}

// A borrowed pointer, set during module initialisation from the exception object that stays
// allocated there. assert_fixtures_clean raises through it, so it must be set before that function
// can be called.
PyObject* leakage_error = nullptr;  // the class, kept for the process

using vt::embeddings::pyb::Item;
using vt::embeddings::pyb::Judgment;
// Fields are Python objects rather than C++ numbers, so a record built from Python keeps the
// objects it was given. Conversion to double happens when from_record reads them back. The order
// of the fields matters: the constructors fill this struct by position.
struct QueryResultRec {
  py::object query_id, slice, recall_at_5, recall_at_10, mrr, ndcg_at_10, top3_chunk_hit, top5_document_hit,
      latency_ms, exact_identifier;
};
struct SliceReportRec {
  py::object slice, n, recall_at_10, mrr, ndcg_at_10, top3_chunk_hit, failed;
};
// Values are kept unrounded; report_as_dict does the rounding. exact_identifier_recall is None
// when the aggregate has no value for it, and readers must handle that case before converting it
// to a number.
struct EvalReportRec {
  py::object n_queries, recall_at_5, recall_at_10, mrr, ndcg_at_10, top3_chunk_hit, top5_document_hit,
      mean_latency_ms, recall_at_10_ci95, slices, exact_identifier_recall;
};
struct GateResultRec {
  py::object passed, reasons;
};

// floor stays as the caller's object and is converted in evaluate after the queries have run, so a
// floor that is not a number raises there and not in the constructor.
struct Evaluator {
  py::object floor, clock;
  bool monotonic = false;  // the clock is time.perf_counter: read it in C++
};

// A judgment's fields: our own record directly, any other by attribute.
struct JudgmentView {
  // Owned references, so the values stay alive even if the retriever or other host code drops the
  // judgment or replaces its attributes during scoring.
  py::object query_id, query, slice, chunks, documents, exact;
};
// The isinstance test also accepts classes derived from Judgment. For these the C++ fields are
// read, so a Python property that overrides a field in a derived class is not consulted here.
JudgmentView view_of(py::handle j) {
  if (py::isinstance<Judgment>(j)) {
    const auto& r = j.cast<const Judgment&>();
    return {r.query_id, r.query, r.slice, r.relevant_chunk_ids, r.relevant_document_ids, r.exact_identifier};
  }
  return {j.attr("query_id"), j.attr("query"), j.attr("slice"), j.attr("relevant_chunk_ids"),
          j.attr("relevant_document_ids"), j.attr("exact_identifier")};
}

// Turns a Python k into 64 bits without failing on huge integers. An exact int such as 10**30
// becomes INT64_MAX and -10**30 becomes INT64_MIN. Anything else, bool included, goes through
// __index__, so 5.0 raises TypeError.
std::int64_t k_of(py::handle k) {
  if (PyLong_CheckExact(k.ptr())) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(k.ptr(), &overflow);
    if (overflow) return overflow > 0 ? INT64_MAX : INT64_MIN;
    return v;
  }
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(k.ptr()));
  if (!index) throw py::error_already_set();
  return vt::bind::clamped_int(index, INT64_MIN, INT64_MAX);
}

double mono_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds and nanoseconds are joined as integers before the one division, so no precision is
  // lost in an intermediate sum. For 12 s and 500000000 ns this is 12500000000 / 1e9 = 12.5.
  return static_cast<double>(static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec) / 1e9;
}

// (after - before) * 1000.0 with Python's arithmetic for whatever the clock returns.
double latency_of(py::handle before, py::handle after) {
  // Two exact floats need no Python call: 2.0 and 2.25 give 250.0 ms. Other types go through their
  // own subtraction and multiplication, so integer readings 3 and 5 give 2 * 1000.0 = 2000.0, and
  // an error raised by those operators reaches the caller.
  if (PyFloat_CheckExact(before.ptr()) && PyFloat_CheckExact(after.ptr()))
    return (PyFloat_AS_DOUBLE(after.ptr()) - PyFloat_AS_DOUBLE(before.ptr())) * 1000.0;
  py::object diff = py::reinterpret_steal<py::object>(PyNumber_Subtract(after.ptr(), before.ptr()));
  if (!diff) throw py::error_already_set();
  py::object ms = py::reinterpret_steal<py::object>(PyNumber_Multiply(diff.ptr(), py::float_(1000.0).ptr()));
  if (!ms) throw py::error_already_set();
  return as_double(ms);
}

// The built-in path returns a Python float, which lets latency_of take its fast branch. An
// injected clock is called with no arguments, and its result is kept as it is, whatever its type.
py::object read_clock(const Evaluator& e) {
  if (e.monotonic) return py::float_(mono_seconds());
  return vt::bind::call_python(e.clock, py::tuple());
}

bool truth(py::handle v) { return vt::bind::truthy(v); }

// Our own RetrievedItem (exactly that class) without pybind11's generic cast.
const Item* own_item(py::handle obj) {
  // The type object is looked up once and reused, since this runs several times per ranked item.
  // The comparison is for the exact type: an instance of a derived class yields null, and
  // score_one then reads its attributes, so overridden properties are honoured.
  static vt::bind::Lazy<PyTypeObject*> item_type;
  PyTypeObject* type = item_type.get([] { return reinterpret_cast<PyTypeObject*>(py::type::of<Item>().ptr()); });
  if (Py_TYPE(obj.ptr()) != type) return nullptr;
  auto* inst = reinterpret_cast<py::detail::instance*>(obj.ptr());
  // With pybind11's simple layout the first slot holds the pointer to the C++ value. Other layouts
  // fall back to the normal cast. Either way the result is borrowed and is valid while the Python
  // object lives.
  if (inst->simple_layout) return static_cast<const Item*>(inst->simple_value_holder[0]);
  return &obj.cast<const Item&>();
}

// ---- the metric functions as hosts call them ----
//
// Ids that are all exact str are compared in place, as a Python set would
// (cached hash, then content), with no copy and no Python code running, so
// nothing can change the lists during the scan. Anything else takes the
// copying path.

class PyStrSet {
 public:
  // False when some item is not an exact str.
  bool build(PyObject* const* items, Py_ssize_t n) {
    // The capacity is a power of two, at least 16 and at least twice n. That makes the mask below
    // work as a modulo and leaves at least half the slots empty, so a probe loop must reach an
    // empty slot and end. For n = 20 it grows 16, 32, 64.
    std::size_t cap = 16;
    while (cap < static_cast<std::size_t>(n) * 2) cap <<= 1;
    // Up to 64 ids fit the inline table (64 * 2 = 128). With 65 ids the capacity becomes 256 and
    // the heap is used.
    if (cap <= kInline) {
      table_ = inline_.data();
    } else {
      heap_.assign(cap, Entry{0, nullptr, 0});
      table_ = heap_.data();
    }
    // The set is reused from one relevant list to the next, so entries of the previous build must
    // be cleared; a leftover entry would count as relevant and might point to a freed string.
    std::fill(table_, table_ + cap, Entry{0, nullptr, 0});
    mask_ = cap - 1;
    size_ = 0;
    bloom_ = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* o = items[i];
      // Leaving here keeps a partly filled table. That is harmless to later calls because
      // run_metric clears the cache's ids before building and sets them again after success.
      if (!PyUnicode_CheckExact(o)) return false;
      const Py_hash_t h = hash_of(o);
      std::size_t at = static_cast<std::size_t>(h) & mask_;
      while (table_[at].obj && !same(table_[at], h, o)) at = (at + 1) & mask_;
      // Linear probing stopped either at an equal id, which is skipped, or at a free slot. Slots
      // number the distinct ids in order of first appearance: for "a", "b", "a" the slots are a =
      // 0 and b = 1, and size() is 2.
      if (!table_[at].obj) {
        table_[at] = Entry{h, o, size_++};
        bloom_ |= std::uint64_t{1} << (static_cast<std::uint64_t>(h) >> 58);
      }
    }
    return true;
  }
  std::size_t size() const { return size_; }
  // A ranking entry that is not an exact str ends the in-place path.
  struct NotText {};
  // Gives the dense number of a relevant id, or npos for an id that is not relevant. Numbers run
  // from 0 to size() - 1, and a repeated ranking entry gets the same number each time.
  std::size_t slot(PyObject* o) const {
    if (!PyUnicode_CheckExact(o)) throw NotText{};
    const Py_hash_t h = hash_of(o);
    // A clear bit proves that no stored hash shares these top six bits, so the table need not be
    // touched. A set bit proves nothing, and the probe decides.
    if (!(bloom_ >> (static_cast<std::uint64_t>(h) >> 58) & 1u)) return ev::metric::npos;
    for (std::size_t at = static_cast<std::size_t>(h) & mask_; table_[at].obj; at = (at + 1) & mask_)
      if (same(table_[at], h, o)) return table_[at].slot;
    return ev::metric::npos;
  }

 private:
  // obj is a borrowed pointer and null marks a free entry. The strings are kept alive by the
  // relevant sequence while the table is built, and afterwards by the tuple in RelevantCache.
  struct Entry {
    Py_hash_t hash;
    PyObject* obj;
    std::size_t slot;
  };
  // A str's hash, cached in the object after the first computation.
  static Py_hash_t hash_of(PyObject* o) {
    // CPython stores -1 in a str whose hash has not been computed yet. PyObject_Hash then computes
    // and stores it, so later lookups of the same object read the field directly.
    const Py_hash_t cached = reinterpret_cast<PyASCIIObject*>(o)->hash;
    return cached != -1 ? cached : PyObject_Hash(o);
  }
  static bool same(const Entry& e, Py_hash_t h, PyObject* o) {
    if (e.obj == o) return true;
    if (e.hash != h) return false;
    // CPython stores a str in the narrowest width that fits its characters, so equal texts have
    // equal kinds and a different kind means different text. The kind is also the number of bytes
    // per character: 3 characters of kind 2 compare 6 bytes.
    const Py_ssize_t len = PyUnicode_GET_LENGTH(o);
    const int kind = PyUnicode_KIND(o);
    return PyUnicode_GET_LENGTH(e.obj) == len && PyUnicode_KIND(e.obj) == kind &&
           std::memcmp(PyUnicode_DATA(e.obj), PyUnicode_DATA(o), static_cast<std::size_t>(len) * kind) == 0;
  }
  static constexpr std::size_t kInline = 128;
  std::array<Entry, kInline> inline_;
  std::vector<Entry> heap_;
  // Points into this object's own inline_ or heap_. A copied PyStrSet would still point at the
  // source's storage, so a set must stay where it was built.
  Entry* table_ = nullptr;
  std::size_t mask_ = 0, size_ = 0;
  std::uint64_t bloom_ = 0;  // one bit per hash's top six bits: most misses stop here
};

struct RelevantCache {
  py::object ids;  // a tuple holding the ids the table was built from
  PyStrSet set;
  // Compares addresses, not text. As ids holds references, an address cannot be reused by another
  // object while it is cached, so equal pointers mean the same immutable strings. Equal text in
  // other objects, or the same ids in another order, is a miss and costs a rebuild.
  bool matches(PyObject* const* items, Py_ssize_t n) const {
    // An empty list's items may be null, which memcmp may not be given even
    // for no bytes.
    return ids && PyTuple_GET_SIZE(ids.ptr()) == n &&
           (n == 0 ||
            std::memcmp(reinterpret_cast<PyTupleObject*>(ids.ptr())->ob_item, items, static_cast<std::size_t>(n) * sizeof(PyObject*)) == 0);
  }
};

// A borrowed view that gives the metric templates size() and indexing without copying. The
// sequence it was taken from must outlive it and must not be resized meanwhile.
struct PyRanking {
  PyObject* const* items;
  std::size_t n;
  std::size_t size() const { return n; }
  PyObject* operator[](std::size_t i) const { return items[i]; }
};

enum class Metric { Recall, Hit, Reciprocal, Ndcg };

// Runs one metric over (retrieved, relevant[, k]) given as Python objects.
double run_metric(Metric which, PyObject* retrieved, PyObject* relevant, std::int64_t k) {
  // A list or tuple is used as it is; other iterables are collected into a new list. Both
  // arguments are converted before any item pointer is taken, because iterating relevant can run
  // host code that might resize the retrieved list.
  py::object r = py::reinterpret_steal<py::object>(PySequence_Fast(retrieved, "retrieved must be iterable"));
  if (!r) throw py::error_already_set();
  py::object rel = py::reinterpret_steal<py::object>(PySequence_Fast(relevant, "relevant must be iterable"));
  if (!rel) throw py::error_already_set();
  PyObject* const* r_items = PySequence_Fast_ITEMS(r.ptr());
  const Py_ssize_t r_n = PySequence_Fast_GET_SIZE(r.ptr());
  // Hosts score one ranking with several metrics in a row: the table of the
  // last relevant list is kept, with references to its ids, and used again
  // when the same id objects come back. The GIL guards it: from here on no
  // Python code runs until the metric is done.
  static auto* cache = new RelevantCache;  // lives for the process
  PyObject* const* rel_items = PySequence_Fast_ITEMS(rel.ptr());
  const Py_ssize_t rel_n = PySequence_Fast_GET_SIZE(rel.ptr());
  // The ids live all over the heap: start their loads together.
  const Py_ssize_t ahead = which == Metric::Reciprocal ? 32 : std::min<std::int64_t>(k, 32);
  // At most 32 ranking entries are fetched early, and no more than k when the metric has a cutoff:
  // k = 10 with 50 items fetches 10. A zero or negative k gives a bound at which the loop does not
  // run.
  for (Py_ssize_t i = 0; i < std::min(r_n, ahead); ++i) __builtin_prefetch(r_items[i]);
  if (!cache->matches(rel_items, rel_n))
    for (Py_ssize_t i = 0; i < std::min<Py_ssize_t>(rel_n, 64); ++i) __builtin_prefetch(rel_items[i]);
  bool ready = cache->matches(rel_items, rel_n);  // (cheap: pointers only)
  if (!ready) {
    // The old ids are dropped first, because build overwrites the table they vouch for. If the
    // build then stops at an item that is not text, the cache stays without ids and matches
    // nothing.
    cache->ids = py::object();
    ready = cache->set.build(rel_items, rel_n);
    // The tuple takes references to the very objects the table points to. It is stored after a
    // successful build, which makes a non-null ids mean that the table is complete.
    if (ready) cache->ids = py::reinterpret_steal<py::object>(PySequence_Tuple(rel.ptr()));
    if (ready && !cache->ids) throw py::error_already_set();
  }
  const PyStrSet& set = cache->set;
  if (ready) {
    const PyRanking ranking{r_items, static_cast<std::size_t>(r_n)};
    // A lookup throws NotText when it meets a ranking entry that is not an exact str. The partial
    // result is discarded and the metric starts again below on copies; the relevant table stays
    // usable for the next call.
    try {
      switch (which) {
        case Metric::Recall: return ev::metric::recall(ranking, set, k);
        case Metric::Hit: return ev::metric::hit(ranking, set, k);
        case Metric::Reciprocal: return ev::metric::reciprocal(ranking, set);
        case Metric::Ndcg: return ev::metric::ndcg(ranking, set, k);
      }
    } catch (PyStrSet::NotText&) {
      // some id is not text: compare copies instead
    }
  }
  // The copying path also serves relevant lists that could not be built into a table. Both id
  // lists are C++ data before the GIL is released, so the metric touches no Python object while
  // other threads run.
  ev::Ids a = id_keys(r), b = id_keys(rel);
  return vt::bind::without_gil([&] {
    switch (which) {
      case Metric::Recall: return ev::recall_at_k(a, b, k);
      case Metric::Hit: return ev::hit_at_k(a, b, k);
      case Metric::Reciprocal: return ev::reciprocal_rank(a, b);
      case Metric::Ndcg: return ev::ndcg_at_k(a, b, k);
    }
    return 0.0;
  });
}


// Positional-or-keyword arguments of a fast call, by name; false (with
// Python's TypeError set) on a missing, repeated or unknown argument.
bool parse_args(const char* fname, const char* const* names, int count, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames, PyObject** out) {
  // On success each of the count entries in out is a borrowed reference that is valid for the
  // length of the call. On failure a Python error is pending and the caller must return null.
  if (nargs > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes %d positional arguments but %zd were given", fname, count, nargs);
    return false;
  }
  // Null marks a parameter that has not been given yet. The keyword loop uses it to detect
  // repeats, and the last loop to find missing arguments.
  for (int i = 0; i < count; ++i) out[i] = i < nargs ? args[i] : nullptr;
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t j = 0; j < nkw; ++j) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, j);
    int i = 0;
    while (i < count && PyUnicode_CompareWithASCIIString(key, names[i]) != 0) ++i;
    if (i == count) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
      return false;
    }
    // Catches a keyword naming a parameter already filled by position, as in recall_at_k(a, b,
    // retrieved=c), and a keyword that was already stored.
    if (out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, names[i]);
      return false;
    }
    // In the fast-call layout keyword values follow the positional ones in the same array. With
    // two positional arguments and k=5, nargs is 2 and j is 0, so the value is args[2].
    out[i] = args[nargs + j];
  }
  for (int i = 0; i < count; ++i)
    if (!out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", fname, names[i]);
      return false;
    }
  return true;
}

// One instantiation per metric serves as the C entry point. The interpreter calls it directly,
// without pybind11's exception translation, so Python errors are restored here and standard C++
// exceptions are turned into RuntimeError.
template <Metric M>
PyObject* metric_fastcall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const with_k[] = {"retrieved", "relevant", "k"};
  constexpr bool takes_k = M != Metric::Reciprocal;
  constexpr const char* name = M == Metric::Recall ? "recall_at_k"
                               : M == Metric::Hit  ? "hit_at_k"
                               : M == Metric::Ndcg ? "ndcg_at_k"
                                                   : "reciprocal_rank";
  PyObject* a[3] = {nullptr, nullptr, nullptr};
  // reciprocal_rank passes a count of 2, so the third name is not considered and a k given to it
  // is rejected as an unexpected or surplus argument.
  if (!parse_args(name, with_k, takes_k ? 3 : 2, args, nargs, kwnames, a)) return nullptr;
  try {
    // k is converted before run_metric takes any item pointers, because __index__ may run host
    // code that changes the lists.
    const std::int64_t k = takes_k ? k_of(a[2]) : 0;
    return PyFloat_FromDouble(run_metric(M, a[0], a[1], k));
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  } catch (...) {
    try {
      throw;
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
  }
}

// The function objects keep pointers to these rows, so the table needs static storage. The call
// flags tell the interpreter the real signature behind the cast, and the part of each text before
// "--" becomes the signature Python shows. The null row ends the registration loop.
PyMethodDef metric_defs[] = {
    {"recall_at_k", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&metric_fastcall<Metric::Recall>)),
     METH_FASTCALL | METH_KEYWORDS,
     "recall_at_k(retrieved, relevant, k)\n--\n\nShare of the distinct relevant ids among the first k retrieved."},
    {"hit_at_k", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&metric_fastcall<Metric::Hit>)),
     METH_FASTCALL | METH_KEYWORDS, "hit_at_k(retrieved, relevant, k)\n--\n\n1.0 when a relevant id is among the first k."},
    {"reciprocal_rank",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&metric_fastcall<Metric::Reciprocal>)),
     METH_FASTCALL | METH_KEYWORDS,
     "reciprocal_rank(retrieved, relevant)\n--\n\n1 / rank of the first relevant id over the whole list."},
    {"ndcg_at_k", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&metric_fastcall<Metric::Ndcg>)),
     METH_FASTCALL | METH_KEYWORDS,
     "ndcg_at_k(retrieved, relevant, k)\n--\n\nBinary-gain nDCG; repeated relevant ids gain at every position."},
    {nullptr, nullptr, 0, nullptr},
};

// One query, scored: the retriever call timed by two clock readings, then
// the metrics on copies of the ids without the GIL.
ev::QueryResult score_one(const Evaluator& e, py::handle judgment, py::handle retriever) {
  JudgmentView j = view_of(judgment);
  // The retriever call alone stands between the two readings; copying ids and scoring are not
  // timed. If the retriever returns a generator, the work done while it is iterated falls after
  // the second reading and is not part of the latency.
  py::object before = read_clock(e);
  py::object items = vt::bind::call_python(retriever, py::make_tuple(j.query));
  py::object after = read_clock(e);
  ev::QueryResult r;
  r.latency_ms = latency_of(before, after);
  ev::Ids chunk_ids, document_ids;
  // Only the first five documents count; a host's own item type still has
  // every field read, as its properties may have effects.
  constexpr std::size_t kDocs = 5;
  auto read_item = [&](py::handle item, std::size_t i) {
    if (const Item* own = own_item(item)) {
      chunk_ids.push_back(vt::embeddings::pyb::id_key(own->chunk_id));
      // The index is the position in the ranking, not a count of distinct documents. Five leading
      // items from one document therefore use up all five places.
      if (i < kDocs) document_ids.push_back(vt::embeddings::pyb::id_key(own->document_id));
    } else {
      chunk_ids.push_back(vt::embeddings::pyb::id_key(item.attr("chunk_id")));
      document_ids.push_back(vt::embeddings::pyb::id_key(item.attr("document_id")));
    }
  };
  if (PyList_CheckExact(items.ptr()) || PyTuple_CheckExact(items.ptr())) {
    // A snapshot first: reading an item's fields may run host code.
    py::list snapshot = vt::bind::list_copy(items);
    // The snapshot is private to this call, so host code run by an attribute read can change the
    // original list without invalidating this pointer.
    PyObject* const* all = PySequence_Fast_ITEMS(snapshot.ptr());
    const std::size_t n = static_cast<std::size_t>(PyList_GET_SIZE(snapshot.ptr()));
    chunk_ids.reserve(n);
    document_ids.reserve(std::min(n, kDocs));
    // Rankings are read once, item after item, from all over the heap: the
    // loads run a few items ahead (item, then its fields, then the id text).
    for (std::size_t i = 0; i < n; ++i) {
      // The three distances form a pipeline: the object 12 items ahead is requested, four steps
      // later its type can be checked and its C++ value requested, and four steps after that its
      // id text. Checks against n keep each read inside the snapshot, so short rankings skip the
      // stages they do not reach.
      if (i + 12 < n) __builtin_prefetch(all[i + 12]);
      if (i + 8 < n)
        if (const Item* ahead = own_item(all[i + 8])) __builtin_prefetch(ahead);
      if (i + 4 < n)
        if (const Item* ahead = own_item(all[i + 4])) __builtin_prefetch(ahead->chunk_id.ptr());
      read_item(all[i], i);
    }
  } else {
    // Any other iterable is read once, in order, without knowing its length, so the position
    // needed for the document cutoff is counted by hand.
    std::size_t i = 0;
    for (py::handle item : items) read_item(item, i++);
  }
  ev::Ids rel_chunks = id_keys(j.chunks), rel_docs = id_keys(j.documents);
  r.query_id = vt::bind::str_text(j.query_id);
  r.slice = vt::bind::str_text(j.slice);
  r.exact_identifier = truth(j.exact);
  // By this point all ids are C++ copies, which is what allows scoring without the GIL. Reading
  // Python fields inside this lambda would break that.
  r.score = vt::bind::without_gil(
      [&] { return ev::score_query(chunk_ids, document_ids, rel_chunks, rel_docs); });
  return r;
}

// The id, slice and flag are passed as Python objects so that the record carries the judgment's
// own values, not text rebuilt from the C++ result.
py::object result_record(const ev::QueryResult& r, py::handle query_id, py::handle slice, py::handle exact) {
  return py::cast(QueryResultRec{py::reinterpret_borrow<py::object>(query_id), py::reinterpret_borrow<py::object>(slice),
                                 py::float_(r.score.recall_at_5), py::float_(r.score.recall_at_10),
                                 py::float_(r.score.mrr), py::float_(r.score.ndcg_at_10),
                                 py::float_(r.score.top3_chunk_hit), py::float_(r.score.top5_document_hit),
                                 py::float_(r.latency_ms), py::reinterpret_borrow<py::object>(exact)});
}

// A QueryResult a derived evaluator's own _score_query returned.
ev::QueryResult from_record(py::handle rec) {
  // Fields are read by attribute, so an override may return any object that has them. A missing
  // attribute or a value that cannot be converted raises and ends the evaluation.
  ev::QueryResult r;
  r.query_id = vt::bind::str_text(rec.attr("query_id"));
  r.slice = vt::bind::str_text(rec.attr("slice"));
  r.score.recall_at_5 = as_double(rec.attr("recall_at_5"));
  r.score.recall_at_10 = as_double(rec.attr("recall_at_10"));
  r.score.mrr = as_double(rec.attr("mrr"));
  r.score.ndcg_at_10 = as_double(rec.attr("ndcg_at_10"));
  r.score.top3_chunk_hit = as_double(rec.attr("top3_chunk_hit"));
  r.score.top5_document_hit = as_double(rec.attr("top5_document_hit"));
  r.latency_ms = as_double(rec.attr("latency_ms"));
  r.exact_identifier = truth(rec.attr("exact_identifier"));
  return r;
}

py::list hits_list(const std::vector<std::string>& hits) {
  py::list out;
  for (const auto& h : hits) out.append(py::str(h));
  return out;
}

// The text scanned for a query: (text or ""), as UTF-8 in which a lone
// surrogate reads as "?" (neither is a word, digit or space character).
std::string scan_text(py::handle text) {
  // Truth is tested before type, as in Python's "text or ''". None, "", 0 and b"" therefore scan
  // as empty text, while b"abc" and 5 go on to the type checks and raise TypeError.
  if (text.is_none() || !truth(text)) return {};
  // A text pattern never applies to bytes, as re says of them.
  if (!PyUnicode_Check(text.ptr()) && PyObject_CheckBuffer(text.ptr()))
    throw py::type_error("cannot use a string pattern on a bytes-like object");
  if (!PyUnicode_Check(text.ptr()))
    throw py::type_error("expected string or bytes-like object, got '" +
                         py::str(py::type::of(text).attr("__name__")).cast<std::string>() + "'");
  return vt::bind::utf8_lossy(text);
}

py::list scan_for_leakage(vt::bind::As<"str"> text) {
  std::string t = scan_text(text);
  return hits_list(vt::bind::without_gil([&] { return ev::scan_for_leakage(t); }));
}

void assert_fixtures_clean(py::handle judgments) {
  // Taking a list first lets any iterable be checked and keeps the loop steady if an attribute
  // read changes the caller's list. Checking stops at the first fixture with a hit, so later ones
  // are not reported in the same run.
  py::list snapshot = vt::bind::list_copy(judgments);
  for (py::handle j : snapshot) {
    JudgmentView v = view_of(j);
    std::string text = scan_text(v.query);
    auto hits = vt::bind::without_gil([&] { return ev::scan_for_leakage(text); });
    if (hits.empty()) continue;
    // The warning carries the fixture's id and the hits, not the query itself, and is written
    // before the exception so that the log tells which patterns matched.
    logger().log(PyLogger::kWarning, "leakage in fixture %s: %s", py::none(), v.query_id, hits_list(hits));
    // %S calls str() on the id, which may run host code and fail. In that case the result is null
    // and that error is raised in place of LeakageError.
    py::object msg = py::reinterpret_steal<py::object>(
        PyUnicode_FromFormat("fixture %S appears to contain sensitive content", v.query_id.ptr()));
    if (!msg) throw py::error_already_set();
    PyErr_SetObject(leakage_error, msg.ptr());
    throw py::error_already_set();
  }
}

py::object report_record(const ev::RunReport& rep) {
  py::list slices;
  for (const auto& s : rep.slices)
    slices.append(py::cast(SliceReportRec{vt::bind::py_text(s.slice), py::int_(s.n), py::float_(s.recall_at_10),
                                          py::float_(s.mrr), py::float_(s.ndcg_at_10), py::float_(s.top3_chunk_hit),
                                          py::bool_(s.failed)}));
  // Both branches are wrapped as py::object because the conditional needs one common type. An
  // absent value becomes None, which stays distinct from a recall of 0.0.
  py::object exact = rep.exact_identifier_recall ? py::object(py::float_(*rep.exact_identifier_recall)) : py::none();
  return py::cast(EvalReportRec{py::int_(rep.n_queries), py::float_(rep.recall_at_5), py::float_(rep.recall_at_10),
                                py::float_(rep.mrr), py::float_(rep.ndcg_at_10), py::float_(rep.top3_chunk_hit),
                                py::float_(rep.top5_document_hit), py::float_(rep.mean_latency_ms),
                                py::float_(rep.recall_at_10_ci95), slices, exact});
}

vt::bind::As<"core.embeddings.eval.EvalReport"> evaluate(
    py::object self, vt::bind::As<"Iterable[core.embeddings.eval.RelevanceJudgment]"> judgments,
    vt::bind::As<"Callable[[str], Iterable[core.embeddings.eval.RetrievedItem]]"> retriever) {
  const Evaluator& e = self.cast<const Evaluator&>();
  // The judgments are walked twice, once by the leakage check and once for scoring. Without the
  // list a generator would be exhausted after the check.
  py::list snapshot = vt::bind::list_copy(judgments);
  // The whole set is checked before the first retriever call, so no query is sent out when any
  // fixture has a hit.
  assert_fixtures_clean(snapshot);
  if (snapshot.empty()) throw py::value_error("no judgments to evaluate");
  // The step is looked up on the evaluator object, as any method call would:
  // a derived class or the instance itself may replace it. Only the class's
  // own step is run without a round trip through Python.
  py::object step = self.attr("_score_query");
  py::object base_step = py::type::of<Evaluator>().attr("_score_query");
  // The direct path needs a method bound to this very object whose function is the one registered
  // on the base class. A lambda stored on the instance is not a bound method, and an override in a
  // derived class has another function, so both go through the Python call.
  const bool own_step = PyMethod_Check(step.ptr()) && PyMethod_GET_SELF(step.ptr()) == self.ptr() &&
                        PyMethod_GET_FUNCTION(step.ptr()) == base_step.ptr();
  std::vector<ev::QueryResult> results;
  results.reserve(snapshot.size());
  for (py::handle j : snapshot) {
    // Scoring directly avoids building a QueryResult record and reading it back. The other branch
    // accepts whatever the replaced step returns, as long as from_record can read it.
    if (own_step) results.push_back(score_one(e, j, retriever));
    else results.push_back(from_record(step(j, retriever)));
  }
  const double floor = as_double(e.floor);
  ev::RunReport rep = vt::bind::without_gil([&] { return ev::aggregate(results, floor); });
  py::object report = report_record(rep);
  // Rows are taken from the finished report because the logger needs Python objects for its
  // arguments. The failed flag was decided in the aggregate against the floor; here it is merely
  // reported, with 0.41666 shown as 0.417.
  for (py::handle row : py::list(report.attr("slices"))) {
    const auto& s = row.cast<const SliceReportRec&>();
    if (truth(s.failed))
      logger().log(PyLogger::kWarning, "slice %s failed: recall@10=%.3f", py::none(), s.slice, s.recall_at_10);
  }
  return report;
}

py::object check_release_gates(vt::bind::As<"core.embeddings.eval.EvalReport"> candidate, vt::bind::As<"core.embeddings.eval.EvalReport"> baseline, vt::bind::As<"float"> max_recall_regression,
                               vt::bind::As<"float"> min_exact_identifier_recall) {
  // Both reports are read by attribute and reduced to plain values before the gates run. The
  // baseline contributes just its recall_at_10; slices and exact-identifier recall are taken from
  // the candidate.
  ev::GateInputs in;
  in.baseline_recall_at_10 = as_double(baseline.attr("recall_at_10"));
  in.candidate_recall_at_10 = as_double(candidate.attr("recall_at_10"));
  in.candidate_exact_identifier_recall = vt::embeddings::pyb::optional_double(candidate.attr("exact_identifier_recall"));
  for (py::handle row : vt::bind::list_copy(candidate.attr("slices")))
    if (truth(row.attr("failed"))) in.candidate_failed_slices.push_back(vt::bind::str_text(row.attr("slice")));
  in.max_recall_regression = as_double(max_recall_regression);
  in.min_exact_identifier_recall = as_double(min_exact_identifier_recall);
  py::list reasons;
  for (const auto& r : ev::release_gate_reasons(in)) reasons.append(vt::bind::py_text(r));
  // passed is derived from the reasons, so in a result made here the two cannot disagree: one
  // reason is enough to fail.
  return py::cast(GateResultRec{py::bool_(reasons.empty()), reasons});
}

double round_to(py::handle v, int digits) { return vt::py::round_half_even(as_double(v), digits); }

// Values are read from the Python attributes at call time, so changes made to the report since the
// run show up here. Keys appear in the dict in the order they are set.
py::dict report_as_dict(py::handle self) {
  py::dict out;
  out["n_queries"] = self.attr("n_queries");
  for (const char* key : {"recall_at_5", "recall_at_10", "mrr", "ndcg_at_10", "top3_chunk_hit", "top5_document_hit"})
    out[key] = round_to(self.attr(key), 4);
  out["mean_latency_ms"] = round_to(self.attr("mean_latency_ms"), 3);
  out["recall_at_10_ci95"] = round_to(self.attr("recall_at_10_ci95"), 4);
  py::object exact = self.attr("exact_identifier_recall");
  // None must be handled before rounding, since it has no numeric value; it passes through and
  // becomes null in JSON.
  out["exact_identifier_recall"] = exact.is_none() ? py::object(py::none()) : py::object(py::float_(round_to(exact, 4)));
  py::list slices;
  for (py::handle s : vt::bind::list_copy(self.attr("slices"))) {
    py::dict row;
    // The name, the count and the flag are copied as they are; just the four metrics are rounded,
    // so 0.123456 becomes 0.1235.
    row["slice"] = s.attr("slice");
    row["n"] = s.attr("n");
    for (const char* key : {"recall_at_10", "mrr", "ndcg_at_10", "top3_chunk_hit"}) row[key] = round_to(s.attr(key), 4);
    row["failed"] = s.attr("failed");
    slices.append(row);
  }
  out["slices"] = slices;
  return out;
}

}  // namespace

PYBIND11_MODULE(eval, m) {
  vt::bind::install_common(m);
  m.doc() =
      "Offline retrieval evaluation: Recall@5/@10, MRR, nDCG@10, top-3 chunk and top-5 document hit rates, "
      "per-slice reports, a 95% half-width of Recall@10, release gates and a fixture leakage guard.\n\n"
      "The metrics equal trec_eval's recall_k, recip_rank, ndcg_cut_k and success_k for binary relevance and "
      "rankings without repeated ids, and the means are its -c means. They differ where rankings repeat ids or "
      "judgments are empty: a relevant id retrieved twice gains at both positions (nDCG can exceed 1); a judgment "
      "with no relevant ids scores 0 and still counts in the means; rank is list position and scores are never "
      "read; the top-5 document hit counts the documents of the first five items, repeats included. No MAP.";
  m.attr("logger") = py::module_::import("logging").attr("getLogger")(kModule);

  // The exception object is allocated for the life of the process, and the raw class pointer
  // stored on the next line relies on that.
  static const auto& leak = *new vt::bind::NamedException(
      m, "LeakageError", PyExc_RuntimeError, "A fixture carries content that looks production-sensitive.");
  leakage_error = leak.type().ptr();

  py::object re_compile = py::module_::import("re").attr("compile");
  py::list patterns;
  for (const auto& p : ev::leakage_patterns()) patterns.append(re_compile(py::str(p)));
  // Python's compiled patterns are built from the same source table as the C++ scan and are there
  // for inspection. The scan takes nothing but the text, so replacing this attribute does not
  // change what is detected.
  m.attr("_LEAKAGE_PATTERNS") = py::tuple(patterns);

  py::class_<Judgment> judgment(m, "RelevanceJudgment", "One evaluation query with its ground truth.");
  judgment.def(py::init([](vt::bind::As<"str"> query_id, vt::bind::As<"str"> query, vt::bind::As<"str"> slice, vt::bind::As<"Sequence[str] | None"> chunks,
                           vt::bind::As<"Sequence[str] | None"> documents, vt::bind::As<"bool"> exact) {
                 // A new list is made for each record when the argument is None, so two judgments
                 // do not share one default list that a host might append to.
                 if (chunks.is_none()) chunks = py::list();
                 if (documents.is_none()) documents = py::list();
                 return Judgment{query_id, query, slice, chunks, documents, exact};
               }),
               py::arg("query_id"), py::arg("query"), py::arg("slice"), py::arg("relevant_chunk_ids") = py::none(),
               py::arg("relevant_document_ids") = py::none(), py::arg("exact_identifier") = false);
  vt::bind::def_record(judgment, {.frozen = true, .dict_methods = {}}, vt::bind::field("query_id", &Judgment::query_id),
                       vt::bind::field("query", &Judgment::query), vt::bind::field("slice", &Judgment::slice),
                       vt::bind::field("relevant_chunk_ids", &Judgment::relevant_chunk_ids),
                       vt::bind::field("relevant_document_ids", &Judgment::relevant_document_ids),
                       vt::bind::field("exact_identifier", &Judgment::exact_identifier));

  py::class_<Item> item(m, "RetrievedItem", "One entry of a retriever's ranked answer.");
  // The score is kept for the host's use; score_one reads chunk_id and document_id and relies on
  // list order, so a wrong or missing score does not alter the metrics.
  item.def(py::init([](vt::bind::As<"str"> chunk_id, vt::bind::As<"str"> document_id, vt::bind::As<"float"> score) {
             return Item{chunk_id, document_id, score};
           }),
           py::arg("chunk_id"), py::arg("document_id"), py::arg("score") = 0.0);
  vt::bind::def_record(item, {.frozen = true, .dict_methods = {}}, vt::bind::field("chunk_id", &Item::chunk_id),
                       vt::bind::field("document_id", &Item::document_id), vt::bind::field("score", &Item::score));

  py::module_ builtins = py::module_::import("builtins");
  py::module_ typing = py::module_::import("typing");
  // Callable needs its parameter types as a real list, so the alias reads Callable[[str],
  // List[RetrievedItem]].
  py::list retriever_args;
  retriever_args.append(builtins.attr("str"));
  m.attr("Retriever") = typing.attr("Callable")[py::make_tuple(retriever_args, typing.attr("List")[item])];

  py::class_<QueryResultRec> qr(m, "QueryResult", "The score of one judgment.");
  // The values go into the struct by position, so the parameters, the py::arg names and the fields
  // of QueryResultRec must keep one order. Seven neighbouring arguments are floats, and swapping
  // two of them would still compile.
  qr.def(py::init([](vt::bind::As<"str"> a, vt::bind::As<"str"> b, vt::bind::As<"float"> c, vt::bind::As<"float"> d, vt::bind::As<"float"> e, vt::bind::As<"float"> f, vt::bind::As<"float"> g,
                     vt::bind::As<"float"> h, vt::bind::As<"float"> i, vt::bind::As<"bool"> j) { return QueryResultRec{a, b, c, d, e, f, g, h, i, j}; }),
         py::arg("query_id"), py::arg("slice"), py::arg("recall_at_5"), py::arg("recall_at_10"), py::arg("mrr"),
         py::arg("ndcg_at_10"), py::arg("top3_chunk_hit"), py::arg("top5_document_hit"), py::arg("latency_ms"),
         py::arg("exact_identifier"));
  vt::bind::def_record(
      qr, {.frozen = false, .dict_methods = {}}, vt::bind::field("query_id", &QueryResultRec::query_id),
      vt::bind::field("slice", &QueryResultRec::slice), vt::bind::field("recall_at_5", &QueryResultRec::recall_at_5),
      vt::bind::field("recall_at_10", &QueryResultRec::recall_at_10), vt::bind::field("mrr", &QueryResultRec::mrr),
      vt::bind::field("ndcg_at_10", &QueryResultRec::ndcg_at_10),
      vt::bind::field("top3_chunk_hit", &QueryResultRec::top3_chunk_hit),
      vt::bind::field("top5_document_hit", &QueryResultRec::top5_document_hit),
      vt::bind::field("latency_ms", &QueryResultRec::latency_ms),
      vt::bind::field("exact_identifier", &QueryResultRec::exact_identifier));

  py::class_<SliceReportRec> sr(m, "SliceReport", "One slice's row of a run.");
  sr.def(py::init([](vt::bind::As<"str"> a, vt::bind::As<"int"> b, vt::bind::As<"float"> c, vt::bind::As<"float"> d, vt::bind::As<"float"> e, vt::bind::As<"float"> f,
                     vt::bind::As<"bool"> g) { return SliceReportRec{a, b, c, d, e, f, g}; }),
         py::arg("slice"), py::arg("n"), py::arg("recall_at_10"), py::arg("mrr"), py::arg("ndcg_at_10"),
         py::arg("top3_chunk_hit"), py::arg("failed"));
  vt::bind::def_record(sr, {.frozen = false, .dict_methods = {}}, vt::bind::field("slice", &SliceReportRec::slice, "str"),
                       vt::bind::field("n", &SliceReportRec::n, "int"),
                       vt::bind::field("recall_at_10", &SliceReportRec::recall_at_10, "float"),
                       vt::bind::field("mrr", &SliceReportRec::mrr, "float"),
                       vt::bind::field("ndcg_at_10", &SliceReportRec::ndcg_at_10, "float"),
                       vt::bind::field("top3_chunk_hit", &SliceReportRec::top3_chunk_hit, "float"),
                       vt::bind::field("failed", &SliceReportRec::failed, "bool"));

  py::class_<EvalReportRec> er(m, "EvalReport", "The aggregate of one evaluation run (unrounded).");
  // The same positional rule as for QueryResult holds for these eleven values. slices and
  // exact_identifier_recall come last, after the plain numbers, as in EvalReportRec.
  er.def(py::init([](vt::bind::As<"int"> a, vt::bind::As<"float"> b, vt::bind::As<"float"> c, vt::bind::As<"float"> d, vt::bind::As<"float"> e, vt::bind::As<"float"> f, vt::bind::As<"float"> g,
                     vt::bind::As<"float"> h, vt::bind::As<"float"> i, vt::bind::As<"list[core.embeddings.eval.SliceReport]"> j,
                     vt::bind::As<"float | None"> k) { return EvalReportRec{a, b, c, d, e, f, g, h, i, j, k}; }),
         py::arg("n_queries"), py::arg("recall_at_5"), py::arg("recall_at_10"), py::arg("mrr"), py::arg("ndcg_at_10"),
         py::arg("top3_chunk_hit"), py::arg("top5_document_hit"), py::arg("mean_latency_ms"),
         py::arg("recall_at_10_ci95"), py::arg("slices"), py::arg("exact_identifier_recall"));
  vt::bind::def_record(
      er, {.frozen = false, .dict_methods = {}}, vt::bind::field("n_queries", &EvalReportRec::n_queries, "int"),
      vt::bind::field("recall_at_5", &EvalReportRec::recall_at_5, "float"),
      vt::bind::field("recall_at_10", &EvalReportRec::recall_at_10, "float"), vt::bind::field("mrr", &EvalReportRec::mrr, "float"),
      vt::bind::field("ndcg_at_10", &EvalReportRec::ndcg_at_10, "float"),
      vt::bind::field("top3_chunk_hit", &EvalReportRec::top3_chunk_hit, "float"),
      vt::bind::field("top5_document_hit", &EvalReportRec::top5_document_hit, "float"),
      vt::bind::field("mean_latency_ms", &EvalReportRec::mean_latency_ms, "float"),
      vt::bind::field("recall_at_10_ci95", &EvalReportRec::recall_at_10_ci95, "float"),
      vt::bind::field("slices", &EvalReportRec::slices, "list[core.embeddings.eval.SliceReport]"),
      vt::bind::field("exact_identifier_recall", &EvalReportRec::exact_identifier_recall, "float | None"));
  er.def("as_dict", &report_as_dict, "The JSON-ready map, rounded: metrics to 4 decimals, latency to 3.");

  py::class_<GateResultRec> gr(m, "GateResult", "The outcome of the release gates.");
  gr.def(py::init([](vt::bind::As<"bool"> passed, vt::bind::As<"list[str] | None"> reasons) {
           // The default is None and not a list, so each result gets its own list of reasons.
           if (reasons.is_none()) reasons = py::list();
           return GateResultRec{passed, reasons};
         }),
         py::arg("passed"), py::arg("reasons") = py::none());
  vt::bind::def_record(gr, {.frozen = false, .dict_methods = {}}, vt::bind::field("passed", &GateResultRec::passed),
                       vt::bind::field("reasons", &GateResultRec::reasons));

  // These functions are registered through the C API, which lets them receive the raw argument
  // array instead of passing through pybind11's dispatcher. The loop stops at the row with a null
  // name.
  for (PyMethodDef* def = metric_defs; def->ml_name; ++def) {
    py::object fn = py::reinterpret_steal<py::object>(PyCFunction_NewEx(def, nullptr, py::str(kModule).ptr()));
    if (!fn) throw py::error_already_set();
    m.attr(def->ml_name) = fn;
  }
  m.def(
      "_ci95",
      [](py::object values) {
        std::vector<double> v;
        // The values become doubles from a snapshot, so any iterable works and a conversion error
        // is raised before the half-width is computed.
        for (py::handle x : vt::bind::list_copy(values)) v.push_back(as_double(x));
        return ev::ci95(v);
      },
      py::arg("values"));

  m.def("scan_for_leakage", &scan_for_leakage, py::arg("text"),
        "The source texts of the leakage patterns found in text, in table order.");
  m.def("assert_fixtures_clean", &assert_fixtures_clean, py::arg("judgments"),
        "Raises LeakageError at the first judgment whose query looks sensitive.");
  // The two thresholds can be given by keyword alone, which keeps them from being swapped by
  // position: both are plain floats.
  m.def("check_release_gates", &check_release_gates, py::arg("candidate"), py::arg("baseline"), py::kw_only(),
        py::arg("max_recall_regression") = 0.01, py::arg("min_exact_identifier_recall") = 0.95, "Whether the candidate report passes the release gates against the baseline, with the reasons when it does not.");

  // Dynamic attributes give each instance a dict, so _score_query can be replaced on a single
  // evaluator. evaluate looks the step up on the object for this reason.
  py::class_<Evaluator> evaluator(m, "RetrievalEvaluator", py::dynamic_attr(),
                                  "Scores a retriever against relevance judgments.");
  py::object perf_counter = py::module_::import("time").attr("perf_counter");
  evaluator
      .def(py::init([perf_counter](py::object floor, py::object clock) {
             // Leaving the clock out selects the direct C++ reading, while time.perf_counter is
             // still stored so that _clock has a callable to show. Passing time.perf_counter
             // explicitly leaves the flag false, and each reading is then a Python call.
             const bool monotonic = clock.is_none();
             return Evaluator{floor, monotonic ? perf_counter : clock, monotonic};
           }),
           py::kw_only(), py::arg("slice_recall_floor") = 0.5, py::arg("clock") = py::none())
      .def_property_readonly("_floor", [](const Evaluator& e) { return e.floor; })
      .def_property_readonly("_clock", [](const Evaluator& e) { return e.clock; })
      .def("evaluate", &evaluate, py::arg("judgments"), py::arg("retriever"), "The evaluation report of a retriever over the judgments.")
      .def(
          "_score_query",
          [](py::object self, py::object j, py::object retriever) {
            const Evaluator& e = self.cast<const Evaluator&>();
            ev::QueryResult r = score_one(e, j, retriever);
            // The judgment is viewed again because the C++ result holds text copies, while the
            // record should carry the original objects. For a host's own judgment type this reads
            // its attributes a second time.
            JudgmentView v = view_of(j);
            return result_record(r, v.query_id, v.slice, v.exact);
          },
          py::arg("j"), py::arg("retriever"));
}

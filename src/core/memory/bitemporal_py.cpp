// core.memory.bitemporal: bitemporal versions over a host's store. Identity
// and content values are the host's own objects, compared with Python's ==;
// instants are timezone-aware datetimes, handed back in UTC.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>

#include "bind/annotated.hpp"
#include "bind/lazy.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/memory/bitemporal.hpp"
#include "vt/errors.hpp"

namespace py = pybind11;
namespace bt = vt::memory::bitemporal;

// Plugs Python objects into the templated versioning core, which uses this trait for value
// comparison and null tests. The specialisation has to be visible before the aliases and classes
// below cause the template to be instantiated for py::object.
template <>
struct vt::memory::bitemporal::ValueTraits<py::object> {
  // Python's own equality decides, so 1 and 1.0 count as the same value. PyObject_RichCompareBool
  // treats an object as equal to itself without calling __eq__, so one NaN object matches itself
  // while two separate NaN objects do not.
  static bool equal(const py::object& a, const py::object& b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    // A negative result means the host's __eq__ raised. The pending Python error is turned into a
    // C++ exception here, so it is not mistaken for "not equal".
    if (r < 0) throw py::error_already_set();
    return r == 1;
  }
  static bool is_null(const py::object& v) { return v.is_none(); }
};

namespace {

using Rec = bt::VersionRecord<py::object>;
using RecPtr = bt::RecordPtr<py::object>;
using Entries = bt::Entries<py::object>;

// Python's datetime pieces, kept for the process (never released, so nothing
// is freed after the interpreter is gone).
struct Clock {
  // The zero point for both directions of conversion. Its UTC tzinfo is also what makes every
  // datetime handed back a UTC one, because adding a timedelta keeps the tzinfo.
  py::object epoch;        // datetime(1970, 1, 1, tzinfo=timezone.utc)
  py::object microsecond;  // timedelta(microseconds=1)
  py::object timedelta;
};

// Hands out the cached pieces that to_instant and to_datetime share. Filling the cache imports a
// Python module, so callers must hold the GIL.
const Clock& time_parts() {
  static vt::bind::Lazy<Clock> c;
  return c.get([] {
    py::module_ dt = py::module_::import("datetime");
    py::object utc = dt.attr("timezone").attr("utc");
    return Clock{dt.attr("datetime")(1970, 1, 1, py::arg("tzinfo") = utc),
                 dt.attr("timedelta")(py::arg("microseconds") = 1), dt.attr("timedelta")};
  });
}

// Adopts the new reference returned by a C API call. It suits only functions that return an owned
// reference and set a Python error when they return null; a borrowed reference passed here would
// be released once too often.
py::object checked(PyObject* p) {
  if (!p) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(p);
}

// A naive datetime or a non-datetime fails here with Python's own TypeError.
bt::Instant to_instant(py::handle value) {
  // Subtracting two aware datetimes compares them in UTC, so the caller's offset disappears here:
  // 01:00+01:00 on 1 January 1970 gives a zero delta.
  py::object delta = checked(PyNumber_Subtract(value.ptr(), time_parts().epoch.ptr()));
  // A timedelta holds whole microseconds, so this division is exact and avoids the rounding of
  // total_seconds(), which is a float. One second after the epoch gives 1000000, and one
  // microsecond before it gives -1.
  py::object micros = checked(PyNumber_FloorDivide(delta.ptr(), time_parts().microsecond.ptr()));
  // Python's years 1 to 9999 span about 3.2e17 microseconds, which fits comfortably in a signed
  // 64-bit count.
  return bt::Instant(std::chrono::microseconds(micros.cast<long long>()));
}

// None becomes an empty optional, which leaves the meaning of "not given" to the C++ core. Other
// values go through the same checks as a required instant.
std::optional<bt::Instant> opt_instant(py::handle value) {
  if (value.is_none()) return std::nullopt;
  return to_instant(value);
}

// The inverse of to_instant: a count of 1000000 becomes 1970-01-01 00:00:01 UTC. An instant
// outside the range of Python's datetime surfaces as the Python exception raised by the
// arithmetic.
py::object to_datetime(bt::Instant t) {
  py::object delta = time_parts().timedelta(py::arg("microseconds") = t.time_since_epoch().count());
  return checked(PyNumber_Add(time_parts().epoch.ptr(), delta.ptr()));
}

py::object opt_datetime(const std::optional<bt::Instant>& t) { return t ? to_datetime(*t) : py::none(); }

// Keys are held as UTF-8 std::string, so a non-string key such as 1 is refused rather than
// converted to "1". The what argument names the offending mapping in the message.
std::string key_text(py::handle key, const char* what) {
  if (!PyUnicode_Check(key.ptr())) throw vt::TypeError(std::string(what) + " keys must be strings");
  return key.cast<std::string>();
}

// A mapping's entries in its iteration order.
Entries mapping_entries(py::handle mapping, const char* what) {
  Entries out;
  // Calling items() instead of requiring a dict lets other mapping types through. The result is
  // kept in a local so that it outlives the loop over it.
  py::object items = mapping.attr("items")();
  for (py::handle item : items) {
    auto pair = py::reinterpret_borrow<py::tuple>(item);
    // The value takes its own reference, so it stays alive after the item tuple and the items view
    // are gone. It is the host's object itself, so later changes to a mutable value show through
    // the entry.
    out.emplace_back(key_text(pair[0], what), py::reinterpret_borrow<py::object>(pair[1]));
  }
  return out;
}

// An identity key as given: any sequence of (key, value) pairs.
Entries pair_entries(py::handle pairs) {
  // Accepts what identity_to_py produces, so a key read from a record can be passed straight back.
  // The order is kept as given; nothing is sorted here, unlike in freeze_identity.
  Entries out;
  for (py::handle item : pairs) {
    // The tuple constructor converts other sequences, so a list such as ["id", 7] works as well as
    // a tuple. The size test has to come before pair[0] and pair[1] are read.
    py::tuple pair = py::tuple(py::reinterpret_borrow<py::object>(item));
    if (pair.size() != 2) throw vt::ValueError("identity key entries must be (key, value) pairs");
    out.emplace_back(key_text(pair[0], "identity"), py::reinterpret_borrow<py::object>(pair[1]));
  }
  return out;
}

// Builds a tuple of pairs in entry order. Being a tuple, the key can be hashed by a host store
// whenever its values can be.
py::tuple identity_to_py(const Entries& entries) {
  py::tuple out(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) out[i] = py::make_tuple(entries[i].first, entries[i].second);
  return out;
}

// Makes a new dict on each call, so adding or removing keys in it leaves the record unchanged. The
// values are still the shared host objects.
py::dict content_to_py(const Entries& entries) {
  py::dict out;
  for (const auto& [k, v] : entries) out[py::str(k)] = v;
  return out;
}

py::object record_to_py(const RecPtr& rec) {
  if (!rec) return py::none();
  // The core hands out pointers to const records, while the Python class is registered with a
  // non-const shared_ptr holder, so the const has to be cast away. Python still gets read-only
  // access, since the class exposes its fields as read-only properties.
  return py::cast(std::const_pointer_cast<Rec>(rec));
}

// Shares ownership with the Python object instead of copying the record, so the pointer stays
// valid after the Python reference is dropped. An object of an unrelated type makes the cast
// throw.
RecPtr record_of(py::handle obj) { return py::cast<std::shared_ptr<Rec>>(obj); }

// Python face of the storage interface: the methods raise until a subclass
// provides them.
struct StoreBase {
  virtual ~StoreBase() = default;
};

// Deriving from StoreBase makes the reference store an instance of BitemporalStore in Python,
// while the real work stays in the wrapped C++ store.
struct PyInMemoryStore : StoreBase {
  bt::InMemoryBitemporalStore<py::object> store;
};

// Any other store (a Python subclass, or an object with the four methods)
// is driven through its Python methods.
class PyStoreAdapter : public bt::BitemporalStore<py::object> {
 public:
  // Keeps a reference to the host's store for as long as the adapter lives, which in with_store is
  // a single call.
  explicit PyStoreAdapter(py::object store) : store_(std::move(store)) {}

  RecPtr get_current(const std::string& kind, const std::string& scope_key, const Entries& identity) override {
    // The identity crosses as a tuple of pairs, not as a dict, matching the signature that
    // BitemporalStore documents. None from the host maps to a null pointer, the core's sign for
    // "no current version".
    py::object found = store_.attr("get_current")(kind, scope_key, identity_to_py(identity));
    return found.is_none() ? nullptr : record_of(found);
  }
  void append(RecPtr record) override { store_.attr("append")(record_to_py(record)); }
  void mark_superseded(const std::string& version_id, const std::string& scope_key, bt::Instant superseded_at,
                       bt::Instant valid_to) override {
    // The last three arguments go by keyword because the Python interface declares them
    // keyword-only. A host method therefore has to use exactly these parameter names.
    store_.attr("mark_superseded")(version_id, py::arg("scope_key") = scope_key,
                                   py::arg("superseded_at") = to_datetime(superseded_at),
                                   py::arg("valid_to") = to_datetime(valid_to));
  }
  std::vector<RecPtr> get_versions(const std::string& kind, const std::string& scope_key,
                                   const Entries& identity) override {
    std::vector<RecPtr> out;
    // Any iterable will do, including a generator. Each row is taken into shared ownership at
    // once, because the handle itself is only borrowed during its step of the loop. The host's
    // order is kept.
    for (py::handle row : store_.attr("get_versions")(kind, scope_key, identity_to_py(identity)))
      out.push_back(record_of(row));
    return out;
  }

 private:
  py::object store_;
};

struct PyVersioner {
  py::object store;
};

// Runs f with the C++ store behind `store`: the reference store directly,
// anything else through its Python methods.
template <class F>
decltype(auto) with_store(const py::object& store, F&& f) {
  // The test is for the exact type, not isinstance. A Python subclass of InMemoryBitemporalStore
  // therefore takes the adapter path, where its overridden methods are called; the direct path
  // would bypass them.
  if (py::type::of(store).is(py::type::of<PyInMemoryStore>())) return f(store.cast<PyInMemoryStore&>().store);
  // The adapter lives on this stack frame, so f must not return a reference or pointer into it.
  // The callers below return their results by value. Both calls of f must also deduce the same
  // return type.
  PyStoreAdapter adapter(store);
  return f(adapter);
}

py::list records_to_list(const std::vector<RecPtr>& rows) {
  py::list out;
  for (const auto& row : rows) out.append(record_to_py(row));
  return out;
}

}  // namespace

PYBIND11_MODULE(bitemporal, m) {
  vt::bind::install_common(m);
  m.doc() = "Bitemporal versions: event time and record time for every version of a logical record.";
  // Fills the cache at import, so a failure to load the datetime pieces shows up there and not in
  // the middle of a later call.
  time_parts();

  m.def("utcnow", [] { return to_datetime(bt::utcnow()); }, "The current time as a timezone-aware UTC datetime.");
  // Keys are checked and copied in mapping order first, then sorted by the core. Thus {"b": 2,
  // "a": 1} gives (("a", 1), ("b", 2)), and two dicts with the same items in different order give
  // the same key.
  m.def(
      "freeze_identity",
      [](vt::bind::As<"dict[str, Any]"> identity) { return identity_to_py(bt::freeze_identity(mapping_entries(identity, "identity"))); },
      py::arg("identity"), "The identity key: the mapping's (key, value) pairs sorted by key, as a tuple.");

  // The shared_ptr holder lets Python objects and C++ stores own the same record together.
  // record_to_py and record_of depend on this holder type.
  py::class_<Rec, std::shared_ptr<Rec>> rec(m, "VersionRecord", "One immutable version of a logical record.");
  rec.def(py::init([](std::string version_id, std::string kind, std::string scope_key, vt::bind::As<"tuple[tuple[str, Any], ...]"> identity,
                      vt::bind::As<"dict[str, Any]"> content, vt::bind::As<"datetime.datetime"> valid_from, vt::bind::As<"Optional[datetime.datetime]"> valid_to, vt::bind::As<"datetime.datetime"> recorded_at,
                      vt::bind::As<"Optional[datetime.datetime]"> superseded_at) {
            // Fields are converted one after another into a fresh record, so a bad key or a naive
            // datetime raises before any Python object holds a half-filled one. valid_to and
            // superseded_at have no default: an open version must pass None explicitly.
            auto r = std::make_shared<Rec>();
            r->version_id = std::move(version_id);
            r->kind = std::move(kind);
            r->scope_key = std::move(scope_key);
            r->identity = pair_entries(identity);
            r->content = mapping_entries(content, "content");
            r->valid_from = to_instant(valid_from);
            r->valid_to = opt_instant(valid_to);
            r->recorded_at = to_instant(recorded_at);
            r->superseded_at = opt_instant(superseded_at);
            return r;
          }),
          py::arg("version_id"), py::arg("kind"), py::arg("scope_key"), py::arg("identity"), py::arg("content"),
          py::arg("valid_from"), py::arg("valid_to"), py::arg("recorded_at"), py::arg("superseded_at"));
  rec.def_property_readonly("version_id", [](const Rec& r) { return r.version_id; });
  rec.def_property_readonly("kind", [](const Rec& r) { return r.kind; });
  rec.def_property_readonly("scope_key", [](const Rec& r) { return r.scope_key; });
  rec.def_property_readonly("identity", [](const Rec& r) { return identity_to_py(r.identity); });
  rec.def_property_readonly("content", [](const Rec& r) { return content_to_py(r.content); });
  // Instants do not remember the offset they came with: 12:00+02:00 given to the constructor reads
  // back as 10:00+00:00, the same moment.
  rec.def_property_readonly("valid_from", [](const Rec& r) { return to_datetime(r.valid_from); });
  rec.def_property_readonly("valid_to", [](const Rec& r) { return opt_datetime(r.valid_to); });
  rec.def_property_readonly("recorded_at", [](const Rec& r) { return to_datetime(r.recorded_at); });
  rec.def_property_readonly("superseded_at", [](const Rec& r) { return opt_datetime(r.superseded_at); });
  // The names follow the constructor's parameter order. A field added to the record needs a
  // constructor argument, a property and an entry here.
  vt::bind::detail::finish_record(rec,
                                  {"version_id", "kind", "scope_key", "identity", "content", "valid_from",
                                   "valid_to", "recorded_at", "superseded_at"},
                                  {.frozen = true, .dict_methods = {}});

  py::class_<StoreBase, std::shared_ptr<StoreBase>> base(
      m, "BitemporalStore", "The storage a host implements: get_current, append, mark_superseded, get_versions.");
  // Gives Python subclasses a base __init__ to call. A subclass that leaves out a method can still
  // be constructed; the error comes when that method is called.
  base.def(py::init<>());
  base.def(
      "get_current",
      [](py::handle, vt::bind::As<"str">, vt::bind::As<"str">, vt::bind::As<"tuple[tuple[str, Any], ...]">) -> py::object {
        throw vt::NotImplementedError("BitemporalStore.get_current");
      },
      py::arg("kind"), py::arg("scope_key"), py::arg("identity"),
      "The current version of the logical record, or None.");
  base.def(
      "append", [](py::handle, py::handle) { throw vt::NotImplementedError("BitemporalStore.append"); },
      py::arg("record"),
      "Stores one new version.");
  base.def(
      "mark_superseded",
      [](py::handle, vt::bind::As<"str">, vt::bind::As<"str">, vt::bind::As<"datetime.datetime">,
         vt::bind::As<"datetime.datetime">) { throw vt::NotImplementedError("BitemporalStore.mark_superseded"); },
      py::arg("version_id"), py::kw_only(), py::arg("scope_key"), py::arg("superseded_at"), py::arg("valid_to"),
      "Closes a version: sets when it was superseded and the end of its validity.");
  base.def(
      "get_versions",
      [](py::handle, vt::bind::As<"str">, vt::bind::As<"str">, vt::bind::As<"tuple[tuple[str, Any], ...]">) -> py::object {
        throw vt::NotImplementedError("BitemporalStore.get_versions");
      },
      py::arg("kind"), py::arg("scope_key"), py::arg("identity"),
      "Every version of the logical record, in append order.");

  // Registered after StoreBase because pybind11 needs the base class to be known before a class
  // that derives from it.
  py::class_<PyInMemoryStore, StoreBase, std::shared_ptr<PyInMemoryStore>> mem(
      m, "InMemoryBitemporalStore", "The reference store: every version in one list, in append order.");
  mem.def(py::init<>());
  mem.def(
      "get_current",
      [](PyInMemoryStore& s, const std::string& kind, const std::string& scope_key, vt::bind::As<"tuple[tuple[str, Any], ...]"> identity) {
        return record_to_py(s.store.get_current(kind, scope_key, pair_entries(identity)));
      },
      py::arg("kind"), py::arg("scope_key"), py::arg("identity"),
      "The current version of the logical record, or None.");
  // The store receives shared ownership of the very record the caller holds, not a copy of it.
  mem.def(
      "append", [](PyInMemoryStore& s, std::shared_ptr<Rec> record) { s.store.append(std::move(record)); },
      py::arg("record"),
      "Stores one new version.");
  mem.def(
      "mark_superseded",
      [](PyInMemoryStore& s, const std::string& version_id, const std::string& scope_key, vt::bind::As<"datetime.datetime"> superseded_at,
         vt::bind::As<"datetime.datetime"> valid_to) {
        // Both datetimes are converted before the store is entered, so an invalid one raises with
        // the version untouched.
        s.store.mark_superseded(version_id, scope_key, to_instant(superseded_at), to_instant(valid_to));
      },
      py::arg("version_id"), py::kw_only(), py::arg("scope_key"), py::arg("superseded_at"), py::arg("valid_to"),
      "Closes a version: sets when it was superseded and the end of its validity.");
  mem.def(
      "get_versions",
      [](PyInMemoryStore& s, const std::string& kind, const std::string& scope_key, vt::bind::As<"tuple[tuple[str, Any], ...]"> identity) {
        return records_to_list(s.store.get_versions(kind, scope_key, pair_entries(identity)));
      },
      py::arg("kind"), py::arg("scope_key"), py::arg("identity"),
      "Every version of the logical record, in append order.");
  // The local vector is a copy, so if that host code appends to this same store, the loop in
  // records_to_list still walks a stable list.
  mem.def_property_readonly("_rows", [](const PyInMemoryStore& s) {
    const std::vector<RecPtr> rows = s.store.rows();  // building objects may run host code
    return records_to_list(rows);
  });

  m.def(
      "select_version",
      [](py::iterable versions, vt::bind::As<"Optional[datetime.datetime]"> valid_at, vt::bind::As<"Optional[datetime.datetime]"> recorded_at) {
        std::vector<RecPtr> rows;
        // The iterable is read to its end before the choice is made, so a generator is used up. No
        // store is involved, which lets a host apply the core's selection rule to rows it fetched
        // itself.
        for (py::handle v : versions) rows.push_back(record_of(v));
        return record_to_py(bt::select_version(rows, opt_instant(valid_at), opt_instant(recorded_at)));
      },
      py::arg("versions"), py::kw_only(), py::arg("valid_at") = py::none(), py::arg("recorded_at") = py::none(),
      "The version that answers the as-of question, or None.");

  py::class_<bt::VersionWrite> write(m, "VersionWrite", "The outcome of a write: the version and whether it is new.");
  write.def(py::init([](std::string version_id, bool created) { return bt::VersionWrite{std::move(version_id), created}; }),
            py::arg("version_id"), py::arg("created"));
  // The fields need no conversion, so member pointers are enough here, whereas VersionRecord needs
  // hand-written properties to turn entries and instants into Python objects.
  vt::bind::def_record(write, {.frozen = true, .dict_methods = {}},
                       vt::bind::field("version_id", &bt::VersionWrite::version_id),
                       vt::bind::field("created", &bt::VersionWrite::created));

  py::class_<PyVersioner> ver(m, "BitemporalVersioner", "Version-on-write over a host's BitemporalStore.");
  // Accepts any object without checking it. A store that lacks one of the four methods fails at
  // the first operation that calls that method.
  ver.def(py::init([](py::object store) { return PyVersioner{std::move(store)}; }), py::arg("store"));
  ver.def_property_readonly("_store", [](const PyVersioner& v) { return v.store; });
  ver.def(
      "write_version",
      [](PyVersioner& v, const std::string& kind, const std::string& scope_key, vt::bind::As<"dict[str, Any]"> identity,
         vt::bind::As<"dict[str, Any]"> content, vt::bind::As<"Optional[datetime.datetime]"> valid_from, vt::bind::As<"Optional[datetime.datetime]"> now) {
        // All arguments become C++ values before the store is reached, so a non-string key or a
        // naive datetime raises without reading or writing anything.
        Entries id = mapping_entries(identity, "identity");
        Entries body = mapping_entries(content, "content");
        auto start = opt_instant(valid_from);
        auto at = opt_instant(now);
        // A versioner is built for each call and keeps nothing between calls; the lasting state is
        // in the host's store. An omitted valid_from or now arrives as an empty optional for the
        // core to resolve.
        return with_store(v.store, [&](bt::BitemporalStore<py::object>& s) {
          return bt::BitemporalVersioner<py::object>(s).write_version(kind, scope_key, id, body, start, at);
        });
      },
      py::kw_only(), py::arg("kind"), py::arg("scope_key"), py::arg("identity"), py::arg("content"),
      py::arg("valid_from") = py::none(), py::arg("now") = py::none(),
      "Writes the content as the current version: unchanged content keeps the current one, changed content supersedes it.");
  ver.def(
      "current",
      [](PyVersioner& v, const std::string& kind, const std::string& scope_key, vt::bind::As<"dict[str, Any]"> identity) {
        Entries id = mapping_entries(identity, "identity");
        // The record is turned into a Python object after with_store has returned. That works
        // although the adapter is gone by then, because the returned pointer shares ownership of
        // the record.
        return record_to_py(with_store(v.store, [&](bt::BitemporalStore<py::object>& s) {
          return bt::BitemporalVersioner<py::object>(s).current(kind, scope_key, id);
        }));
      },
      py::arg("kind"), py::arg("scope_key"), py::arg("identity"),
      "The current version of the logical record, or None.");
  ver.def(
      "as_of",
      [](PyVersioner& v, const std::string& kind, const std::string& scope_key, vt::bind::As<"dict[str, Any]"> identity,
         vt::bind::As<"Optional[datetime.datetime]"> valid_at, vt::bind::As<"Optional[datetime.datetime]"> recorded_at) {
        Entries id = mapping_entries(identity, "identity");
        // The two instants are independent: valid_at asks about event time and recorded_at about
        // what had been recorded by then, so either can be given without the other.
        auto valid = opt_instant(valid_at);
        auto recorded = opt_instant(recorded_at);
        return record_to_py(with_store(v.store, [&](bt::BitemporalStore<py::object>& s) {
          return bt::BitemporalVersioner<py::object>(s).as_of(kind, scope_key, id, valid, recorded);
        }));
      },
      py::arg("kind"), py::arg("scope_key"), py::arg("identity"), py::kw_only(), py::arg("valid_at") = py::none(),
      py::arg("recorded_at") = py::none(),
      "The version valid at valid_at as it was recorded at recorded_at (both default to now), or None.");
  ver.def(
      "retire",
      [](PyVersioner& v, const std::string& kind, const std::string& scope_key, vt::bind::As<"dict[str, Any]"> identity,
         vt::bind::As<"Optional[datetime.datetime]"> now) {
        // The identity is given as a mapping, as in the other versioner methods, while the store
        // methods above take the frozen tuple of pairs.
        Entries id = mapping_entries(identity, "identity");
        auto at = opt_instant(now);
        return with_store(v.store, [&](bt::BitemporalStore<py::object>& s) {
          return bt::BitemporalVersioner<py::object>(s).retire(kind, scope_key, id, at);
        });
      },
      py::arg("kind"), py::arg("scope_key"), py::arg("identity"), py::kw_only(), py::arg("now") = py::none(),
      "Ends the current version's validity now; False when there is none.");
}

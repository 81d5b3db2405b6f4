// core.memory.workspace_recall: project memory. Records, stores and the
// service are C++; a host may implement WorkspaceRecallStore in Python.
// Records are Python objects the host's threads share, so C++ touches them
// only holding the GIL; a store that does I/O works on copies without it.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "bind/annotated.hpp"
#include "bind/exceptions.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/lazy.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/memory/workspace_recall.hpp"
#include "core/memory/workspace_recall_py.hpp"
#include "core/memory/workspace_recall_sqlite.hpp"

namespace py = pybind11;
namespace mem = vt::memory;
using mem::Authorization;
using mem::MemoryMetrics;
using mem::OptText;
using mem::RecordPtr;
using mem::WorkspaceRecallRecord;
using Store = mem::WorkspaceRecallStore;
using StorePtr = std::shared_ptr<Store>;

namespace {

// A dict or a subclass of it is answered by the fast check, without a look at collections.abc.
// Other objects are tested against the Mapping class, which the static Lazy fetches when it is
// first needed, so both conversions below also accept mappings that are not dicts.
bool is_mapping(py::handle obj) {
  if (PyDict_Check(obj.ptr())) return true;
  static vt::bind::Lazy<py::object> mapping;
  return py::isinstance(obj, mapping.get([] { return py::module_::import("collections.abc").attr("Mapping"); }));
}

// Shared by the record's constructor and its metadata setter, so both refuse the same input: None,
// a list or a string ends in a TypeError that names the type received. An empty mapping is
// accepted.
vt::json::Value metadata_json(py::handle metadata) {
  if (!is_mapping(metadata))
    throw py::type_error("metadata must be a mapping, not " +
                         py::str(py::type::handle_of(metadata).attr("__name__")).cast<std::string>());
  // The converter is handed a dict in both cases: a dict goes in as it is with one more reference,
  // and another mapping is first copied into a new dict.
  py::object as_dict = PyDict_Check(metadata.ptr()) ? py::reinterpret_borrow<py::object>(metadata)
                                                    : py::object(py::dict(py::reinterpret_borrow<py::object>(metadata)));
  return vt::bind::to_json(as_dict);
}

// A legacy map as JSON; values without a JSON form keep their text form.
vt::json::Value legacy_json(py::handle item) {
  // Unlike metadata_json this refuses nothing by shape. A mapping that is not a dict becomes one,
  // and an item that is no mapping goes on unchanged, which lets the service see malformed legacy
  // items and count them instead of failing at the first.
  py::object value = is_mapping(item) && !PyDict_Check(item.ptr())
                         ? py::object(py::dict(py::reinterpret_borrow<py::object>(item)))
                         : py::reinterpret_borrow<py::object>(item);
  return vt::bind::to_json(value, {.default_str = true});
}

// Takes an object by its Python truth value, so 0, "" and None count as false and a non-empty list
// as true. PyObject_IsTrue gives -1 when the object's own __bool__ or __len__ raises; that Python
// error is passed on rather than read as true.
bool truth(py::handle v) {
  int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t == 1;
}

std::set<std::string> project_set(py::handle ids) {
  std::set<std::string> out;
  for (py::handle id : ids) {
    // The explicit check matters because pybind11's conversion to std::string also takes bytes;
    // without it b"p1" would be granted as the project "p1". One bad element fails the whole call,
    // and duplicates collapse in the set.
    if (!PyUnicode_Check(id.ptr())) throw py::type_error("granted_project_ids must hold strings");
    out.insert(id.cast<std::string>());
  }
  return out;
}

// Builds a new frozenset at each call, by way of a list because PyFrozenSet_New takes an iterable.
// It returns a new reference, hence steal and not borrow.
py::object frozenset_of(const std::set<std::string>& ids) {
  py::list items;
  for (const auto& id : ids) items.append(py::str(id));
  return py::reinterpret_steal<py::object>(PyFrozenSet_New(items.ptr()));
}

// Lets a host implement the store in Python. Each call takes the GIL
// through the exit gate.
class PyStore : public Store {
 public:
  RecordPtr get(const std::string& org_id, const OptText& project_id, const std::string& record_id) override {
    // A host that returns None for an unknown id yields a null RecordPtr, the "no record" value
    // that remove below tests for.
    return call<RecordPtr>("get", org_id, project_id, record_id);
  }
  void put(const std::string& org_id, const OptText& project_id, RecordPtr record) override {
    // The record crosses as its shared pointer, so the host's put receives the shared object
    // itself and not a copy. Whatever that method returns is ignored.
    call<void>("put", org_id, project_id, record);
  }
  // The host's delete returns nothing, so whether it removed a record is
  // asked of its get, before and after.
  bool remove(const std::string& org_id, const OptText& project_id, const std::string& record_id) override {
    return vt::bind::with_gil([&] {
      // The Python name is "delete", which C++ reserves, so the C++ method is called remove.
      // Looking the override up first makes a missing delete fail before the host's get is called.
      py::function f = override_of("delete");
      // The host's delete is called even when nothing is stored. For an absent id stored is false,
      // delete runs, the && skips the second get and the result is false; for a present one the
      // result is true only if the second get finds nothing.
      const bool stored = get(org_id, project_id, record_id) != nullptr;
      f(org_id, project_id, record_id);
      return stored && get(org_id, project_id, record_id) == nullptr;
    });
  }
  // Whatever iterable the host returns is walked once.
  std::vector<RecordPtr> list_all(const std::string& org_id, const OptText& project_id) override {
    return vt::bind::with_gil([&] {
      py::object result = override_of("list_all")(org_id, project_id);
      std::vector<RecordPtr> out;
      // The iterable may be a generator, since it is read only here. An item that is no record
      // makes the cast throw, and an error raised while iterating is passed on; either way the
      // caller gets no partial list.
      for (py::handle item : result) out.push_back(item.cast<RecordPtr>());
      return out;
    });
  }
  void add_quarantine(const std::string& org_id, const OptText& project_id, const vt::json::Value& raw) override {
    call<void>("add_quarantine", org_id, project_id, raw);
  }
  std::int64_t quarantine_count(const std::string& org_id, const OptText& project_id) override {
    return call<std::int64_t>("quarantine_count", org_id, project_id);
  }

 private:
  // The host's method (GIL held); a missing one fails as pybind11's pure
  // virtual calls do.
  py::function override_of(const char* name) const {
    // pybind11 also finds no override when the lookup comes from the overriding method of the same
    // object. A host method that calls super().get(...) therefore ends in the failure below, not
    // in endless recursion.
    py::function f = py::get_override(static_cast<const Store*>(this), name);
    if (!f) py::pybind11_fail(std::string("Tried to call pure virtual function \"WorkspaceRecallStore::") + name + "\"");
    return f;
  }
  template <class R, class... A>
  R call(const char* name, const A&... args) const {
    // The lookup, the argument conversion, the call and the cast of the result share one hold of
    // the GIL. The result object is also released inside it, so only the C++ value leaves the
    // lambda.
    return vt::bind::with_gil([&]() -> R {
      py::object result = override_of(name)(args...);
      if constexpr (!std::is_void_v<R>) return result.cast<R>();
    });
  }
};

// These are the Python names, so "delete" and not "remove". A further operation needs an entry
// here as well as its method in PyStore and GilStore and its def on the class; without the entry,
// a host class that lacks it would be built and fail only when the operation is called.
constexpr const char* kStoreOps[] = {"get", "put", "delete", "list_all", "add_quarantine", "quarantine_count"};

// An abstract base class refuses instances that lack any of the six operations.
void install_abstract_check(py::class_<Store, PyStore, StorePtr>& cls) {
  // Both are read before __init__ is replaced. If the original were looked up inside the wrapper,
  // it would find the wrapper itself and recurse.
  py::object base = cls;
  py::object original = cls.attr("__init__");
  cls.attr("__init__") = py::cpp_function(
      [base, original](py::handle self) {
        py::object type = py::type::of(self);
        std::vector<std::string> missing;
        // A name that the host's class does not override resolves to the very function object of
        // the base, so identity shows it is missing. The check looks at the class and not the
        // instance: a method set on self does not count, while one inherited from a Python base or
        // mixin does.
        for (const char* name : kStoreOps)
          if (type.attr(name).is(base.attr(name))) missing.push_back(name);
        if (!missing.empty()) {
          // kStoreOps lists put before delete, so a class Notes lacking those two needs the sort
          // to read: Can't instantiate abstract class Notes without an implementation for abstract
          // methods 'delete', 'put'.
          std::sort(missing.begin(), missing.end());  // as abc words it
          std::string msg = "Can't instantiate abstract class " + py::str(type.attr("__name__")).cast<std::string>() +
                            " without an implementation for abstract method" + (missing.size() > 1 ? "s " : " ");
          for (size_t i = 0; i < missing.size(); ++i) msg += (i ? ", '" : "'") + missing[i] + "'";
          throw py::type_error(msg);
        }
        // Reached only when the six operations are there; this builds the C++ PyStore behind the
        // Python object. The wrapper takes self alone, so a host class with its own constructor
        // arguments has to call super().__init__() without them.
        original(self);
      },
      py::name("__init__"), py::is_method(cls));
}

// One unique object that stands for "argument not given". Comparing with it by identity tells an
// omitted metadata or created_at from an explicit None, which is refused with a TypeError.
py::object sentinel() {
  static vt::bind::Lazy<py::object> s;
  return s.get([] { return py::module_::import("builtins").attr("object")(); });
}

// The callable must not touch Python objects or their reference counts, because other Python
// threads run meanwhile. Convert the arguments before the call and the result after it.
template <class F>
decltype(auto) nogil(F&& f) {
  return vt::bind::without_gil(std::forward<F>(f));
}

// Records are shared with Python: the in-memory store hands out the very
// objects it was given, and a caller's record may be touched by other Python
// threads. So the service and the in-memory store run holding the GIL (they
// never block); a store that does I/O gets a copy of each record taken under
// the GIL and runs without it; a Python store takes the GIL itself.
bool runs_without_gil(const Store& s) {
  // The test names the two kinds that keep the GIL, so a new C++ store class counts as one that
  // does I/O unless it is added here or derives from one of them. The dynamic_cast sees the real
  // type behind the Store reference and covers subclasses.
  return !dynamic_cast<const mem::InMemoryWorkspaceRecallStore*>(&s) && !dynamic_cast<const PyStore*>(&s);
}

// A null pointer passes through as null. Otherwise the store gets its own record, and later
// assignments to the caller's record do not reach it.
RecordPtr copy_of(const RecordPtr& r) { return r ? std::make_shared<WorkspaceRecallRecord>(*r) : r; }

template <class F>
decltype(auto) on_store(const Store& s, F&& f) {
  // While the GIL is off other Python threads may run, so a service operation made of several
  // store calls can have their work in between. Do not rely on the GIL to make such an operation
  // atomic.
  if (runs_without_gil(s)) return nogil(std::forward<F>(f));
  return std::forward<F>(f)();
}

// What the service calls: the host's store behind the rule above. Called with
// the GIL held.
class GilStore final : public Store {
 public:
  explicit GilStore(StorePtr inner) : inner_(std::move(inner)) {}
  const StorePtr& inner() const { return inner_; }

  RecordPtr get(const std::string& org_id, const OptText& project_id, const std::string& record_id) override {
    // The lambda captures by reference, which works because the call finishes before this method
    // returns. The names it carries are C++ strings, so nothing of Python is used while the GIL is
    // off.
    return on_store(*inner_, [&] { return inner_->get(org_id, project_id, record_id); });
  }
  void put(const std::string& org_id, const OptText& project_id, RecordPtr record) override {
    // The copy has to come before on_store: there the GIL may already be released, and another
    // thread could change the shared record while it is being read. For the in-memory and Python
    // stores the record is passed on uncopied, which keeps its identity.
    if (runs_without_gil(*inner_)) record = copy_of(record);
    on_store(*inner_, [&] { inner_->put(org_id, project_id, std::move(record)); });
  }
  bool remove(const std::string& org_id, const OptText& project_id, const std::string& record_id) override {
    return on_store(*inner_, [&] { return inner_->remove(org_id, project_id, record_id); });
  }
  std::vector<RecordPtr> list_all(const std::string& org_id, const OptText& project_id) override {
    // A store that does I/O builds its vector without the GIL. The records become Python objects
    // only when the binding returns them, with the GIL held again.
    return on_store(*inner_, [&] { return inner_->list_all(org_id, project_id); });
  }
  void add_quarantine(const std::string& org_id, const OptText& project_id, const vt::json::Value& raw) override {
    on_store(*inner_, [&] { inner_->add_quarantine(org_id, project_id, raw); });
  }
  std::int64_t quarantine_count(const std::string& org_id, const OptText& project_id) override {
    return on_store(*inner_, [&] { return inner_->quarantine_count(org_id, project_id); });
  }

 private:
  // An owning pointer when the service holds the store, but a borrowed one in the store bindings
  // below, where the GilStore lives for a single call.
  StorePtr inner_;
};

// The service as the host built it: over a GilStore, remembering the host's store.
struct HostService : mem::WorkspaceRecallService {
  // The base class is initialised before host_store, so the GilStore copies the pointer first and
  // the move afterwards takes what is left. Moving in the base initialiser would leave host_store
  // null.
  HostService(StorePtr store, mem::DenialHook hook)
      : WorkspaceRecallService(std::make_shared<GilStore>(store), std::move(hook)), host_store(std::move(store)) {}
  // The store exactly as the host passed it, without the wrapper. The _store property returns this
  // one, so Python gets back its own object and not a GilStore.
  StorePtr host_store;
};

}  // namespace

PYBIND11_MODULE(workspace_recall, m) {
  vt::bind::install_common(m);
  py::module_::import("core.tenancy_scope");
  py::module_::import("core.audit.sealed_audit_log");
  m.doc() = "Project memory: authorised, tenant-isolated project-scoped records with retention and migration.";

  static vt::bind::NamedException auth_error(m, "MemoryAuthorizationError", PyExc_RuntimeError,
                                             "The refusal of project memory.");
  auth_error.translate<mem::MemoryAuthorizationError>();

  // --- Authorization -------------------------------------------------------------
  py::class_<Authorization> auth(m, "Authorization",
                                 "The trusted authorisation context of one caller, built by the host.");
  // None and an omitted argument both mean no granted projects. "frozenset()" is only the text
  // shown in the signature; the real default is None, turned into an empty set here.
  auth.def(py::init([](std::string org_id, vt::bind::As<"Optional[Iterable[str]]"> granted, bool discovery_grant, bool global_admin) {
             return Authorization{std::move(org_id), granted.is_none() ? std::set<std::string>{} : project_set(granted),
                                  discovery_grant, global_admin};
           }),
           py::arg("org_id"), py::arg_v("granted_project_ids", py::none(), "frozenset()"),
           py::arg("discovery_grant") = false, py::arg("global_admin") = false);
  auth.def_property_readonly("org_id", [](const Authorization& a) { return a.org_id; });
  auth.def_property_readonly("granted_project_ids",
                             [](const Authorization& a) { return frozenset_of(a.granted_project_ids); });
  auth.def_property_readonly("discovery_grant", [](const Authorization& a) { return a.discovery_grant; });
  auth.def_property_readonly("global_admin", [](const Authorization& a) { return a.global_admin; });
  vt::bind::detail::finish_record(auth, {"org_id", "granted_project_ids", "discovery_grant", "global_admin"},
                                  {.frozen = true, .dict_methods = {}});
  auth.def("may_access", &Authorization::may_access, py::arg("org_id"), py::arg("project_id"),
           "Whether this context may reach the org and project (None: the org-wide scope).");

  // --- WorkspaceRecallRecord ----------------------------------------------------
  py::class_<WorkspaceRecallRecord, RecordPtr> rec(m, "WorkspaceRecallRecord",
                                                    "One project memory. Mutable; metadata reads as a copy.");
  rec.def(py::init([](std::string record_id, std::string org_id, OptText project_id, std::string content,
                      vt::bind::As<"Optional[dict[str, Any]]"> metadata, py::object created_at, std::optional<mem::Timestamp> retain_until,
                      vt::bind::As<"bool"> legal_hold) {
            // Fields whose argument still is the sentinel are left as the C++ struct initialises
            // them, so the defaults for metadata and created_at live there and not in this
            // binding.
            auto r = std::make_shared<WorkspaceRecallRecord>();
            r->record_id = std::move(record_id);
            r->org_id = std::move(org_id);
            r->project_id = std::move(project_id);
            r->content = std::move(content);
            if (!metadata.is(sentinel())) r->metadata = metadata_json(metadata);
            // Taken as a plain object because the default is the sentinel, which the Timestamp
            // caster would refuse. As an example, a naive 1970-01-01 00:00:01 gives micros 1000000
            // and no offset; the same wall time at +01:00 gives micros -3599000000 and offset
            // 3600000000.
            if (!created_at.is(sentinel())) r->created_at = mem::pyb::to_timestamp(created_at);
            r->retain_until = retain_until;
            r->legal_hold = truth(legal_hold);
            return r;
          }),
          py::arg("record_id"), py::arg("org_id"), py::arg("project_id"), py::arg("content"),
          py::arg_v("metadata", sentinel(), "<factory>"), py::arg_v("created_at", sentinel(), "<factory>"),
          py::arg("retain_until") = py::none(), py::arg("legal_hold") = false);
  rec.def_readwrite("record_id", &WorkspaceRecallRecord::record_id);
  rec.def_readwrite("org_id", &WorkspaceRecallRecord::org_id);
  rec.def_readwrite("project_id", &WorkspaceRecallRecord::project_id);
  rec.def_readwrite("content", &WorkspaceRecallRecord::content);
  // The getter converts the stored JSON anew at each read, so record.metadata["k"] = 1 changes
  // only that result. To change one key, read the dict, edit it and assign it back; the setter
  // applies the same mapping check as the constructor.
  rec.def_property(
      "metadata", [](const WorkspaceRecallRecord& r) { return vt::bind::to_py(r.metadata); },
      [](WorkspaceRecallRecord& r, vt::bind::As<"dict[str, Any]"> v) { r.metadata = metadata_json(v); });
  rec.def_readwrite("created_at", &WorkspaceRecallRecord::created_at);
  rec.def_readwrite("retain_until", &WorkspaceRecallRecord::retain_until);
  rec.def_property(
      "legal_hold", [](const WorkspaceRecallRecord& r) { return r.legal_hold; },
      [](WorkspaceRecallRecord& r, vt::bind::As<"bool"> v) { r.legal_hold = truth(v); });
  vt::bind::detail::finish_record(rec,
                                  {"record_id", "org_id", "project_id", "content", "metadata", "created_at",
                                   "retain_until", "legal_hold"},
                                  {.frozen = false, .dict_methods = {}});

  // --- MemoryMetrics ------------------------------------------------------------
  py::class_<MemoryMetrics, std::shared_ptr<MemoryMetrics>> metrics(
      m, "MemoryMetrics", "Content-free counters of project memory; they only grow.");
  // Held by shared_ptr so that Python and a service can share one set of counters. The object is
  // filled in place through the counters' own assignment, and starting values other than 0 are
  // accepted.
  metrics.def(py::init([](std::int64_t migrated, std::int64_t quarantined, std::int64_t denied,
                          std::int64_t compacted, std::int64_t expired, std::int64_t deleted) {
                auto out = std::make_shared<MemoryMetrics>();
                out->migrated = migrated;
                out->quarantined = quarantined;
                out->denied = denied;
                out->compacted = compacted;
                out->expired = expired;
                out->deleted = deleted;
                return out;
              }),
              py::arg("migrated") = 0, py::arg("quarantined") = 0, py::arg("denied") = 0, py::arg("compacted") = 0,
              py::arg("expired") = 0, py::arg("deleted") = 0);
// The macro uses one token twice: #name becomes the Python property and x.name the C++ member. A
// new counter has to be added by hand in the constructor and its arguments, in this list, in the
// finish_record names and in as_dict.
#define VT_COUNTER(name)                                                                        \
  metrics.def_property(                                                                         \
      #name, [](const MemoryMetrics& x) { return x.name.load(); },                              \
      [](MemoryMetrics& x, std::int64_t v) { x.name.store(v); });
  VT_COUNTER(migrated)
  VT_COUNTER(quarantined)
  VT_COUNTER(denied)
  VT_COUNTER(compacted)
  VT_COUNTER(expired)
  VT_COUNTER(deleted)
#undef VT_COUNTER
  vt::bind::detail::finish_record(metrics, {"migrated", "quarantined", "denied", "compacted", "expired", "deleted"},
                                  {.frozen = false, .dict_methods = {}});
  metrics.def("as_dict", [](const MemoryMetrics& x) {
    py::dict d;
    d["migrated"] = x.migrated.load();
    d["quarantined"] = x.quarantined.load();
    d["denied"] = x.denied.load();
    d["compacted"] = x.compacted.load();
    d["expired"] = x.expired.load();
    d["deleted"] = x.deleted.load();
    return d;
  },
  "The counters as a dict.");

  // --- stores ---------------------------------------------------------------------
  py::class_<Store, PyStore, StorePtr> store(m, "WorkspaceRecallStore",
                                             "The backing-store contract: six operations, each named by the "
                                             "trusted org id and the project (None: the org level).");
  // init_alias builds a PyStore in each case, so the object behind a host's class can route C++
  // calls to its Python methods.
  store.def(py::init_alias<>());
  store.def(
      "get",
      [](Store& s, const std::string& org_id, const OptText& project_id, const std::string& record_id) {
        // The shared pointer has a deleter that does nothing: it only borrows the store, which the
        // Python caller's argument keeps alive during the call. Going through GilStore gives
        // direct calls from Python the same GIL and copy rules as calls from the service.
        return GilStore(StorePtr(&s, [](Store*) {})).get(org_id, project_id, record_id);
      },
      py::arg("org_id"), py::arg("project_id"), py::arg("record_id"),
      "The record of the project, or None.");
  store.def(
      "put",
      [](Store& s, const std::string& org_id, const OptText& project_id, RecordPtr record) {
        GilStore(StorePtr(&s, [](Store*) {})).put(org_id, project_id, std::move(record));
      },
      py::arg("org_id"), py::arg("project_id"), py::arg("record"),
      "Stores the record under its tenant and project.");
  store.def(
      "delete",
      [](Store& s, const std::string& org_id, const OptText& project_id, const std::string& record_id) {
        // The bool from remove is dropped, so delete returns None to Python whether or not there
        // was a record. This matches the contract that PyStore::remove assumes of a host's delete.
        GilStore(StorePtr(&s, [](Store*) {})).remove(org_id, project_id, record_id);
      },
      py::arg("org_id"), py::arg("project_id"), py::arg("record_id"),
      "Removes the record, if there is one.");
  store.def(
      "list_all",
      [](Store& s, const std::string& org_id, const OptText& project_id) {
        return GilStore(StorePtr(&s, [](Store*) {})).list_all(org_id, project_id);
      },
      py::arg("org_id"), py::arg("project_id"),
      "The project's records, in store order.");
  store.def(
      "add_quarantine",
      [](Store& s, const std::string& org_id, const OptText& project_id, vt::bind::As<"dict[str, Any]"> raw_record) {
        // Converted while the GIL is still held, since the add_quarantine call may run without it.
        // The store therefore sees a JSON value and no Python object.
        auto raw = legacy_json(raw_record);
        GilStore(StorePtr(&s, [](Store*) {})).add_quarantine(org_id, project_id, raw);
      },
      py::arg("org_id"), py::arg("project_id"), py::arg("raw_record"),
      "Keeps a legacy record that could not be migrated, unread, for review.");
  store.def(
      "quarantine_count",
      [](Store& s, const std::string& org_id, const OptText& project_id) {
        return GilStore(StorePtr(&s, [](Store*) {})).quarantine_count(org_id, project_id);
      },
      py::arg("org_id"), py::arg("project_id"),
      "How many records of the project are in quarantine.");
  // Has to follow the init_alias line, because it wraps the __init__ it finds on the class. The
  // two C++ stores below define constructors of their own and do not pass through this check.
  install_abstract_check(store);

  // pybind11 needs the base class registered before a class that names it, so the two concrete
  // stores come after WorkspaceRecallStore.
  py::class_<mem::InMemoryWorkspaceRecallStore, Store, std::shared_ptr<mem::InMemoryWorkspaceRecallStore>>(
      m, "InMemoryWorkspaceRecallStore",
      "Process-local store, the reference model of the contract; hands out the records it was given.")
      .def(py::init<>());

  py::class_<mem::SqliteWorkspaceRecallStore, Store, std::shared_ptr<mem::SqliteWorkspaceRecallStore>>(
      m, "SqliteWorkspaceRecallStore",
      "Durable store: one SQLite file per tenant under base_dir/<org_id>/; the org id must be one safe "
      "directory name (ValueError otherwise).")
      .def(py::init([](const std::filesystem::path& base_dir) {
             // base_dir is already a C++ path at this point, so the constructor can run without
             // the GIL like the other work of this store.
             return nogil([&] { return std::make_shared<mem::SqliteWorkspaceRecallStore>(base_dir); });
           }),
           py::arg("base_dir"))
      .def_property_readonly("base_dir", &mem::SqliteWorkspaceRecallStore::base_dir)
      .def("path_for", &mem::SqliteWorkspaceRecallStore::path_for, py::arg("org_id"),
           "The tenant's SQLite file.");

  // --- the service ----------------------------------------------------------------
  using Service = mem::WorkspaceRecallService;
  // The holder type is the plain Service, yet the constructor below is the only one bound and it
  // makes a HostService. The static_cast in _store depends on that; a second way to build a
  // service here would have to make a HostService too.
  py::class_<Service, std::shared_ptr<Service>>(
      m, "WorkspaceRecallService",
      "Authorised project memory over a store. With an audit log, every refusal is also recorded as a "
      "\"deny\" row in the caller's audit chain.")
      .def(py::init([](StorePtr store, py::object audit) {
             // pybind11 turns None into a null pointer for a shared_ptr argument. Refusing it here
             // gives a clear TypeError; otherwise the first store call would dereference null
             // inside GilStore.
             if (!store) throw py::type_error("store must be a WorkspaceRecallStore");
             // For audit=None the hook is empty. Otherwise audit_hook holds its own reference to
             // the audit object, so only the store needs the keep_alive.
             return std::shared_ptr<Service>(
                 std::make_shared<HostService>(std::move(store), mem::pyb::audit_hook(audit, "workspace_recall")));
           }),
           // A store written in Python lives in its Python object: keep that alive too.
           py::arg("store"), py::kw_only(), py::arg("audit") = py::none(), py::keep_alive<1, 2>())
      .def_property_readonly("_store", [](const Service& s) { return static_cast<const HostService&>(s).host_store; })
      .def_property("metrics", &Service::metrics,
                    [](Service& s, std::shared_ptr<MemoryMetrics> x) {
                      // None arrives here as a null pointer, as with the store above, and is
                      // refused before it can replace the service's counters.
                      if (!x) throw py::type_error("metrics must be a MemoryMetrics");
                      s.set_metrics(std::move(x));
                    })
      .def(
          "_authorize",
          [](Service& s, const Authorization& a, const std::string& org_id, const OptText& project_id) {
            s.authorize(a, org_id, project_id);
          },
          py::arg("auth"), py::arg("org_id"), py::arg("project_id"))
      .def(
          "write", [](Service& s, const Authorization& a, RecordPtr r) { return s.write(a, r); },
          py::arg("auth"), py::arg("record"), "Stamps the record's project into its metadata and stores it.")
      .def(
          "retrieve",
          [](Service& s, const Authorization& a, const OptText& project_id, const std::string& record_id) {
            return s.retrieve(a, project_id, record_id);
          },
          py::arg("auth"), py::arg("project_id"), py::arg("record_id"),
          "The project's record with that id, when the caller may read the project; else None.")
      .def(
          "search",
          [](Service& s, const Authorization& a, const OptText& project_id, const std::string& query) {
            return s.search(a, project_id, query);
          },
          py::arg("auth"), py::arg("project_id"), py::arg("query"),
          "The project's records whose content holds the query, case-insensitively, in store order.")
      .def(
          "discover",
          [](Service& s, const Authorization& a, const std::string& query) {
            return s.discover(a, query);
          },
          py::arg("auth"), py::arg("query"), "Matches across every project of the caller's own tenant.")
      .def(
          "quarantined_count",
          [](Service& s, const Authorization& a, const OptText& project_id) {
            return s.quarantined_count(a, project_id);
          },
          py::arg("auth"), py::arg("project_id"),
          "How many of the project's legacy records are in quarantine.")
      .def(
          "compact",
          [](Service& s, const Authorization& a, const OptText& project_id) {
            return s.compact(a, project_id);
          },
          py::arg("auth"), py::arg("project_id"),
          "Removes later records with the content of an earlier one (never a held one); how many were removed.")
      .def(
          "expire",
          [](Service& s, const Authorization& a, const OptText& project_id, std::optional<mem::Timestamp> now) {
            // An omitted now and an explicit None both reach the service as an empty optional, and
            // the service settles what that means. A datetime comes in through the Timestamp
            // caster, which keeps naive and aware values apart by the missing offset.
            return s.expire(a, project_id, now);
          },
          py::arg("auth"), py::arg("project_id"), py::kw_only(), py::arg("now") = py::none(),
          "Removes records whose retain_until is before now (never a held one); how many were removed.")
      .def(
          "delete_project",
          [](Service& s, const Authorization& a, const OptText& project_id) {
            auto r = s.delete_project(a, project_id);
            py::dict out;
            out["project_id"] = r.project_id;
            out["deleted"] = r.deleted;
            return out;
          },
          py::arg("auth"), py::arg("project_id"),
          "Deletes every record of the project, all or nothing: a legal hold refuses the whole deletion.")
      .def(
          "migrate_legacy",
          [](Service& s, const Authorization& a, const OptText& project_id, py::iterable legacy_records) {
            std::vector<vt::json::Value> items;
            // The whole iterable is read and converted before the service is called. If the
            // iterator raises halfway or an item cannot be converted, the error leaves from here
            // with nothing migrated or quarantined yet; a generator is used up by then.
            for (py::handle item : legacy_records) items.push_back(legacy_json(item));
            auto totals = s.migrate_legacy(a, project_id, items);
            py::dict out;
            out["migrated"] = totals.migrated;
            out["quarantined"] = totals.quarantined;
            return out;
          },
          py::arg("auth"), py::arg("project_id"), py::arg("legacy_records"),
          "Moves legacy records into the project; the malformed ones go to quarantine. Counts of both.");
}

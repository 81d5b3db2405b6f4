// taskloom.vectorstore.factory: the framework's vector store.
//
//   provider = VectorStoreFactory.get_provider(config=agent_config)
//   provider.add_documents([Document(page_content="...")], ids=["a"], org_id="acme")
//   provider.similarity_search_with_score("query", k=4, filter={}, org_id="acme")
//
// vector_store.provider of the configuration picks the back end: a name a
// host registered with VectorStoreFactory.register_provider, else a
// built-in one ("sqlite", the default). Every failure to build or reach the
// provider is an InitializationError.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <memory>
#include <optional>
#include <string>

#include "bind/exceptions.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "taskloom/store/config_py.hpp"
#include "taskloom/vectorstore/factory.hpp"
#include "taskloom/vectorstore/onnx_embedder_py.hpp"
#include "taskloom/vectorstore/provider_py.hpp"
#include "taskloom/vectorstore/sqlite_vector_store.hpp"

namespace py = pybind11;
namespace vs = vt::taskloom::vectorstore;
namespace tpy = vt::taskloom::pyb;
using vs::Tenant;

namespace {

// Supplies the two lookups that depend on the Python object behind a provider: the override of a
// method by name, and the name of the subclass. Both go through the VectorStoreProvider pointer,
// since that is the type registered with pybind11.
class PyVectorStoreTrampoline : public vs::pyb::PyVectorStoreBase {
 protected:
  py::function method(const char* name) const override {
    // The cast matters: get_override looks up the type information of the pointer's static type.
    // The trampoline itself is not registered as a class, so passing plain `this` would find no
    // override. The result is an empty function when the subclass does not define the method.
    return py::get_override(static_cast<const vs::VectorStoreProvider*>(this), name);
  }
  py::object self_type_name() const override {
    // Finds the Python object that already wraps this C++ instance, without creating one. The
    // handle is null when there is no such object, and then the base name serves.
    py::handle self = py::detail::get_object_handle(static_cast<const vs::VectorStoreProvider*>(this),
                                                    py::detail::get_type_info(typeid(vs::VectorStoreProvider)));
    if (!self) return py::str("VectorStoreProvider");
    return self.get_type().attr("__name__");
  }
};

// What get_store hands out: the tenant's view of a local store. It has no
// `col` (no underlying Milvus collection).
struct TenantStore {
  Tenant org_id;
  std::string provider;
  std::shared_ptr<vs::CollectionHandle> col;  // null: no underlying collection
};

// vector_store.milvus: uri, host, port, token, db_name.
vs::MilvusSettings milvus_settings(py::handle section) {
  // Starts from the defaults of MilvusSettings and overwrites only the members the configuration
  // gives. The values are not checked here; MilvusClient does that when the store is built.
  vs::MilvusSettings out;
  py::object milvus = tpy::config_member(section, "milvus");
  if (auto uri = tpy::config_path_text(tpy::config_member(milvus, "uri"))) out.uri = *uri;
  if (auto host = tpy::config_path_text(tpy::config_member(milvus, "host"))) out.host = *host;
  py::object port = tpy::config_member(milvus, "port");
  // None keeps the default port. Text that int() can read is accepted, so "19530" gives 19530,
  // while "abc" gives 0. MilvusClient refuses 0 when it has to build the address from host and
  // port, and does not look at the port when a uri is set.
  if (!port.is_none()) {
    try {
      out.port = py::int_(port).cast<std::int64_t>();
    } catch (py::error_already_set&) {
      out.port = 0;
    }
  }
  py::object token = tpy::config_member(milvus, "token");
  // Secret wrappers such as pydantic's SecretStr print as asterisks, so the real value has to be
  // taken out before the token is read as text.
  if (!token.is_none() && py::hasattr(token, "get_secret_value")) token = token.attr("get_secret_value")();
  if (auto t = tpy::config_path_text(token)) out.token = *t;
  if (auto db = tpy::config_path_text(tpy::config_member(milvus, "db_name"))) out.db_name = *db;
  return out;
}

// Creates the Python exception type on the first call and returns the same one afterwards. The
// first call must pass the module, because `m` is dereferenced then; module initialisation does
// this before any function can be called from Python. The object is never deleted, so references
// to it, such as the captures below, stay valid for the life of the process.
const vt::bind::NamedException& initialization_error(py::module_* m = nullptr) {
  static const vt::bind::NamedException* type = nullptr;
  if (!type) {
    auto* made = new vt::bind::NamedException(*m, "InitializationError", PyExc_RuntimeError,
                                              "A framework component could not be initialised. Built from the "
                                              "component's name, a message and optionally the causing error; "
                                              "its text is the message.");
    made->def_init(
        [made](py::handle self, py::object component, py::object message, py::object cause) {
          self.attr("component") = component;
          self.attr("message") = message;
          self.attr("cause") = cause;
          // Python accepts only an exception instance (or None) as __cause__ and raises TypeError
          // for anything else. A cause given as text therefore stays readable in `cause` but is
          // not chained.
          if (!cause.is_none() && PyExceptionInstance_Check(cause.ptr())) self.attr("__cause__") = cause;
          made->init_base(self, py::str(message).cast<std::string>());
        },
        py::arg("component"), py::arg("message"), py::arg("cause") = py::none());
    made->translate<vs::InitializationError>([made](const vs::InitializationError& e) {
      // A C++ error carries its cause as text only, so Python sees a string here, or None when
      // that text is empty. Errors raised by raise_initialization_error can carry the real
      // exception object instead.
      py::object cause = e.cause().empty() ? py::object(py::none()) : py::object(py::str(e.cause()));
      return py::reinterpret_borrow<py::object>(made->type())(e.component(), py::str(e.what()), cause);
    });
    type = made;
  }
  return *type;
}

// Raises the Python exception from C++ with its cause attached. It needs the GIL, since it builds
// Python objects.
[[noreturn]] void raise_initialization_error(const std::string& message, py::handle cause) {
  py::object error = py::reinterpret_borrow<py::object>(initialization_error().type())(
      vs::kComponent, message, py::reinterpret_borrow<py::object>(cause));
  // The error indicator has to be set before the throw: error_already_set takes the pending Python
  // error in its constructor.
  PyErr_SetObject(error.get_type().ptr(), error.ptr());
  throw py::error_already_set();
}

// Only the text of the exception value. The what() of error_already_set would add the type name
// and possibly a traceback, which do not belong inside a one-line message.
std::string error_text(const py::error_already_set& e) { return py::str(e.value()).cast<std::string>(); }

// vector_store.index ("exact" or "hnsw") and the hnsw_* sizes; absent
// members keep the defaults.
vs::IndexOptions index_options(py::handle section) {
  vs::IndexOptions out;
  if (auto kind = tpy::config_path_text(tpy::config_member(section, "index"))) out.kind = *kind;
  auto size = [&](const char* name, std::size_t& slot) {
    py::object v = tpy::config_member(section, name);
    if (!v.is_none()) slot = py::int_(v).cast<std::size_t>();
  };
  size("hnsw_m", out.m);
  size("hnsw_ef_construction", out.ef_construction);
  size("hnsw_ef_search", out.ef_search);
  if (auto search = tpy::config_path_text(tpy::config_member(section, "search"))) out.search = *search;
  return out;
}

// A file named in the configuration, encoded as open() encodes it, so a
// name that is not UTF-8 (read from a directory) names the same file.
std::string config_file_name(py::handle value) {
  if (!value || value.is_none()) return {};
  py::module_ os = py::module_::import("os");
  py::object name = PyUnicode_Check(value.ptr()) || py::hasattr(value, "__fspath__") ? os.attr("fspath")(value)
                                                                                     : py::str(value);
  if (!PyUnicode_Check(name.ptr()) && !PyBytes_Check(name.ptr())) name = py::str(value);
  // On a UTF-8 POSIX system a file name byte 0xff is read by Python as the lone surrogate U+DCFF,
  // and fsencode turns it back into 0xff. Casting the str directly to std::string would fail on
  // such a name, since a lone surrogate has no UTF-8 form.
  return os.attr("fsencode")(name).cast<std::string>();
}

// Builds and probes the configured provider. Names registered by the host are looked up before the
// built-in ones, so a host can take over "sqlite" or "milvus". A missing provider name becomes the
// empty string, which selects the embedded store unless the host registered that name too.
py::object get_provider(py::dict registry, py::object config) {
  py::object section = tpy::config_member(config, "vector_store");
  std::string name = tpy::config_path_text(tpy::config_member(section, "provider")).value_or("");
  if (registry.contains(name)) {
    py::object provider;
    try {
      // The host's factory receives the whole configuration, not just the vector_store section, so
      // it can read settings of its own from elsewhere.
      provider = registry[py::str(name)](config);
    } catch (py::error_already_set& e) {
      // An InitializationError from the host's factory passes through untouched, keeping its
      // component and message. Other Python errors are wrapped, with the original as the cause.
      if (e.matches(initialization_error().type())) throw;
      raise_initialization_error("Vector store provider '" + name + "' could not be built: " + error_text(e), e.value());
    }
    try {
      // The adapter made here serves for the probe only; the caller gets back the host's own
      // Python object, not a wrapper around it.
      vs::pyb::provider_from_py(provider)->verify_connectivity(std::nullopt);
    } catch (py::error_already_set& e) {
      if (e.matches(initialization_error().type())) throw;
      raise_initialization_error("Vector store provider '" + name + "' is not reachable: " + error_text(e), e.value());
    } catch (const std::exception& e) {
      // A C++ exception has no Python object to chain, so only its text is kept. This handler must
      // follow the one for error_already_set, which also derives from std::exception and would
      // otherwise lose its cause here.
      raise_initialization_error("Vector store provider '" + name + "' is not reachable: " + e.what(), py::none());
    }
    return provider;
  }
  // The initialisers follow the field order of VectorStoreSettings; the remaining fields are
  // assigned below. The milvus section is read only when that provider is chosen, so odd values in
  // it do not disturb an embedded store.
  vs::VectorStoreSettings settings{name, tpy::state_dir_of(config), index_options(section),
                                   name == "milvus" ? milvus_settings(section) : vs::MilvusSettings{}};
  settings.embedder = tpy::config_path_text(tpy::config_member(section, "embedder")).value_or("");
  py::object onnx = tpy::config_member(section, "onnx");
  settings.onnx.model = config_file_name(tpy::config_member(onnx, "model"));
  settings.onnx.vocabulary = config_file_name(tpy::config_member(onnx, "vocabulary"));
  settings.onnx.library = config_file_name(tpy::config_member(onnx, "library"));
  // Everything needed from the configuration is in plain C++ values by now, so opening files,
  // loading a model or waiting for a server need not hold up other Python threads. Nothing inside
  // this call may touch `config` or `section`.
  auto provider = vt::bind::without_gil([&] { return vs::make_builtin_provider(settings); });
  return vs::pyb::provider_to_py(provider);
}

}  // namespace

// Registration order matters here: the exception type exists before the functions that raise it,
// and the base class is registered before the two stores derived from it, because pybind11 refuses
// a class whose base it does not know.
PYBIND11_MODULE(factory, m) {
  vt::bind::install_common(m);
  vt::taskloom::embed::close_runtime_at_interpreter_exit();
  py::module_::import("taskloom.schema");
  m.doc() = "The framework's vector store: providers, their factory and the initialisation error.";

  initialization_error(&m);

  py::class_<TenantStore>(m, "TenantStore", "One tenant's view of a local vector store (no Milvus collection).")
      .def_property_readonly("org_id", [](const TenantStore& s) { return s.org_id; })
      .def_property_readonly("provider", [](const TenantStore& s) { return s.provider; })
      .def_property_readonly("col", [](const TenantStore& s) -> py::object {
        if (!s.col) return py::none();
        // The holder is a shared_ptr, so the Python handle keeps the collection alive by itself,
        // even after this TenantStore is gone.
        return py::cast(s.col);
      })
      .def("__repr__", [](const TenantStore& s) {
        // Goes through Python's repr so that quotes and backslashes in the name come out escaped.
        return "TenantStore(provider=" + py::repr(py::str(s.provider)).cast<std::string>() +
               ", org_id=" + py::repr(vs::pyb::tenant_to_py(s.org_id)).cast<std::string>() + ")";
      });

  // All classes of this hierarchy use shared_ptr as their holder, as pybind11 requires a base and
  // its subclasses to agree on it. Naming the trampoline here is what makes an instance of a
  // Python subclass carry the override lookups.
  py::class_<vs::VectorStoreProvider, PyVectorStoreTrampoline, std::shared_ptr<vs::VectorStoreProvider>> base(
      m, "VectorStoreProvider",
      "Base of vector store providers. Subclass it in Python and override add_documents, "
      "similarity_search_with_score, delete, verify_connectivity and stats to stand in for the store.");
  base.def(py::init<>())
      .def(
          "add_documents",
          [](vs::VectorStoreProvider& self, py::iterable documents, py::object ids, Tenant org_id, bool allow_update) {
            // The iterable is walked once and converted in full while the GIL is held, so a
            // generator works, and the C++ call below has no Python object left to reach for.
            std::vector<vt::taskloom::Document> docs;
            for (py::handle d : documents) docs.push_back(tpy::document_from_py(d));
            // Ids are matched to documents by position, and an entry may be absent; the provider
            // then chooses the id.
            auto id_list = vs::pyb::ids_from_py(ids);
            return vt::bind::without_gil([&] { return self.add_documents(docs, id_list, org_id, allow_update); });
          },
          py::arg("documents"), py::kw_only(), py::arg("ids") = py::none(), py::arg("org_id") = py::none(),
          py::arg("allow_update") = false,
          "Stores the documents for the tenant; returns the ids used.")
      .def(
          "similarity_search",
          [](vs::VectorStoreProvider& self, const std::string& query, int k, py::object filter, Tenant org_id,
             const py::kwargs&) {
            auto f = vs::pyb::filter_from_py(filter);
            // The search runs without the GIL, and its results are turned into Python objects only
            // after without_gil has returned and the GIL is held again.
            return vs::pyb::documents_to_py(
                vt::bind::without_gil([&] { return self.similarity_search(query, k, f, org_id); }));
          },
          py::arg("query"), py::arg("k") = 4, py::kw_only(), py::arg("filter") = py::none(),
          py::arg("org_id") = py::none(),
          "The k closest documents of the tenant and the global ones, best first. Options of other back ends "
          "are accepted and ignored.")
      .def(
          "similarity_search_with_score",
          [](vs::VectorStoreProvider& self, const std::string& query, int k, py::object filter, Tenant org_id,
             const py::kwargs&) {
            auto f = vs::pyb::filter_from_py(filter);
            return vs::pyb::scored_to_py(
                vt::bind::without_gil([&] { return self.similarity_search_with_score(query, k, f, org_id); }));
          },
          py::arg("query"), py::arg("k") = 4, py::kw_only(), py::arg("filter") = py::none(),
          py::arg("org_id") = py::none(),
          "(document, cosine similarity) pairs, best first; higher is closer.")
      .def(
          "delete",
          [](vs::VectorStoreProvider& self, py::object ids, Tenant org_id) {
            // Absent entries are dropped, since they name no document: an id list of "a", None,
            // "b" deletes "a" and "b".
            std::vector<std::string> keys;
            for (const auto& id : vs::pyb::ids_from_py(ids))
              if (id) keys.push_back(*id);
            return vt::bind::without_gil([&] { return self.delete_documents(keys, org_id); });
          },
          py::arg("ids") = py::none(), py::kw_only(), py::arg("org_id") = py::none(),
          "Deletes the tenant's documents with these ids; returns how many there were.")
      .def(
          "verify_connectivity",
          [](vs::VectorStoreProvider& self, Tenant org_id) {
            vt::bind::without_gil([&] { self.verify_connectivity(org_id); });
          },
          py::kw_only(), py::arg("org_id") = py::none())
      .def(
          "stats",
          [](vs::VectorStoreProvider& self, const py::kwargs& kwargs) {
            // stats() covers the store; stats(org_id=...) one tenant's rows.
            if (kwargs.contains("org_id")) {
              Tenant org_id = kwargs["org_id"].cast<Tenant>();
              return vt::bind::without_gil([&] { return self.tenant_stats(org_id); });
            }
            return vt::bind::without_gil([&] { return self.stats(); });
          },
          "Store statistics: collections and total_entities; with org_id, those of that tenant's rows.")
      .def(
          "get_store",
          [](vs::VectorStoreProvider& self, Tenant org_id) {
            // The lookup is more than a getter for Milvus: collection() creates and loads the
            // tenant's collection when the server does not have it yet, so it can block on several
            // requests. The result is a plain C++ struct, converted to Python once the GIL is
            // back.
            return vt::bind::without_gil(
                [&] { return TenantStore{org_id, self.provider_name(), self.collection(org_id)}; });
          },
          py::kw_only(), py::arg("org_id") = py::none());

  py::class_<vs::SQLiteVectorStore, vs::VectorStoreProvider, std::shared_ptr<vs::SQLiteVectorStore>>(
      m, "SQLiteVectorStore", "The embedded store: one SQLite file, brute-force cosine search, local hashing embedder.")
      .def(py::init([](const std::filesystem::path& path, const std::string& index, std::size_t hnsw_m,
                       std::size_t hnsw_ef_construction, std::size_t hnsw_ef_search, const std::string& search) {
             // The values are positional and have to follow the order of the IndexOptions fields;
             // inserting a field in that struct means changing this line too.
             vs::IndexOptions options{index, hnsw_m, hnsw_ef_construction, hnsw_ef_search, 0, nullptr, search};
             // Opening may do file work, hence no GIL. Unlike the factory, this constructor makes
             // no separate verify_connectivity call, so a caller who wants that check runs it
             // afterwards.
             return vt::bind::without_gil([&] { return std::make_shared<vs::SQLiteVectorStore>(path, options); });
           }),
           py::arg("path"), py::kw_only(), py::arg("index") = "exact", py::arg("hnsw_m") = 16,
           py::arg("hnsw_ef_construction") = 200, py::arg("hnsw_ef_search") = 400, py::arg("search") = "hybrid")
      .def_property_readonly("index", [](const vs::SQLiteVectorStore& self) { return self.index_options().kind; })
      .def_property_readonly("search", &vs::SQLiteVectorStore::search_mode,
                             "How searches rank: 'hybrid' (dense and BM25 fused), 'dense', or 'lexical'; 'dense' "
                             "where the lexical index cannot serve (a read-only store without one).")
      .def_property_readonly("read_only", &vs::SQLiteVectorStore::read_only,
                             "Whether the file was opened for reading only.")
      .def_property_readonly("path", &vs::SQLiteVectorStore::path)
      .def_property_readonly("tenant_loads", &vs::SQLiteVectorStore::tenant_loads,
                             "How many times a tenant's index was set up from scratch (saved matrix or rows).")
      .def_property_readonly("rows_read", &vs::SQLiteVectorStore::rows_read,
                             "Vectors read from SQLite rows rather than from a saved matrix.")
      .def_property_readonly("graph_builds", &vs::SQLiteVectorStore::graph_builds,
                             "HNSW graphs built from scratch by this store.")
      .def_property_readonly("graph_loads", &vs::SQLiteVectorStore::graph_loads,
                             "HNSW graphs taken from a saved file by this store.")
      .def_property_readonly("graph_searches", &vs::SQLiteVectorStore::graph_searches,
                             "Searches answered through HNSW graphs rather than by scanning every row.")
      .def(
          "graph_ready", [](vs::SQLiteVectorStore& self, Tenant org_id) { return self.graph_ready(org_id); },
          py::kw_only(), py::arg("org_id") = py::none(), vt::bind::release_gil(),
          "Whether the tenant's searches walk its HNSW graph now (loads the tenant).")
      .def(
          "wait_for_background",
          [](vs::SQLiteVectorStore& self, double timeout) { return self.wait_for_background(timeout); },
          py::kw_only(), py::arg("timeout") = 60.0, vt::bind::release_gil(),
          "Waits until no background index job runs; False when the timeout passed first.")
      .def(
          "count", [](vs::SQLiteVectorStore& self, Tenant org_id) { return self.count(org_id); },
          py::kw_only(), py::arg("org_id") = py::none(), vt::bind::release_gil(),
          "Documents the tenant itself holds.")
      .def("__repr__", [](const vs::SQLiteVectorStore& self) {
        return "SQLiteVectorStore(path=" + py::repr(py::str(self.path().string())).cast<std::string>() + ")";
      });

  // Binds the abstract handle rather than the concrete class, which is local to the Milvus source
  // file; calls reach it through virtual methods. There is no constructor, so Python code gets a
  // handle only from the `col` of get_store.
  py::class_<vs::CollectionHandle, std::shared_ptr<vs::CollectionHandle>>(
      m, "MilvusCollection", "The handle of one tenant's Milvus collection: load, query, delete, flush.")
      .def("load", &vs::CollectionHandle::load, vt::bind::release_gil())
      .def(
          "query",
          [](vs::CollectionHandle& self, const std::string& expr, std::vector<std::string> output_fields) {
            // The default output field is the collection's own integer key, not the id the caller
            // gave; that one is stored as doc_id and must be asked for by name.
            return vt::bind::without_gil([&] { return self.query(expr, output_fields); });
          },
          py::kw_only(), py::arg("expr"), py::arg("output_fields") = std::vector<std::string>{"id"})
      .def(
          "delete", [](vs::CollectionHandle& self, const std::string& expr) { self.remove(expr); }, py::kw_only(),
          py::arg("expr"), vt::bind::release_gil())
      .def("flush", &vs::CollectionHandle::flush, vt::bind::release_gil());

  // Has no Python constructor: instances come from VectorStoreFactory.get_provider, which means
  // that the settings were checked and the server answered once.
  py::class_<vs::MilvusVectorStore, vs::VectorStoreProvider, std::shared_ptr<vs::MilvusVectorStore>>(
      m, "MilvusVectorStore", "A Milvus server over its REST API; one collection per tenant.")
      .def_property_readonly("endpoint", &vs::MilvusVectorStore::endpoint)
      .def(
          "collection_name", [](const vs::MilvusVectorStore& self, Tenant org_id) { return self.collection_name(org_id); },
          py::kw_only(), py::arg("org_id") = py::none())
      .def("__repr__", [](const vs::MilvusVectorStore& self) {
        return "MilvusVectorStore(endpoint=" + py::repr(py::str(self.endpoint())).cast<std::string>() + ")";
      });

  auto registry = py::dict();
  // The module attribute and the two lambdas below hold references to one and the same dict. A
  // name registered through any of them is therefore visible to the next get_provider call.
  m.attr("_HOST_PROVIDERS") = registry;
  // An empty type that serves only as a Python class to hang the static methods on; without a
  // constructor it cannot be instantiated.
  struct Factory {};
  py::class_<Factory>(m, "VectorStoreFactory", "Builds the configured vector store provider.")
      .def_static(
          "get_provider", [registry](py::object config) { return get_provider(registry, config); },
          py::kw_only(), py::arg("config") = py::none(),
          "A connected provider for config.vector_store.provider; InitializationError when it cannot be "
          "built or reached.")
      .def_static(
          "register_provider",
          [registry](const std::string& name, py::object factory) {
            // None has to be handled before the callable check, which it would fail.
            if (factory.is_none()) {
              // The membership test makes removing an unknown name a no-op; deleting a missing key
              // directly would leave a KeyError pending in the interpreter.
              if (registry.contains(name)) PyDict_DelItemString(registry.ptr(), name.c_str());
              return;
            }
            // Checked at registration so that a wrong argument shows up at the call that made it,
            // not later when a provider is first built.
            if (!PyCallable_Check(factory.ptr())) throw py::type_error("factory must be callable");
            // Registering a name again replaces the earlier factory. Registering a built-in name
            // shadows the built-in provider until the entry is removed with None.
            registry[py::str(name)] = factory;
          },
          py::arg("name"), py::arg("factory"),
          "Registers factory(config) -> provider under a provider name (None removes it). A host provider "
          "is any object with the provider's methods, or a VectorStoreProvider subclass.");
}

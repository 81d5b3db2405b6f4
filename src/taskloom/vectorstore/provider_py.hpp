// Binding side of the vector store: Python objects as providers and back.
//
// A host's provider may subclass VectorStoreProvider (its Python methods
// then override the C++ ones) or be any object with the provider's methods
// (add_documents, similarity_search_with_score, delete, verify_connectivity,
// stats). provider_from_py gives C++ a VectorStoreProvider either way, and
// provider_to_py gives the host back its very own object.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "taskloom/schema_py.hpp"
#include "taskloom/vectorstore/provider.hpp"

namespace vt::taskloom::vectorstore::pyb {

namespace py = pybind11;
using vt::taskloom::pyb::PyRef;

// Runs f holding the GIL (taken through the exit gate when the caller does
// not hold it); a Python error leaves as vt::HostError.
template <class F>
auto in_python(F&& f) {
  return vt::bind::with_gil(std::forward<F>(f));
}

inline py::object tenant_to_py(const Tenant& t) { return t ? py::object(py::str(*t)) : py::object(py::none()); }

// None -> {}; a mapping -> its JSON form; anything else is a TypeError.
inline vt::json::Value filter_from_py(py::handle filter) {
  if (filter.is_none()) return vt::json::Value::object();
  if (!vt::taskloom::pyb::is_mapping(filter)) throw py::type_error("filter must be a mapping or None");
  return vt::taskloom::pyb::to_json_lenient(filter);
}

// Ids as given: None stays absent, anything else becomes its text.
inline std::vector<OptionalId> ids_from_py(py::handle ids) {
  std::vector<OptionalId> out;
  if (ids.is_none()) return out;
  for (py::handle id : ids) out.push_back(id.is_none() ? OptionalId() : OptionalId(py::str(id).cast<std::string>()));
  return out;
}

inline py::list documents_to_py(const std::vector<Document>& docs) {
  py::list out;
  for (const auto& d : docs) out.append(vt::taskloom::pyb::document_to_py(d));
  return out;
}

inline py::list scored_to_py(const std::vector<ScoredDocument>& hits) {
  py::list out;
  for (const auto& h : hits) out.append(py::make_tuple(vt::taskloom::pyb::document_to_py(h.document), h.score));
  return out;
}

// Provider methods reached by name on a Python object. Every method takes
// the GIL itself, so C++ may call it with or without holding it.
class PyVectorStoreBase : public VectorStoreProvider {
 public:
  std::string provider_name() const override {
    return in_python([&] {
      py::function f = method("provider_name");
      if (f) return py::str(f()).cast<std::string>();
      return py::str(self_type_name()).cast<std::string>();
    });
  }

  std::vector<std::string> add_documents(const std::vector<Document>& documents, const std::vector<OptionalId>& ids,
                                         const Tenant& org_id, bool allow_update) override {
    return in_python([&] {
      py::list py_ids;
      for (const auto& id : ids) py_ids.append(id ? py::object(py::str(*id)) : py::object(py::none()));
      py::object result = require("add_documents")(documents_to_py(documents), py::arg("ids") = py_ids,
                                                   py::arg("org_id") = tenant_to_py(org_id),
                                                   py::arg("allow_update") = allow_update);
      std::vector<std::string> out;
      if (!result.is_none() && py::isinstance<py::sequence>(result) && !py::isinstance<py::str>(result))
        for (py::handle id : result) out.push_back(py::str(id).cast<std::string>());
      return out;
    });
  }

  std::vector<ScoredDocument> similarity_search_with_score(const std::string& query, int k,
                                                           const vt::json::Value& filter,
                                                           const Tenant& org_id) override {
    return in_python([&] {
      py::object result = require("similarity_search_with_score")(query, py::arg("k") = k,
                                                                  py::arg("filter") = vt::bind::to_py(filter),
                                                                  py::arg("org_id") = tenant_to_py(org_id));
      std::vector<ScoredDocument> out;
      if (result.is_none()) return out;
      for (py::handle item : result) {
        auto pair = py::reinterpret_borrow<py::sequence>(item);
        if (py::len(pair) != 2) throw py::value_error("a scored result must be a (document, score) pair");
        out.push_back(ScoredDocument{vt::taskloom::pyb::document_from_py(pair[0]), py::float_(pair[1]).cast<double>()});
      }
      return out;
    });
  }

  std::vector<Document> similarity_search(const std::string& query, int k, const vt::json::Value& filter,
                                          const Tenant& org_id) override {
    bool own = in_python([&] { return bool(method("similarity_search")); });
    if (!own) return VectorStoreProvider::similarity_search(query, k, filter, org_id);
    return in_python([&] {
      py::object result = method("similarity_search")(query, py::arg("k") = k,
                                                      py::arg("filter") = vt::bind::to_py(filter),
                                                      py::arg("org_id") = tenant_to_py(org_id));
      std::vector<Document> out;
      if (!result.is_none())
        for (py::handle doc : result) out.push_back(vt::taskloom::pyb::document_from_py(doc));
      return out;
    });
  }

  std::size_t delete_documents(const std::vector<std::string>& ids, const Tenant& org_id) override {
    return in_python([&] {
      py::object result = require("delete")(py::arg("ids") = py::cast(ids), py::arg("org_id") = tenant_to_py(org_id));
      if (PyLong_Check(result.ptr()) && !PyBool_Check(result.ptr())) return result.cast<std::size_t>();
      return std::size_t{0};
    });
  }

  void verify_connectivity(const Tenant& org_id) override {
    in_python([&] {
      require("verify_connectivity")(py::arg("org_id") = tenant_to_py(org_id));
      return 0;
    });
  }

  vt::json::Value stats() override {
    return in_python([&] {
      py::function f = method("stats");
      if (!f) return vt::json::Value::object();
      py::object result = f();
      return result.is_none() ? vt::json::Value::object() : vt::taskloom::pyb::to_json_lenient(result);
    });
  }

 protected:
  // The Python method of that name, or a null function. GIL held.
  virtual py::function method(const char* name) const = 0;
  virtual py::object self_type_name() const = 0;

  py::function require(const char* name) const {
    py::function f = method(name);
    if (!f) throw vt::NotImplementedError(py::str(self_type_name()).cast<std::string>() + "." + name + " is not implemented");
    return f;
  }

};

// A provider that is any Python object with the provider's methods.
class PyObjectVectorStore final : public PyVectorStoreBase {
 public:
  explicit PyObjectVectorStore(py::object obj) : obj_(std::move(obj)) {}
  void* host_handle() const override { return obj_.get(); }

 protected:
  py::function method(const char* name) const override { return vt::taskloom::pyb::callable_attr(obj_.object(), name); }
  py::object self_type_name() const override { return obj_.object().get_type().attr("__name__"); }

 private:
  PyRef obj_;
};

// The C++ view of a Python provider. A VectorStoreProvider instance (ours or
// a Python subclass) is used as it is and kept alive with its Python object.
inline std::shared_ptr<VectorStoreProvider> provider_from_py(py::handle obj) {
  return vt::taskloom::pyb::interface_from_py<VectorStoreProvider, PyObjectVectorStore>(
      obj, "a vector store provider is required, not None");
}

inline py::object provider_to_py(const std::shared_ptr<VectorStoreProvider>& provider) {
  return vt::taskloom::pyb::interface_to_py(provider);
}

}  // namespace vt::taskloom::vectorstore::pyb

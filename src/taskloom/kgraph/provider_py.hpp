// Binding side of the knowledge graph: Python objects as graph providers.
//
// A host's provider may subclass KGraphProvider (its Python methods then
// override the C++ ones) or be any object with the provider's methods
// (upsert_fact, search, fetch_by_metadata, get_neighbours, delete_context,
// purge_expired, and optionally health_check and close). kgraph_from_py
// gives C++ a KGraphProvider either way; kgraph_to_py gives the host back
// its own object.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <utility>

#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "taskloom/kgraph/provider.hpp"
#include "taskloom/schema_py.hpp"

namespace vt::taskloom::kgraph::pyb {

namespace py = pybind11;
using vt::taskloom::pyb::PyRef;

// Runs f holding the GIL (taken through the exit gate when the caller does
// not hold it); a Python error leaves as vt::HostError.
template <class F>
auto in_python(F&& f) {
  return vt::bind::with_gil(std::forward<F>(f));
}

inline py::object tenant_to_py(const Tenant& t) { return t ? py::object(py::str(*t)) : py::object(py::none()); }

// A provider's result as JSON: None stays null.
inline vt::json::Value result_json(py::handle result) {
  if (result.is_none()) return nullptr;
  return vt::taskloom::pyb::to_json_lenient(result);
}

inline py::tuple health_to_py(const Health& h) { return py::make_tuple(h.status, vt::bind::to_py(h.detail)); }

// Provider methods reached by name on a Python object; each takes the GIL.
class PyKGraphBase : public KGraphProvider {
 public:
  std::string backend_name() const override {
    return in_python([&] {
      py::function f = method("backend_name");
      return f ? py::str(f()).cast<std::string>() : py::str(type_name()).cast<std::string>();
    });
  }
  std::string upsert_fact(const std::string& subject, const std::string& predicate, const std::string& object,
                          const vt::json::Value& metadata) override {
    return in_python([&] {
      py::object id = require("upsert_fact")(subject, predicate, object, vt::bind::to_py(metadata));
      return id.is_none() ? std::string() : py::str(id).cast<std::string>();
    });
  }
  vt::json::Value search(const std::string& query, const Tenant& org_id, const Tenant& user_id, int k) override {
    return in_python([&] {
      return result_json(require("search")(query, py::arg("org_id") = tenant_to_py(org_id),
                                           py::arg("user_id") = tenant_to_py(user_id), py::arg("k") = k));
    });
  }
  vt::json::Value fetch_by_metadata(const Tenant& org_id, const vt::json::Value& filters,
                                    bool include_global) override {
    return in_python([&] {
      return result_json(require("fetch_by_metadata")(py::arg("org_id") = tenant_to_py(org_id),
                                                      py::arg("filters") = vt::bind::to_py(filters),
                                                      py::arg("include_global") = include_global));
    });
  }
  vt::json::Value get_neighbours(const std::string& entity, int depth, const Tenant& org_id) override {
    return in_python([&] {
      py::function f = require("get_neighbours");
      // org_id only when one is asked for: host providers need not know it.
      py::object result = org_id ? f(entity, py::arg("depth") = depth, py::arg("org_id") = *org_id)
                                 : f(entity, py::arg("depth") = depth);
      return result_json(result);
    });
  }
  std::int64_t delete_context(const Tenant& org_id, const std::string& graph_slice_id) override {
    return in_python([&] {
      py::object n = require("delete_context")(py::arg("org_id") = tenant_to_py(org_id),
                                               py::arg("graph_slice_id") = graph_slice_id);
      return PyLong_Check(n.ptr()) ? n.cast<std::int64_t>() : std::int64_t{0};
    });
  }
  vt::json::Value purge_expired(int days) override {
    return in_python([&] { return result_json(require("purge_expired")(py::arg("days") = days)); });
  }
  Health health_check() override {
    return in_python([&] {
      py::function f = method("health_check");
      if (!f) return Health{"healthy", vt::json::Value::object()};
      py::object r = f();
      if (py::isinstance<py::tuple>(r) && py::len(r) >= 1) {
        auto t = py::reinterpret_borrow<py::tuple>(r);
        Health h{py::str(t[0]).cast<std::string>(), vt::json::Value::object()};
        if (py::len(t) > 1) h.detail = vt::taskloom::pyb::to_json_lenient(t[1]);
        return h;
      }
      return Health{py::bool_(r) ? "healthy" : "unhealthy", vt::json::Value::object()};
    });
  }
  void close() override {
    in_python([&] {
      if (py::function f = method("close")) f();
      return 0;
    });
  }

 protected:
  virtual py::function method(const char* name) const = 0;
  virtual py::object type_name() const = 0;

  py::function require(const char* name) const {
    py::function f = method(name);
    if (!f) throw vt::NotImplementedError(py::str(type_name()).cast<std::string>() + "." + name + " is not implemented");
    return f;
  }
};

class PyObjectKGraph final : public PyKGraphBase {
 public:
  explicit PyObjectKGraph(py::object obj) : obj_(std::move(obj)) {}
  void* host_handle() const override { return obj_.get(); }

 protected:
  py::function method(const char* name) const override { return vt::taskloom::pyb::callable_attr(obj_.object(), name); }
  py::object type_name() const override { return obj_.object().get_type().attr("__name__"); }

 private:
  PyRef obj_;
};

inline std::shared_ptr<KGraphProvider> kgraph_from_py(py::handle obj) {
  return vt::taskloom::pyb::interface_from_py<KGraphProvider, PyObjectKGraph>(
      obj, "a knowledge graph provider is required, not None");
}

inline py::object kgraph_to_py(const std::shared_ptr<KGraphProvider>& provider) {
  return vt::taskloom::pyb::interface_to_py(provider);
}

}  // namespace vt::taskloom::kgraph::pyb
